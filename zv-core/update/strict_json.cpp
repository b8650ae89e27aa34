/*
 * Parses JSON under stricter rules than the library's own and reads records in either object or
 * array form. Parsing yields a value or nothing, never an exception for malformed text.
 */
#include "zv-core/update/strict_json.h"

#include <set>
#include <string>

#include "zv-core/json_depth.h"

namespace zv::core::update_json {

std::optional<nlohmann::json> parse_strict(std::string_view text) {
    // Nesting is bounded before the parser sees the text.
    if (text.starts_with("\xEF\xBB\xBF") || !json_depth_within(text)) return std::nullopt;
    // One set of names per open object, innermost last. The same name in a nested object is
    // therefore fine, while {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    const nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) keys.emplace_back();
        if (event == E::object_end && !keys.empty()) keys.pop_back();
        if (event == E::key && !keys.empty() &&
            !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        // Keeps every value; a repeated key is only noted and judged after parsing.
        return true;
    };
    // The final false turns parse errors into a discarded value.
    auto value = nlohmann::json::parse(text.begin(), text.end(), cb, false);
    if (duplicate || value.is_discarded()) return std::nullopt;
    return value;
}

// The result borrows from `value`, and a shorter array leaves the last keys null.
std::optional<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                          std::span<const std::string_view> keys) {
    std::vector<const nlohmann::json*> out(keys.size(), nullptr);
    if (value.is_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto it = value.find(std::string(keys[i]));
            if (it != value.end()) out[i] = &*it;
        }
        return out;
    }
    if (!value.is_array() || value.size() > keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
}

}  // namespace zv::core::update_json
