#pragma once
// A text action: something in recognised text or a decoded code the user may act on, with the
// text as shown, the normalised value that is opened or copied, and its kind.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zv::core {

enum class ActionKind : std::uint8_t { Url, Email, Phone, Date, Price, Code, Qr, Barcode };

struct TextAction {
    std::string text;
    std::string value;
    ActionKind kind = ActionKind::Url;
    bool operator==(const TextAction&) const = default;
};

// "url", "email", "phone", "date", "price", "code", "qr", "barcode".
std::string_view action_kind_name(ActionKind kind);

// {"kind", "text", "value"} in this order.
nlohmann::ordered_json text_action_json(const TextAction& action);

}  // namespace zv::core
