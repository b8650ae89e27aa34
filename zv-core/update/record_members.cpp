/*
 * Looks up a record's members by key or by position, so readers can handle both forms alike.
 */
#include "zv-core/update/record_members.h"

#include <string>

namespace zv::core::update_record {

// The pointers refer into `value`, which must outlive them and stay unchanged.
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
    // A shorter array leaves the remaining keys null, as if absent.
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
}

std::optional<std::string> optional_string(const nlohmann::json* member, bool& wrong) {
    if (!member || member->is_null()) return std::nullopt;
    if (!member->is_string()) {
        // Never cleared here, so one flag can serve many calls.
        wrong = true;
        return std::nullopt;
    }
    return member->get<std::string>();
}

}  // namespace zv::core::update_record
