/*
 * Checks the functions that list monitors and windows, grab the screen and do small geometry and
 * time sums, all against a simulated desktop, so no real screen is touched. Most tests are tables:
 * each case builds or adjusts a desktop, calls one function and compares the result with values
 * worked out by hand. The grab tests share a fixture that describes one picture twice, as windows
 * on the simulated desktop and as a list of layers, and then compares grabbed pixels with those
 * computed from the layers. The two descriptions must be changed together and kept in the same
 * back-to-front order, or correct grabs will fail.
 */
#include "zv-desktop/window.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>

#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"

namespace zv::desktop {
namespace {

using platform::Edges;
using platform::sim::Argb;
using platform::sim::SimDesktop;
using platform::sim::SimMonitor;
using platform::sim::SimWindowSpec;

// The work area is the bounds less a 40-pixel strip at the bottom, so bounds ending at 1080 give a
// work area ending at 1040. Tests that state a work area depend on that figure.
SimMonitor monitor(std::string device, Edges bounds, std::uint32_t dpi = 96, bool primary = false) {
    SimMonitor m;
    m.device = std::move(device);
    m.bounds = bounds;
    m.work = Edges{bounds.left, bounds.top, bounds.right, bounds.bottom - 40};
    m.dpi = dpi;
    m.primary = primary;
    return m;
}

// The generator is seeded from the argument, so one seed and size give the same bytes on each run.
// The fixture relies on this to reproduce its scene exactly.
Image noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool translucent) {
    std::mt19937 rng(seed);
    Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < img.data.size(); ++i) {
        img.data[i] = static_cast<std::uint8_t>(rng());
        // Every fourth byte is alpha. The random draw has already been made when it is
        // overwritten, so the colour bytes for a seed are the same with translucent on or off.
        if (i % 4 == 3 && !translucent) img.data[i] = 255;
    }
    return img;
}

// ---- list_monitors

TEST(ListMonitors, SortsNumbersAndReadsEachMonitorAsTheTableSays) {
    struct Expected {
        std::string device;
        Rect rect;
        std::uint32_t dpi;
    };
    struct Case {
        const char* name;
        std::vector<SimMonitor> given;  // in the platform's order
        std::vector<Expected> expected;
    };
    // Has sensible bounds, so its absence from the result can come only from the failed
    // information query and not from its size.
    SimMonitor unreadable = monitor("gone", Edges{100, 100, 200, 200});
    unreadable.info_fails = true;
    // The stored DPI is 144 while the query fails, so the expected 96 shows that the fallback was
    // used and the stored value did not leak through.
    SimMonitor no_dpi = monitor("nodpi", Edges{0, 0, 800, 600}, 144);
    no_dpi.dpi_fails = true;
    // Expected rectangles hold a position and a size, while the input holds four edges: left -1280
    // and right 0 become x -1280 and width 1280. For the monitor spanning the whole 32-bit range
    // the true width is 4294967295, which is held at 2147483647. Inverted edges such as left 50,
    // right 40 give 0 and not -10.
    const Case cases[] = {
        {"right one primary: the left one is still number 0",
         {monitor("main", Edges{0, 0, 1920, 1080}, 96, true),
          monitor("left", Edges{-1280, 0, 0, 1024}, 120)},
         {{"left", {-1280, 0, 1280, 1024}, 120}, {"main", {0, 0, 1920, 1080}, 96}}},
        {"stacked with the same left edge: the upper one first",
         {monitor("lower", Edges{0, 1080, 1920, 2160}), monitor("upper", Edges{0, 0, 1920, 1080})},
         {{"upper", {0, 0, 1920, 1080}, 96}, {"lower", {0, 1080, 1920, 1080}, 96}}},
        {"same top-left corner: platform order kept",
         {monitor("first", Edges{0, 0, 1920, 1080}), monitor("second", Edges{0, 0, 1280, 720})},
         {{"first", {0, 0, 1920, 1080}, 96}, {"second", {0, 0, 1280, 720}, 96}}},
        {"left edge decides before top edge",
         {monitor("b", Edges{10, -500, 20, 0}), monitor("a", Edges{5, 900, 15, 1000})},
         {{"a", {5, 900, 10, 100}, 96}, {"b", {10, -500, 10, 500}, 96}}},
        {"unreadable monitor left out, unreadable DPI is 96",
         {unreadable, no_dpi},
         {{"nodpi", {0, 0, 800, 600}, 96}}},
        {"inverted edges give size 0",
         {monitor("flat", Edges{50, 60, 40, 30})},
         {{"flat", {50, 60, 0, 0}, 96}}},
        {"edges far apart: width held at the 32-bit limit",
         {monitor("huge", Edges{INT32_MIN, 0, INT32_MAX, 10})},
         {{"huge", {INT32_MIN, 0, INT32_MAX, 10}, 96}}},
        {"no monitors", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDesktop desk;
        desk.set_monitors(c.given);
        const std::vector<Monitor> got = list_monitors(desk);
        // Must stop the test on a mismatch, because the loop below indexes the expected list by
        // positions in the result.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The index is the place after sorting, not the place in the platform's order.
            EXPECT_EQ(got[i].index, i);
            EXPECT_EQ(got[i].device, c.expected[i].device);
            EXPECT_EQ(got[i].rect, c.expected[i].rect);
            EXPECT_EQ(got[i].dpi, c.expected[i].dpi);
        }
    }
}

TEST(ListMonitors, KeepsWorkAreaAndPrimaryFlag) {
    SimDesktop desk;
    // The primary monitor is given first but lies to the right, so sorting moves it to index 1.
    // This shows that the flag, DPI and work area travel with their monitor when the order
    // changes.
    desk.set_monitors({monitor("b", Edges{1920, 0, 3840, 1080}, 144, true),
                       monitor("a", Edges{0, 0, 1920, 1080})});
    const auto got = list_monitors(desk);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (Monitor{1, "b", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, 144, true}));
    EXPECT_FALSE(got[0].primary);
    // Compares the dumped text, so key order and the absence of spaces are fixed as well as the
    // values.
    EXPECT_EQ(monitor_json(got[1]).dump(),
              R"({"index":1,"device":"b","rect":{"x":1920,"y":0,"w":1920,"h":1080},)"
              R"("work":{"x":1920,"y":0,"w":1920,"h":1040},"dpi":144,"primary":true})");
}

// ---- monitor_at_point

TEST(MonitorAtPoint, ContainmentThenNearestCentre) {
    // The work areas in these lists are left empty, so the expected answers can follow only from
    // the full rectangles.
    const std::vector<Monitor> side_by_side = {
        {0, "a", {0, 0, 1920, 1080}, {}, 96, true},
        {1, "b", {1920, 0, 1280, 1024}, {}, 96, false},
    };
    const std::vector<Monitor> with_gap = {
        {0, "a", {0, 0, 100, 100}, {}, 96, false},
        {1, "b", {300, 0, 100, 100}, {}, 96, false},
    };
    const std::vector<Monitor> single = {{0, "only", {0, 0, 100, 100}, {}, 96, false}};
    const std::vector<Monitor> overlapping = {
        {0, "a", {0, 0, 100, 100}, {}, 96, false},
        {1, "b", {50, 50, 100, 100}, {}, 96, false},
    };
    // The far monitor's centre lies 2^32 + 1 pixels right of the point: its squared distance,
    // 2^64 + 2^33 + 1, wraps to 2^33 + 1 in 64 bits and would beat the near monitor's 4e10.
    const std::vector<Monitor> far_apart = {
        {0, "far", {INT32_MAX, -2, 4, 4}, {}, 96, false},
        {1, "near", {INT32_MIN + 200000, -5, 10, 10}, {}, 96, false},
    };
    // The table holds pointers to the lists above, so those lists have to be declared first and
    // outlive it.
    struct Case {
        const char* name;
        const std::vector<Monitor>* monitors;
        std::int32_t x, y;
        std::optional<std::string> expected;
    };
    const std::vector<Monitor> none;
    // In the gap list the centres are at x 50 and x 350. A point at 260 is 210 from the first and
    // 90 from the second, at 140 the distances swap, and at 200 both are 150, so list order
    // decides. The far corner point lies just left of the far monitor, which does not contain it;
    // its centre is 3 pixels away horizontally, while the near one is about 2^32 away.
    const Case cases[] = {
        {"inside the first", &side_by_side, 10, 10, "a"},
        {"inside the second", &side_by_side, 2000, 500, "b"},
        {"right edge belongs to the next monitor", &side_by_side, 1920, 10, "b"},
        {"bottom edge is outside: nearest centre", &side_by_side, 100, 1080, "a"},
        {"left of everything: nearest centre", &side_by_side, -5000, 500, "a"},
        {"gap, nearer the second", &with_gap, 260, 50, "b"},
        {"gap, nearer the first", &with_gap, 140, 50, "a"},
        {"gap, equal distance: the earlier wins", &with_gap, 200, 50, "a"},
        {"single monitor: returned wherever the point is", &single, 100000, -100000, "only"},
        {"overlap: the first that contains it", &overlapping, 75, 75, "a"},
        {"squared distances beyond 64 bits still compare", &far_apart, INT32_MIN, 0, "near"},
        {"far corner", &far_apart, INT32_MAX - 1, INT32_MAX, "far"},
        {"empty list", &none, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = monitor_at_point(*c.monitors, c.x, c.y);
        // Presence is compared before the name, so the expected name is read only when the case
        // has one.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->device, *c.expected);
        }
    }
}

// ---- own_monitor_pixels

// A monitor's own picture, pixel (x, y) holding x and y in its blue and green bytes, and the
// desktop's picture of `place` showing it enlarged, each pixel the own pixel under its centre.
Image own_picture(std::uint32_t w, std::uint32_t h) {
    // Filling with 0xFF first leaves red and alpha at 255, and the loop then overwrites blue and
    // green with the coordinates.
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xFF)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // A byte holds coordinates up to 255. The pictures here are at most 100 by 50 pixels,
            // so each pixel's pair of values is unique and tells exactly where it came from.
            img.pixel(x, y)[0] = static_cast<std::uint8_t>(x);
            img.pixel(x, y)[1] = static_cast<std::uint8_t>(y);
        }
    return img;
}
// Both place and part are in desktop coordinates; the returned image has the size of part, with
// its top-left pixel at part's corner.
Image enlarged(const Image& own, Rect place, Rect part) {
    Image img{static_cast<std::uint32_t>(part.w), static_cast<std::uint32_t>(part.h),
              std::vector<std::uint8_t>(std::size_t(part.w) * part.h * 4)};
    for (std::int32_t y = 0; y < part.h; ++y)
        for (std::int32_t x = 0; x < part.w; ++x) {
            const std::int64_t px = part.x - place.x + x, py = part.y - place.y + y;
            // The centre of desktop column px is px + 0.5, and doubling both sides of the division
            // keeps it in whole numbers. At twice the size, px 7 gives 15 * 10 / 40 = 3. The cap
            // matters when part reaches past the monitor: px 29 would give 14 in a picture 10
            // wide, and is held at column 9.
            const auto sx = static_cast<std::uint32_t>(
                std::min<std::int64_t>((px * 2 + 1) * own.width / (place.w * 2), own.width - 1));
            const auto sy = static_cast<std::uint32_t>(
                std::min<std::int64_t>((py * 2 + 1) * own.height / (place.h * 2), own.height - 1));
            std::memcpy(img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                        own.pixel(sx, sy), 4);
        }
    return img;
}

// A capture inside a monitor whose own pixels are fewer than its rectangle's (an output of a
// smaller scale than the desktop's picture) is those own pixels, each once; elsewhere nothing
// changes.
TEST(OwnMonitorPixels, InsideAnEnlargedMonitorTheCaptureIsItsOwnPixels) {
    Monitor twice{0, "twice", {100, 0, 20, 10}, {}, 192, false};
    // Half the rectangle's 20 by 10, so each own pixel covers a 2 by 2 block of the desktop's
    // picture.
    twice.pixel_width = 10;
    twice.pixel_height = 5;
    Monitor fractional{1, "fractional", {120, 0, 14, 7}, {}, 168, false};
    // 14 desktop pixels show 10 own ones, a factor of 1.4, so some own columns appear once and
    // others twice.
    fractional.pixel_width = 10;
    fractional.pixel_height = 5;
    // Its own pixel size is left at the default, which makes it the case where there is nothing to
    // reduce.
    const Monitor plain{2, "plain", {0, 0, 100, 50}, {}, 192, true};
    const std::vector<Monitor> monitors = {plain, twice, fractional};
    struct Case {
        const char* name;
        const Monitor* monitor;
        Rect rect;
        std::optional<Rect> own;  // the part of the monitor's own picture it is; none: unchanged
    };
    // Each expected part follows from scaling both edges down and dropping the fractions. At 1.4,
    // the rectangle starting at 123 begins 3 pixels into the monitor and ends at 9; 3 / 1.4 is
    // 2.14 and 9 / 1.4 is 6.43, so the part runs from 2 to 6 and is 4 wide. Off the grid at twice,
    // 1 to 8 becomes 0 to 4.
    const Case cases[] = {
        {"the whole monitor at twice", &twice, {100, 0, 20, 10}, Rect{0, 0, 10, 5}},
        {"a part on the enlarged grid", &twice, {104, 2, 8, 6}, Rect{2, 1, 4, 3}},
        {"a part off the grid", &twice, {101, 1, 7, 5}, Rect{0, 0, 4, 3}},
        {"the whole monitor at 1.4", &fractional, {120, 0, 14, 7}, Rect{0, 0, 10, 5}},
        {"a part at 1.4", &fractional, {123, 2, 6, 4}, Rect{2, 1, 4, 3}},
        {"across two monitors", &twice, {110, 0, 20, 5}, std::nullopt},
        {"a monitor of its own pixels", &plain, {10, 10, 30, 20}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero pixel size falls back to 100 by 50, which is the plain monitor's rectangle, so
        // its shot is a one-to-one copy.
        const Image own = own_picture(c.monitor->pixel_width ? c.monitor->pixel_width : 100,
                                      c.monitor->pixel_height ? c.monitor->pixel_height : 50);
        const Image shot = enlarged(own, c.monitor->rect, c.rect);
        const auto got = own_monitor_pixels(monitors, c.rect, shot);
        ASSERT_EQ(got.has_value(), c.own.has_value());
        // An empty result means that the capture stays as it is, so such a case has no pixels to
        // compare.
        if (!got) continue;
        ASSERT_EQ(got->width, static_cast<std::uint32_t>(c.own->w));
        ASSERT_EQ(got->height, static_cast<std::uint32_t>(c.own->h));
        for (std::uint32_t y = 0; y < got->height; ++y)
            for (std::uint32_t x = 0; x < got->width; ++x) {
                // Blue holds the own column and green the own row, so for a part starting at (2,
                // 1) the first pixel must read 2 and 1. A skipped, repeated or averaged column
                // would break the sequence.
                ASSERT_EQ(got->pixel(x, y)[0], c.own->x + x) << x << "," << y;
                ASSERT_EQ(got->pixel(x, y)[1], c.own->y + y) << x << "," << y;
            }
    }
    // An image that is not the rectangle's (a stitched scroll) is left as it is.
    EXPECT_FALSE(own_monitor_pixels(monitors, Rect{100, 0, 20, 10}, own_picture(20, 30)));
}

// ---- list_windows

SimWindowSpec app_window(Edges frame) {
    // The defaults describe a window that passes every filter in the listing test, so a case there
    // can change one property and put the outcome down to it.
    SimWindowSpec w;
    w.title = "Notes";
    w.exe_path = "/usr/bin/notes";
    w.class_name = "NotesWindow";
    // Has to differ from the 4242 that the listing tests pass as their own process id, or each of
    // these windows would be skipped.
    w.pid = 2000;
    w.frame = frame;
    return w;
}

TEST(ListWindows, FiltersAsTheTableSays) {
    constexpr std::uint32_t kOwnPid = 4242;
    const Rect area{0, 0, 1920, 1080};
    const Edges frame{100, 100, 500, 400};
    struct Case {
        const char* name;
        // Edits the ordinary window before it is added to the desktop.
        std::function<void(SimWindowSpec&)> change;
        std::optional<Rect> kept;  // the entry's rectangle, none when skipped
    };
    const Rect whole{100, 100, 400, 300};
    const Case cases[] = {
        {"ordinary window", [](SimWindowSpec&) {}, whole},
        {"hidden", [](SimWindowSpec& w) { w.visible = false; }, std::nullopt},
        {"minimised", [](SimWindowSpec& w) { w.minimised = true; }, std::nullopt},
        {"our own process", [](SimWindowSpec& w) { w.pid = kOwnPid; }, std::nullopt},
        {"cloaked", [](SimWindowSpec& w) { w.cloaked = true; }, std::nullopt},
        {"cloak query fails: counts as not cloaked",
         [](SimWindowSpec& w) {
             // Cloaked is set as well, so the window would be skipped if the query worked; keeping
             // it shows that the failure outweighs the stored state.
             w.cloaked = true;
             w.cloak_query_fails = true;
         },
         whole},
        {"click-through", [](SimWindowSpec& w) { w.click_through = true; }, std::nullopt},
        {"layered with alpha 0", [](SimWindowSpec& w) { w.layered_alpha = 0; }, std::nullopt},
        {"layered with alpha 1", [](SimWindowSpec& w) { w.layered_alpha = 1; }, whole},
        {"layered alpha unreadable",
         [](SimWindowSpec& w) {
             // Alpha 0 would hide the window if it could be read, so being kept shows that an
             // unreadable alpha counts as visible.
             w.layered_alpha = 0;
             w.layered_query_fails = true;
         },
         whole},
        {"desktop Progman", [](SimWindowSpec& w) { w.class_name = "Progman"; }, std::nullopt},
        {"desktop WorkerW", [](SimWindowSpec& w) { w.class_name = "WorkerW"; }, std::nullopt},
        {"class name compared exactly", [](SimWindowSpec& w) { w.class_name = "progman"; }, whole},
        {"frame bounds fail: window rectangle with its borders",
         [](SimWindowSpec& w) {
             // The simulated border widens the window on the left, right and bottom but not the
             // top: a frame from (100, 100) to (500, 400) becomes x 93, width 414, y 100, height
             // 307.
             w.border = 7;
             w.frame_query_fails = true;
         },
         Rect{93, 100, 414, 307}},
        {"no bounds at all",
         [](SimWindowSpec& w) {
             w.frame_query_fails = true;
             w.rect_query_fails = true;
         },
         std::nullopt},
        {"zero width",
         [](SimWindowSpec& w) {
             w.frame = Edges{100, 100, 100, 400};
         },
         std::nullopt},
        {"outside the area",
         [](SimWindowSpec& w) {
             w.frame = Edges{2000, 0, 2400, 300};
         },
         std::nullopt},
        {"partly outside: clipped to the area",
         [](SimWindowSpec& w) {
             // Clipping moves the left edge from -50 to 0 and the bottom from 1200 to 1080, which
             // leaves 300 by 80.
             w.frame = Edges{-50, 1000, 300, 1200};
         },
         Rect{0, 1000, 300, 80}},
        {"3 pixels wide inside the area",
         [](SimWindowSpec& w) {
             // The window itself is 483 wide, but 1917 to 1920 leaves 3 pixels in the area. The
             // minimum size is therefore tested after clipping, not before.
             w.frame = Edges{1917, 0, 2400, 300};
         },
         std::nullopt},
        {"4 pixels wide inside the area",
         [](SimWindowSpec& w) {
             // One pixel more than the case above, showing that 4 is the smallest width kept.
             w.frame = Edges{1916, 0, 2400, 300};
         },
         Rect{1916, 0, 4, 300}},
        {"3 pixels tall inside the area",
         [](SimWindowSpec& w) {
             w.frame = Edges{0, 1077, 300, 1300};
         },
         std::nullopt},
        {"4 by 4",
         [](SimWindowSpec& w) {
             w.frame = Edges{10, 10, 14, 14};
         },
         Rect{10, 10, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case, so a kept window must be the single entry in the list.
        SimDesktop desk;
        SimWindowSpec spec = app_window(frame);
        c.change(spec);
        const WindowId w = desk.add_window(spec);
        const auto got = list_windows(desk, area, kOwnPid);
        if (c.kept) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], (SnapWindow{*c.kept, w}));
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST(ListWindows, FrontToBackAndCoveredWindowsStay) {
    SimDesktop desk;
    const WindowId back = desk.add_window(app_window(Edges{0, 0, 800, 600}));
    // Lies wholly inside both the window below it and the one added next, so its presence in the
    // result shows that covered windows are not dropped.
    const WindowId middle = desk.add_window(app_window(Edges{100, 100, 300, 300}));
    const WindowId front = desk.add_window(app_window(Edges{50, 50, 900, 700}));
    SimWindowSpec pinned = app_window(Edges{10, 10, 60, 60});
    pinned.topmost = true;
    const WindowId top = desk.add_window(pinned);
    // Leaves the order, front to back, as pinned, back, front, middle. The newest ordinary window
    // is no longer ahead of the first one.
    desk.bring_to_front(back);  // still below the topmost window

    const auto got = list_windows(desk, Rect{0, 0, 1920, 1080}, 4242);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].window, top);
    EXPECT_EQ(got[1].window, back);
    EXPECT_EQ(got[2].window, front);
    EXPECT_EQ(got[3].window, middle);
}

// ---- foreground_window_rect and get_window_info

TEST(ForegroundWindowRect, VisibleBoundsOfTheRootWindow) {
    SimDesktop desk;
    EXPECT_FALSE(foreground_window_rect(desk)) << "nothing in front";

    SimWindowSpec spec = app_window(Edges{100, 50, 900, 650});
    // The border makes the full window rectangle differ from the frame, so the checks below can
    // tell which of the two was used.
    spec.border = 8;
    const WindowId w = desk.add_window(spec);
    desk.set_foreground(w);
    auto got = foreground_window_rect(desk);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->window, w);
    EXPECT_EQ(got->rect, (Rect{100, 50, 800, 600})) << "frame bounds, not the bordered rectangle";

    SimWindowSpec child_spec = app_window(Edges{120, 80, 200, 100});
    // With a parent set, bringing this window to the foreground must still report the parent's id.
    child_spec.parent = w;
    const WindowId child = desk.add_window(child_spec);
    desk.set_foreground(child);
    got = foreground_window_rect(desk);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->window, w);

    // The child is still the foreground window here, so this also follows the path through its
    // root. The border of 8 gives x 100 - 8 = 92, width 800 + 16 = 816 and height 600 + 8 = 608,
    // with the top unchanged.
    desk.update_window(w, [](SimWindowSpec& s) { s.frame_query_fails = true; });
    got = foreground_window_rect(desk);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rect, (Rect{92, 50, 816, 608})) << "window rectangle when the frame fails";

    // The frame query is still failing from the step above, so no source of bounds is left and the
    // result must be empty.
    desk.update_window(w, [](SimWindowSpec& s) { s.rect_query_fails = true; });
    EXPECT_FALSE(foreground_window_rect(desk));

    SimWindowSpec flat = app_window(Edges{10, 10, 10, 500});
    const WindowId f = desk.add_window(flat);
    desk.set_foreground(f);
    EXPECT_FALSE(foreground_window_rect(desk)) << "no width";

    // These windows have an ordinary full-screen size, so the class name alone is what rules them
    // out.
    for (const char* desktop_class : {"Progman", "WorkerW"}) {
        SimWindowSpec d = app_window(Edges{0, 0, 1920, 1080});
        d.class_name = desktop_class;
        const WindowId dw = desk.add_window(d);
        desk.set_foreground(dw);
        EXPECT_FALSE(foreground_window_rect(desk)) << desktop_class;
    }
}

TEST(GetWindowInfo, TitleExecutableFileNameAndClass) {
    SimDesktop desk;
    SimWindowSpec paint = app_window(Edges{0, 0, 10, 10});
    paint.title = "Untitled - Paint";
    // The file name is taken after the last backslash here and after the last slash in the next
    // window. A path with neither, as in the third, is used whole.
    paint.exe_path = "C:\\Windows\\System32\\mspaint.exe";
    paint.class_name = "MSPaintApp";
    paint.pid = 3000;
    const WindowId p = desk.add_window(paint);
    // The simulated desktop fills both of the first two parameters.
    EXPECT_EQ(get_window_info(desk, desk, p),
              (WindowInfo{"Untitled - Paint", "mspaint.exe", "MSPaintApp"}));

    SimWindowSpec posix = app_window(Edges{0, 0, 10, 10});
    posix.exe_path = "/usr/lib/firefox/firefox";
    posix.pid = 3001;
    EXPECT_EQ(get_window_info(desk, desk, desk.add_window(posix)).process, "firefox");

    SimWindowSpec bare = app_window(Edges{0, 0, 10, 10});
    bare.exe_path = "tool.exe";
    bare.pid = 3002;
    EXPECT_EQ(get_window_info(desk, desk, desk.add_window(bare)).process, "tool.exe");

    SimWindowSpec locked = app_window(Edges{0, 0, 10, 10});
    locked.pid = 3003;
    // A failed process query must cost only the process name: the title is still expected below.
    locked.process_query_fails = true;
    // The byte 0xFF cannot occur in UTF-8. It is expected to come back as the replacement
    // character U+FFFD, whose three bytes are EF BF BD, with the text on either side intact.
    locked.title = std::string("bad \xff byte");
    const WindowInfo li = get_window_info(desk, desk, desk.add_window(locked));
    EXPECT_EQ(li.process, "");
    EXPECT_EQ(li.title, "bad \xEF\xBF\xBD byte");

    desk.close_window(p);
    // An id whose window has been closed gives empty fields rather than an error.
    EXPECT_EQ(get_window_info(desk, desk, p), WindowInfo{});
}

// ---- grabbing

// The expected screen, pixel by pixel, from the scene's layers, back to front.
struct Layer {
    Rect rect;
    std::function<Argb(std::int64_t, std::int64_t)> pixel;  // in layer coordinates
    // Opacity of the layer as a whole, combined with each pixel's own alpha.
    std::uint32_t alpha = 255;
};

// A second, slow and simple way of working out the screen, one pixel at a time, against which the
// grabbed images are judged.
struct Scene {
    std::vector<Rect> monitors;
    Argb wallpaper = 0;
    std::vector<Layer> layers;

    // Starts from black, puts the wallpaper where a monitor contains the point, then blends each
    // layer over the result so far, so layers must be listed back to front. Layers are not clipped
    // to the monitors: the part of the first window at x -200 to 0, y 100 to 200 lies off both
    // monitors and is still expected in the picture.
    std::array<std::uint8_t, 3> expected(std::int64_t x, std::int64_t y) const {
        std::array<std::uint8_t, 3> bgr{0, 0, 0};
        for (const Rect& m : monitors) {
            if (m.contains(Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)})) {
                // Blue is the lowest byte of the packed colour, so 0xFF336699 becomes 0x99, 0x66,
                // 0x33 in the order the image stores them.
                bgr = {static_cast<std::uint8_t>(wallpaper),
                       static_cast<std::uint8_t>(wallpaper >> 8),
                       static_cast<std::uint8_t>(wallpaper >> 16)};
            }
        }
        for (const Layer& l : layers) {
            // Right and bottom edges are exclusive, so windows that touch do not share a column or
            // row.
            if (x < l.rect.left() || x >= l.rect.right() || y < l.rect.top() ||
                y >= l.rect.bottom()) {
                continue;
            }
            const Argb c = l.pixel(x - l.rect.left(), y - l.rect.top());
            // The pixel's alpha and the layer's are merged into one before blending. Both this and
            // the blend use the simulator's own rounding, without which an exact comparison could
            // be off by one.
            const std::uint32_t a = platform::sim::combine_alpha(c >> 24, l.alpha);
            for (int i = 0; i < 3; ++i) {
                bgr[i] = platform::sim::blend_channel((c >> (8 * i)) & 0xFF, bgr[i], a);
            }
        }
        return bgr;
    }
};

// Packs four stored bytes into one value with blue lowest and alpha highest. The coordinates are
// converted to unsigned, so callers must pass ones inside the image.
Argb at(const Image& img, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return Argb{p[0]} | Argb{p[1]} << 8 | Argb{p[2]} << 16 | Argb{p[3]} << 24;
}

// Holds the simulated desktop and the matching scene for the grab tests. SetUp fills both; a test
// that changes windows afterwards must allow for the scene staying as it was.
class GrabTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two monitors of different heights with a gap below the smaller one.
        desk.set_monitors({monitor("left", Edges{-1024, 200, 0, 968}),
                           monitor("main", Edges{0, 0, 1920, 1080}, 96, true)});
        desk.set_wallpaper(0xFF336699);
        // The same monitors as above, given as position and size: edges -1024, 200, 0, 968 become
        // 1024 by 768 at (-1024, 200).
        scene.monitors = {{-1024, 200, 1024, 768}, {0, 0, 1920, 1080}};
        scene.wallpaper = 0xFF336699;

        // Other programs' windows, back to front.
        add_content_window(Edges{-200, 100, 300, 500}, 1, std::nullopt, false);
        add_content_window(Edges{200, 300, 700, 600}, 2, std::nullopt, true);  // per-pixel alpha
        // Opaque pixels with a window alpha of 128, so the whole window is about half transparent,
        // unlike the one before it, where each pixel has its own alpha.
        add_content_window(Edges{650, 50, 1000, 400}, 3, std::uint8_t{128}, false);  // layered
        SimWindowSpec solid = app_window(Edges{900, 700, 1300, 1000});
        solid.fill = 0xFF10E020;
        desk.add_window(solid);
        // Each drawn window needs its layer pushed straight after it is added, so that both lists
        // keep the same stacking order.
        scene.layers.push_back({to_rect(solid.frame), [](auto, auto) { return Argb{0xFF10E020}; }});
        // A small content image over a larger frame: the rest is the fill colour.
        SimWindowSpec part = app_window(Edges{1400, 100, 1600, 300});
        part.content = noise_image(50, 40, 4, false);
        part.fill = 0xFFFFFFFF;
        desk.add_window(part);
        // The bounds test comes first because the content is 50 by 40 while the frame is 200 by
        // 200; reading the image outside its size would run past its data.
        scene.layers.push_back({to_rect(part.frame), [img = part.content](auto x, auto y) {
                                    return x < 50 && y < 40 ? at(img, x, y) : Argb{0xFFFFFFFF};
                                }});
        // Opaque windows stacked over one another, over the solid one and over the per-pixel
        // alpha one, so that parts of each are hidden.
        add_content_window(Edges{1100, 500, 1500, 800}, 5, std::nullopt, false);
        add_content_window(Edges{1200, 600, 1700, 900}, 6, std::nullopt, false);
        add_content_window(Edges{100, 350, 400, 550}, 10, std::nullopt, false);
        // Lies entirely within the window added just before it.
        add_content_window(Edges{150, 420, 260, 470}, 11, std::nullopt, false);
        // Not drawn: minimised, cloaked, hidden, child.
        for (auto change : std::vector<std::function<void(SimWindowSpec&)>>{
                 [](SimWindowSpec& s) { s.minimised = true; },
                 [](SimWindowSpec& s) { s.cloaked = true; },
                 [](SimWindowSpec& s) { s.visible = false; }}) {
            // Covers the whole main monitor in solid red and gets no layer, so if one of these
            // were drawn by mistake a large number of pixels would differ.
            SimWindowSpec hidden = app_window(Edges{0, 0, 1920, 1080});
            hidden.fill = 0xFFFF0000;
            change(hidden);
            desk.add_window(hidden);
        }

        // Our own surfaces, topmost: a translucent one, a shown one excluded from capture and
        // a hidden one.
        input = clock.make_queue();
        // The event queue has to be made before this call, since making a surface dereferences it.
        translucent = make_surface(Rect{500, 500, 300, 200}, 200, false, 7);
        // Pushed after all the program windows because the surface is topmost. Its pixels exist
        // only once the surface has been made, which stores them under its seed.
        scene.layers.push_back({Rect{500, 500, 300, 200},
                                [img = surface_pixels[7]](auto x, auto y) { return at(img, x, y); },
                                200});
        // Gets no layer: although shown, it must be missing from grabs.
        excluded = make_surface(Rect{100, 150, 400, 400}, 255, true, 8);
        hidden_surface = make_surface(Rect{0, 0, 1920, 1080}, 255, false, 9);
        desk.hide(hidden_surface);
    }

    // Adds a noise window to the desktop and its layer to the scene in one step, which keeps the
    // two in agreement. With no alpha given, the layer counts as fully opaque, 255.
    void add_content_window(Edges frame, std::uint32_t seed, std::optional<std::uint8_t> alpha,
                            bool translucent_pixels) {
        SimWindowSpec w = app_window(frame);
        const Rect r = to_rect(frame);
        w.content = noise_image(static_cast<std::uint32_t>(r.w), static_cast<std::uint32_t>(r.h),
                                seed, translucent_pixels);
        w.layered_alpha = alpha;
        desk.add_window(w);
        // The lambda captures its own copy of the image, so the layer stays valid after the local
        // window description is gone.
        scene.layers.push_back(
            {r, [img = w.content](auto x, auto y) { return at(img, x, y); }, alpha.value_or(255)});
    }

    // Creates a topmost surface, gives it translucent noise and shows it. The noise is kept in
    // surface_pixels under the seed, so two surfaces with one seed would overwrite each other's
    // entry.
    WindowId make_surface(Rect bounds, std::uint8_t alpha, bool exclude, std::uint32_t seed) {
        platform::SurfaceSpec spec;
        spec.class_name = "ZarvelleTest";
        spec.bounds = bounds;
        spec.alpha = alpha;
        spec.flags.topmost = true;
        spec.flags.excluded_from_capture = exclude;
        const WindowId s = *desk.create(spec, *input);
        surface_pixels[seed] = noise_image(static_cast<std::uint32_t>(bounds.w),
                                           static_cast<std::uint32_t>(bounds.h), seed, true);
        desk.present(s, surface_pixels[seed].view(), std::nullopt);
        desk.show(s, false);
        return s;
    }

    static Rect to_rect(Edges e) { return platform::to_rect(e); }

    // Compares every pixel with the scene and also requires alpha 255. The size assertions return
    // from this helper only, so the calling test carries on after they fail.
    void expect_matches_scene(const Image& got, Rect rect) {
        ASSERT_EQ(got.width, static_cast<std::uint32_t>(rect.w));
        ASSERT_EQ(got.height, static_cast<std::uint32_t>(rect.h));
        std::size_t wrong = 0;
        for (std::int64_t y = 0; y < rect.h; ++y) {
            for (std::int64_t x = 0; x < rect.w; ++x) {
                // Image coordinates start at zero, while the scene works in desktop coordinates,
                // hence the added corner.
                const auto want = scene.expected(rect.x + x, rect.y + y);
                const std::uint8_t* p =
                    got.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != 255) {
                    // Names the first five wrong pixels but counts them all, so a large mismatch
                    // does not flood the output.
                    if (wrong++ < 5) {
                        ADD_FAILURE() << "pixel (" << rect.x + x << ", " << rect.y + y << ")";
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    // Members are destroyed in reverse order, so the clock outlives the event queue it made.
    platform::sim::SimClock clock;
    SimDesktop desk;
    Scene scene;
    std::unique_ptr<platform::EventQueue> input;
    std::map<std::uint32_t, Image> surface_pixels;
    WindowId translucent, excluded, hidden_surface;
};

TEST_F(GrabTest, AnyRectangleEqualsTheCompositePixelForPixel) {
    std::vector<Rect> rects = {
        {-1024, 0, 2944, 1080},  // the whole virtual screen, gaps included
        {-300, 900, 600, 200},   // across both monitors and the gap below the left one
        {480, 480, 340, 240},    // the translucent surface over a translucent window
        {600, 0, 500, 450},      // the layered window
        {1390, 90, 220, 220},    // content smaller than its frame
        {5, 5, 1, 1},           {-5000, -5000, 10, 10},  // off every monitor: black
    };
    // The fixed seed gives the same twenty rectangles on each run, so a failure can be repeated.
    std::mt19937 rng(99);
    for (int i = 0; i < 20; ++i) {
        // The remainder is made signed before the subtraction; as an unsigned value it would wrap
        // instead of going negative. The result lies between -1200 and 1999, which reaches past
        // both sides of the monitors.
        const std::int32_t x = static_cast<std::int32_t>(rng() % 3200) - 1200;
        const std::int32_t y = static_cast<std::int32_t>(rng() % 1300) - 100;
        // Items in a braced list are evaluated left to right, so the width is drawn before the
        // height whatever the compiler.
        rects.push_back(Rect{x, y, static_cast<std::int32_t>(1 + rng() % 400),
                             static_cast<std::int32_t>(1 + rng() % 400)});
    }
    for (const Rect& r : rects) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        auto dib = grab_screen_rect(desk, r, false);
        ASSERT_TRUE(dib) << core::format_core_error(dib.error());
        expect_matches_scene(dib->pixels, r);
    }
}

TEST_F(GrabTest, ExcludedSurfacesAreAbsentButShown) {
    // Exactly the bounds of the excluded surface, so each pixel compared lies under it.
    const Rect r{100, 150, 400, 400};
    auto grabbed = grab_screen_rect(desk, r, false);
    ASSERT_TRUE(grabbed);
    expect_matches_scene(grabbed->pixels, r);  // the scene holds no excluded surface
    // The user does see it.
    const Image seen = desk.screen(r, true);
    EXPECT_NE(seen, grabbed->pixels);
    desk.destroy(excluded);
    // With that surface gone, what the user sees equals the earlier grab, which shows that it was
    // the whole difference between the two.
    EXPECT_EQ(desk.screen(r, true), grabbed->pixels);
}

// A display that only copies, as the desktop's plain grab does: the opaque grab is the one every
// display has unless it sets the fourth byte itself.
class PlainCopyDisplay final : public platform::Display {
public:
    // Keeps a reference to the desktop and passes each call on to it, so the desktop must outlive
    // this object.
    explicit PlainCopyDisplay(SimDesktop& d) : m_d(d) {}
    std::vector<platform::DisplayMonitor> monitors() override { return m_d.monitors(); }
    Rect virtual_screen() override { return m_d.virtual_screen(); }
    platform::OsResult<Image> allocate(std::uint32_t w, std::uint32_t h) override {
        return m_d.allocate(w, h);
    }
    // Forwards the plain copy with its fourth byte untouched; making the picture opaque is then
    // left to what the base class provides.
    std::expected<void, platform::GrabFailure> grab(Rect r, Image& dest) override {
        return m_d.grab(r, dest);
    }
    std::optional<platform::CursorState> cursor() override { return m_d.cursor(); }
    Point cursor_pos() override { return m_d.cursor_pos(); }
    void set_cursor_pos(Point p) override { m_d.set_cursor_pos(p); }
    bool key_down(platform::KeyCode k) override { return m_d.key_down(k); }
    void inject_wheel(std::int32_t d, bool h) override { m_d.inject_wheel(d, h); }
    platform::NotificationState notification_state() override { return m_d.notification_state(); }

private:
    SimDesktop& m_d;
};

TEST_F(GrabTest, AlphaIsForcedOpaqueWhateverTheCopyLeaves) {
    // Large enough for the passes that go on several threads.
    const Rect r{-1024, 0, 2944, 1080};
    PlainCopyDisplay plain(desk);
    // Taken before the raw alpha is changed, and without surfaces excluded from capture, so it is
    // the same picture a grab should give.
    const Image want = desk.screen(r, false);
    // None of these is 255, so each round fails unless alpha is really set. 254 catches a check
    // that merely looks for nonzero values.
    for (std::uint8_t raw : {0, 1, 254}) {
        desk.set_raw_alpha(raw);
        Image direct = *desk.allocate(64, 64);
        ASSERT_TRUE(desk.grab(Rect{0, 0, 64, 64}, direct));
        // Confirms that the raw value does reach the buffer; otherwise the comparisons below would
        // prove nothing about forcing it.
        EXPECT_EQ(direct.data[3], raw) << "the copy itself leaves the fourth byte";
        // The desktop's own opaque grab and the one every display has give the same pixels.
        for (platform::Display* d :
             {static_cast<platform::Display*>(&desk), static_cast<platform::Display*>(&plain)}) {
            auto dib = grab_screen_rect(*d, r, false);
            ASSERT_TRUE(dib);
            ASSERT_EQ(dib->pixels, want);
        }
    }
}

TEST_F(GrabTest, PointerDrawnWithItsHotSpotAtThePointerPosition) {
    platform::CursorShape shape;
    shape.pixels = noise_image(5, 4, 77, true);
    // Alpha bytes 3 and 7 belong to pixels (0, 0) and (1, 0), which are the two checked by name at
    // the end of the test.
    shape.pixels.data[3] = 255;  // one opaque pixel, one fully transparent one
    shape.pixels.data[7] = 0;
    shape.hot_spot = Point{2, 1};
    desk.set_cursor_shape(shape);
    desk.move_pointer(Point{1000, 800});
    const Rect r{980, 790, 40, 30};

    const Image plain = grab_screen_rect(desk, r, false)->pixels;
    const Image with = grab_screen_rect(desk, r, true)->pixels;
    // The picture's top-left corner lands at pointer - rect - hot spot = (18, 9).
    for (std::int64_t y = 0; y < r.h; ++y) {
        for (std::int64_t x = 0; x < r.w; ++x) {
            const std::int64_t cx = x - 18;
            const std::int64_t cy = y - 9;
            Argb want = at(plain, x, y);
            // Outside the 5 by 4 picture the grab must equal the one without a pointer; inside it
            // each channel is blended over that grab, using the picture's own alpha.
            if (cx >= 0 && cy >= 0 && cx < 5 && cy < 4) {
                const Argb c = at(shape.pixels, cx, cy);
                const std::uint32_t a = c >> 24;
                // The result is opaque even where the pointer is translucent, so alpha is set here
                // and not blended.
                want = 0xFF000000;
                for (int i = 0; i < 3; ++i) {
                    want |= Argb{platform::sim::blend_channel(
                                (c >> (8 * i)) & 0xFF, (at(plain, x, y) >> (8 * i)) & 0xFF, a)}
                            << (8 * i);
                }
            }
            ASSERT_EQ(at(with, x, y), want) << x << "," << y;
        }
    }
    EXPECT_EQ(at(with, 18, 9) & 0xFFFFFF, at(shape.pixels, 0, 0) & 0xFFFFFF) << "opaque pixel";
    EXPECT_EQ(at(with, 19, 9), at(plain, 19, 9)) << "transparent pixel";
    // Guards against a pointer that was not drawn at all.
    EXPECT_NE(with, plain);
}

TEST_F(GrabTest, PointerLeftOutWhenHiddenUnreadableOrOutside) {
    platform::CursorShape shape;
    shape.pixels = noise_image(8, 8, 5, false);
    desk.set_cursor_shape(shape);
    const Rect r{200, 200, 50, 50};
    desk.move_pointer(Point{220, 220});
    const Image plain = grab_screen_rect(desk, r, false)->pixels;

    // No hot spot readable: the picture's corner sits at the pointer.
    const Image no_hot = grab_screen_rect(desk, r, true)->pixels;
    // The pointer at 220 less the rectangle's corner at 200 gives (20, 20), where the picture's
    // first pixel must appear. The pixel up and to the left of it must be untouched.
    EXPECT_EQ(at(no_hot, 20, 20) & 0xFFFFFF, at(shape.pixels, 0, 0) & 0xFFFFFF);
    EXPECT_EQ(at(no_hot, 19, 19), at(plain, 19, 19));

    desk.set_cursor_showing(false);
    auto hidden = grab_screen_rect(desk, r, true);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->pixels, plain);

    // Showing is turned back on first, so the failing query is the one reason left for the pointer
    // to be missing.
    desk.set_cursor_showing(true);
    desk.set_cursor_fails(true);
    EXPECT_EQ(grab_screen_rect(desk, r, true)->pixels, plain);

    desk.set_cursor_fails(false);
    // The query works again, but there is no picture to draw; the grab must still succeed.
    desk.set_cursor_shape(std::nullopt);
    EXPECT_EQ(grab_screen_rect(desk, r, true)->pixels, plain);

    // Partly and wholly outside the rectangle: clipped.
    desk.set_cursor_shape(shape);
    desk.move_pointer(Point{196, 246});
    const Image clipped = grab_screen_rect(desk, r, true)->pixels;
    // The pointer is at (-4, 46) within the rectangle, so its first four columns are cut off and
    // column 4 lands at x 0.
    EXPECT_EQ(at(clipped, 0, 46) & 0xFFFFFF, at(shape.pixels, 4, 0) & 0xFFFFFF);
    // Far outside the rectangle, so nothing is drawn and the grab still succeeds.
    desk.move_pointer(Point{-3000, -3000});
    EXPECT_EQ(grab_screen_rect(desk, r, true)->pixels, plain);
}

TEST_F(GrabTest, FailuresAsTheTableSays) {
    using Kind = core::CoreError::Kind;
    struct Case {
        const char* name;
        Rect rect;
        std::optional<platform::GrabFailure> grab_failure;
        std::optional<std::uint32_t> alloc_failure;
        core::CoreError expected;
    };
    // Two size cases also arm an allocation failure of 12. Getting the size error and not the
    // buffer error shows that the size is checked before a buffer is asked for. A failure with its
    // own message text replaces the built-in wording for its step, number included.
    const Case cases[] = {
        {"width 0, before any buffer",
         {0, 0, 0, 10},
         std::nullopt,
         12,
         core::CoreError::empty_selection()},
        {"negative height",
         {0, 0, 10, -1},
         std::nullopt,
         std::nullopt,
         core::CoreError::empty_selection()},
        {"one pixel over the limit, before any buffer",
         {0, 0, 16385, 16384},
         std::nullopt,
         12,
         core::CoreError::too_large(16385, 16384)},
        {"buffer refused",
         {0, 0, 10, 10},
         std::nullopt,
         12,
         core::CoreError::capture("CreateDIBSection 10x10 failed (12)")},
        {"screen unreadable",
         {0, 0, 10, 10},
         platform::GrabFailure{platform::GrabFailure::Step::ScreenContext, 6},
         std::nullopt,
         core::CoreError::capture("GetDC failed (6)")},
        {"no drawing context",
         {0, 0, 10, 10},
         platform::GrabFailure{platform::GrabFailure::Step::MemoryContext, 8},
         std::nullopt,
         core::CoreError::capture("CreateCompatibleDC failed (8)")},
        {"copy failed",
         {0, 0, 10, 10},
         platform::GrabFailure{platform::GrabFailure::Step::Copy, 5},
         std::nullopt,
         core::CoreError::capture("BitBlt failed (5)")},
        {"refused in the backend's words",
         {0, 0, 10, 10},
         platform::GrabFailure{platform::GrabFailure::Step::Copy, 1,
                               "the desktop refused to take a screenshot"},
         std::nullopt,
         core::CoreError::capture("the desktop refused to take a screenshot")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for every case, so an empty value clears what the previous
        // case left behind.
        desk.set_grab_failure(c.grab_failure);
        desk.set_allocation_failure(c.alloc_failure);
        const auto got = grab_screen_rect(desk, c.rect, true);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected);
        // Only capture errors carry this prefix, giving for example "screen capture failed: BitBlt
        // failed (5)".
        if (c.expected.kind == Kind::Capture) {
            EXPECT_EQ(core::format_core_error(got.error()),
                      "screen capture failed: " + c.expected.text);
        }
    }
}

TEST_F(GrabTest, LargestAllowedSizeIsAccepted) {
    // 16384 x 16384 passes the limit; the refusal comes from the buffer, not the size check.
    desk.set_allocation_failure(12);
    // Refusing the buffer also spares the test an allocation of 16384 * 16384 * 4 bytes, which is
    // 1 GiB.
    const auto got = grab_screen_rect(desk, Rect{0, 0, 16384, 16384}, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, core::CoreError::Kind::Capture);
}

TEST_F(GrabTest, GrabMonitorAtTakesTheWholeMonitorUnderOrNearestThePoint) {
    auto got = grab_monitor_at(desk, -10, 500);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rect, (Rect{-1024, 200, 1024, 768}));
    expect_matches_scene(got->image, got->rect);

    desk.set_monitors({monitor("left", Edges{-1024, 200, 0, 968}, 120),
                       monitor("main", Edges{0, 0, 1920, 1080}, 144, true)});
    // No monitor contains this point. The left one's centre, (-512, 584), is 12 across and 466
    // down from it, while the main one's, (960, 540), is 1460 across, so the left one is taken.
    got = grab_monitor_at(desk, -500, 1050);  // below the left monitor
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rect, (Rect{-1024, 200, 1024, 768}));
    // The two monitors were given different DPIs, so 120 shows that the value comes from the
    // monitor chosen and not from the primary one.
    EXPECT_EQ(got->dpi, 120u);

    desk.set_grab_failure(platform::GrabFailure{platform::GrabFailure::Step::Copy, 5});
    EXPECT_FALSE(grab_monitor_at(desk, 10, 10));
    desk.set_grab_failure(std::nullopt);
    // The grab failure has been cleared, so the empty result is due to there being no monitor to
    // choose.
    desk.set_monitors({});
    EXPECT_FALSE(grab_monitor_at(desk, 10, 10));
}

TEST_F(GrabTest, CaptureScreenRectCarriesWhatItIsGivenWithTimingsFromTheRequest) {
    const platform::Instant requested = clock.now();
    // Simulated time moves on by 40 ms between the request and the call, so both the grab and the
    // total are measured from the request and come to 40.
    clock.advance(std::chrono::milliseconds(40));
    const Rect r{10, 20, 30, 40};
    auto got = capture_screen_rect(desk, clock, r, core::CaptureModeValue::monitor(1), 1,
                                   core::CaptureSource::monitor(1), requested, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->mode, core::CaptureModeValue::monitor(1));
    EXPECT_EQ(got->monitor, 1u);
    EXPECT_EQ(got->source, core::CaptureSource::monitor(1));
    EXPECT_EQ(got->rect, r);
    EXPECT_FALSE(got->notice);
    EXPECT_EQ(got->action, core::OverlayAction::None);
    expect_matches_scene(got->image, r);
    EXPECT_FLOAT_EQ(got->perf.grab_ms, 40.0F);
    EXPECT_FLOAT_EQ(got->perf.total_ms, 40.0F);
    // The overlay and selection timings stay at zero, as no overlay takes part in this call.
    EXPECT_EQ(got->perf.overlay_ms, 0.0F);
    EXPECT_EQ(got->perf.to_overlay_ms, 0.0F);
    EXPECT_EQ(got->perf.select_ms, 0.0F);

    // A request time after the grab counts as no time at all.
    got = capture_screen_rect(desk, clock, r, core::CaptureMode::AllMonitors, std::nullopt,
                              core::CaptureSource::all_monitors(),
                              clock.now() + std::chrono::seconds(1), false);
    ASSERT_TRUE(got);
    // The request is one second ahead of the clock, and the negative interval is held at 0 rather
    // than reported as -1000.
    EXPECT_EQ(got->perf.total_ms, 0.0F);
    EXPECT_FALSE(got->monitor);

    desk.set_grab_failure(platform::GrabFailure{platform::GrabFailure::Step::Copy, 5});
    got = capture_screen_rect(desk, clock, r, core::CaptureMode::Fullscreen, 0,
                              core::CaptureSource::monitor(0), requested, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), core::CoreError::capture("BitBlt failed (5)"));
}

// ---- small helpers

TEST(ClampRect, MovesTheLeastAndShrinksToFit) {
    const Rect screen{0, 0, 1920, 1080};
    struct Case {
        Rect rect, bounds, expected;
    };
    // A rectangle too far right moves to the bounds' end less its own width, 1920 - 100 = 1820.
    // One wider than the bounds is cut to 1920. The cases near the 32-bit limits have edges that
    // do not fit in 32 bits, such as INT32_MAX + 10, so the sums need a wider type.
    const Case cases[] = {
        {{-50, 10, 100, 100}, screen, {0, 10, 100, 100}},
        {{1900, 1000, 100, 100}, screen, {1820, 980, 100, 100}},
        {{0, 0, 4000, 100}, screen, {0, 0, 1920, 100}},
        {{10, 20, 30, 40}, screen, {10, 20, 30, 40}},
        {{INT32_MAX, INT32_MAX, 10, 10},
         {INT32_MAX - 100, INT32_MAX - 100, 100, 100},
         {INT32_MAX - 10, INT32_MAX - 10, 10, 10}},
        {{INT32_MIN, 0, 50, 50}, {-2000000000, 0, 2147483647, 100}, {-2000000000, 0, 50, 50}},
    };
    for (const Case& c : cases) EXPECT_EQ(clamp_rect(c.rect, c.bounds), c.expected);
}

TEST(IntervalMs, SecondsAndNanosecondsNeverNegative) {
    const platform::Instant t0{std::chrono::seconds(100)};
    // 1500 ms is one whole second and a half, so both the seconds and the fraction must be
    // counted; the next line checks that parts below a millisecond are kept, with 250 microseconds
    // giving 0.25.
    EXPECT_FLOAT_EQ(interval_ms(t0, t0 + std::chrono::milliseconds(1500)), 1500.0F);
    EXPECT_FLOAT_EQ(interval_ms(t0, t0 + std::chrono::microseconds(250)), 0.25F);
    EXPECT_FLOAT_EQ(interval_ms(t0 + std::chrono::seconds(1), t0), 0.0F);
}

TEST(FormatPoint, NamesTheTypeAndBothFields) {
    // Fixes the exact text, including the spacing and the sign of a negative coordinate.
    EXPECT_EQ(format_point(Point{12, -7}), "Point { x: 12, y: -7 }");
}

}  // namespace
}  // namespace zv::desktop
