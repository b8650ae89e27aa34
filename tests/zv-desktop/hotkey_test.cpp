/*
 * Runs hotkey texts and key combinations through parsing, rule checking and formatting, comparing
 * each result with an exact expected value or message. A text becomes a KeyCombo of modifier bits
 * and a key code, and the canonical text made from such a pair has to parse back to the same pair.
 * The last test pins the slot table: what a slot triggers, which ids belong to slots, and how a
 * registration status is worded. The tests share no state and grab no key, so they can run in any
 * order.
 */
#include "zv-desktop/hotkey.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zv::desktop {
namespace {

using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
using platform::kModWin;

// The key decides how a row is read. A nonzero key expects success and its error is not looked at;
// a zero key expects failure and its modifiers are not looked at.
struct ParseCase {
    std::string text;
    std::uint32_t modifiers;  // expected on success
    KeyCode key;              // 0: the text must fail with `error`
    std::string error;
};

// The message depends on the failure. An empty part gives back only the text as typed, and an
// unknown key adds the trimmed part in quotes, so "Ctrl+ Foo " keeps its blanks before the colon
// and loses them inside the quotes. Reserved keys appear under their canonical name: "esc" is
// reported as Escape and "return" as Enter. Function key numbers may have leading zeros, so F007
// is F7, 0x70 + 6 = 0x76.
TEST(ParseHotkey, AcceptsAndRefusesAsTheRulesSay) {
    const ParseCase cases[] = {
        // PrintScreen in every spelling, no modifiers.
        {"PrintScreen", 0, 0x2C, ""},
        {"printscreen", 0, 0x2C, ""},
        {"prtsc", 0, 0x2C, ""},
        {"Snapshot", 0, 0x2C, ""},
        {"PRTSCN", 0, 0x2C, ""},
        // Blanks around parts, modifiers in any order and repeated.
        {"ctrl + shift + s", kModCtrl | kModShift, 0x53, ""},
        {"Shift+Control+S", kModCtrl | kModShift, 0x53, ""},
        {"alt+A+alt", kModAlt, 0x41, ""},
        {"\u00A0Meta+Super+x", kModWin, 0x58, ""},
        // Typing keys need Ctrl, Alt or Win; Shift alone does not count.
        {"Shift+S", 0, 0, "Shift+S: needs Ctrl, Alt or Win"},
        {"S", 0, 0, "S: needs Ctrl, Alt or Win"},
        {"Shift+Slash", 0, 0, "Shift+Slash: needs Ctrl, Alt or Win"},
        {"Space", 0, 0, "Space: needs Ctrl, Alt or Win"},
        {"Win+S", kModWin, 0x53, ""},
        {"Alt+1", kModAlt, 0x31, ""},
        {"Ctrl+Space", kModCtrl, 0x20, ""},
        {"Ctrl+Backquote", kModCtrl, 0xC0, ""},
        // Reserved keys only without any modifier.
        {"Escape", 0, 0, "Escape: reserved key"},
        {"esc", 0, 0, "Escape: reserved key"},
        {"Shift+Escape", kModShift, 0x1B, ""},
        {"Tab", 0, 0, "Tab: reserved key"},
        {"return", 0, 0, "Enter: reserved key"},
        {"Backspace", 0, 0, "Backspace: reserved key"},
        {"Pause", 0, 0x13, ""},
        {"F7", 0, 0x76, ""},
        {"pgdn", 0, 0x22, ""},
        {"ArrowLeft", 0, 0x25, ""},
        // Structure.
        {"Ctrl+", 0, 0, "Ctrl+"},
        {"+A", 0, 0, "+A"},
        {"Ctrl++A", 0, 0, "Ctrl++A"},
        {"", 0, 0, ""},
        {"Ctrl+Alt", 0, 0, "Ctrl+Alt: missing key"},
        {"A+B", 0, 0, "A+B: more than one key"},
        {"Ctrl+Foo", 0, 0, "Ctrl+Foo: unknown key 'Foo'"},
        {"Ctrl+ Foo ", 0, 0, "Ctrl+ Foo : unknown key 'Foo'"},
        {"Ctrl+!", 0, 0, "Ctrl+!: unknown key '!'"},
        // Function keys.
        {"Ctrl+F13", kModCtrl, 0x7C, ""},
        {"Ctrl+F24", kModCtrl, 0x87, ""},
        {"Ctrl+F007", kModCtrl, 0x76, ""},
        {"Ctrl+f5", kModCtrl, 0x74, ""},
        {"Ctrl+F25", 0, 0, "Ctrl+F25: unknown key 'F25'"},
        {"Ctrl+F0", 0, 0, "Ctrl+F0: unknown key 'F0'"},
        {"Ctrl+F99999999999", 0, 0, "Ctrl+F99999999999: unknown key 'F99999999999'"},
        // Numpad digits are case-sensitive; the named numpad keys are not.
        {"Ctrl+Numpad5", kModCtrl, 0x65, ""},
        {"Ctrl+numpad5", 0, 0, "Ctrl+numpad5: unknown key 'numpad5'"},
        {"Ctrl+Numpad10", 0, 0, "Ctrl+Numpad10: unknown key 'Numpad10'"},
        {"ctrl+numpadadd", kModCtrl, 0x6B, ""},
        // KeyX and DigitX forms are case-sensitive.
        {"Ctrl+KeyA", kModCtrl, 0x41, ""},
        {"Ctrl+Digit5", kModCtrl, 0x35, ""},
        {"Ctrl+Keyz", kModCtrl, 0x5A, ""},
        {"Ctrl+keya", 0, 0, "Ctrl+keya: unknown key 'keya'"},
        {"Ctrl+Key!", 0, 0, "Ctrl+Key!: unknown key 'Key!'"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_hotkey(c.text);
        if (c.key != 0) {
            // Fatal, because the next line dereferences the result. The streamed error() is
            // evaluated only when the assertion fails, which is when there is an error to read.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
            EXPECT_EQ(*parsed, (KeyCombo{c.modifiers, c.key}));
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), core::CoreError::invalid_hotkey(c.error));
            // The stored text has no prefix; formatting adds it. An empty input therefore displays
            // as the prefix alone.
            EXPECT_EQ(core::format_core_error(parsed.error()), "invalid hotkey: " + c.error);
        }
    }
}

// Checks the rules on bits and codes directly, without the parser. Win lifts the typing-key rule
// even beside Shift, and a single modifier is enough to free a reserved key, as Alt does for Tab.
TEST(CheckHotkeyCombo, MessagesNameTheCombinationOrTheKey) {
    struct Case {
        std::uint32_t modifiers;
        KeyCode key;
        std::string error;  // empty: passes
    } const cases[] = {
        {kModShift, 0xDE, "Shift+Quote: needs Ctrl, Alt or Win"},
        {kModShift | kModWin, 0xDE, ""},
        {0, 0x39, "9: needs Ctrl, Alt or Win"},
        {0, 0xE2, ""},  // outside the typing keys
        {0, 0x09, "Tab: reserved key"},
        {kModAlt, 0x09, ""},
        {0, 0x0D, "Enter: reserved key"},
        {0, 0x2C, ""},
        {0, 0x24, ""},
    };
    for (const Case& c : cases) {
        // The rows have no text of their own, so the formatted combination names the failing one.
        SCOPED_TRACE(format_key_combo(c.modifiers, c.key));
        const auto checked = check_hotkey_combo(c.modifiers, c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().text, c.error);
        }
    }
}

// The word order is Ctrl, Alt, Shift, Win, whichever modifiers are set. A key code without a name
// is written as VK0x and two hex digits, so 5 becomes VK0x05.
TEST(FormatKeyCombo, WordsInFixedOrderThenTheKey) {
    EXPECT_EQ(format_key_combo(kModAlt | kModCtrl | kModShift | kModWin, 0x2C),
              "Ctrl+Alt+Shift+Win+PrintScreen");
    EXPECT_EQ(format_key_combo(0, 0x60), "Numpad0");
    EXPECT_EQ(format_key_combo(kModCtrl, 0x70), "Ctrl+F1");
    EXPECT_EQ(format_key_combo(0, 0x87), "F24");
    EXPECT_EQ(format_key_combo(0, 0xE2), "VK0xE2");
    EXPECT_EQ(format_key_combo(0, 0x05), "VK0x05");
    EXPECT_EQ(format_key_combo(kModShift, 'Z'), "Shift+Z");
    EXPECT_EQ(format_key_combo(kModWin, 0xDC), "Win+Backslash");
    // Every displayed combination parses back to itself.
    for (KeyCode key : {0x2CU, 0x6BU, 0x7CU, 0x65U, 0x41U, 0x35U, 0xBDU, 0x25U}) {
        // Ctrl is part of the combination because parsing applies the typing-key rule as well: A
        // or 5 with Shift alone would be refused.
        const std::uint32_t mods = kModCtrl | kModShift;
        const auto parsed = parse_hotkey(format_key_combo(mods, key));
        ASSERT_TRUE(parsed.has_value()) << format_key_combo(mods, key);
        EXPECT_EQ(*parsed, (KeyCombo{mods, key}));
    }
}

// std::get throws when the variant holds the other alternative, so these lines also check whether
// a slot starts a capture or a service action.
TEST(HotkeySlots, TableIdsAndStatusTexts) {
    EXPECT_EQ(std::get<core::CaptureMode>(hotkey_target(HotkeyAction::Fullscreen)),
              core::CaptureMode::Fullscreen);
    EXPECT_EQ(std::get<core::CaptureMode>(hotkey_target(HotkeyAction::ColorPicker)),
              core::CaptureMode::Color);
    EXPECT_EQ(std::get<core::ServiceAction>(hotkey_target(HotkeyAction::Present)),
              core::ServiceAction::Presenter);
    EXPECT_EQ(std::get<core::ServiceAction>(hotkey_target(HotkeyAction::Steps)),
              core::ServiceAction::ToggleSteps);
    EXPECT_EQ(hotkey_id(HotkeyAction::Gif), 9U);
    EXPECT_EQ(hotkey_slot_of_id(12), HotkeyAction::Video);
    EXPECT_EQ(hotkey_slot_of_id(15), HotkeyAction::ReleasePins);
    // Ids just outside the table, 0 below and 16 above the last slot at 15, give no slot instead
    // of a neighbouring one.
    EXPECT_EQ(hotkey_slot_of_id(0), std::nullopt);
    EXPECT_EQ(hotkey_slot_of_id(16), std::nullopt);
    EXPECT_EQ(hotkey_slot_name(HotkeyAction::ActiveWindow), "ActiveWindow");

    EXPECT_EQ(hotkey_status_debug(HotkeyStatus::registered()), "Registered");
    EXPECT_EQ(hotkey_status_debug(HotkeyStatus::in_use()), "InUse");
    EXPECT_EQ(hotkey_status_debug(HotkeyStatus::invalid("duplicate")), "Invalid(\"duplicate\")");
    EXPECT_EQ(hotkey_status_debug(HotkeyStatus::failed("error 5")), "Failed(\"error 5\")");
    // The state word is a separate spelling from the debug text: "inUse" here, "InUse" above.
    EXPECT_EQ(hotkey_status_state(HotkeyStatus::Kind::InUse), "inUse");
}

}  // namespace
}  // namespace zv::desktop
