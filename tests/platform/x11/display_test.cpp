// The X11 screen: grabs through shared memory and through GetImage, the pointer's picture,
// monitors with work areas and DPI, pointer and keys, against a private Xvfb.

#include "platform/x11/display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/x11/connection.h"
#include "platform/x11/keys.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-desktop/window.h"

namespace zv::platform::x11 {
namespace {

using test::X11Client;

// Compares colour bytes only: the fourth byte of a grab means nothing.
::testing::AssertionResult same_colours(const core::Image& got, const core::Image& want) {
    // The sizes are compared first because the loops below read both images at the same
    // coordinates, bounded by the size of `got` alone. The scan goes row by row and stops at the
    // first difference, so the message names the topmost differing pixel.
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height
                                             << " instead of " << want.width << "x" << want.height;
    for (std::uint32_t y = 0; y < got.height; ++y) {
        for (std::uint32_t x = 0; x < got.width; ++x) {
            const std::uint8_t* a = got.pixel(x, y);
            const std::uint8_t* b = want.pixel(x, y);
            if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2])
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult all_opaque(const core::Image& img) {
    // Starts on the fourth byte of the first pixel and steps a whole pixel at a time. Dividing the
    // index by 4 gives the pixel's number: byte 7 belongs to pixel 1. An image without data
    // passes.
    for (std::size_t i = 3; i < img.data.size(); i += 4) {
        if (img.data[i] != 255)
            return ::testing::AssertionFailure()
                   << "pixel " << i / 4 << " has alpha " << int(img.data[i]);
    }
    return ::testing::AssertionSuccess();
}

// Packs a pixel into 0xRRGGBB so that it can be compared with the fill colours used below. The
// bytes lie blue, green, red in memory: C0 40 20 gives 0x2040C0. The fourth byte is dropped, so
// plain and opaque grabs can be compared with each other.
std::uint32_t rgb_at(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The order of the members matters. They are destroyed in reverse, so the key map goes before the
// connection it was built from, and the connection before the server it talks to. After a failed
// start the pointers stay null, so a test must check `ok()` before it dereferences them.
struct Server {
    test::Xvfb xvfb;
    std::unique_ptr<X11Connection> conn;
    std::unique_ptr<KeyMap> keys;
    // Each step runs only if the one before it succeeded.
    explicit Server(test::XvfbOptions o = {}) : xvfb(std::move(o)) {
        if (!xvfb.ok()) return;
        if (auto c = X11Connection::open(xvfb.display())) conn = std::move(*c);
        if (conn) keys = std::make_unique<KeyMap>(*conn);
    }
    // `keys` needs no check of its own, since the constructor makes it whenever there is a
    // connection.
    bool ok() const { return xvfb.ok() && conn != nullptr; }
};

TEST(X11Display, AGrabOfAWindowIsItsPixelsExactlyThroughSharedMemoryAndGetImage) {
    Server s({.width = 800, .height = 600});
    ASSERT_TRUE(s.ok()) << s.xvfb.error();
    X11Client client(s.xvfb.display());
    ASSERT_TRUE(client.ok());
    const core::Image pattern = test::noise_image(301, 157, 7);
    // The window lies away from the screen's corner, so grabs here must use the rectangle's offset
    // to match the pattern.
    client.window({.x = 53, .y = 41, .w = 301, .h = 157, .pixels = pattern});

    struct Case {
        const char* name;
        bool shm;
    };
    for (const Case k : {Case{"shared memory", true}, Case{"GetImage", false}}) {
        SCOPED_TRACE(k.name);
        X11Display display(*s.conn, *s.keys, {.use_shm = k.shm});
        // Without this check the first case could pass by way of GetImage and leave shared memory
        // untested.
        EXPECT_EQ(display.using_shm(), k.shm);
        auto img = display.allocate(301, 157);
        ASSERT_TRUE(img);
        ASSERT_TRUE(display.grab(Rect{53, 41, 301, 157}, *img));
        EXPECT_TRUE(same_colours(*img, pattern));
        // The opaque grab: the same colours, every fourth byte 255.
        ASSERT_TRUE(display.grab_opaque(Rect{53, 41, 301, 157}, *img));
        EXPECT_TRUE(same_colours(*img, pattern));
        EXPECT_TRUE(all_opaque(*img));
        // The same segment serves the next, smaller grab.
        auto part = display.allocate(10, 5);
        ASSERT_TRUE(display.grab(Rect{53 + 100, 41 + 20, 10, 5}, *part));
        // The window starts at 53,41, so the grab at 153,61 begins at pixel 100,20 of the pattern.
        EXPECT_TRUE(same_colours(*part, *core::crop_view(pattern.view(), Rect{100, 20, 10, 5})));
        // The smaller grab must not have made the display change its method either.
        EXPECT_EQ(display.using_shm(), k.shm);

        // What lies off the screen is black; the rest is the screen's pixels.
        auto edge = display.allocate(40, 30);
        // The rectangle starts 20 pixels left of the screen and 10 above it, so the screen's 0,0
        // lands at 20,10 in the buffer. Column 19 is the last one off the screen, which makes
        // 19,29 black even though its row is on the screen.
        ASSERT_TRUE(display.grab(Rect{-20, -10, 40, 30}, *edge));
        EXPECT_EQ(rgb_at(*edge, 0, 0), 0u);
        EXPECT_EQ(rgb_at(*edge, 19, 29), 0u);
        ASSERT_TRUE(display.grab_opaque(Rect{-20, -10, 40, 30}, *edge));
        EXPECT_EQ(rgb_at(*edge, 0, 0), 0u);
        // The part off the screen must be opaque as well, not just black.
        EXPECT_TRUE(all_opaque(*edge));
        auto whole = display.allocate(800, 600);
        ASSERT_TRUE(display.grab(Rect{0, 0, 800, 600}, *whole));
        // Buffer pixel 25,15 is screen pixel 5,5, since 25 - 20 = 5 and 15 - 10 = 5. That spot is
        // outside the window, so its colour is taken from a grab of the whole screen. The next
        // check ties that grab to the known pattern.
        EXPECT_EQ(rgb_at(*edge, 25, 15), rgb_at(*whole, 5, 5));
        EXPECT_EQ(rgb_at(*whole, 53, 41), rgb_at(pattern, 0, 0));

        // A buffer of the wrong size is refused, not overrun.
        auto small = display.allocate(10, 10);
        EXPECT_FALSE(display.grab(Rect{0, 0, 20, 20}, *small));
    }
}

TEST(X11Display, ALargeGrabCopiedInPiecesIsStillExact) {
    Server s({.width = 2000, .height = 1400});
    ASSERT_TRUE(s.ok()) << s.xvfb.error();
    X11Client client(s.xvfb.display());
    // At four bytes per pixel this image takes 2000 * 1400 * 4 = 11,200,000 bytes.
    const core::Image pattern = test::noise_image(2000, 1400, 11);
    client.window({.x = 0, .y = 0, .w = 2000, .h = 1400, .pixels = pattern});
    X11Display display(*s.conn, *s.keys);
    auto img = display.allocate(2000, 1400);
    ASSERT_TRUE(display.grab(Rect{0, 0, 2000, 1400}, *img));
    // Asked after the grab, so a fall back to GetImage during the copy would show here.
    EXPECT_TRUE(display.using_shm());
    EXPECT_TRUE(same_colours(*img, pattern));
    ASSERT_TRUE(display.grab_opaque(Rect{0, 0, 2000, 1400}, *img));
    EXPECT_TRUE(same_colours(*img, pattern));
    EXPECT_TRUE(all_opaque(*img));
}

TEST(X11Display, ThePointerIsCompositedIntoAGrabOnlyWhenAskedFor) {
    Server s({.width = 400, .height = 300});
    ASSERT_TRUE(s.ok()) << s.xvfb.error();
    X11Client client(s.xvfb.display());
    // One flat colour under the pointer means that a pixel of any other colour in a grab can only
    // come from the pointer's picture.
    client.window({.x = 0, .y = 0, .w = 400, .h = 300, .fill = 0x2040C0});
    X11Display display(*s.conn, *s.keys);

    display.set_cursor_pos(Point{150, 120});
    EXPECT_EQ(display.cursor_pos(), (Point{150, 120}));
    const auto cursor = display.cursor();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->position, (Point{150, 120}));
    ASSERT_TRUE(cursor->showing);
    ASSERT_TRUE(cursor->shape);
    ASSERT_TRUE(cursor->shape->hot_spot);
    const core::Image& shape = cursor->shape->pixels;
    ASSERT_GT(shape.width, 0u);

    // The pointer at 150,120 falls inside this area, at 50,40 of the grab. The plain grab must
    // therefore leave it out by choice, not because it lies elsewhere.
    const Rect area{100, 80, 120, 100};
    auto plain = desktop::grab_screen_rect(display, area, false);
    auto with = desktop::grab_screen_rect(display, area, true);
    ASSERT_TRUE(plain && with);
    for (std::uint32_t y = 0; y < plain->pixels.height; ++y)
        for (std::uint32_t x = 0; x < plain->pixels.width; ++x)
            ASSERT_EQ(rgb_at(plain->pixels, x, y), 0x2040C0u) << x << "," << y;

    // Every opaque pixel of the pointer's picture is drawn with its hot spot on the pointer.
    const Point origin{150 - area.x - cursor->shape->hot_spot->x,
                       120 - area.y - cursor->shape->hot_spot->y};
    // Counts the pixels compared, because a picture without opaque pixels would otherwise pass the
    // loop with nothing checked.
    int opaque = 0;
    for (std::uint32_t y = 0; y < shape.height; ++y) {
        for (std::uint32_t x = 0; x < shape.width; ++x) {
            const std::uint8_t* p = shape.pixel(x, y);
            // A partly transparent pixel mixes with the fill beneath it, so its colour in the grab
            // is not the picture's own.
            if (p[3] != 255) continue;
            ++opaque;
            const std::uint32_t want = (std::uint32_t{p[2]} << 16) | (p[1] << 8) | p[0];
            // The casts need an origin that is not negative: the hot spot may lie at most 50
            // pixels right and 40 down in the picture. The rest of the picture has to fit in the
            // 120 by 100 grab.
            ASSERT_EQ(rgb_at(with->pixels, static_cast<std::uint32_t>(origin.x) + x,
                             static_cast<std::uint32_t>(origin.y) + y),
                      want)
                << x << "," << y;
        }
    }
    EXPECT_GT(opaque, 0);
    // Far from the pointer nothing changed.
    EXPECT_EQ(rgb_at(with->pixels, 110, 90), 0x2040C0u);
}

TEST(X11Display, TwoMonitorsOfDifferentDpiWithTheirWorkAreasAndCaptures) {
    // The width is that of both monitors, 1600 + 1400. The height is the left one's, so a strip of
    // 200 pixels under the right monitor belongs to neither.
    Server s({.width = 3000, .height = 1200});
    ASSERT_TRUE(s.ok()) << s.xvfb.error();
    const std::string env = s.xvfb.env_prefix();
    // 1600 px on 423 mm is 96 DPI; 1400 px on 247 mm is 144 DPI. The left one takes the
    // server's one output, whose own monitor then goes.
    for (const char* cmd : {"xrandr --setmonitor LEFT 1600/423x1200/317+0+0 screen",
                            "xrandr --setmonitor RIGHT 1400/247x1000/176+1600+0 none"}) {
        const auto r = test::run_command(env + cmd);
        ASSERT_EQ(r.status, 0) << cmd << ": " << r.out;
    }
    X11Client client(s.xvfb.display());
    // Each monitor is filled with its own colour, so the captures at the end show which monitor
    // they came from.
    client.window({.x = 0, .y = 0, .w = 1600, .h = 1200, .fill = 0x11AA33});
    client.window({.x = 1600, .y = 0, .w = 1400, .h = 1000, .fill = 0xCC5500});
    // A window manager's hints: one desktop-wide work area with a panel on the left monitor's
    // bottom, and (second case) its own list per monitor.
    client.set_cardinals(client.root(), client.atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL,
                         {0, 0, 3000, 1160});
    X11Display display(*s.conn, *s.keys);

    auto list = display.monitors();
    ASSERT_EQ(list.size(), 2u);
    // Sorted by left edge, so the test does not depend on the order in which the monitors are
    // listed.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.bounds.left < b.bounds.left; });
    EXPECT_EQ(list[0].device, "LEFT");
    EXPECT_EQ(list[0].bounds, (Edges{0, 0, 1600, 1200}));
    // The desktop-wide area ends at 1160 and is cut to each monitor. The left one loses its bottom
    // 40 pixels, while the right one ends at 1000 and keeps its full height.
    EXPECT_EQ(list[0].work, (Edges{0, 0, 1600, 1160}));
    EXPECT_EQ(list[0].dpi, 96u);
    EXPECT_EQ(list[1].device, "RIGHT");
    // Edges hold left, top, right and bottom, not a width and height: 1600 + 1400 gives the right
    // edge 3000.
    EXPECT_EQ(list[1].bounds, (Edges{1600, 0, 3000, 1000}));
    EXPECT_EQ(list[1].work, (Edges{1600, 0, 3000, 1000}));
    EXPECT_EQ(list[1].dpi, 144u);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& m) { return m.primary; }), 1);
    EXPECT_EQ(display.virtual_screen(), (Rect{0, 0, 3000, 1200}));

    // Two groups of x, y, width and height. The first ends at 30 + 1170 = 1200, the second at 1650
    // + 1350 = 3000. The desktop-wide property is still set, so the list per monitor has to win
    // over it.
    client.set_cardinals(client.root(), client.atom("_GTK_WORKAREAS_D0"), XCB_ATOM_CARDINAL,
                         {0, 30, 1600, 1170, 1650, 0, 1350, 1000});
    // The same display object is asked again and must see the new property, so work areas cannot
    // be kept from the first call.
    list = display.monitors();
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.bounds.left < b.bounds.left; });
    EXPECT_EQ(list[0].work, (Edges{0, 30, 1600, 1200}));
    EXPECT_EQ(list[1].work, (Edges{1650, 0, 3000, 1000}));

    // The engine's monitor list and a capture of each monitor.
    const auto monitors = desktop::list_monitors(display);
    ASSERT_EQ(monitors.size(), 2u);
    struct Want {
        Point at;
        Rect rect;
        std::uint32_t colour;
    };
    for (const Want& w : {Want{{10, 10}, {0, 0, 1600, 1200}, 0x11AA33},
                          Want{{2000, 500}, {1600, 0, 1400, 1000}, 0xCC5500}}) {
        const auto grab = desktop::grab_monitor_at(display, w.at.x, w.at.y);
        ASSERT_TRUE(grab);
        EXPECT_EQ(grab->rect, w.rect);
        ASSERT_EQ(grab->image.width, static_cast<std::uint32_t>(w.rect.w));
        ASSERT_EQ(grab->image.height, static_cast<std::uint32_t>(w.rect.h));
        EXPECT_EQ(rgb_at(grab->image, 0, 0), w.colour);
        // The opposite corner shows that the capture reaches the monitor's far edge and no
        // further: for the right monitor this is screen pixel 2999,999.
        EXPECT_EQ(rgb_at(grab->image, grab->image.width - 1, grab->image.height - 1), w.colour);
    }
}

TEST(X11Display, DpiFallsBackToXftDpiWhenTheSizeIsUnknown) {
    Server s({.width = 1024, .height = 768});
    ASSERT_TRUE(s.ok()) << s.xvfb.error();
    const auto r = test::run_command(s.xvfb.env_prefix() +
                                     "xrandr --setmonitor NOSIZE 1024/0x768/0+0+0 screen");
    ASSERT_EQ(r.status, 0) << r.out;
    X11Client client(s.xvfb.display());
    X11Display display(*s.conn, *s.keys);
    auto list = display.monitors();
    ASSERT_EQ(list.size(), 1u);
    // With a size of 0 mm and no resource set yet, there is nothing to derive a DPI from.
    EXPECT_EQ(list[0].dpi, std::nullopt);
    // The entry wanted is on the second line, and it is set after the display was made, so the
    // resources must be read again on the next call.
    client.set_string(client.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING,
                      "Xft.antialias:\t1\nXft.dpi:\t120\n");
    list = display.monitors();
    EXPECT_EQ(list[0].dpi, 120u);
}

TEST(X11Display, DpiAndXftDpiReaders) {
    // An inch is 25.4 mm: 1920 * 25.4 / 508 = 96. The next one comes to 144.07 and is given as
    // 144.
    EXPECT_EQ(dpi_from_size(1920, 508), 96u);
    EXPECT_EQ(dpi_from_size(3840, 677), 144u);
    EXPECT_EQ(dpi_from_size(1920, 0), std::nullopt);
    // One millimetre would mean 48768 DPI, which is refused instead of returned.
    EXPECT_EQ(dpi_from_size(1920, 1), std::nullopt);  // a broken size
    struct Case {
        const char* text;
        std::optional<std::uint32_t> dpi;
    };
    // The entry may stand on any line, a fraction is dropped, and zero or text counts as no value.
    // The name must match in full, so `Xft.dpix` is not taken for `Xft.dpi`.
    const Case cases[] = {
        {"Xft.dpi:\t96\n", 96},
        {"Xcursor.size: 24\nXft.dpi: 192\nXft.hinting: 1\n", 192},
        {"Xft.dpi:\t120.4", 120},
        {"Xft.dpi:\tlarge\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpix: 96\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(xft_dpi_of_resources(k.text), k.dpi) << k.text;
}

TEST(X11Display, KeyStatePointerAndWheelThroughTheServer) {
    Server s({.width = 640, .height = 480});
    ASSERT_TRUE(s.ok()) << s.xvfb.error();
    X11Display display(*s.conn, *s.keys);
    const std::string env = s.xvfb.env_prefix();
    EXPECT_FALSE(display.key_down('K'));
    // The server keeps the keys down after the command has ended, so they can be queried
    // afterwards.
    ASSERT_EQ(test::run_command(env + "xdotool keydown k keydown shift").status, 0);
    EXPECT_TRUE(display.key_down('K'));
    // The general shift code answers for either side, while the two sided codes tell them apart.
    // Here the left one is down.
    EXPECT_TRUE(display.key_down(kKeyShift));
    EXPECT_TRUE(display.key_down(kKeyLeftShift));
    EXPECT_FALSE(display.key_down(kKeyRightShift));
    EXPECT_FALSE(display.key_down('J'));
    ASSERT_EQ(test::run_command(env + "xdotool keyup k keyup shift").status, 0);
    EXPECT_FALSE(display.key_down('K'));
    EXPECT_FALSE(display.key_down(kKeyShift));

    ASSERT_EQ(test::run_command(env + "xdotool mousedown 1").status, 0);
    // Mouse buttons are queried through the same call as keys.
    EXPECT_TRUE(display.key_down(kKeyLeftButton));
    EXPECT_FALSE(display.key_down(kKeyRightButton));
    ASSERT_EQ(test::run_command(env + "xdotool mouseup 1").status, 0);
    EXPECT_FALSE(display.key_down(kKeyLeftButton));

    // Wheel clicks arrive at a window under the pointer that listens for buttons 4 and 5.
    X11Client client(s.xvfb.display());
    const xcb_window_t w = client.window({.x = 0, .y = 0, .w = 640, .h = 480});
    const std::uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS;
    xcb_change_window_attributes(client.conn(), w, XCB_CW_EVENT_MASK, &mask);
    // The wheel clicks travel over another connection, and X keeps no order between two
    // connections. The event mask must therefore have reached the server before the first click is
    // injected.
    client.sync();
    display.set_cursor_pos(Point{30, 30});
    // Two notches in one call must become two presses of button 4. A negative amount gives button
    // 5, and the horizontal flag with a positive amount gives button 7.
    display.inject_wheel(2 * kWheelNotch, false);
    display.inject_wheel(-kWheelNotch, false);
    display.inject_wheel(kWheelNotch, true);
    std::vector<int> buttons;
    while (buttons.size() < 4) {
        // Waits for the next event and gives null if the connection breaks, which ends the test.
        // Events other than button presses are dropped, so only presses count towards the four.
        XcbReply<xcb_generic_event_t> e(xcb_wait_for_event(client.conn()));
        ASSERT_TRUE(e);
        if (event_type(*e) == XCB_BUTTON_PRESS)
            buttons.push_back(reinterpret_cast<xcb_button_press_event_t*>(e.get())->detail);
    }
    EXPECT_EQ(buttons, (std::vector<int>{4, 4, 5, 7}));
    EXPECT_EQ(display.notification_state(), NotificationState::Unknown);
}

}  // namespace
}  // namespace zv::platform::x11
