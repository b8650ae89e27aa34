#pragma once
// Decoding the settings document the pages send back, already parsed into a JSON tree. The same
// records, keys, value kinds, defaults, fallbacks and messages as the settings file's reader; the
// keys of an object are visited in ascending byte order, a repeated key cannot occur (the tree
// holds its last occurrence) and messages carry no position. Nothing is checked beyond the value
// kinds and nothing is repaired.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zv-core/config/config.h"

namespace zv::core {

// The whole document; the error is the one message of the first fault.
Result<Config> decode_config_form(const nlohmann::json& value);
// One section of the document (a top-level member such as "capture") read from its value over
// what `config` holds for it: start from a default document to read a section whole. The error
// is the decoder's message, also for a key that names no section.
Status decode_config_section(std::string_view key, const nlohmann::json& value, Config& config);
// One workflow step, tagged by its "kind".
Result<Step> deserialize_step(const nlohmann::json& value);
// One watermark spec, as the watermark preview and the presets read it.
Result<watermark::Spec> deserialize_watermark_spec(const nlohmann::json& value);
// The image format options of the output section.
Result<FormatOptions> deserialize_export_options(const nlohmann::json& value);
// Whether `key` names one of those options.
bool is_export_options_key(std::string_view key);

// The colour format a value names: one of the five words, or an object whose only member is such
// a word with null as its value; none for anything else.
std::optional<ColorFormat> color_format_from_value(const nlohmann::json& value);

// A step of a known kind completed from the other members of its step object: the kind's own
// member ("max", "tag", "name", "folder" or "preset") is required and converted, every other
// member is ignored. The error is the decoder's message.
Result<Step> read_step_fields(StepKind kind, const nlohmann::json& object);
inline Result<Step> read_step_plain(StepKind kind, const nlohmann::json& o) {
    return read_step_fields(kind, o);
}
inline Result<Step> read_step_resize(const nlohmann::json& o) {
    return read_step_fields(StepKind::Resize, o);
}
inline Result<Step> read_step_tag(const nlohmann::json& o) {
    return read_step_fields(StepKind::Tag, o);
}
inline Result<Step> read_step_collection(const nlohmann::json& o) {
    return read_step_fields(StepKind::Collection, o);
}
inline Result<Step> read_step_save(const nlohmann::json& o) {
    return read_step_fields(StepKind::Save, o);
}
inline Result<Step> read_step_watermark(const nlohmann::json& o) {
    return read_step_fields(StepKind::Watermark, o);
}

// The document as the pages receive it: the compact written form as a JSON tree, members in
// declaration order.
nlohmann::ordered_json config_to_json(const Config& config);

}  // namespace zv::core
