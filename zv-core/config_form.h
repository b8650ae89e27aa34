#pragma once
// Decoding the settings document the pages send back, already parsed into a JSON tree. The same
// records, keys, value kinds, defaults, fallbacks and messages as the settings file's reader; the
// keys of an object are visited in ascending byte order, a repeated key cannot occur (the tree
// holds its last occurrence) and messages carry no position. Nothing is checked beyond the value
// kinds and nothing is repaired.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "zv-core/config.h"

namespace zv::core {

// The whole document; the error is the one message of the first fault.
std::expected<Config, std::string> decode_config_form(const nlohmann::json& value);
// One watermark spec, as the watermark preview and the presets read it.
std::expected<watermark::Spec, std::string> deserialize_watermark_spec(const nlohmann::json& value);
// The image format options of the output section.
std::expected<FormatOptions, std::string> deserialize_export_options(const nlohmann::json& value);

// The document as the pages receive it: the compact written form as a JSON tree, members in
// declaration order.
nlohmann::ordered_json config_to_json(const Config& config);

}  // namespace zv::core
