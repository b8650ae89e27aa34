#pragma once
// The strict reading the update documents share: one JSON value with white space (space, tab,
// line feed, carriage return) around tokens, nothing after it, no byte-order mark, and no key twice
// in one object. An object may also come as the array of its members' values in a fixed order.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zv::core::update_json {

std::optional<nlohmann::json> parse_strict(std::string_view text);

// The members of `value` in the order of `keys`: null pointers for absent ones. Nothing when the
// value is neither an object nor an array, or an array holds more values than there are keys.
std::optional<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                          std::span<const std::string_view> keys);

}  // namespace zv::core::update_json
