#pragma once
// Global hotkeys: the binding-text parser, the check that keeps ordinary typing free, the display
// text of a combination, the fixed table of the fifteen slots, and the bindings and statuses that
// travel between the application and the capture service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/types.h"
#include "zv-core/capture.h"
#include "zv-core/capture_mode.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"

namespace zv::desktop {

using core::HotkeyAction;
using platform::KeyCode;

// Registration adds this to the modifiers, so holding a combination down does not repeat it.
inline constexpr std::uint32_t kModNoRepeat = 0x4000;
// Hotkey identifiers are slot + 1, so 1 to 15.
inline constexpr std::uint32_t kFirstHotkeyId = 1;
inline constexpr std::uint32_t kLastHotkeyId = static_cast<std::uint32_t>(core::kHotkeyActionCount);

// Modifier flags (platform::kMod*) and a key code.
struct KeyCombo {
    std::uint32_t modifiers = 0;
    KeyCode key = 0;
    bool operator==(const KeyCombo&) const = default;
};

// Parses a binding text such as "Ctrl+Shift+S"; fails with CoreError InvalidHotkey. Pure.
core::Result<KeyCombo> parse_hotkey(std::string_view text);
// The last step of parse_hotkey: refuses combinations that would block ordinary typing.
core::Status check_hotkey_combo(std::uint32_t modifiers, KeyCode key);
// "Ctrl+Alt+Shift+Win+PrintScreen"; only the four modifier flags are looked at.
std::string format_key_combo(std::uint32_t modifiers, KeyCode key);
// The display name of a key alone ("PrintScreen", "A", "F13", "Numpad5", "VK0xE2").
std::string key_display_name(KeyCode key);

// ---- the slot table ---------------------------------------------------------------------------

// What a press of a slot does: a capture in a mode, or an action handed to the application.
using HotkeyTarget = std::variant<core::CaptureMode, core::ServiceAction>;
HotkeyTarget hotkey_target(HotkeyAction slot);
// The slot's name as the log shows it: "Region", "ActiveWindow", ... "ReleasePins".
std::string_view hotkey_slot_name(HotkeyAction slot);
constexpr std::uint32_t hotkey_id(HotkeyAction slot) {
    return static_cast<std::uint32_t>(slot) + kFirstHotkeyId;
}
// The slot of a hotkey identifier; none outside 1 to 15.
std::optional<HotkeyAction> hotkey_slot_of_id(std::uint32_t id);

// ---- bindings and statuses ----------------------------------------------------------------------

struct HotkeyUnbound {
    bool operator==(const HotkeyUnbound&) const = default;
};
struct HotkeyRefused {
    std::string reason;  // the display text of the parse error
    bool operator==(const HotkeyRefused&) const = default;
};

// One entry of a set-hotkeys request: the slot and its parsed, unbound or refused binding.
struct HotkeyBinding {
    HotkeyAction action = HotkeyAction::Region;
    std::variant<HotkeyUnbound, KeyCombo, HotkeyRefused> binding;
    // What the hotkey does in the user's language, for a desktop that lists the program's
    // shortcuts ("Capture region"); empty: the desktop shows the action's settings key.
    std::string description;

    static HotkeyBinding unbound(HotkeyAction a) { return {a, HotkeyUnbound{}}; }
    static HotkeyBinding parsed(HotkeyAction a, KeyCombo c) { return {a, c}; }
    static HotkeyBinding refused(HotkeyAction a, std::string reason) {
        return {a, HotkeyRefused{std::move(reason)}};
    }
    bool operator==(const HotkeyBinding&) const = default;
};

// The outcome of one slot.
struct HotkeyStatus {
    // Unavailable: the desktop gives programs no global hotkeys; the slot is bound, but only the
    // desktop's own keyboard settings can run its command.
    enum class Kind : std::uint8_t { Registered, Disabled, InUse, Invalid, Failed, Unavailable };
    Kind kind = Kind::Disabled;
    std::string reason;  // Invalid and Failed only
    // Registered only: the trigger the desktop assigned, in its own words, where it says one.
    std::string assigned;

    static HotkeyStatus registered() { return {Kind::Registered, {}, {}}; }
    static HotkeyStatus disabled() { return {Kind::Disabled, {}, {}}; }
    static HotkeyStatus in_use() { return {Kind::InUse, {}, {}}; }
    static HotkeyStatus invalid(std::string r) { return {Kind::Invalid, std::move(r), {}}; }
    static HotkeyStatus failed(std::string r) { return {Kind::Failed, std::move(r), {}}; }
    static HotkeyStatus unavailable() { return {Kind::Unavailable, {}, {}}; }
    bool operator==(const HotkeyStatus&) const = default;
};
// "Registered", "Disabled", "InUse", Invalid("duplicate"), Failed("error 5"), "Unavailable".
std::string hotkey_status_debug(const HotkeyStatus& status);
// The pages' "state" word: "registered", "disabled", "inUse", "invalid", "failed",
// "unavailable".
std::string_view hotkey_status_state(HotkeyStatus::Kind kind);

// One (slot, status) pair per binding, in the order of the bindings.
using HotkeyStatusList = std::vector<std::pair<HotkeyAction, HotkeyStatus>>;

}  // namespace zv::desktop
