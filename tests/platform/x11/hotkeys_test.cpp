// Hotkeys on an X server: presses sent with xdotool reach the registering queue whatever the
// lock keys are, a combination another client grabbed is "already held", and an unregistered
// combination is quiet.

#include "platform/x11/hotkeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/linux/clock.h"
#include "platform/x11/connection.h"
#include "platform/x11/keys.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

struct Rig {
    test::Xvfb xvfb;
    std::unique_ptr<X11Connection> conn;
    std::unique_ptr<KeyMap> keys;
    std::unique_ptr<InputHold> hold;
    std::unique_ptr<X11Hotkeys> hotkeys;
    linux_os::LinuxClock clock;
    std::unique_ptr<EventQueue> queue = clock.make_queue();

    Rig() {
        if (!xvfb.ok()) return;
        if (auto c = X11Connection::open(xvfb.display())) conn = std::move(*c);
        if (!conn) return;
        keys = std::make_unique<KeyMap>(*conn);
        hold = std::make_unique<InputHold>(*conn);
        hotkeys = std::make_unique<X11Hotkeys>(*conn, *keys, *hold);
    }
    bool ok() const { return hotkeys != nullptr; }
    void press(const std::string& keys_text) {
        const auto r = test::run_command(xvfb.env_prefix() + "xdotool key " + keys_text);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // The id of the next hotkey event; 0 when none comes (the wait is a guard, not a timing).
    std::uint32_t next_press() {
        while (auto e = queue->wait(clock.now() + 20s)) {
            if (e->kind == EventKind::Hotkey) return e->code;
        }
        return 0;
    }
};

TEST(X11Hotkeys, PressesReachTheQueueWithAndWithoutLockKeys) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.xvfb.error();
    ASSERT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 3, kModCtrl | kModShift | 0x4000, 'S'),
              (HotkeyResult{HotkeyOutcome::Registered, 0}));
    ASSERT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 4, 0, kKeyPrintScreen).outcome,
              HotkeyOutcome::Registered);
    ASSERT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 5, kModAlt | kModWin, kKeyF1 + 8).outcome,
              HotkeyOutcome::Registered);

    struct Case {
        const char* name;
        const char* keys;
        std::uint32_t id;
    };
    const Case cases[] = {
        {"ctrl+shift+letter", "ctrl+shift+s", 3},
        {"lone key", "Print", 4},
        {"alt+super+F9", "alt+super+F9", 5},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        rig.press(k.keys);
        EXPECT_EQ(rig.next_press(), k.id);
    }
    // With NumLock and CapsLock on, the same combinations still fire.
    rig.press("Num_Lock Caps_Lock");
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("locks on: ") + k.name);
        rig.press(k.keys);
        EXPECT_EQ(rig.next_press(), k.id);
    }
    rig.press("Num_Lock Caps_Lock");

    // Other modifiers than the registered ones are another combination.
    rig.press("ctrl+s ctrl+shift+alt+s Print");
    EXPECT_EQ(rig.next_press(), 4u);

    // Held down with auto-repeat's release-and-press pairs, a combination fires once.
    const auto held = test::run_command(rig.xvfb.env_prefix() +
                                        "xdotool keydown Print keydown Print keydown Print keyup "
                                        "Print key ctrl+shift+s");
    ASSERT_EQ(held.status, 0) << held.out;
    EXPECT_EQ(rig.next_press(), 4u);
    EXPECT_EQ(rig.next_press(), 3u);

    // Once unregistered, a press goes to nobody: the press after it is the next one seen.
    rig.hotkeys->unregister_hotkey(*rig.queue, 4);
    rig.press("Print ctrl+shift+s");
    EXPECT_EQ(rig.next_press(), 3u);
    EXPECT_EQ(rig.queue->poll(), std::nullopt);
}

TEST(X11Hotkeys, APressWhoseReleaseWentToAWindowOfOursThatTookTheKeyboardIsOver) {
    // The selection overlay takes the keyboard while the hotkey is still down, so the key's
    // release is reported for its window: the next press of the combination is a new press.
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.xvfb.error();
    ASSERT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 4, 0, kKeyPrintScreen).outcome,
              HotkeyOutcome::Registered);
    xcb_connection_t* c = rig.conn->conn();
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t events[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, rig.conn->root(), 0, 0, 50, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      events);
    xcb_map_window(c, w);
    xcb_flush(c);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(test::run_command(rig.xvfb.env_prefix() + "xdotool keydown Print").status, 0);
        EXPECT_EQ(rig.next_press(), 4u);
        xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
            c,
            xcb_grab_keyboard(c, 0, w, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        ASSERT_NE(grab, nullptr);
        EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
        std::free(grab);
        ASSERT_EQ(test::run_command(rig.xvfb.env_prefix() + "xdotool keyup Print").status, 0);
        // The release reaches the window's handler chain before the ungrab is answered.
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        rig.conn->sync();
    }
    EXPECT_EQ(rig.queue->poll(), std::nullopt);
}

TEST(X11Hotkeys, ACombinationAnotherClientHoldsIsAlreadyHeldAndNothingOfItStaysGrabbed) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.xvfb.error();
    test::X11Client other(rig.xvfb.display());
    ASSERT_TRUE(other.ok());
    const auto codes = rig.keys->keycodes(*keysym_of_key('G'));
    ASSERT_FALSE(codes.empty());
    // The other program grabbed Ctrl+Alt+G only with NumLock on: every lock state must be had.
    ASSERT_TRUE(other.grab_key(codes[0],
                               XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | rig.keys->num_lock_mask()));
    EXPECT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 7, kModCtrl | kModAlt, 'G'),
              (HotkeyResult{HotkeyOutcome::AlreadyHeld, 0}));
    // Our half-made grabs were undone: that same program can still take the plain variant.
    EXPECT_TRUE(other.grab_key(codes[0], XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));

    // A combination we hold already is held for a second registration too.
    ASSERT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 8, kModCtrl, 'H').outcome,
              HotkeyOutcome::Registered);
    EXPECT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 9, kModCtrl, 'H').outcome,
              HotkeyOutcome::AlreadyHeld);
    // And to another program, ours is held.
    const auto h = rig.keys->keycodes(*keysym_of_key('H'));
    EXPECT_FALSE(other.grab_key(h[0], XCB_MOD_MASK_CONTROL));
    // A key X has no keysym for fails with a code.
    EXPECT_EQ(rig.hotkeys->register_hotkey(*rig.queue, 10, kModCtrl, 0xE2).outcome,
              HotkeyOutcome::Failed);
}

TEST(X11Keys, KeyCodesAndKeysymsMapBothWays) {
    struct Case {
        KeyCode key;
        xcb_keysym_t sym;
    };
    const Case cases[] = {
        {'A', 'a'},
        {'Z', 'z'},
        {'0', '0'},
        {'9', '9'},
        {kKeyF1, 0xffbe},
        {kKeyF1 + 23, 0xffd5},
        {0x60, 0xffb0},
        {0x69, 0xffb9},
        {kKeyPrintScreen, 0xff61},
        {kKeySpace, ' '},
        {kKeyEscape, 0xff1b},
        {0x25, 0xff51},
        {0x28, 0xff54},
        {0xC0, '`'},
        {0xBF, '/'},
        {kKeyLeftWin, 0xffeb},
        {kKeyLeftShift, 0xffe1},
        {kKeyRightAlt, 0xffea},
        {kKeyDelete, 0xffff},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(keysym_of_key(k.key), k.sym) << k.key;
        EXPECT_EQ(key_of_keysym(k.sym), k.key) << k.key;
    }
    EXPECT_EQ(key_of_keysym('Q'), KeyCode{'Q'});
    EXPECT_EQ(keysym_of_key(0xE2), std::nullopt);
    EXPECT_EQ(keysyms_for_state(kKeyControl), (std::vector<xcb_keysym_t>{0xffe3, 0xffe4}));
    for (std::uint32_t m = 0; m <= kModMask; ++m) EXPECT_EQ(modifiers_of_state(x_modifiers(m)), m);
    EXPECT_EQ(modifiers_of_state(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2 | XCB_KEY_BUT_MASK_BUTTON_1),
              0u);
}

}  // namespace
}  // namespace zv::platform::x11
