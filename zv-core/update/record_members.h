#pragma once
// The record form the update documents share: an object of its members, or the array of its
// members' values in a fixed order. The documents themselves are read by the strict reader
// (zv-core/json_reader.h).

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core::update_record {

// The members of `value` in the order of `keys`: null pointers for absent ones. Nothing when the
// value is neither an object nor an array, or an array holds more values than there are keys.
std::optional<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                          std::span<const std::string_view> keys);

// A member that may be null or absent (none then); one of another type than a string reads as
// none and sets `wrong`, which marks its whole document unreadable.
std::optional<std::string> optional_string(const nlohmann::json* member, bool& wrong);

}  // namespace zv::core::update_record
