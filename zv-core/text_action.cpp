/*
 * Turns a text action into ordered JSON, with its kind written as a name.
 */
#include "zv-core/text_action.h"

namespace zv::core {

std::string_view action_kind_name(ActionKind kind) {
    // Indexed by the enumerator's value, so the order must follow ActionKind.
    static constexpr std::string_view kNames[] = {"url",   "email", "phone", "date",
                                                  "price", "code",  "qr",    "barcode"};
    return kNames[static_cast<int>(kind)];
}

nlohmann::ordered_json text_action_json(const TextAction& action) {
    return nlohmann::ordered_json{
        {"kind", action_kind_name(action.kind)}, {"text", action.text}, {"value", action.value}};
}

}  // namespace zv::core
