// How a combination is written for the desktop's shortcut services: the GlobalShortcuts portal's
// trigger syntax, and the Qt key numbers of KDE's shortcut service.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/types.h"
#include "platform/wayland/global_shortcuts.h"
#include "platform/wayland/kglobalaccel.h"

namespace zv::platform::wayland {
namespace {

struct ShortcutRow {
    std::uint32_t modifiers;
    KeyCode key;
    std::optional<std::string> trigger;
    std::optional<std::int32_t> qt;
};

TEST(DesktopShortcutSyntax, EachKeyIsWrittenAsTheServiceNamesIt) {
    const ShortcutRow rows[] = {
        {0, kKeyPrintScreen, "Print", 0x01000009},
        {kModAlt, kKeyPrintScreen, "ALT+Print", 0x08000000 | 0x01000009},
        {kModCtrl | kModShift, 'A', "CTRL+SHIFT+a", 0x04000000 | 0x02000000 | 'A'},
        {kModCtrl | kModAlt | kModShift | kModWin, '1', "CTRL+ALT+SHIFT+LOGO+1",
         0x04000000 | 0x08000000 | 0x02000000 | 0x10000000 | '1'},
        {kModWin, kKeyF1 + 11, "LOGO+F12", 0x10000000 | 0x0100003B},
        {kModCtrl, 0x65, "CTRL+KP_5", 0x04000000 | 0x20000000 | '5'},
        {kModCtrl, 0x21, "CTRL+Page_Up", 0x04000000 | 0x01000016},
        {kModCtrl, 0xDE, "CTRL+apostrophe", 0x04000000 | 0x27},
        {kModCtrl, 0x6A, "CTRL+KP_Multiply", 0x04000000 | 0x20000000 | 0x2A},
        {kModCtrl, 0xE2, std::nullopt, std::nullopt},  // a key neither service names
    };
    for (const ShortcutRow& r : rows) {
        EXPECT_EQ(portal_trigger(r.modifiers, r.key), r.trigger) << r.key;
        EXPECT_EQ(qt_key(r.modifiers, r.key), r.qt) << r.key;
    }
}

}  // namespace
}  // namespace zv::platform::wayland
