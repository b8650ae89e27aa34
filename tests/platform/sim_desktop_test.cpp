#include <gtest/gtest.h>

#include "platform/sim/backend.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"

namespace zv::platform::sim {
namespace {

std::vector<Event> drain(EventQueue& q) {
    std::vector<Event> out;
    while (auto e = q.poll()) out.push_back(*e);
    return out;
}

std::vector<EventKind> kinds(const std::vector<Event>& events) {
    std::vector<EventKind> out;
    for (const Event& e : events) out.push_back(e.kind);
    return out;
}

SimWindowSpec window_at(Edges frame, Argb fill = 0xFF808080) {
    SimWindowSpec w;
    w.title = "Other";
    w.exe_path = "/usr/bin/other";
    w.class_name = "OtherWindow";
    w.pid = 1500;
    w.frame = frame;
    w.fill = fill;
    return w;
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override { desk.set_monitors({default_monitor()}); }

    WindowId surface(Rect bounds, SurfaceFlags flags = {}, bool show = true, bool activate = true) {
        SurfaceSpec spec;
        spec.class_name = "ZarvelleTest";
        spec.title = "Zarvelle";
        spec.bounds = bounds;
        spec.flags = flags;
        const WindowId s = *desk.create(spec, *queue);
        if (show) desk.show(s, activate);
        return s;
    }

    SimClock clock;
    SimDesktop desk;
    std::unique_ptr<EventQueue> queue = clock.make_queue();
};

TEST_F(DesktopTest, HotkeysGoToTheRegisteringQueueAndAreConsumed) {
    auto owner = clock.make_queue();
    EXPECT_EQ(desk.register_hotkey(*owner, 1, kModCtrl, kKeyPrintScreen),
              (HotkeyResult{HotkeyOutcome::Registered, 0}));
    EXPECT_EQ(desk.register_hotkey(*owner, 2, kModCtrl, kKeyPrintScreen).outcome,
              HotkeyOutcome::AlreadyHeld)
        << "the same combination twice";
    desk.hold_hotkey_elsewhere(kModAlt, kKeyPrintScreen);
    EXPECT_EQ(desk.register_hotkey(*owner, 3, kModAlt, kKeyPrintScreen).outcome,
              HotkeyOutcome::AlreadyHeld);
    desk.set_hotkey_failure(87);
    EXPECT_EQ(desk.register_hotkey(*owner, 4, 0, kKeyPrintScreen),
              (HotkeyResult{HotkeyOutcome::Failed, 87}));
    desk.set_hotkey_failure(std::nullopt);
    EXPECT_EQ(desk.register_hotkey(*owner, 5, 0, kKeyPrintScreen).outcome,
              HotkeyOutcome::Registered);

    const WindowId s = surface(Rect{0, 0, 100, 100});
    ASSERT_TRUE(desk.is_foreground(s));
    desk.press_combo(kModCtrl, kKeyPrintScreen);
    desk.tap(kKeyPrintScreen);
    desk.press_combo(kModCtrl | kModShift, kKeyPrintScreen);  // other modifiers: not a hotkey
    const auto presses = drain(*owner);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0], (Event{.kind = EventKind::Hotkey, .code = 1}));
    EXPECT_EQ(presses[1].code, 5u);

    // The surface saw the modifiers and the unregistered combination, not the hotkeys.
    std::vector<KeyCode> keys;
    for (const Event& e : drain(*queue)) {
        if (e.kind == EventKind::KeyDown) keys.push_back(e.code);
    }
    EXPECT_EQ(keys, (std::vector<KeyCode>{kKeyControl, kKeyControl, kKeyShift, kKeyPrintScreen}));

    // Holding the combination does not repeat it.
    desk.press_key(kKeyControl);
    desk.press_key(kKeyPrintScreen);
    desk.press_key(kKeyPrintScreen);
    desk.release_key(kKeyPrintScreen);
    desk.release_key(kKeyControl);
    EXPECT_EQ(drain(*owner).size(), 1u);

    desk.unregister_hotkey(*owner, 1);
    desk.press_combo(kModCtrl, kKeyPrintScreen);
    EXPECT_TRUE(drain(*owner).empty());
    EXPECT_EQ(desk.registered_hotkeys(), 1u);
}

TEST_F(DesktopTest, KeysGoToTheForegroundSurfaceWithModifiers) {
    const WindowId s = surface(Rect{0, 0, 100, 100});
    desk.press_combo(kModShift, 'A');
    const auto events = drain(*queue);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(
        events[1],
        (Event{.kind = EventKind::KeyDown, .window = s, .code = 'A', .modifiers = kModShift}));
    EXPECT_EQ(events[2].kind, EventKind::KeyUp);
    EXPECT_TRUE(desk.key_down(kKeyShift) == false);

    desk.press_key(kKeyEscape);
    EXPECT_TRUE(desk.key_down(kKeyEscape));
    desk.press_key(kKeyEscape);
    const auto repeat = drain(*queue);
    ASSERT_EQ(repeat.size(), 2u);
    EXPECT_FALSE(repeat[0].repeat);
    EXPECT_TRUE(repeat[1].repeat);
}

TEST_F(DesktopTest, MouseRoutingActivationAndDeactivation) {
    const WindowId other = desk.add_window(window_at(Edges{0, 0, 1920, 1080}));
    const WindowId s = surface(Rect{100, 100, 200, 200});
    ASSERT_TRUE(desk.is_foreground(s));
    drain(*queue);

    desk.click(Point{150, 160});
    auto events = drain(*queue);
    EXPECT_EQ(kinds(events), (std::vector<EventKind>{EventKind::MouseMove, EventKind::MouseDown,
                                                     EventKind::MouseUp}));
    EXPECT_EQ(events[1].pos, (Point{150, 160}));
    EXPECT_EQ(events[1].window, s);

    // A drag that leaves the surface keeps reporting to it until the button is up.
    desk.button_down(MouseButton::Left);
    desk.move_pointer(Point{900, 900});
    desk.button_up(MouseButton::Left);
    desk.move_pointer(Point{901, 901});
    EXPECT_EQ(
        kinds(drain(*queue)),
        (std::vector<EventKind>{EventKind::MouseDown, EventKind::MouseMove, EventKind::MouseUp}));

    // Clicking another program's window takes the foreground away.
    desk.click(Point{1000, 1000});
    EXPECT_EQ(kinds(drain(*queue)), (std::vector<EventKind>{EventKind::Deactivated}));
    EXPECT_EQ(desk.foreground(), other);

    desk.set_foreground_locked(true);
    EXPECT_FALSE(desk.request_foreground(s));
    desk.set_foreground_locked(false);
    EXPECT_TRUE(desk.request_foreground(s));
    desk.request_close(s);
    EXPECT_EQ(drain(*queue).back().kind, EventKind::CloseRequested);
}

TEST_F(DesktopTest, ClickThroughNoActivateAndShape) {
    const WindowId other = desk.add_window(window_at(Edges{0, 0, 1920, 1080}));
    SurfaceFlags through;
    through.topmost = true;
    through.click_through = true;
    surface(Rect{0, 0, 500, 500}, through, true, false);
    desk.click(Point{10, 10});
    EXPECT_TRUE(drain(*queue).empty());
    EXPECT_EQ(desk.foreground(), other);

    SurfaceFlags quiet;
    quiet.no_activate = true;
    quiet.topmost = true;
    const WindowId bar = surface(Rect{600, 0, 100, 50}, quiet, true, true);
    EXPECT_EQ(desk.foreground(), other) << "shown without activation";
    desk.click(Point{610, 10});
    EXPECT_EQ(drain(*queue).size(), 3u);
    EXPECT_EQ(desk.foreground(), other);

    desk.set_shape(bar, {Rect{0, 0, 50, 50}});
    desk.click(Point{680, 10});  // outside the shape: reaches the window below
    EXPECT_TRUE(drain(*queue).empty());
}

TEST_F(DesktopTest, PresentWithDamageAndCompositing) {
    desk.set_wallpaper(0xFF000000);
    SurfaceFlags flags;
    flags.topmost = true;
    const WindowId s = surface(Rect{10, 10, 4, 2}, flags, true, false);
    core::Image red{4, 2, std::vector<std::uint8_t>(32, 0)};
    for (std::size_t i = 0; i < 32; i += 4) {
        red.data[i + 2] = 255;
        red.data[i + 3] = 255;
    }
    desk.present(s, red.view(), Rect{2, 0, 10, 1});  // damage clipped to the surface
    const auto state = desk.surface(s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->last_damage, (Rect{2, 0, 2, 1}));
    EXPECT_EQ(state->presents, 1u);

    const core::Image seen = desk.screen(Rect{10, 10, 4, 2}, false);
    const auto red_at = [&](std::uint32_t x, std::uint32_t y) { return seen.pixel(x, y)[2]; };
    EXPECT_EQ(red_at(0, 0), 0) << "outside the damage: still transparent";
    EXPECT_EQ(red_at(2, 0), 255);
    EXPECT_EQ(red_at(3, 1), 0);

    desk.set_alpha(s, 128);
    EXPECT_EQ(desk.screen(Rect{12, 10, 1, 1}, false).pixel(0, 0)[2], 128);
    desk.hide(s);
    EXPECT_EQ(desk.screen(Rect{12, 10, 1, 1}, false).pixel(0, 0)[2], 0);
}

TEST_F(DesktopTest, OurSurfacesAreTopLevelWindowsOfOurProcess) {
    desk.set_own_process(777, "/opt/zarvelle/zarvelle");
    const WindowId other = desk.add_window(window_at(Edges{0, 0, 100, 100}));
    SurfaceFlags flags;
    flags.topmost = true;
    const WindowId s = surface(Rect{0, 0, 50, 50}, flags);
    EXPECT_EQ(desk.top_level(), (std::vector<WindowId>{s, other}));
    EXPECT_EQ(desk.attributes(s).pid, 777u);
    EXPECT_EQ(desk.class_name(s), "ZarvelleTest");
    EXPECT_EQ(desk.process_image_path(777), "/opt/zarvelle/zarvelle");
    EXPECT_EQ(desk.running_process_names(), (std::vector<std::string>{"zarvelle", "other"}));
    desk.destroy(s);
    EXPECT_FALSE(desk.exists(s));
    EXPECT_EQ(desk.top_level(), (std::vector<WindowId>{other}));
}

TEST_F(DesktopTest, WheelScrollsTheWindowUnderThePointerAndHooksSeeIt) {
    auto hooks = clock.make_queue();
    const HookId mouse = *desk.install(HookKind::Mouse, *hooks);
    ASSERT_TRUE(desk.install(HookKind::Keyboard, *hooks));

    SimWindowSpec page = window_at(Edges{0, 0, 400, 300});
    page.content = core::Image{400, 1000, std::vector<std::uint8_t>(400 * 1000 * 4, 255)};
    page.scroll_per_notch = 100;
    const WindowId w = desk.add_window(page);
    desk.set_cursor_pos(Point{200, 150});
    EXPECT_EQ(desk.cursor_pos(), (Point{200, 150}));

    desk.inject_wheel(-kWheelNotch * 3, false);
    EXPECT_EQ(desk.scroll_offset(w), (Point{0, 300}));
    desk.inject_wheel(-kWheelNotch * 10, false);
    EXPECT_EQ(desk.scroll_offset(w), (Point{0, 700})) << "held at the end of the content";
    desk.wheel(kWheelNotch);
    EXPECT_EQ(desk.scroll_offset(w), (Point{0, 600}));
    EXPECT_EQ(desk.injected_wheels().size(), 2u);

    desk.tap('K');
    const auto seen = drain(*hooks);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].injected);
    EXPECT_EQ(seen[0].kind, EventKind::HookWheel);
    EXPECT_FALSE(seen[2].injected);
    EXPECT_EQ(seen[3], (Event{.kind = EventKind::HookKeyDown, .code = 'K'}));

    desk.remove(mouse);
    desk.wheel(kWheelNotch);
    EXPECT_TRUE(drain(*hooks).empty());
    desk.set_hook_failure(5);
    EXPECT_EQ(desk.install(HookKind::Mouse, *hooks), os_fail(5));
}

TEST_F(DesktopTest, MonitorsAndVirtualScreen) {
    SimMonitor left = default_monitor();
    left.device = "DP-2";
    left.bounds = Edges{-1280, 300, 0, 1324};
    left.primary = false;
    SimMonitor broken = default_monitor();
    broken.bounds = Edges{1920, -200, 2000, 0};
    broken.info_fails = true;
    desk.set_monitors({default_monitor(), left, broken});
    EXPECT_EQ(desk.monitors().size(), 2u) << "an unreadable monitor is left out";
    EXPECT_EQ(desk.virtual_screen(), (Rect{-1280, -200, 3280, 1524}));
    desk.set_monitors({});
    EXPECT_EQ(desk.virtual_screen(), Rect{});
}

TEST_F(DesktopTest, SurfaceCreationFailure) {
    desk.set_surface_failure(1400);
    EXPECT_EQ(desk.create(SurfaceSpec{}, *queue), os_fail(1400));
}

TEST(SimBackend, HandsOutEveryInterface) {
    const auto root = std::filesystem::temp_directory_path() / "zv-plat-backend";
    std::filesystem::remove_all(root);
    SimBackend backend(SimBackendOptions{root});
    Platform p = backend.platform();
    EXPECT_EQ(p.display.monitors().size(), 1u);
    EXPECT_EQ(p.folders.path(KnownFolder::Pictures), root / "Pictures");
    EXPECT_TRUE(p.random.next_u64());
    auto q = p.clock.make_queue();
    EXPECT_FALSE(q->wait(p.clock.now() + std::chrono::seconds(1)));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zv::platform::sim
