#include "zv-desktop/hotkey.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "zv-core/ascii.h"
#include "zv-core/unicode.h"

namespace zv::desktop {

namespace {

using core::CaptureMode;
using core::CoreError;
using core::ServiceAction;
using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
using platform::kModWin;

struct NamedKey {
    std::string_view name;
    KeyCode code;
};

// The named keys, shared by the parser and the display text.
constexpr std::array<NamedKey, 34> kNamedKeys = {{
    {"PrintScreen", 0x2C},
    {"Pause", 0x13},
    {"ScrollLock", 0x91},
    {"Insert", 0x2D},
    {"Delete", 0x2E},
    {"Home", 0x24},
    {"End", 0x23},
    {"PageUp", 0x21},
    {"PageDown", 0x22},
    {"NumpadMultiply", 0x6A},
    {"NumpadSubtract", 0x6D},
    {"NumpadDivide", 0x6F},
    {"Space", 0x20},
    {"Tab", 0x09},
    {"Enter", 0x0D},
    {"Backspace", 0x08},
    {"Escape", 0x1B},
    {"Up", 0x26},
    {"Down", 0x28},
    {"Left", 0x25},
    {"Right", 0x27},
    {"NumpadAdd", 0x6B},
    {"NumpadDecimal", 0x6E},
    {"Backquote", 0xC0},
    {"Minus", 0xBD},
    {"Equal", 0xBB},
    {"BracketLeft", 0xDB},
    {"BracketRight", 0xDD},
    {"Backslash", 0xDC},
    {"Semicolon", 0xBA},
    {"Quote", 0xDE},
    {"Comma", 0xBC},
    {"Period", 0xBE},
    {"Slash", 0xBF},
}};

struct Alias {
    std::string_view alias;
    std::string_view name;
};
constexpr std::array<Alias, 14> kAliases = {{
    {"prtsc", "PrintScreen"},
    {"prtscn", "PrintScreen"},
    {"printscr", "PrintScreen"},
    {"snapshot", "PrintScreen"},
    {"del", "Delete"},
    {"ins", "Insert"},
    {"esc", "Escape"},
    {"return", "Enter"},
    {"pgup", "PageUp"},
    {"pgdn", "PageDown"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
}};

constexpr KeyCode kKeyF1 = 0x70;
constexpr std::uint32_t kMaxFunctionKey = 24;
constexpr KeyCode kKeyNumpad0 = 0x60;
constexpr std::uint32_t kMaxNumpadDigit = 9;

std::optional<KeyCode> named_key_code(std::string_view name) {
    const std::string lower = core::ascii_lowercase(name);
    for (const NamedKey& k : kNamedKeys) {
        if (core::ascii_lowercase(k.name) == lower) return k.code;
    }
    return std::nullopt;
}

std::optional<std::string_view> named_key_name(KeyCode code) {
    for (const NamedKey& k : kNamedKeys) {
        if (k.code == code) return k.name;
    }
    return std::nullopt;
}

// A decimal number of digits only (leading zeros allowed) no larger than `max`.
std::optional<std::uint32_t> small_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<KeyCode> alphanumeric_code(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<KeyCode>(c);
    return std::nullopt;
}

std::optional<KeyCode> key_code_of(std::string_view part) {
    const std::string lower = core::ascii_lowercase(part);
    std::string_view name = part;
    for (const Alias& a : kAliases) {
        if (a.alias == lower) name = a.name;
    }
    if (auto code = named_key_code(name)) return code;
    if (part.size() == 1) return alphanumeric_code(part[0]);
    if ((part.size() == 4 && part.starts_with("Key")) ||
        (part.size() == 6 && part.starts_with("Digit"))) {
        return alphanumeric_code(part.back());
    }
    if (part.front() == 'F' || part.front() == 'f') {
        if (auto n = small_decimal(part.substr(1), kMaxFunctionKey); n && *n >= 1) {
            return kKeyF1 - 1 + *n;
        }
    }
    if (part.starts_with("Numpad")) {
        if (auto n = small_decimal(part.substr(6), kMaxNumpadDigit)) return kKeyNumpad0 + *n;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> modifier_word(std::string_view lower) {
    if (lower == "alt") return kModAlt;
    if (lower == "ctrl" || lower == "control") return kModCtrl;
    if (lower == "shift") return kModShift;
    if (lower == "win" || lower == "meta" || lower == "super") return kModWin;
    return std::nullopt;
}

bool is_typing_key(KeyCode key) {
    return (key >= '0' && key <= '9') || key == platform::kKeySpace || (key >= 'A' && key <= 'Z') ||
           (key >= 0xBA && key <= 0xC0) || (key >= 0xDB && key <= 0xDE);
}

bool is_reserved_key(KeyCode key) {
    return key == platform::kKeyBackspace || key == platform::kKeyTab ||
           key == platform::kKeyEnter || key == platform::kKeyEscape;
}

struct SlotEntry {
    std::string_view name;
    HotkeyTarget target;
};
const std::array<SlotEntry, core::kHotkeyActionCount>& slot_table() {
    static const std::array<SlotEntry, core::kHotkeyActionCount> table = {{
        {"Region", CaptureMode::Region},
        {"ActiveWindow", CaptureMode::ActiveWindow},
        {"Fullscreen", CaptureMode::Fullscreen},
        {"AllMonitors", CaptureMode::AllMonitors},
        {"LastRegion", CaptureMode::LastRegion},
        {"Scrolling", CaptureMode::Scrolling},
        {"Text", CaptureMode::Text},
        {"Steps", ServiceAction::ToggleSteps},
        {"Gif", CaptureMode::Gif},
        {"PinClipboard", ServiceAction::PinClipboard},
        {"Present", ServiceAction::Presenter},
        {"Video", CaptureMode::Video},
        {"ColorPicker", CaptureMode::Color},
        {"PinLast", ServiceAction::PinLast},
        {"ReleasePins", ServiceAction::ReleasePins},
    }};
    return table;
}

}  // namespace

core::Result<KeyCombo> parse_hotkey(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        parts.push_back(core::trim_unicode(text.substr(start, plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (std::string_view part : parts) {
        if (part.empty()) return core::fail(CoreError::invalid_hotkey(std::string(text)));
    }
    std::uint32_t modifiers = 0;
    std::optional<KeyCode> key;
    for (std::string_view part : parts) {
        if (auto flag = modifier_word(core::ascii_lowercase(part))) {
            modifiers |= *flag;
            continue;
        }
        if (key) {
            return core::fail(
                CoreError::invalid_hotkey(fmt::format("{}: more than one key", text)));
        }
        key = key_code_of(part);
        if (!key) {
            return core::fail(
                CoreError::invalid_hotkey(fmt::format("{}: unknown key '{}'", text, part)));
        }
    }
    if (!key) return core::fail(CoreError::invalid_hotkey(fmt::format("{}: missing key", text)));
    if (auto checked = check_hotkey_combo(modifiers, *key); !checked) {
        return std::unexpected(std::move(checked).error());
    }
    return KeyCombo{modifiers, *key};
}

core::Status check_hotkey_combo(std::uint32_t modifiers, KeyCode key) {
    if (is_typing_key(key) && (modifiers & (kModCtrl | kModAlt | kModWin)) == 0) {
        return core::fail(CoreError::invalid_hotkey(
            fmt::format("{}: needs Ctrl, Alt or Win", format_key_combo(modifiers, key))));
    }
    if (is_reserved_key(key) && modifiers == 0) {
        return core::fail(
            CoreError::invalid_hotkey(fmt::format("{}: reserved key", key_display_name(key))));
    }
    return {};
}

std::string key_display_name(KeyCode key) {
    if (auto name = named_key_name(key)) return std::string(*name);
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) {
        return std::string(1, static_cast<char>(key));
    }
    if (key >= kKeyF1 && key < kKeyF1 + kMaxFunctionKey)
        return fmt::format("F{}", key - kKeyF1 + 1);
    if (key >= kKeyNumpad0 && key <= kKeyNumpad0 + kMaxNumpadDigit) {
        return fmt::format("Numpad{}", key - kKeyNumpad0);
    }
    return fmt::format("VK0x{:02X}", key);
}

std::string format_key_combo(std::uint32_t modifiers, KeyCode key) {
    std::string out;
    constexpr std::array<std::pair<std::uint32_t, std::string_view>, 4> kWords = {{
        {kModCtrl, "Ctrl"},
        {kModAlt, "Alt"},
        {kModShift, "Shift"},
        {kModWin, "Win"},
    }};
    for (const auto& [flag, word] : kWords) {
        if (modifiers & flag) {
            out += word;
            out += '+';
        }
    }
    out += key_display_name(key);
    return out;
}

HotkeyTarget hotkey_target(HotkeyAction slot) {
    return slot_table()[static_cast<std::size_t>(slot)].target;
}

std::string_view hotkey_slot_name(HotkeyAction slot) {
    return slot_table()[static_cast<std::size_t>(slot)].name;
}

std::optional<HotkeyAction> hotkey_slot_of_id(std::uint32_t id) {
    if (id < kFirstHotkeyId || id > kLastHotkeyId) return std::nullopt;
    return static_cast<HotkeyAction>(id - kFirstHotkeyId);
}

std::string hotkey_status_debug(const HotkeyStatus& status) {
    switch (status.kind) {
        case HotkeyStatus::Kind::Registered:
            return "Registered";
        case HotkeyStatus::Kind::Disabled:
            return "Disabled";
        case HotkeyStatus::Kind::InUse:
            return "InUse";
        case HotkeyStatus::Kind::Invalid:
            return fmt::format("Invalid({:?})", status.reason);
        case HotkeyStatus::Kind::Failed:
            return fmt::format("Failed({:?})", status.reason);
        case HotkeyStatus::Kind::Unavailable:
            return "Unavailable";
    }
    return {};
}

std::string_view hotkey_status_state(HotkeyStatus::Kind kind) {
    switch (kind) {
        case HotkeyStatus::Kind::Registered:
            return "registered";
        case HotkeyStatus::Kind::Disabled:
            return "disabled";
        case HotkeyStatus::Kind::InUse:
            return "inUse";
        case HotkeyStatus::Kind::Invalid:
            return "invalid";
        case HotkeyStatus::Kind::Failed:
            return "failed";
        case HotkeyStatus::Kind::Unavailable:
            return "unavailable";
    }
    return {};
}

}  // namespace zv::desktop
