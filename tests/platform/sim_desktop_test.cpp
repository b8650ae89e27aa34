/*
 * Drives a simulated desktop with scripted keys, clicks, wheel turns and windows, then checks the
 * events that reach the queues, the foreground window and the composed pixels. The fixture tests
 * begin with one monitor and one event queue, and a helper creates surfaces that report to that
 * queue. Reading a queue empties it, so a check sees just what happened since the previous read;
 * the order of input and reads is therefore part of each expectation. The composed screen is
 * compared with a slow reference that blends one pixel at a time. The last test goes through the
 * backend instead and asks it for its interfaces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/sim/backend.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "tests/support/test_support.h"

namespace zv::platform::sim {
namespace {

// Polls until nothing is waiting, which removes the events from the queue. Tests also call it and
// ignore the result, to throw away the events of their set-up before the step they check.
std::vector<Event> drain(EventQueue& q) {
    std::vector<Event> out;
    while (auto e = q.poll()) out.push_back(*e);
    return out;
}

// Reduces events to their kinds, so a test can check which came and in what order without spelling
// out positions, windows or modifiers.
std::vector<EventKind> kinds(const std::vector<Event>& events) {
    std::vector<EventKind> out;
    for (const Event& e : events) out.push_back(e.kind);
    return out;
}

// A window of another program. Its process id and path differ from those the process test gives to
// the surfaces, and the last part of the path is the name that test expects in the process list.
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

    // Creates a surface on the fixture's queue and shows it unless told otherwise; `activate` has
    // no effect when `show` is false. The result of create is dereferenced unchecked, so a test
    // that injects a creation failure must call create itself.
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

    // The clock must stay declared before the queue: members are initialised in declaration order,
    // and the queue is made from the clock.
    SimClock clock;
    SimDesktop desk;
    std::unique_ptr<EventQueue> queue = clock.make_queue();
};

// Uses a separate queue for the hotkeys, so a press that reaches the registering queue can be told
// from one that reaches the foreground surface.
TEST_F(DesktopTest, HotkeysGoToTheRegisteringQueueAndAreConsumed) {
    auto owner = clock.make_queue();
    EXPECT_EQ(desk.register_hotkey(*owner, 1, kModCtrl, kKeyPrintScreen),
              (HotkeyResult{HotkeyOutcome::Registered, 0}));
    EXPECT_EQ(desk.register_hotkey(*owner, 2, kModCtrl, kKeyPrintScreen).outcome,
              HotkeyOutcome::AlreadyHeld)
        << "the same combination twice";
    // Marks the combination as taken from outside the test's queue. The outcome is the same as for
    // a combination registered twice here, so a caller can't tell the two apart.
    desk.hold_hotkey_elsewhere(kModAlt, kKeyPrintScreen);
    EXPECT_EQ(desk.register_hotkey(*owner, 3, kModAlt, kKeyPrintScreen).outcome,
              HotkeyOutcome::AlreadyHeld);
    // The injected code comes back in the result beside Failed, and the failure lasts until it is
    // cleared with nullopt.
    desk.set_hotkey_failure(87);
    EXPECT_EQ(desk.register_hotkey(*owner, 4, 0, kKeyPrintScreen),
              (HotkeyResult{HotkeyOutcome::Failed, 87}));
    desk.set_hotkey_failure(std::nullopt);
    // The same combination failed as id 4 just before; it registers now, so a failed attempt
    // leaves nothing held.
    EXPECT_EQ(desk.register_hotkey(*owner, 5, 0, kKeyPrintScreen).outcome,
              HotkeyOutcome::Registered);

    const WindowId s = surface(Rect{0, 0, 100, 100});
    ASSERT_TRUE(desk.is_foreground(s));
    // The first press matches id 1 and the plain tap matches id 5. Modifiers must match exactly:
    // the third press also has Shift down, so neither id fires and two events are expected.
    desk.press_combo(kModCtrl, kKeyPrintScreen);
    desk.tap(kKeyPrintScreen);
    desk.press_combo(kModCtrl | kModShift, kKeyPrintScreen);  // other modifiers: not a hotkey
    const auto presses = drain(*owner);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0], (Event{.kind = EventKind::Hotkey, .code = 1}));
    EXPECT_EQ(presses[1].code, 5u);

    // The surface saw the modifiers and the unregistered combination, not the hotkeys.
    std::vector<KeyCode> keys;
    // The first combination contributes only Control, because its PrintScreen was consumed. The
    // tap contributes nothing. The third contributes Control, Shift and PrintScreen, which makes
    // the four codes below.
    for (const Event& e : drain(*queue)) {
        if (e.kind == EventKind::KeyDown) keys.push_back(e.code);
    }
    EXPECT_EQ(keys, (std::vector<KeyCode>{kKeyControl, kKeyControl, kKeyShift, kKeyPrintScreen}));

    // Holding the combination does not repeat it.
    desk.press_key(kKeyControl);
    desk.press_key(kKeyPrintScreen);
    // A second press without a release between them is what a held key produces, and it must not
    // give a second Hotkey event.
    desk.press_key(kKeyPrintScreen);
    desk.release_key(kKeyPrintScreen);
    desk.release_key(kKeyControl);
    EXPECT_EQ(drain(*owner).size(), 1u);

    desk.unregister_hotkey(*owner, 1);
    desk.press_combo(kModCtrl, kKeyPrintScreen);
    EXPECT_TRUE(drain(*owner).empty());
    // Id 5 is the one left. The combination held elsewhere isn't counted, nor are the refused
    // attempts.
    EXPECT_EQ(desk.registered_hotkeys(), 1u);
}

TEST_F(DesktopTest, KeysGoToTheForegroundSurfaceWithModifiers) {
    const WindowId s = surface(Rect{0, 0, 100, 100});
    // Gives four events: Shift down, A down, A up, Shift up. The second is compared whole, to
    // check that it carries the target window and the modifier held at that moment.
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
    // Escape is still down from the press above, so this one arrives as a KeyDown with `repeat`
    // set rather than as a new press.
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
    // Discards whatever creating and activating the surface queued, so the next check sees only
    // the click.
    drain(*queue);

    desk.click(Point{150, 160});
    auto events = drain(*queue);
    EXPECT_EQ(kinds(events), (std::vector<EventKind>{EventKind::MouseMove, EventKind::MouseDown,
                                                     EventKind::MouseUp}));
    // Positions are in screen coordinates: the surface starts at 100,100, and a position relative
    // to it would be 50,60.
    EXPECT_EQ(events[1].pos, (Point{150, 160}));
    EXPECT_EQ(events[1].window, s);

    // A drag that leaves the surface keeps reporting to it until the button is up.
    desk.button_down(MouseButton::Left);
    // This point is far outside the surface, which ends at 300,300, and lies over the other
    // window. The held button keeps the events coming to the surface.
    desk.move_pointer(Point{900, 900});
    desk.button_up(MouseButton::Left);
    // The button is up again, so this move belongs to the window under the pointer and must not
    // appear in the list below.
    desk.move_pointer(Point{901, 901});
    EXPECT_EQ(
        kinds(drain(*queue)),
        (std::vector<EventKind>{EventKind::MouseDown, EventKind::MouseMove, EventKind::MouseUp}));

    // Clicking another program's window takes the foreground away.
    desk.click(Point{1000, 1000});
    // Only the loss of the foreground is reported. The pointer move and the button events of this
    // click went to the other window, not to the surface's queue.
    EXPECT_EQ(kinds(drain(*queue)), (std::vector<EventKind>{EventKind::Deactivated}));
    EXPECT_EQ(desk.foreground(), other);

    // While locked, a request for the foreground is refused and returns false; the same request
    // succeeds once the lock is off.
    desk.set_foreground_locked(true);
    EXPECT_FALSE(desk.request_foreground(s));
    desk.set_foreground_locked(false);
    EXPECT_TRUE(desk.request_foreground(s));
    desk.request_close(s);
    // Looks only at the last event, so anything queued by regaining the foreground just before
    // doesn't matter.
    EXPECT_EQ(drain(*queue).back().kind, EventKind::CloseRequested);
}

TEST_F(DesktopTest, ClickThroughNoActivateAndShape) {
    const WindowId other = desk.add_window(window_at(Edges{0, 0, 1920, 1080}));
    SurfaceFlags through;
    through.topmost = true;
    through.click_through = true;
    // Lies above the other window at the clicked point, yet must receive nothing, not even the
    // pointer move, and the click goes to the window beneath.
    surface(Rect{0, 0, 500, 500}, through, true, false);
    desk.click(Point{10, 10});
    EXPECT_TRUE(drain(*queue).empty());
    EXPECT_EQ(desk.foreground(), other);

    SurfaceFlags quiet;
    quiet.no_activate = true;
    quiet.topmost = true;
    // Activation is asked for here, but the surface's no_activate flag wins, so the foreground
    // stays with the other window.
    const WindowId bar = surface(Rect{600, 0, 100, 50}, quiet, true, true);
    EXPECT_EQ(desk.foreground(), other) << "shown without activation";
    desk.click(Point{610, 10});
    // Not taking the foreground doesn't mean ignoring input: the move, the press and the release
    // still arrive.
    EXPECT_EQ(drain(*queue).size(), 3u);
    EXPECT_EQ(desk.foreground(), other);

    // Shape rectangles are relative to the surface's own corner. The next click at x 680 is 80
    // from the left edge at 600: inside the 100 wide bounds but outside the 50 wide shape.
    desk.set_shape(bar, {Rect{0, 0, 50, 50}});
    desk.click(Point{680, 10});  // outside the shape: reaches the window below
    EXPECT_TRUE(drain(*queue).empty());
}

TEST_F(DesktopTest, PresentWithDamageAndCompositing) {
    // With black behind the surface, any red read back below can only come from the surface.
    desk.set_wallpaper(0xFF000000);
    SurfaceFlags flags;
    flags.topmost = true;
    const WindowId s = surface(Rect{10, 10, 4, 2}, flags, true, false);
    core::Image red{4, 2, std::vector<std::uint8_t>(32, 0)};
    // Pixels are four bytes in the order blue, green, red, alpha, so offsets 2 and 3 make opaque
    // red.
    for (std::size_t i = 0; i < 32; i += 4) {
        red.data[i + 2] = 255;
        red.data[i + 3] = 255;
    }
    // The damage starts at column 2 and is 10 wide, but the surface has only 4 columns, so 2
    // remain. Pixels outside the clipped damage aren't taken from the image.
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
    // Screen point 12,10 is the surface's pixel 2,0, which was presented. Opaque red under a
    // constant alpha of 128 over black gives 255 * 128 / 255 = 128.
    EXPECT_EQ(desk.screen(Rect{12, 10, 1, 1}, false).pixel(0, 0)[2], 128);
    desk.hide(s);
    EXPECT_EQ(desk.screen(Rect{12, 10, 1, 1}, false).pixel(0, 0)[2], 0);
}

// ---- The composed screen against the plain rule.

core::Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool translucent) {
    // A fixed seed makes the same picture on each run, so a mismatch can be repeated; different
    // seeds keep the layers of a scene distinguishable.
    std::mt19937 rng(seed);
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.data.size(); ++i) {
        img.data[i] = static_cast<std::uint8_t>(rng());
        // Every fourth byte is alpha. The random byte is drawn before being overwritten, so for
        // one seed the colours are the same whether or not the image is translucent.
        if (i % 4 == 3 && !translucent) img.data[i] = 255;
    }
    return img;
}

// One window or surface of the scene, bottom-up.
struct Layer {
    // In screen coordinates; it may reach past the monitors.
    Rect where;
    const core::Image* pixels = nullptr;  // a window's content or a surface's presented pixels
    Argb fill = 0;                        // a window's colour where it has no content
    // Alpha for the layer as a whole, multiplied with the alpha of each pixel.
    std::uint8_t constant = 255;
    // Rectangles relative to the layer's corner; empty means no restriction. Read only for
    // surfaces.
    std::vector<Rect> shape;
    // Selects the rule for points without pixels: a surface shows nothing there, while a window
    // shows its fill.
    bool surface = false;
};

// Black, the wallpaper on the monitors, then each layer blended pixel by pixel into the colour
// bytes by its pixel's alpha times its constant alpha; the fourth byte of every pixel `alpha`.
core::Image plain_compose(Rect area, const std::vector<SimMonitor>& monitors, Argb wallpaper,
                          const std::vector<Layer>& layers, std::uint8_t alpha) {
    core::Image out{static_cast<std::uint32_t>(area.w), static_cast<std::uint32_t>(area.h),
                    std::vector<std::uint8_t>(std::size_t(area.area()) * 4)};
    for (std::int32_t y = 0; y < area.h; ++y) {
        for (std::int32_t x = 0; x < area.w; ++x) {
            // The area may start anywhere, even at negative coordinates, so the output position is
            // turned into a desktop point before monitors and layers are asked about it.
            const Point p{area.x + x, area.y + y};
            // Stays black where no monitor contains the point, such as in a gap between two
            // monitors.
            Argb c = 0xFF000000;
            for (const SimMonitor& m : monitors) {
                if (to_rect(m.bounds).contains(p)) c = wallpaper;
            }
            std::uint8_t* px = out.pixel(std::uint32_t(x), std::uint32_t(y));
            px[0] = std::uint8_t(c);
            px[1] = std::uint8_t(c >> 8);
            px[2] = std::uint8_t(c >> 16);
            // Set once and then left alone, as the blending loop below touches only the three
            // colour bytes.
            px[3] = alpha;
            for (const Layer& l : layers) {
                if (!l.where.contains(p)) continue;
                const std::int32_t lx = p.x - l.where.x, ly = p.y - l.where.y;
                // Starts from the fill, including its alpha: 0x80FF0000 gives blue 0, green 0, red
                // 255, alpha 128. It is replaced below where the layer has a pixel.
                std::uint8_t src[4] = {std::uint8_t(l.fill), std::uint8_t(l.fill >> 8),
                                       std::uint8_t(l.fill >> 16), std::uint8_t(l.fill >> 24)};
                // The casts can't wrap, because the layer contains the point and so lx and ly are
                // not negative. The image may still be smaller than the layer.
                const bool inside = l.pixels != nullptr && std::uint32_t(lx) < l.pixels->width &&
                                    std::uint32_t(ly) < l.pixels->height;
                if (l.surface) {
                    if (!inside) continue;
                    if (!l.shape.empty() &&
                        std::none_of(l.shape.begin(), l.shape.end(), [&](const Rect& r) {
                            return r.contains(Point{lx, ly});
                        })) {
                        continue;
                    }
                }
                if (inside)
                    std::copy_n(l.pixels->pixel(std::uint32_t(lx), std::uint32_t(ly)), 4, src);
                // Layers run bottom-up, so px already holds the result of those beneath and this
                // blend puts the next one over it. Changing the order of the list changes the
                // picture.
                const std::uint32_t a = combine_alpha(src[3], l.constant);
                for (int i = 0; i < 3; ++i) px[i] = blend_channel(src[i], px[i], a);
            }
        }
    }
    return out;
}

// Builds one scene twice, on the desktop and as a list of layers, and compares the results byte
// for byte, so the desktop's faster composing must round exactly as the plain rule does.
TEST_F(DesktopTest, TheComposedScreenFollowsThePlainRule) {
    // Two monitors with a gap and a strip below the second one, both black; large enough that
    // the screen is composed in bands on several threads.
    SimMonitor left = default_monitor();
    // The first monitor ends at column 1200 and the second starts at 1300, which leaves 100 black
    // columns between them.
    left.bounds = Edges{0, 0, 1200, 800};
    SimMonitor right = default_monitor();
    right.bounds = Edges{1300, 100, 2100, 700};
    right.primary = false;
    const std::vector<SimMonitor> monitors{left, right};
    desk.set_monitors(monitors);
    const Argb wallpaper = 0xFF204060;
    desk.set_wallpaper(wallpaper);

    const core::Image opaque = noise(600, 400, 1, false);
    const core::Image translucent = noise(500, 300, 2, true);
    const core::Image layered = noise(500, 400, 3, false);
    const core::Image corner = noise(400, 300, 4, false);
    std::vector<Layer> layers;
    // Adds a window to the desktop and its twin to the reference list from the same arguments, so
    // the scenes can't drift apart. Calls go bottom-up. The list keeps pointers to the images,
    // which must therefore outlive it.
    const auto add = [&](Edges frame, const core::Image* content, Argb fill,
                         std::optional<std::uint8_t> constant) {
        SimWindowSpec w = window_at(frame, fill);
        if (content != nullptr) w.content = *content;
        w.layered_alpha = constant;
        desk.add_window(w);
        layers.push_back(Layer{to_rect(frame), content, fill, constant.value_or(255), {}, false});
    };
    add(Edges{100, 100, 700, 550}, &opaque, 0xFF336699, std::nullopt);  // 50 rows past its content
    add(Edges{400, 200, 900, 500}, &translucent, 0xFF000000, std::nullopt);
    add(Edges{900, 300, 1400, 700}, &layered, 0xFF000000, 128);  // across the gap
    // Has no content, so its translucent fill alone is blended over the wallpaper and the windows
    // below.
    add(Edges{50, 500, 350, 700}, nullptr, 0x80FF0000, std::nullopt);
    add(Edges{-100, -50, 300, 250}, &corner, 0xFF000000, std::nullopt);  // partly off the screen

    // A surface presented and destroyed leaves its buffer behind for the next one.
    const WindowId gone = surface(Rect{1500, 200, 600, 500}, SurfaceFlags{.topmost = true});
    const core::Image red = noise(600, 500, 5, false);
    desk.present(gone, red.view(), std::nullopt);
    desk.destroy(gone);

    SurfaceFlags top;
    top.topmost = true;
    const core::Image plain = noise(400, 300, 6, false);
    const WindowId a = surface(Rect{1000, 50, 400, 300}, top, true, false);
    desk.present(a, plain.view(), std::nullopt);
    const core::Image shaped_pixels = noise(300, 150, 7, true);
    const WindowId b = surface(Rect{200, 600, 300, 150}, top, true, false);
    desk.present(b, shaped_pixels.view(), std::nullopt);
    // Keeps the left 100 columns in full and a 50 row band from column 150 on; columns 100 to 149
    // show nothing, so what lies beneath must appear there.
    desk.set_shape(b, {Rect{0, 0, 100, 150}, Rect{150, 50, 150, 50}});
    desk.set_alpha(b, 200);
    // Shown but never presented, in the buffer the destroyed surface left: shows nothing.
    const WindowId blank = surface(Rect{1500, 200, 600, 500}, top, true, false);
    SurfaceFlags hidden_from_grabs = top;
    hidden_from_grabs.excluded_from_capture = true;
    const core::Image excluded_pixels = noise(200, 200, 8, false);
    const WindowId excluded = surface(Rect{600, 400, 200, 200}, hidden_from_grabs, true, false);
    desk.present(excluded, excluded_pixels.view(), std::nullopt);

    // Reads the pixels back from the desktop, so for these surfaces the comparison tests composing
    // and not how present stores an image.
    const auto pixels_of = [&](WindowId s) { return desk.surface(s)->pixels; };
    const core::Image a_px = pixels_of(a), b_px = pixels_of(b), blank_px = pixels_of(blank);
    EXPECT_TRUE(std::all_of(blank_px.data.begin(), blank_px.data.end(), [](std::uint8_t v) {
        return v == 0;
    })) << "a surface not presented yet reads as transparent";
    std::vector<Layer> with_ours = layers;
    with_ours.push_back(Layer{Rect{1000, 50, 400, 300}, &a_px, 0, 255, {}, true});
    with_ours.push_back(Layer{Rect{200, 600, 300, 150},
                              &b_px,
                              0,
                              200,
                              {Rect{0, 0, 100, 150}, Rect{150, 50, 150, 50}},
                              true});
    // The excluded surface was created last and so lies on top; it goes to the end of the list.
    std::vector<Layer> seen = with_ours;
    seen.push_back(Layer{Rect{600, 400, 200, 200}, &excluded_pixels, 0, 255, {}, true});

    const Rect area = desk.virtual_screen();
    // The union of both monitors: 2100 wide, and 800 high because the taller first one reaches
    // from row 0 to 800.
    ASSERT_EQ(area, (Rect{0, 0, 2100, 800}));
    // The second argument decides whether surfaces excluded from capture are shown: left out here,
    // included in the comparison after it.
    EXPECT_TRUE(desk.screen(area, false) ==
                plain_compose(area, monitors, wallpaper, with_ours, 255));
    EXPECT_TRUE(desk.screen(area, true) == plain_compose(area, monitors, wallpaper, seen, 255));

    // A grab into a buffer that held other pixels writes every pixel, the fourth byte raw.
    desk.set_raw_alpha(7);
    // Starts 20 columns left of the first monitor. The partly off-screen window covers those
    // columns down to row 249; below it they must be black.
    const Rect part{-20, 30, 2000, 700};
    core::Image dirty = *desk.allocate(std::uint32_t(part.w), std::uint32_t(part.h));
    // Fills the buffer with a recognisable value before giving it back, so a pixel that the grab
    // fails to write would show up in the comparison.
    std::fill(dirty.data.begin(), dirty.data.end(), 0xCD);
    desk.release(std::move(dirty));
    core::Image grabbed = *desk.allocate(std::uint32_t(part.w), std::uint32_t(part.h));
    // Without reuse the grab would not be starting from old pixels, and the comparison below would
    // prove less than it claims.
    ASSERT_EQ(grabbed.data[0], 0xCD) << "the buffer is reused as it was left";
    ASSERT_TRUE(desk.grab(part, grabbed).has_value());
    EXPECT_TRUE(grabbed == plain_compose(part, monitors, wallpaper, with_ours, 7));
}

TEST_F(DesktopTest, AReusedSurfaceBufferShowsNothingOutsideItsFirstPresent) {
    const Rect bounds{0, 0, 1024, 512};  // 2 MiB: its buffer is kept for reuse
    const WindowId first = surface(bounds, SurfaceFlags{.topmost = true}, true, false);
    const core::Image red = noise(1024, 512, 9, false);
    desk.present(first, red.view(), std::nullopt);
    desk.destroy(first);
    EXPECT_EQ(desk.kept_frame_buffers(), 1u);

    const WindowId second = surface(bounds, SurfaceFlags{.topmost = true}, true, false);
    EXPECT_EQ(desk.kept_frame_buffers(), 0u) << "the new surface took the kept buffer";
    const core::Image wallpaper_only = desk.screen(bounds, false);
    desk.hide(second);
    EXPECT_TRUE(desk.screen(bounds, false) == wallpaper_only) << "nothing shows before a present";
    desk.show(second, false);

    const core::Image blue = noise(1024, 512, 10, false);
    // Only columns and rows 100 to 109 are presented. Outside them the buffer must read as zero,
    // though the destroyed surface had filled it with noise.
    desk.present(second, blue.view(), Rect{100, 100, 10, 10});
    const core::Image px = desk.surface(second)->pixels;
    // The two extreme corners, and the pixel directly left of the damaged square, where an error
    // of one column would show.
    for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{99u, 100u}, std::pair{1023u, 511u}}) {
        const std::uint8_t* p = px.pixel(x, y);
        // The OR is zero only if the four bytes are, so a leftover alpha is caught as well as a
        // leftover colour.
        EXPECT_EQ(std::uint32_t(p[0] | p[1] | p[2] | p[3]), 0u) << x << "," << y;
    }
    EXPECT_EQ(0, std::memcmp(px.pixel(105, 105), blue.pixel(105, 105), 4));
    desk.destroy(second);
}

TEST_F(DesktopTest, OurSurfacesAreTopLevelWindowsOfOurProcess) {
    desk.set_own_process(777, "/opt/zarvelle/zarvelle");
    const WindowId other = desk.add_window(window_at(Edges{0, 0, 100, 100}));
    SurfaceFlags flags;
    flags.topmost = true;
    const WindowId s = surface(Rect{0, 0, 50, 50}, flags);
    // The order is front to back: the topmost surface comes before the window that was added
    // earlier.
    EXPECT_EQ(desk.top_level(), (std::vector<WindowId>{s, other}));
    EXPECT_EQ(desk.attributes(s).pid, 777u);
    EXPECT_EQ(desk.class_name(s), "ZarvelleTest");
    EXPECT_EQ(desk.process_image_path(777), "/opt/zarvelle/zarvelle");
    // Names are the last part of each process's path, in the same order as the windows above.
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
    // The content is 1000 rows high in a 300 row window, so the offset can't go past 700.
    page.content = core::Image{400, 1000, std::vector<std::uint8_t>(400 * 1000 * 4, 255)};
    page.scroll_per_notch = 100;
    const WindowId w = desk.add_window(page);
    // The wheel acts on the window under the pointer, so the pointer has to be over the page
    // first.
    desk.set_cursor_pos(Point{200, 150});
    EXPECT_EQ(desk.cursor_pos(), (Point{200, 150}));

    // Negative turns move towards the end of the content: three notches of 100 give 300. Ten more
    // would give 1300, which is cut to 700.
    desk.inject_wheel(-kWheelNotch * 3, false);
    EXPECT_EQ(desk.scroll_offset(w), (Point{0, 300}));
    desk.inject_wheel(-kWheelNotch * 10, false);
    EXPECT_EQ(desk.scroll_offset(w), (Point{0, 700})) << "held at the end of the content";
    // Plays the part of a real wheel: it scrolls in the same way but isn't marked as injected or
    // listed among the injected wheels.
    desk.wheel(kWheelNotch);
    EXPECT_EQ(desk.scroll_offset(w), (Point{0, 600}));
    EXPECT_EQ(desk.injected_wheels().size(), 2u);

    desk.tap('K');
    const auto seen = drain(*hooks);
    // Three wheel turns, then K down and K up. Setting the cursor position added no event.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].injected);
    EXPECT_EQ(seen[0].kind, EventKind::HookWheel);
    EXPECT_FALSE(seen[2].injected);
    EXPECT_EQ(seen[3], (Event{.kind = EventKind::HookKeyDown, .code = 'K'}));

    desk.remove(mouse);
    desk.wheel(kWheelNotch);
    // The keyboard hook is still installed on this queue, so its silence shows that wheel events
    // came through the mouse hook alone.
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
    // The unreadable monitor is missing from the list but still counts here. Columns run from
    // -1280 to its right edge at 2000, 3280 in all; rows run from its top at -200 to 1324, 1524 in
    // all.
    EXPECT_EQ(desk.virtual_screen(), (Rect{-1280, -200, 3280, 1524}));
    desk.set_monitors({});
    EXPECT_EQ(desk.virtual_screen(), Rect{});
}

TEST_F(DesktopTest, SurfaceCreationFailure) {
    desk.set_surface_failure(1400);
    // Calls create directly, because the fixture's helper would dereference the failed result.
    EXPECT_EQ(desk.create(SurfaceSpec{}, *queue), os_fail(1400));
}

TEST(SimBackend, HandsOutEveryInterface) {
    const zv::test::ScratchDir scratch("zv-plat-backend");
    const auto root = scratch.path();
    SimBackend backend(SimBackendOptions{root});
    Platform p = backend.platform();
    EXPECT_EQ(p.display.monitors().size(), 1u);
    EXPECT_EQ(p.folders.path(KnownFolder::Pictures), root / "Pictures");
    EXPECT_TRUE(p.random.next_u64());
    auto q = p.clock.make_queue();
    // Nothing was queued, so the wait ends at its deadline and reports that no event came.
    EXPECT_FALSE(q->wait(p.clock.now() + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace zv::platform::sim
