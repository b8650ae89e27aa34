// Our surfaces and the input hooks on a real X server (Xvfb, started here): a surface shows its
// buffer exactly and updates only the damaged part, its outline cuts it, click-through lets
// clicks reach the window below, the constant alpha is the opacity property, input reaches the
// surface's queue in screen pixels and virtual keys, focus loss deactivates it, a grab leaves out
// a surface excluded from capture, and the hooks see xdotool's input as injected.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>

#include "platform/linux/clock.h"
#include "platform/x11/input_hooks.h"
#include "tests/support/x11_client.h"
#include "tests/support/x11_surfaces_rig.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;
using zv::test::X11Client;

constexpr std::uint32_t kBelow = 0x3060C0;  // the other program's window

// A BGRA buffer whose every pixel differs from its neighbours: x in blue, y in green.
core::Image pattern(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
    // Sized for four bytes a pixel and zero filled, then every byte is written below, so no pixel
    // is left to chance.
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            // Both factors are odd, so the byte wraps without repeating a value within 256 columns
            // or rows: x = 100 gives 300, stored as 44, and no other column of these small
            // pictures has 44. A picture drawn shifted by a pixel therefore cannot match by luck.
            p[0] = static_cast<std::uint8_t>(x * 3);
            p[1] = static_cast<std::uint8_t>(y * 5);
            // The same in every pixel, so two buffers of one size can be told apart at any point
            // by red alone.
            p[2] = red;
            p[3] = 255;
        }
    }
    return img;
}

// Turns B, G, R bytes into 0xRRGGBB, the form in which X11Client gives screen pixels, and drops
// alpha. The pattern with red 0x11 at (10, 20) has blue 30 and green 100, which makes 0x11641E.
std::uint32_t rgb_of(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The rig is a base class, so its server exists before the members below are built from its
// display. gtest builds a fixture anew for each test, so no window, focus or pointer position
// carries over from one test to the next.
class X11SurfacesTest : public ::testing::Test, protected zv::test::X11SurfacesRig {
protected:
    X11SurfacesTest() : X11SurfacesRig({.width = 640, .height = 480, .extra_args = {"-br"}}) {}

    void SetUp() override {
        // A fatal assertion inside the rig returns only from the rig's own function. This macro
        // passes the failure on, and gtest then skips the test body, which would otherwise use
        // surfaces that were never opened.
        ASSERT_NO_FATAL_FAILURE(open_surfaces());
        ASSERT_TRUE(other.ok());
    }

    // Creates a surface that reports to the fixture's queue and is still hidden. A function that
    // returns a value cannot use ASSERT, so a failed creation is recorded here and the test goes
    // on with an empty id.
    WindowId surface(Rect bounds, SurfaceFlags flags = {}, std::uint8_t alpha = 255) {
        SurfaceSpec spec{"ZarvelleTest", "Zarvelle test", bounds, flags, alpha};
        auto made = surfaces->create(spec, *queue);
        EXPECT_TRUE(made);
        return made.value_or(WindowId{});
    }

    // The next event of `kind` on the surface's queue, skipping others (bounded wait).
    std::optional<Event> next(EventKind kind) {
        // Set once for the whole search, so a stream of other events cannot stretch the wait
        // beyond ten seconds. The events skipped are taken off the queue for good: ask for kinds
        // in the order they arrive, or a later call will miss one already thrown away.
        const auto deadline = clock.now() + 10s;
        while (auto e = queue->wait(deadline)) {
            if (e->kind == kind) return e;
        }
        return std::nullopt;
    }

    bool xdo(const std::string& args) { return zv::test::xdotool(server.display(), args); }

    X11Client other{server.display()};
    // Declared above the queue because members are initialised in this order and the queue is made
    // by the clock.
    linux_os::LinuxClock clock;
    std::unique_ptr<EventQueue> queue = clock.make_queue();
};

TEST_F(X11SurfacesTest, ShowsItsBufferExactlyAndUpdatesOnlyTheDamage) {
    // Fills the whole screen, so wherever a surface is absent or cut away the pixel read is
    // exactly kBelow.
    other.window(0, 0, 640, 480, kBelow, "Below");
    const Rect at{100, 60, 120, 80};
    const WindowId s = surface(at, {.topmost = true});
    const core::Image first = pattern(120, 80, 0x11);
    surfaces->present(s, first.view(), std::nullopt);
    EXPECT_EQ(other.pixel(110, 70), kBelow) << "a surface is hidden until shown";
    surfaces->show(s, false);
    // The pixels are read over another client's connection, and an X server keeps the order of
    // requests only within one connection. Without this step the read could overtake the showing.
    x->sync();
    auto shown = other.screen(at.x, at.y, at.w, at.h);
    ASSERT_EQ(shown.size(), 120u * 80u);
    for (std::uint32_t y = 0; y < 80; ++y)
        for (std::uint32_t xx = 0; xx < 80; ++xx)
            ASSERT_EQ(shown[y * 120 + xx], rgb_of(first, xx, y)) << xx << "," << y;

    // Only the damaged rectangle is taken from a new buffer.
    const core::Image second = pattern(120, 80, 0xEE);
    // The damage covers columns 10 to 39 and rows 20 to 24 of the surface. The checks take its
    // first and last pixel, then the nearest ones outside, column 40 and row 25, which must still
    // hold the first buffer.
    surfaces->present(s, second.view(), Rect{10, 20, 30, 5});
    x->sync();
    EXPECT_EQ(other.pixel(at.x + 10, at.y + 20), rgb_of(second, 10, 20));
    EXPECT_EQ(other.pixel(at.x + 39, at.y + 24), rgb_of(second, 39, 24));
    EXPECT_EQ(other.pixel(at.x + 40, at.y + 24), rgb_of(first, 40, 24));
    EXPECT_EQ(other.pixel(at.x + 10, at.y + 25), rgb_of(first, 10, 25));

    // Covered and uncovered again, the server repaints it from the surface's own picture.
    const xcb_window_t cover = other.window(90, 50, 200, 200, 0x00FF00, "Cover", true);
    other.destroy(cover);
    x->sync();
    // (5, 5) lies outside the damage, so the first buffer's pixel is the right one even though the
    // second was presented last.
    EXPECT_EQ(other.pixel(at.x + 5, at.y + 5), rgb_of(first, 5, 5));

    surfaces->hide(s);
    x->sync();
    EXPECT_EQ(other.pixel(110, 70), kBelow);
    surfaces->destroy(s);
}

TEST_F(X11SurfacesTest, OutlineCutsTheSurfaceAndMovingResizingStartsBlank) {
    other.window(0, 0, 640, 480, kBelow, "Below");
    const WindowId s = surface({200, 200, 100, 100}, {.topmost = true});
    const core::Image img = pattern(100, 100, 0x40);
    surfaces->present(s, img.view(), std::nullopt);
    // Two squares on the diagonal, in the surface's own coordinates. Screen (290, 210) is (90, 10)
    // of the surface and lies in neither, while (210, 210) and (290, 290) fall in one each.
    surfaces->set_shape(s, {Rect{0, 0, 50, 50}, Rect{50, 50, 50, 50}});
    surfaces->show(s, false);
    x->sync();
    EXPECT_EQ(other.pixel(210, 210), rgb_of(img, 10, 10));
    EXPECT_EQ(other.pixel(290, 290), rgb_of(img, 90, 90));
    EXPECT_EQ(other.pixel(290, 210), kBelow) << "outside the outline";
    surfaces->set_shape(s, {});
    x->sync();
    EXPECT_EQ(other.pixel(290, 210), rgb_of(img, 90, 10)) << "an empty outline is no limit";

    // Both the place and the size change, from 100 by 100 to 60 by 40, so the old picture no
    // longer fits and must not be shown.
    surfaces->set_bounds(s, Rect{20, 30, 60, 40});
    x->sync();
    EXPECT_EQ(other.pixel(210, 210), kBelow) << "moved away";
    EXPECT_EQ(other.pixel(25, 35), 0x000000u) << "a resized surface is blank until presented";
    const core::Image small = pattern(60, 40, 0x99);
    surfaces->present(s, small.view(), std::nullopt);
    x->sync();
    // The last pixel of the new size: 20 + 59 and 30 + 39.
    EXPECT_EQ(other.pixel(79, 69), rgb_of(small, 59, 39));
}

TEST_F(X11SurfacesTest, ConstantAlphaIsTheOpacityProperty) {
    const WindowId s = surface({0, 0, 10, 10}, {}, 128);
    // The X server does not apply this property itself, a compositing manager does, so the test
    // reads the property back instead of looking at pixels.
    const auto opacity = [&]() -> std::optional<std::uint32_t> {
        const xcb_atom_t atom = x->atom("_NET_WM_WINDOW_OPACITY");
        XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            x->conn(),
            xcb_get_property(x->conn(), 0, static_cast<xcb_window_t>(s.value), atom,
                             XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        // One 32-bit value is four bytes. A property that is not set has length zero and so comes
        // back as nullopt, which keeps it apart from an opacity of 0.
        if (!r || xcb_get_property_value_length(r.get()) != 4) return std::nullopt;
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    };
    // The alpha byte is repeated four times to fill 32 bits: 128 is 0x80, hence 0x80808080.
    EXPECT_EQ(opacity(), 0x80808080u);
    surfaces->set_alpha(s, 0);
    EXPECT_EQ(opacity(), 0u);
    surfaces->set_alpha(s, 255);
    EXPECT_EQ(opacity(), std::nullopt) << "opaque: no property";
}

TEST_F(X11SurfacesTest, ClickThroughLetsClicksReachTheWindowBelow) {
    const xcb_window_t below = other.window(0, 0, 640, 480, kBelow, "Below");
    const WindowId s = surface({100, 100, 200, 200}, {.topmost = true, .click_through = true});
    surfaces->show(s, false);
    x->sync();
    // Drops what the other client has received so far, so the press found below comes from this
    // click.
    other.drain();
    ASSERT_TRUE(xdo("mousemove 150 160 click 1"));
    const auto hit = other.wait_button_press(below);
    ASSERT_TRUE(hit) << "the window below did not get the click";
    // The window below starts at (0, 0), so its own coordinates equal the screen's.
    EXPECT_EQ(*hit, (std::pair<int, int>{150, 160}));

    // Without click-through the surface takes the click, in screen pixels.
    surfaces->set_flags(s, {.topmost = true});
    x->sync();
    // Empties the queue so that the next MouseDown can only belong to the second click.
    queue->remove_if([](const Event&) { return true; });
    ASSERT_TRUE(xdo("mousemove 170 180 click 1"));
    const auto down = next(EventKind::MouseDown);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->window, s);
    // Relative to the surface this would be (70, 80), so the values show that screen pixels are
    // reported.
    EXPECT_EQ(down->pos, (Point{170, 180}));
    EXPECT_EQ(down->button, MouseButton::Left);
}

TEST_F(X11SurfacesTest, InputReachesTheSurfaceInScreenPixelsAndVirtualKeys) {
    const WindowId s = surface({50, 40, 300, 200}, {.topmost = true, .no_taskbar = true});
    surfaces->show(s, false);
    // Typed keys go to the window with the focus, so the key rows below depend on this succeeding.
    ASSERT_TRUE(surfaces->request_foreground(s));
    EXPECT_TRUE(surfaces->is_foreground(s));

    ASSERT_TRUE(xdo("mousemove 60 70"));
    auto move = next(EventKind::MouseMove);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->pos, (Point{60, 70}));

    struct Case {
        const char* name;
        std::string xdo;
        Event want;
    };
    // The rows run in order and build on each other: the third moves the pointer to (200, 150) and
    // the later ones expect it still there. In X, button 2 is the middle one, 3 the right, and 4
    // and 5 are the wheel turned up and down.
    const Case cases[] = {
        {"escape", "key Escape", Event{.kind = EventKind::KeyDown, .code = kKeyEscape}},
        {"letter with shift", "key shift+c",
         Event{.kind = EventKind::KeyDown, .code = 'C', .modifiers = kModShift}},
        {"ctrl held for a right click", "keydown ctrl mousemove 200 150 click 3 keyup ctrl",
         Event{.kind = EventKind::MouseDown,
               .modifiers = kModCtrl,
               .pos = {200, 150},
               .button = MouseButton::Right}},
        {"middle release", "click 2",
         Event{.kind = EventKind::MouseUp, .pos = {200, 150}, .button = MouseButton::Middle}},
        {"wheel up", "click 4",
         Event{.kind = EventKind::Wheel, .pos = {200, 150}, .wheel_delta = kWheelNotch}},
        {"wheel down", "click 5",
         Event{.kind = EventKind::Wheel, .pos = {200, 150}, .wheel_delta = -kWheelNotch}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes leftovers of the row before, such as a button's release, which could pass for
        // this row's event.
        queue->remove_if([](const Event&) { return true; });
        ASSERT_TRUE(xdo(c.xdo));
        auto got = next(c.want.kind);
        ASSERT_TRUE(got);
        // The whole event is compared, so a stray modifier or a wrong position fails too. Only the
        // window is filled in here, as the table leaves it out.
        Event want = c.want;
        want.window = s;
        if (want.kind == EventKind::KeyDown) {
            // The modifier key itself arrives first when it is part of the combination.
            while (got && got->code != want.code) got = next(want.kind);
            // The loop also ends when the wait runs out, and then there is no event to compare.
            ASSERT_TRUE(got);
        }
        EXPECT_EQ(*got, want);
    }
}

TEST_F(X11SurfacesTest, LosingTheFocusDeactivatesAnActivatableSurface) {
    const xcb_window_t app = other.window(400, 300, 100, 100, kBelow, "Other app");
    const WindowId s = surface({0, 0, 200, 200});
    surfaces->show(s, true);
    ASSERT_TRUE(surfaces->is_foreground(s));
    other.focus(app);
    const auto lost = next(EventKind::Deactivated);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->window, s);
    EXPECT_FALSE(surfaces->is_foreground(s));

    // A topmost surface that took the foreground keeps the keys while shown.
    const WindowId top = surface({0, 0, 200, 200}, {.topmost = true});
    surfaces->show(top, true);
    other.focus(app);
    // The same loss of focus that deactivated the plain surface above must leave this one in the
    // foreground.
    EXPECT_TRUE(surfaces->is_foreground(top));
    queue->remove_if([](const Event&) { return true; });
    ASSERT_TRUE(xdo("key Return"));
    const auto key = next(EventKind::KeyDown);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->window, top);
    EXPECT_EQ(key->code, kKeyEnter);
    surfaces->hide(top);
    EXPECT_FALSE(surfaces->is_foreground(top));
}

TEST_F(X11SurfacesTest, AGrabLeavesOutSurfacesExcludedFromCapture) {
    other.window(0, 0, 640, 480, kBelow, "Below");
    other.window(150, 150, 100, 100, 0xC08020, "Middle");
    const Rect area{100, 100, 300, 200};
    // Made before it is shown, so the server keeps what lies below from then on.
    const WindowId hidden = surface({120, 130, 200, 100}, {.topmost = true,
                                                           .click_through = true,
                                                           .no_activate = true,
                                                           .excluded_from_capture = true});
    const WindowId kept = surface({300, 250, 50, 40}, {.topmost = true});
    x->sync();
    // Taken after both surfaces are made but before either is shown, so it records what lies below
    // them.
    const auto before = other.screen(area.x, area.y, area.w, area.h);
    const core::Image red = pattern(200, 100, 0xFF);
    const core::Image green = pattern(50, 40, 0x22);
    surfaces->present(hidden, red.view(), std::nullopt);
    surfaces->present(kept, green.view(), std::nullopt);
    surfaces->show(hidden, false);
    surfaces->show(kept, false);
    x->sync();
    EXPECT_EQ(other.pixel(170, 170), rgb_of(red, 50, 40)) << "the user sees it";

    // Only the hidden surface may be listed: the other one is shown in the area too but is not
    // excluded.
    const auto excluded = surfaces->excluded_shown(area);
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].window, static_cast<xcb_window_t>(hidden.value));
    EXPECT_TRUE(surfaces->excluded_shown(Rect{0, 0, 50, 50}).empty());

    const auto screen = other.screen(area.x, area.y, area.w, area.h);
    core::Image grab{static_cast<std::uint32_t>(area.w), static_cast<std::uint32_t>(area.h), {}};
    grab.data.resize(std::size_t(area.w) * area.h * 4);
    // Splits 0xRRGGBB into B, G, R bytes. Alpha stays zero from the resize, and rgb_of ignores it.
    for (std::size_t i = 0; i < screen.size(); ++i) {
        grab.data[i * 4] = static_cast<std::uint8_t>(screen[i]);
        grab.data[i * 4 + 1] = static_cast<std::uint8_t>(screen[i] >> 8);
        grab.data[i * 4 + 2] = static_cast<std::uint8_t>(screen[i] >> 16);
    }
    ASSERT_TRUE(surfaces->compose_without(area, excluded, grab));
    // Counted rather than asserted for each pixel, so a failure gives one number instead of up to
    // 60,000 messages.
    std::size_t wrong = 0;
    for (std::int32_t y = 0; y < area.h; ++y) {
        for (std::int32_t xx = 0; xx < area.w; ++xx) {
            // Inside the kept surface its own picture must survive. Everywhere else the earlier
            // screen is wanted: at screen (170, 170) that is the middle window's 0xC08020, not the
            // red pattern seen there a moment ago.
            const bool in_kept =
                xx + area.x >= 300 && xx + area.x < 350 && y + area.y >= 250 && y + area.y < 290;
            const std::uint32_t want =
                in_kept ? rgb_of(green, static_cast<std::uint32_t>(xx + area.x - 300),
                                 static_cast<std::uint32_t>(y + area.y - 250))
                        : before[std::size_t(y) * area.w + xx];
            if (rgb_of(grab, static_cast<std::uint32_t>(xx), static_cast<std::uint32_t>(y)) !=
                want) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "pixels that are not what lies below the excluded surface";
}

// ---- Input hooks.

class X11InputHooksTest : public X11SurfacesTest {};

TEST_F(X11InputHooksTest, HooksSeeXdotoolInputAsInjected) {
    // Here `keys` is still the rig's member. The next line declares a local queue of the same name
    // that hides it, so these two lines cannot change places.
    X11InputHooks hooks(*x, *keys);
    auto keys = clock.make_queue();
    // Mouse and keyboard hooks get separate queues, which lets the test check further down that no
    // key press reaches the mouse hook.
    const auto mouse_hook = hooks.install(HookKind::Mouse, *queue);
    const auto key_hook = hooks.install(HookKind::Keyboard, *keys);
    ASSERT_TRUE(mouse_hook && key_hook);
    x->sync();

    // An absolute xdotool move is a warp, which is not input; a relative one is.
    ASSERT_TRUE(xdo("mousemove 300 100 mousemove_relative 21 23"));
    auto move = next(EventKind::HookMouseMove);
    // Moves on the way are passed over until the pointer is at 300 + 21, 100 + 23.
    ASSERT_TRUE(move);
    while (move && move->pos != Point{321, 123}) move = next(EventKind::HookMouseMove);
    ASSERT_TRUE(move) << "the pointer's position never reached the hook";
    EXPECT_TRUE(move->injected);

    ASSERT_TRUE(xdo("click 3"));
    const auto down = next(EventKind::HookMouseDown);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, (Event{.kind = EventKind::HookMouseDown,
                            .pos = {321, 123},
                            .button = MouseButton::Right,
                            .injected = true}));
    EXPECT_TRUE(next(EventKind::HookMouseUp));
    ASSERT_TRUE(xdo("click 5"));
    const auto wheel = next(EventKind::HookWheel);
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->wheel_delta, -kWheelNotch);

    // xdotool presses ctrl, then s, and releases ctrl (twice) before s.
    ASSERT_TRUE(xdo("key ctrl+s"));
    std::vector<Event> seen;
    const auto deadline = clock.now() + 10s;
    while (seen.empty() || seen.back().kind != EventKind::HookKeyUp || seen.back().code != 'S') {
        auto e = keys->wait(deadline);
        ASSERT_TRUE(e) << "the release of s never came";
        seen.push_back(*e);
    }
    // At least both presses and both releases; the second release of ctrl may add one more.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], (Event{.kind = EventKind::HookKeyDown,
                              .code = kKeyLeftControl,
                              .modifiers = kModCtrl,
                              .injected = true}))
        << "a modifier's own press counts as held";
    EXPECT_EQ(
        seen[1],
        (Event{
            .kind = EventKind::HookKeyDown, .code = 'S', .modifiers = kModCtrl, .injected = true}));
    // No modifier is set, so a modifier's own release already counts as let go.
    EXPECT_EQ(seen[2],
              (Event{.kind = EventKind::HookKeyUp, .code = kKeyLeftControl, .injected = true}));
    EXPECT_EQ(seen.back().modifiers, 0u);
    // This also empties the mouse queue, so the check at the end sees only what came after the
    // removal.
    while (auto e = queue->poll()) {
        EXPECT_NE(e->kind, EventKind::HookKeyDown) << "keys only go to keyboard hooks";
    }

    // A removed hook hears nothing more: a new hook's key press comes after everything before.
    hooks.remove(*key_hook);
    hooks.remove(*mouse_hook);
    ASSERT_TRUE(xdo("key a mousemove 10 10"));
    // Once the new hook has heard b, the earlier a has been through the server as well. If the old
    // queues are still empty then, the removed hooks really were silent, and no fixed pause is
    // needed.
    auto fence = clock.make_queue();
    ASSERT_TRUE(hooks.install(HookKind::Keyboard, *fence));
    ASSERT_TRUE(xdo("key b"));
    const auto deadline_b = clock.now() + 10s;
    std::optional<Event> b;
    while ((b = fence->wait(deadline_b)) && b->code != 'B') {
    }
    ASSERT_TRUE(b);
    EXPECT_EQ(keys->poll(), std::nullopt);
    EXPECT_EQ(queue->poll(), std::nullopt);
}

// The time since the last input, which the automatic update waits on, grows while nobody types
// and starts again at the next key press.
TEST_F(X11InputHooksTest, IdleTimeGrowsAndInputStartsItAgain) {
    X11InputHooks hooks(*x, *keys);
    ASSERT_TRUE(xdo("key a"));
    std::optional<std::uint32_t> idle;
    const auto deadline = clock.now() + 60s;  // a bound for a loaded machine
    while ((idle = hooks.idle_ms()) && *idle < 300 && clock.now() < deadline) clock.sleep_for(50ms);
    // The loop stops on a missing value, on 300 ms or at the deadline; this check and the next
    // tell the three apart.
    ASSERT_TRUE(idle) << "no idle time from the server";
    ASSERT_GE(*idle, 300u);
    ASSERT_TRUE(xdo("key b"));
    const auto after = hooks.idle_ms();
    ASSERT_TRUE(after);
    // Measured against the earlier reading rather than zero, since some time passes between the
    // key press and the question.
    EXPECT_LT(*after, *idle);
}

}  // namespace
}  // namespace zv::platform::x11
