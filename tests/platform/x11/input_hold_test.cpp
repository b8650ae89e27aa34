// Input taken at a hotkey's press on a real X server (Xvfb, started here): a drag made after the
// press, before any surface of ours exists, reaches no other program and is handed in order to
// the overlay-like surface shown afterwards, however late it comes; a click sent in one go with
// the press (the server has it before we could answer the press) reaches only that surface too;
// a hold no surface takes lets the input go, dropping what it kept. Nothing here waits on
// timing: each step waits for the event it expects.

#include "platform/x11/input_hold.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/linux/clock.h"
#include "platform/x11/hotkeys.h"
#include "tests/support/fake_input.h"
#include "tests/support/x11_client.h"
#include "tests/support/x11_surfaces_rig.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kHotkeyId = 1;

class InputHoldTest : public ::testing::Test, protected test::X11SurfacesRig {
protected:
    InputHoldTest() : X11SurfacesRig({.width = 640, .height = 480}) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_surfaces());
        hotkeys = std::make_unique<X11Hotkeys>(*x, *keys, *hold);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(fake.ok());
        below = other.window(0, 0, 640, 480, 0x3060C0, "Below");
        other.drain();
        ASSERT_EQ(
            hotkeys->register_hotkey(*hotkey_queue, kHotkeyId, kHotkeyHoldsInput, kKeyPrintScreen)
                .outcome,
            HotkeyOutcome::Registered);
        const auto codes = keys->keycodes(*keysym_of_key(kKeyPrintScreen));
        ASSERT_FALSE(codes.empty());
        print = codes[0];
    }

    // Waits (bounded) for the hotkey's press, then for the server to have handed on what the
    // press froze.
    void wait_press() {
        std::optional<Event> e;
        while ((e = hotkey_queue->wait(clock.now() + 20s)) && e->kind != EventKind::Hotkey) {
        }
        ASSERT_TRUE(e) << "the hotkey's press never came";
        x->sync();
    }

    // The button presses the other program got so far.
    int presses_below() {
        other.sync();
        int n = 0;
        while (xcb_generic_event_t* e = xcb_poll_for_event(other.conn())) {
            n += (e->response_type & 0x7F) == XCB_BUTTON_PRESS;
            std::free(e);
        }
        return n;
    }

    // The pointer events the surface's queue gets, up to the button's release (bounded).
    std::vector<Event> pointer_events_to_release() {
        std::vector<Event> out;
        while (auto e = queue->wait(clock.now() + 20s)) {
            if (e->kind != EventKind::MouseDown && e->kind != EventKind::MouseMove &&
                e->kind != EventKind::MouseUp)
                continue;
            out.push_back(*e);
            if (e->kind == EventKind::MouseUp) break;
        }
        return out;
    }

    WindowId overlay() {
        SurfaceSpec spec{
            "ZarvelleOverlay", "Zarvelle", Rect{0, 0, 640, 480}, {.topmost = true}, 255};
        auto made = surfaces->create(spec, *queue);
        EXPECT_TRUE(made);
        const core::Image black{640, 480, std::vector<std::uint8_t>(640u * 480u * 4u, 0)};
        surfaces->present(*made, black.view(), std::nullopt);
        surfaces->show(*made, false);
        surfaces->request_foreground(*made);
        return made.value_or(WindowId{});
    }

    std::unique_ptr<X11Hotkeys> hotkeys;
    test::X11Client other{server.display()};
    test::FakeInput fake{server.display()};
    xcb_window_t below = XCB_WINDOW_NONE;
    xcb_keycode_t print = 0;
    linux_os::LinuxClock clock;
    std::unique_ptr<EventQueue> hotkey_queue = clock.make_queue();
    std::unique_ptr<EventQueue> queue = clock.make_queue();
};

TEST_F(InputHoldTest, ADragAfterThePressGoesToTheSurfaceShownLaterAndNowhereElse) {
    fake.tap(print);
    ASSERT_NO_FATAL_FAILURE(wait_press());
    // The whole drag before any surface exists.
    fake.drag(100, 80, 180, 150, 300, 200);
    fake.settle();
    x->sync();
    EXPECT_EQ(presses_below(), 0) << "the other program got the press of the drag";

    const WindowId surface = overlay();
    const auto got = pointer_events_to_release();
    struct Want {
        EventKind kind;
        std::int32_t x, y;
    };
    const Want want[] = {{EventKind::MouseMove, 100, 80},
                         {EventKind::MouseDown, 100, 80},
                         {EventKind::MouseMove, 180, 150},
                         {EventKind::MouseMove, 300, 200},
                         {EventKind::MouseUp, 300, 200}};
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].pos, (Point{want[i].x, want[i].y}));
        EXPECT_EQ(got[i].window, surface);
    }

    // Input made while the surface is up is its own too; once it goes, the desktop has it back.
    fake.drag(20, 20, 30, 30, 40, 40);
    EXPECT_EQ(pointer_events_to_release().size(), 5u);
    EXPECT_EQ(presses_below(), 0);
    surfaces->destroy(surface);
    fake.move(50, 60);
    fake.button(1, true);
    fake.button(1, false);
    EXPECT_EQ(other.wait_button_press(below), (std::pair<int, int>{50, 60}));
}

TEST_F(InputHoldTest, AClickSentTogetherWithThePressReachesOnlyTheSurface) {
    // Sent in one go: the server has the click before we could answer the press.
    fake.tap(print);
    fake.move(100, 80);
    fake.button(1, true);
    fake.button(1, false);
    ASSERT_NO_FATAL_FAILURE(wait_press());
    fake.settle();
    x->sync();
    EXPECT_EQ(presses_below(), 0) << "the other program got the click";
    const WindowId surface = overlay();
    const auto got = pointer_events_to_release();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].kind, EventKind::MouseDown);
    EXPECT_EQ(got.back().kind, EventKind::MouseUp);
    surfaces->destroy(surface);
}

TEST_F(InputHoldTest, AHoldNoSurfaceTakesLetsGoAndDropsWhatItKept) {
    fake.tap(print);
    fake.move(100, 80);
    fake.button(1, true);
    fake.button(1, false);
    ASSERT_NO_FATAL_FAILURE(wait_press());
    fake.settle();
    x->sync();
    EXPECT_EQ(presses_below(), 0);

    hotkeys->release_held_input();
    x->sync();
    fake.move(200, 150);
    fake.button(1, true);
    fake.button(1, false);
    // The first click the other program gets is the one after the release.
    EXPECT_EQ(other.wait_button_press(below), (std::pair<int, int>{200, 150}));
    // And a surface shown now takes nothing that was kept.
    const WindowId surface = overlay();
    x->sync();
    EXPECT_EQ(queue->poll(), std::nullopt);
    surfaces->destroy(surface);
}

TEST_F(InputHoldTest, AHotkeyWithoutTheFlagTakesNothing) {
    hotkeys->unregister_hotkey(*hotkey_queue, kHotkeyId);
    ASSERT_EQ(hotkeys->register_hotkey(*hotkey_queue, kHotkeyId, 0, kKeyPrintScreen).outcome,
              HotkeyOutcome::Registered);
    fake.tap(print);
    fake.move(120, 90);
    fake.button(1, true);
    fake.button(1, false);
    ASSERT_NO_FATAL_FAILURE(wait_press());
    EXPECT_EQ(other.wait_button_press(below), (std::pair<int, int>{120, 90}));
}

}  // namespace
}  // namespace zv::platform::x11
