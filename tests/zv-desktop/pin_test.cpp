// The pins on the real "zv-pins" thread against the simulated desktop: window geometry from zoom
// and DPI, placement on the monitors, wheel zoom keeping the image point under the cursor (on the
// composed screen), opacity steps, turns and flips keeping the centre, snapping to work areas and
// other pins (not with Ctrl), click-through, the menu model, copying, actions, the closed stack
// and the command batch rules. The view rules are checked as tables first.

#include "zv-desktop/pin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/linux/clock.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/desktop.h"
#include "zv-core/png.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Edges;
using platform::MouseButton;
using platform::WindowId;
using platform::sim::SimMonitor;

// How long a reply is waited for: a bound for a loaded machine, not what a test checks.
constexpr auto kWait = 60s;

// The device name is built from the left edge, so monitors in one test need different left edges
// to get different names. The monitor that starts at x = 0 becomes the primary one.
SimMonitor monitor(Edges bounds, std::uint32_t dpi = 96) {
    SimMonitor m;
    m.device = "\\\\.\\DISPLAY" + std::to_string(bounds.left);
    m.bounds = bounds;
    // Work area and monitor share three edges and differ by a 40 px strip at the bottom: a 1080 px
    // high monitor has a work area that ends at 1040.
    m.work = Edges{bounds.left, bounds.top, bounds.right, bounds.bottom - 40};
    m.dpi = dpi;
    m.primary = bounds.left == 0;
    return m;
}

// An image of 5 x 5 blocks, each of its own opaque colour.
core::Image blocks(std::uint32_t w, std::uint32_t h) {
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            // Blue counts block columns and green counts block rows. The steps 9 and 11 are odd,
            // so the byte may wrap past 255 without two blocks sharing a colour, up to 256 blocks
            // each way. In a 200 px wide image the last column is block 39, and 39 * 9 = 351 is
            // stored as 95.
            p[0] = static_cast<std::uint8_t>((x / 5) * 9);
            p[1] = static_cast<std::uint8_t>((y / 5) * 11);
            p[2] = static_cast<std::uint8_t>(((x / 5) + (y / 5)) * 5 + 40);
            p[3] = 255;
        }
    return img;
}

// The colours of one image pixel.
std::array<std::uint8_t, 3> bgr(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    // The bytes come back in memory order, blue first, so colours written out in the tests read
    // blue, green, red. Alpha is dropped.
    const std::uint8_t* p = img.pixel(x, y);
    return {p[0], p[1], p[2]};
}

// A menu the test answers: it records each menu shown and returns the next scripted id; a gate
// can hold the pin host inside the menu until the test opens it.
struct ScriptedMenus {
    // Held by track(), which runs when the service opens a menu, and by the test's waiting calls.
    // Tests fill answers and set hold before the click that opens the menu.
    std::mutex mutex;
    std::condition_variable cv;
    // Handed out front to back, one per menu shown, so a test that right-clicks three times queues
    // three ids.
    std::deque<std::uint32_t> answers;
    std::vector<std::vector<MenuEntry>> shown;
    // While true, track() does not return, which keeps the host busy and lets commands pile up
    // behind it.
    bool hold = false;
    // True from the moment a menu has been recorded until track() is let go on; wait_inside()
    // waits for it.
    bool inside = false;

    std::uint32_t track(std::span<const MenuEntry> entries) {
        std::unique_lock lock(mutex);
        // The entries are copied because a span owns nothing and the test looks at them after the
        // menu has ended.
        shown.emplace_back(entries.begin(), entries.end());
        inside = true;
        cv.notify_all();
        // Waiting gives up the mutex, so wait_inside() and release() can take it meanwhile. With
        // hold false the predicate is true at once and the menu does not block.
        cv.wait(lock, [&] { return !hold; });
        inside = false;
        // An empty script answers 0, the id that separators and the Opacity parent entry carry, so
        // it stands for no command chosen.
        if (answers.empty()) return 0;
        const std::uint32_t id = answers.front();
        answers.pop_front();
        return id;
    }
    // Returns once the host is inside a menu. There is no time limit, so call it after the click
    // that opens one, with hold set; otherwise the menu may be over before this looks.
    void wait_inside() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return inside; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // Changed under the mutex so that the wait in track() cannot miss it between testing its
        // predicate and going to sleep.
        hold = false;
        cv.notify_all();
    }
};

// The service is declared last and so is destroyed first. The callbacks given to it capture this
// fixture, so the menus, the action list and its lock have to outlive it.
struct PinRig : ::testing::Test {
    platform::sim::SimDesktop desktop;
    platform::linux_os::LinuxClock clock;
    platform::sim::SimClipboard clipboard;
    ScriptedMenus menus;
    std::mutex actions_lock;
    std::vector<PinAction> actions;
    std::unique_ptr<PinService> service;

    // Each test begins with one 1920 x 1080 monitor at 96 dpi. The service is not started here, so
    // a test can still change the monitors or add windows before start().
    void SetUp() override {
        desktop.set_monitors({monitor({0, 0, 1920, 1080})});
        desktop.set_wallpaper(0xFF204060);
    }
    void TearDown() override { service.reset(); }

    // Without a handler the service gets a null pointer, the case in which the menu greys Copy
    // text, Save and Edit.
    void start(bool with_handler = true) {
        std::shared_ptr<const PinActionHandler> handler;
        if (with_handler) {
            handler = std::make_shared<const PinActionHandler>([this](PinAction a) {
                // The service calls this from its own side while the list belongs to the test, so
                // both take actions_lock.
                std::lock_guard lock(actions_lock);
                actions.push_back(std::move(a));
            });
        }
        // Filled by position, so the values must follow the order of PinEnv's members. The desktop
        // stands in two of them, and the menu callback ignores the point because ScriptedMenus
        // needs no position.
        PinEnv env{
            desktop, desktop,
            clock,   clipboard,
            {},      [this](std::span<const MenuEntry> e, core::Point) { return menus.track(e); },
            {}};
        auto started = PinService::start(std::move(env), PinTexts{}, handler);
        ASSERT_TRUE(started);
        service = std::move(*started);
    }
    // Every command and every input event sent so far has been handled once this returns.
    std::vector<PinSnapshot> sync() {
        // The snapshot request queues behind the commands sent before it, so its reply shows that
        // they have run. If no reply comes, the test is marked failed and goes on with an empty
        // list.
        auto list = service->snapshot(kWait);
        EXPECT_TRUE(list);
        return list.value_or(std::vector<PinSnapshot>{});
    }
    // x and y place the image's top left corner, not the window's: opening at 100, 100 puts the
    // window at 99, 99 because of the border.
    WindowId open(core::Image img, std::int32_t x, std::int32_t y, PinState state = {}) {
        service->send(PinOpen{PinSnapshot{std::move(img), x, y, state}});
        // The command is handled on the host, so the window list is read after this round trip.
        // The newest pin is then the last entry.
        sync();
        const auto windows = service->shared()->windows();
        return windows.empty() ? WindowId{} : windows.back();
    }
    // The whole window including its border, so 2 px wider and higher than the content. The result
    // of surface() is dereferenced unchecked: w must be an open pin.
    core::Rect bounds(WindowId w) { return desktop.surface(w)->spec.bounds; }
    // Matches window and state by position, so it relies on the window list and the snapshot
    // having the same order, and on no pin opening or closing between the two reads.
    PinSnapshot state_of(WindowId w) {
        const auto windows = service->shared()->windows();
        const auto list = sync();
        for (std::size_t i = 0; i < windows.size() && i < list.size(); ++i)
            if (windows[i] == w) return list[i];
        ADD_FAILURE() << "no such pin";
        return {};
    }
    // Keys go to the foreground window, so the pin gets the focus first. The final sync() lets a
    // caller check the effect straight away.
    void key(WindowId w, std::uint32_t mods, platform::KeyCode k) {
        desktop.set_foreground(w);
        desktop.press_combo(mods, k);
        sync();
    }
    core::Image screen(core::Rect r) { return desktop.screen(r, true); }
};

// ---- The view rules -------------------------------------------------------------------------

TEST(PinRules, ContentSizeFromZoom) {
    // The zoom is limited to 0.1 to 8, NaN counts as 1, and each side is then raised to at least 8
    // px on its own. Zoom 20 on 10 px gives 80, and 0.01 on 200 x 100 gives 20 x 10. At 1.5 a 3 x
    // 100 image becomes 8 x 150, so tiny sides do not keep the aspect ratio.
    struct Case {
        float zoom;
        std::uint32_t w, h;
        PinSize want;
    };
    // clang-format off
    const Case cases[] = {
        {1.0f, 4, 3, {8, 8}},        {1.0f, 200, 100, {200, 100}}, {20.0f, 10, 10, {80, 80}},
        {std::nanf(""), 30, 20, {30, 20}}, {0.01f, 200, 100, {20, 10}}, {1.5f, 3, 100, {8, 150}},
        {0.5f, 3, 3, {8, 8}},        {2.5f, 1, 1, {8, 8}},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(pin_content_size(c.zoom, c.w, c.h), c.want) << c.zoom << " " << c.w;
}

// One notch multiplies or divides by 1.1, and a step that would cross 1 stops there: 0.95 * 1.1 =
// 1.045 gives 1. A twentieth of a notch from 1 would be about 1.0048 and is also held at 1. Two
// notches down from 2 divide by 1.21. The ends are 0.1 and 8, and NaN goes to 1.
TEST(PinRules, ZoomSteps) {
    struct Case {
        float from;
        float notches;
        float want;
    };
    // clang-format off
    const Case cases[] = {
        {0.95f, 1, 1.0f},  {1.0f, 1, 1.1f},    {1.05f, -1, 1.0f}, {7.9f, 1, 8.0f},
        {0.1f, -1, 0.1f},  {1.0f, 0.05f, 1.0f}, {2.0f, -2, 2.0f / 1.21f},
        {std::nanf(""), 1, 1.0f},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_NEAR(step_pin_zoom(c.from, c.notches), c.want, 1e-5f) << c.from;
    // Compared without tolerance, since an image is shown pixel for pixel at exactly 1 and a value
    // merely close to it would not do.
    EXPECT_EQ(step_pin_zoom(0.95f, 1), 1.0f) << "exactly 1, not 1.045";
    // The second argument is true for zooming in. Going down from 1.1 must give exactly 1,
    // whatever rounding the float division leaves.
    EXPECT_EQ(key_pin_zoom(1.1f, false), 1.0f);
    EXPECT_NEAR(key_pin_zoom(1.0f, true), 1.1f, 1e-6f);
    EXPECT_EQ(key_pin_zoom(8.0f, true), 8.0f);
}

TEST(PinRules, OpacitySteps) {
    struct Case {
        std::uint8_t from;
        float notches;
        std::uint8_t want;
    };
    // A notch is worth 10 %, with 26 as the lowest value, and the results fit rounding to the
    // nearest 10 %. The value 100 is 39.2 %: half a notch makes 44.2 %, so 40 % or 102, while 0.6
    // of a notch makes 45.2 %, so 50 % or 128.
    const Case cases[] = {{255, -1, 230}, {26, -1, 26},   {230, 1, 255},    {255, 1, 255},
                          {128, -1, 102}, {204, -2, 153}, {100, 0.5f, 102}, {100, 0.6f, 128}};
    for (const Case& c : cases)
        EXPECT_EQ(step_pin_opacity(c.from, c.notches), c.want) << int(c.from);
    const std::uint8_t presets[] = {255, 204, 153, 102, 51};
    // The presets are 100, 80, 60, 40 and 20 %, all whole numbers of 255: 20 % is 51.
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(pin_alpha_of_percent(100 - 20 * i), presets[i]);
}

TEST(PinRules, OrientPixelsTurnsClockwiseThenMirrors) {
    // 3 x 2 source, pixels numbered by their blue byte: 0 1 2 / 3 4 5.
    core::Image src{3, 2, std::vector<std::uint8_t>(24, 255)};
    // Just the blue byte gets the pixel's number; the others stay at 255. It is what layout()
    // reads back.
    for (std::uint8_t i = 0; i < 6; ++i) src.data[i * 4] = i;
    // Gives the size together with the blue bytes row by row, so a turn that moved the pixels but
    // kept the old width and height would fail too.
    const auto layout = [](const core::Image& img) {
        std::vector<int> v;
        for (std::uint32_t y = 0; y < img.height; ++y)
            for (std::uint32_t x = 0; x < img.width; ++x) v.push_back(img.pixel(x, y)[0]);
        return std::make_pair(std::make_pair(img.width, img.height), v);
    };
    using L = std::pair<std::pair<std::uint32_t, std::uint32_t>, std::vector<int>>;
    struct Case {
        PinOrientation o;
        L want;
    };
    // With one turn and a horizontal flip, the turned rows 3 0 / 4 1 / 5 2 are mirrored to 0 3 / 1
    // 4 / 2 5; mirroring first would give another picture. The last case shows that turns count
    // modulo 4, as 5 acts like 1.
    const Case cases[] = {
        {{0, false, false}, {{3, 2}, {0, 1, 2, 3, 4, 5}}},
        {{1, false, false}, {{2, 3}, {3, 0, 4, 1, 5, 2}}},
        {{2, false, false}, {{3, 2}, {5, 4, 3, 2, 1, 0}}},
        {{3, false, false}, {{2, 3}, {2, 5, 1, 4, 0, 3}}},
        {{0, true, false}, {{3, 2}, {2, 1, 0, 5, 4, 3}}},
        {{0, false, true}, {{3, 2}, {3, 4, 5, 0, 1, 2}}},
        {{1, true, false}, {{2, 3}, {0, 3, 1, 4, 2, 5}}},
        {{5, false, false}, {{2, 3}, {3, 0, 4, 1, 5, 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(layout(orient_pixels(src, c.o)), c.want);
    // Both flips look like a half turn, which is what they normalise to.
    EXPECT_EQ(orient_pixels(src, {1, true, true}),
              orient_pixels(src, normalize_orientation({1, true, true})));
    // Rotating a mirrored image still turns what the user sees clockwise.
    const PinOrientation mirrored{0, true, false};
    // The flip is applied after the turn, so on a mirrored image the stored turn has to go down
    // for the view to turn clockwise: 0 - 1 wraps to 3. The source turned three times is 2 5 / 1 4
    // / 0 3, mirrored 5 2 / 4 1 / 3 0, which is the seen image 2 1 0 / 5 4 3 turned right once.
    EXPECT_EQ(rotated_right(mirrored).quarter_turns, 3);
    const core::Image seen = orient_pixels(src, mirrored);
    EXPECT_EQ(orient_pixels(src, rotated_right(mirrored)), orient_pixels(seen, {1, false, false}));
    EXPECT_EQ(orient_pixels(src, rotated_left(mirrored)), orient_pixels(seen, {3, false, false}));
}

TEST(PinRules, PlacementOnTheMonitors) {
    // The work area ends at 760 but the wanted positions reach down to 800, so placement goes by
    // the full monitor bounds.
    const std::vector<Monitor> one = {Monitor{0, "a", {0, 0, 1000, 800}, {0, 0, 1000, 760}}};
    // Rectangles are x, y, width, height: the left monitor covers -800 to 0 across and 100 to 700
    // down. A 50 px window pushed to its bottom right corner therefore lands at -50, 650.
    const std::vector<Monitor> two = {Monitor{0, "l", {-800, 100, 800, 600}, {}},
                                      Monitor{1, "r", {0, 0, 1000, 800}, {}}};
    // A window stays where it is if at least 48 x 48 px of it lie on a monitor, or all of it when
    // it is smaller than that. At 952, 752 exactly 48 px are left each way to 1000 and 800; one
    // pixel further and it is moved fully inside.
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        core::Rect in;
        core::Rect want;
    };
    // clang-format off
    const Case cases[] = {
        {"overlap of 48 x 48 stays", one, {952, 752, 100, 100}, {952, 752, 100, 100}},
        {"47 across moves", one, {953, 752, 100, 100}, {900, 700, 100, 100}},
        {"47 down moves", one, {952, 753, 100, 100}, {900, 700, 100, 100}},
        {"small window fully inside needed", one, {-9, 5, 10, 10}, {0, 5, 10, 10}},
        {"far right lands inside the right edge", one, {5000, 300, 100, 50}, {900, 300, 100, 50}},
        {"larger than the monitor aligns left and top", one, {-3000, -3000, 1200, 900},
         {0, 0, 1200, 900}},
        {"the leftmost monitor is the fallback", two, {9000, 9000, 50, 50}, {-50, 650, 50, 50}},
        {"no monitor keeps the place", {}, {9000, 9000, 50, 50}, {9000, 9000, 50, 50}},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(place_pin_window(c.in, c.monitors), c.want) << c.name;
}

TEST(PinRules, Snapping) {
    // A work area attracts from inside, while a pin attracts both to the outside of its edges and
    // into line with them.
    const std::vector<SnapTarget> targets = {
        {SnapTarget::Kind::WorkArea, {0, 0, 1000, 760}},
        {SnapTarget::Kind::Pin, {300, 300, 100, 100}},
    };
    struct Case {
        const char* name;
        core::Rect moving;
        std::int32_t distance;
        core::Point want;
    };
    // The two axes snap on their own. At 409, 305 the left edge is 9 px from the pin's right edge
    // at 400 and the top is 5 px from its top at 300, so both move; at 411 the gap is 11 and
    // nothing happens. For the bottom edge, 702 + 50 = 752 is 8 px short of 760, which gives 710.
    // Distance 0 leaves a rectangle alone.
    const Case cases[] = {
        {"work area left edge", {7, 200, 50, 50}, 10, {0, 200}},
        {"work area bottom edge", {500, 702, 50, 50}, 10, {500, 710}},
        {"outside of another pin's right edge", {409, 320, 50, 50}, 10, {400, 320}},
        {"aligned with its top too", {409, 305, 50, 50}, 10, {400, 300}},
        {"beyond the distance", {411, 500, 50, 50}, 10, {411, 500}},
        {"aligned with another pin's top", {460, 305, 50, 50}, 0, {460, 305}},
        {"above another pin", {320, 245, 50, 50}, 10, {320, 250}},
        {"distance 20 at 192 dpi", {18, 200, 50, 50}, 20, {0, 200}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snap_pin_rect(c.moving, targets, c.distance), c.want) << c.name;
}

TEST(PinRules, MenuModel) {
    PinTexts texts;
    texts.copy = "Kopieren";
    // The two flags are the lock state and whether an action handler exists. One text is replaced
    // to show that labels come from PinTexts while the shortcut after the tab stays.
    const auto with = build_pin_menu(texts, 204, true, true);
    std::vector<std::string> labels;
    for (const MenuEntry& e : with) labels.push_back(e.separator ? "-" : e.label());
    EXPECT_EQ(labels,
              (std::vector<std::string>{
                  "Kopieren\tCtrl+C", "Copy text\tCtrl+Shift+C", "Save\tCtrl+S", "Edit\tCtrl+E",
                  "-", "Actual size (100%)\t1", "Reset view\t0", "Rotate right\tR",
                  "Rotate left\tShift+R", "Flip horizontal\tH", "Flip vertical\tV", "Opacity", "-",
                  "Lock position", "Click-through", "-", "Close\tEsc", "Close all pins"}));
    // Written as plain numbers so that renumbering a command fails here. The zeros are the three
    // separators and the Opacity entry, which opens a submenu and is no command itself.
    const std::uint32_t ids[] = {1, 4, 2, 3, 0, 10, 11, 12, 13, 14, 15, 0, 0, 30, 31, 0, 40, 41};
    for (std::size_t i = 0; i < with.size(); ++i) EXPECT_EQ(with[i].id, ids[i]) << i;
    // Entry 11 is Opacity; this collects the presets ticked in its submenu. Adding or removing an
    // entry above it shifts this index and the others used below.
    const auto checked = [](const std::vector<MenuEntry>& m) {
        std::vector<std::string> out;
        for (const MenuEntry& e : m[11].submenu)
            if (e.checked) out.push_back(e.text);
        return out;
    };
    EXPECT_EQ(checked(with), std::vector<std::string>{"80%"});
    EXPECT_TRUE(with[13].checked) << "locked";
    EXPECT_FALSE(with[14].checked) << "click-through is never shown checked";
    EXPECT_FALSE(with[1].grayed);

    const auto without = build_pin_menu(PinTexts{}, 230, false, false);
    EXPECT_TRUE(checked(without).empty()) << "90 % matches no preset";
    // Plain copying works without an action handler, so it stays enabled while Copy text, Save and
    // Edit, entries 1 to 3, are grey.
    EXPECT_FALSE(without[0].grayed);
    EXPECT_TRUE(without[1].grayed && without[2].grayed && without[3].grayed);
    EXPECT_FALSE(without[13].checked);
}

// ---- On the pin host ------------------------------------------------------------------------

TEST_F(PinRig, GeometryFromZoomAndDpi) {
    // The second monitor starts at x = 1920 and has twice the dpi; the last case is placed on it.
    desktop.set_monitors({monitor({0, 0, 1920, 1080}, 96), monitor({1920, 0, 3840, 1080}, 192)});
    start();
    struct Case {
        std::uint32_t w, h;
        float zoom;
        std::int32_t x, y;
        core::Rect want;
    };
    // The window is the content plus 1 px on each side. A 4 x 3 image is raised to 8 x 8, so its
    // window is 10 x 10 and starts one pixel up and left of the place given. Zoom 20 is shown as
    // 8: 10 * 8 + 2 = 82.
    const Case cases[] = {
        {4, 3, 1.0f, 100, 100, {99, 99, 10, 10}},
        {10, 10, 20.0f, 100, 100, {99, 99, 82, 82}},
        {30, 20, std::nanf(""), 100, 100, {99, 99, 32, 22}},
        // At 192 dpi one image pixel still covers one screen pixel.
        {200, 100, 1.0f, 2000, 100, {1999, 99, 202, 102}},
    };
    for (const Case& c : cases) {
        PinState s;
        s.zoom = c.zoom;
        const WindowId w = open(blocks(c.w, c.h), c.x, c.y, s);
        ASSERT_TRUE(w);
        EXPECT_EQ(bounds(w), c.want);
        const PinSnapshot snap = state_of(w);
        EXPECT_EQ(snap.x, c.x);
        EXPECT_EQ(snap.y, c.y);
        // NaN compares unequal even to itself, so that case needs isnan() on both sides.
        EXPECT_TRUE(std::isnan(c.zoom) ? std::isnan(snap.state.zoom) : snap.state.zoom == c.zoom)
            << "the stored zoom keeps the value given";
        const auto shown = desktop.surface(w);
        EXPECT_EQ(shown->spec.class_name, kPinClass);
        EXPECT_EQ(shown->spec.title, kPinTitle);
        EXPECT_TRUE(shown->spec.flags.topmost && shown->spec.flags.no_taskbar);
        EXPECT_FALSE(shown->spec.flags.click_through);
        EXPECT_TRUE(shown->shown);
    }
    // The pins of the loop were left open, so all four cases still count.
    EXPECT_EQ(service->open_count(), 4u);
}

TEST_F(PinRig, ShowsTheImageInsideAOnePixelBorder) {
    start();
    const core::Image img = blocks(40, 30);
    const WindowId w = open(img, 200, 150);
    // The shot covers exactly the 42 x 32 window, so image pixel (x, y) is found at (x + 1, y + 1)
    // and the shot's pixel (0, 0) is border.
    const core::Image shot = screen({199, 149, 42, 32});
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 0; x < 40; ++x)
            ASSERT_EQ(bgr(shot, x + 1, y + 1), bgr(img, x, y)) << x << "," << y;
    EXPECT_EQ(bgr(shot, 0, 0), (std::array<std::uint8_t, 3>{160, 160, 160})) << "inactive border";
    desktop.set_foreground(w);
    desktop.click({210, 160});
    sync();
    EXPECT_EQ(bgr(screen({199, 149, 1, 1}), 0, 0), (std::array<std::uint8_t, 3>{246, 130, 59}))
        << "active border";
}

TEST_F(PinRig, WheelZoomKeepsTheImagePointUnderTheCursor) {
    start();
    const core::Image img = blocks(200, 150);
    const WindowId w = open(img, 100, 100);
    // The cursor on the middle of block (4, 3): image pixel (22, 17).
    const core::Point cursor{100 + 22, 100 + 17};
    desktop.move_pointer(cursor);
    for (int notch = 0; notch < 3; ++notch) {
        // Each notch is handled before the screen is read, so the anchor is checked at every zoom
        // on the way and not just at the end.
        desktop.wheel(platform::kWheelNotch);
        sync();
        const core::Image at = screen({cursor.x, cursor.y, 1, 1});
        // Pixel 22 is the middle of the block from 20 to 24, and 17 that of 15 to 19, so a small
        // rounding shift at a fractional zoom still reads the same colour, while losing the anchor
        // by a block does not.
        EXPECT_EQ(bgr(at, 0, 0), bgr(img, 22, 17)) << "after notch " << notch + 1;
    }
    const PinSnapshot s = state_of(w);
    // Three notches up from 1: 1.1 * 1.1 * 1.1 = 1.331.
    EXPECT_NEAR(s.state.zoom, 1.331f, 1e-4f);
    const PinSize c = pin_content_size(s.state.zoom, 200, 150);
    EXPECT_EQ(bounds(w).w, c.w + 2);
    // Wheel down goes back to exactly 1 and the image sits pixel-exact again.
    for (int notch = 0; notch < 3; ++notch) desktop.wheel(-platform::kWheelNotch);
    sync();
    EXPECT_EQ(state_of(w).state.zoom, 1.0f);
    const core::Rect b = bounds(w);
    const core::Image shot = screen({b.x + 1, b.y + 1, 100, 100});
    // The step of 7 is no multiple of the block size 5, so the samples fall on different places
    // within the blocks.
    for (std::uint32_t y = 0; y < 100; y += 7)
        for (std::uint32_t x = 0; x < 100; x += 7) {
            // The image pixel that lay at this screen position when the pin was opened at 100,
            // 100. A match therefore also shows that zooming in and out brought the image back to
            // its old place.
            const std::int32_t ix = b.x + 1 - 100 + static_cast<std::int32_t>(x);
            const std::int32_t iy = b.y + 1 - 100 + static_cast<std::int32_t>(y);
            // Checked before the casts below, where a negative index would turn into a huge
            // unsigned one.
            ASSERT_GE(ix, 0);
            ASSERT_GE(iy, 0);
            ASSERT_EQ(bgr(shot, x, y), bgr(img, std::uint32_t(ix), std::uint32_t(iy)));
        }
}

TEST_F(PinRig, ZoomFromAnOutOfRangeStoredZoomAnchorsOnTheShownZoom) {
    start();
    PinState s;
    s.zoom = 20.0f;  // shown at 8
    const core::Image img = blocks(50, 50);
    const WindowId w = open(img, 10, 10, s);
    // The cursor on image pixel (12, 12) as shown at zoom 8.
    const core::Point cursor{10 + 12 * 8 + 4, 10 + 12 * 8 + 4};
    desktop.move_pointer(cursor);
    // Ten notches down from a stored 20 end at 7.71, below the 8 it was shown at.
    desktop.wheel(-10 * platform::kWheelNotch);
    sync();
    // The steps count from the stored 20, not from the 8 on screen: 20 / 2.594 is 7.71, while
    // starting at 8 would give about 3.08.
    EXPECT_NEAR(state_of(w).state.zoom, 20.0f / std::pow(1.1f, 10.0f), 1e-3f);
    // The cursor is 100 px into the content. Divided by the shown 8 that is image pixel 12;
    // divided by the stored 20 it would be pixel 5, which lies in another block.
    EXPECT_EQ(bgr(screen({cursor.x, cursor.y, 1, 1}), 0, 0), bgr(img, 12, 12));
}

TEST_F(PinRig, OpacityStepsAndClickThrough) {
    start();
    const WindowId w = open(blocks(100, 100), 300, 300);
    desktop.move_pointer({350, 350});
    // Ctrl is held around the wheel event, which turns the notch from a zoom step into an opacity
    // step.
    desktop.press_key(platform::kKeyControl);
    desktop.wheel(-platform::kWheelNotch);
    desktop.release_key(platform::kKeyControl);
    sync();
    EXPECT_EQ(state_of(w).state.alpha, 230);
    EXPECT_EQ(desktop.surface(w)->spec.alpha, 230);
    EXPECT_EQ(state_of(w).state.zoom, 1.0f) << "Ctrl+wheel leaves the zoom alone";

    // One answer for each of the three right-clicks below. The opacity ids follow the presets, so
    // the first plus 4 is 20 %, alpha 51.
    menus.answers = {kPinCmdOpacity100 + 4, kPinCmdOpacity100, kPinCmdClickThrough};
    desktop.click({350, 350}, MouseButton::Right);
    sync();
    EXPECT_EQ(desktop.surface(w)->spec.alpha, 51);
    desktop.click({350, 350}, MouseButton::Right);
    sync();
    EXPECT_EQ(desktop.surface(w)->spec.alpha, 255);
    desktop.click({350, 350}, MouseButton::Right);
    sync();
    EXPECT_EQ(desktop.surface(w)->spec.alpha, 200) << "click-through shows at most 200";
    EXPECT_TRUE(desktop.surface(w)->spec.flags.click_through);
    EXPECT_FALSE(state_of(w).state.click_through) << "snapshots always report it off";
    EXPECT_EQ(state_of(w).state.alpha, 255) << "the chosen alpha is kept";

    // The command ends click-through without any click on the pin and brings back the stored alpha
    // of 255, which the limit of 200 had only covered up.
    service->send(PinReleaseAll{});
    sync();
    EXPECT_EQ(desktop.surface(w)->spec.alpha, 255);
    EXPECT_FALSE(desktop.surface(w)->spec.flags.click_through);
}

TEST_F(PinRig, ClickThroughLetsAClickReachTheWindowBelow) {
    platform::sim::SimWindowSpec below;
    below.title = "Editor";
    // Reaches from 0, 0 to 800, 600, so each click below hits both this window and the pin on top
    // of it.
    below.frame = Edges{0, 0, 800, 600};
    const WindowId other = desktop.add_window(below);
    start();
    const WindowId w = open(blocks(100, 100), 100, 100);
    // The other window starts in front, so finding the pin there afterwards is the click's doing.
    desktop.set_foreground(other);
    desktop.click({150, 150});
    sync();
    EXPECT_EQ(desktop.foreground(), std::optional<WindowId>(w)) << "the pin takes the click";

    menus.answers = {kPinCmdClickThrough};
    desktop.click({160, 160}, MouseButton::Right);
    sync();
    // With no window in front, the check below cannot pass on a leftover from an earlier click.
    desktop.set_foreground(std::nullopt);
    desktop.click({170, 170});
    sync();
    EXPECT_EQ(desktop.foreground(), std::optional<WindowId>(other)) << "the click passes through";
    EXPECT_EQ(bounds(w), (core::Rect{99, 99, 102, 102})) << "and does not drag the pin";

    // While click-through is on, the pin still answers keys when it has the focus.
    key(w, 0, 'R');
    EXPECT_EQ(state_of(w).state.orientation.quarter_turns, 1);
}

TEST_F(PinRig, TurnsAndFlipsKeepTheCentre) {
    start();
    const core::Image img = blocks(200, 100);
    const WindowId w = open(img, 101, 101);
    // The centre is at 201, 151. After a quarter turn the window is 102 x 202, so its corner goes
    // to 201 - 51 = 150 and 151 - 101 = 50.
    EXPECT_EQ(bounds(w), (core::Rect{100, 100, 202, 102}));
    key(w, 0, 'R');
    EXPECT_EQ(bounds(w), (core::Rect{150, 50, 102, 202}));
    const core::Image turned = orient_pixels(img, {1, false, false});
    const core::Image shot = screen({151, 51, 100, 200});
    for (std::uint32_t y = 0; y < 200; y += 9)
        for (std::uint32_t x = 0; x < 100; x += 9) ASSERT_EQ(bgr(shot, x, y), bgr(turned, x, y));
    key(w, platform::kModShift, 'R');
    EXPECT_EQ(bounds(w), (core::Rect{100, 100, 202, 102}));
    EXPECT_EQ(state_of(w).state.orientation, (PinOrientation{0, false, false}));

    key(w, 0, 'H');
    key(w, 0, 'V');
    EXPECT_EQ(state_of(w).state.orientation, (PinOrientation{2, false, false}))
        << "both flips are stored as a half turn";
    // H on the half turn stores two turns plus a mirror. R then counts down because the view is
    // mirrored: 2 - 1 = 1.
    key(w, 0, 'H');
    key(w, 0, 'R');
    EXPECT_EQ(state_of(w).state.orientation, (PinOrientation{1, true, false}))
        << "rotate right on a mirrored pin goes one quarter turn down";
    // The source never changes: the snapshot carries the image as pinned.
    EXPECT_EQ(state_of(w).image, img);

    // Reset view restores everything, whatever was changed.
    desktop.move_pointer({150, 150});
    desktop.wheel(platform::kWheelNotch);
    // Together with the turn, the flip and the wheel notch, the 60 % preset takes orientation,
    // zoom and opacity away from their defaults before Reset is chosen in the second menu.
    menus.answers = {kPinCmdOpacity100 + 2, kPinCmdReset};
    desktop.click({150, 150}, MouseButton::Right);
    sync();
    desktop.click({150, 150}, MouseButton::Right);
    sync();
    const PinSnapshot reset = state_of(w);
    EXPECT_EQ(reset.state.orientation, PinOrientation{});
    EXPECT_EQ(reset.state.alpha, 255);
    EXPECT_EQ(reset.state.zoom, 1.0f);
}

TEST_F(PinRig, DraggingSnapsToWorkAreasAndPinsButNotWithCtrl) {
    start();
    const WindowId a = open(blocks(100, 100), 501, 301);  // window 500,300 .. 602,402
    const WindowId b = open(blocks(50, 50), 201, 201);    // window 200,200 .. 252,252
    // Ctrl goes down before the button and up after it, so it holds for the whole drag. The pin
    // moves by the difference between the two points before snapping is applied.
    const auto drag = [&](core::Point from, core::Point to, bool ctrl) {
        if (ctrl) desktop.press_key(platform::kKeyControl);
        desktop.move_pointer(from);
        desktop.button_down(MouseButton::Left);
        desktop.move_pointer(to);
        desktop.button_up(MouseButton::Left);
        if (ctrl) desktop.release_key(platform::kKeyControl);
        sync();
    };
    // b's right edge comes within 6 px of a's left edge: it snaps outside a.
    drag({220, 220}, {220 + 242, 220 + 100}, false);
    // Moved by 242, b would span 442 to 494, and a begins at 500; closing the gap of 6 puts b at
    // 448. The move down by 100 lands exactly on a's top at 300.
    EXPECT_EQ(bounds(b), (core::Rect{448, 300, 52, 52}));
    // With Ctrl it moves pixel-exactly.
    drag({460, 310}, {460 - 300 + 3, 310 + 5}, true);
    // The pointer goes by -297 and +5, so b moves from 448, 300 to 151, 305. The top stays 5 px
    // off a's top edge.
    EXPECT_EQ(bounds(b), (core::Rect{151, 305, 52, 52}));
    // Near the work area's left edge.
    drag({160, 320}, {160 - 144, 320 + 1}, false);
    // 151 - 144 = 7 is within 10 px of the work area's edge and becomes 0, while y moves by the 1
    // px of the drag.
    EXPECT_EQ(bounds(b), (core::Rect{0, 306, 52, 52}));
    // A locked pin does not move, by mouse or keys; a double-click still closes it.
    menus.answers = {kPinCmdLock};
    desktop.click({550, 350}, MouseButton::Right);
    sync();
    drag({550, 350}, {700, 500}, false);
    key(a, 0, 0x27);
    EXPECT_EQ(bounds(a), (core::Rect{500, 300, 102, 102}));
    EXPECT_TRUE(state_of(a).state.locked);
    // Unlocked pins move by 1 with an arrow, 10 with Shift.
    key(b, 0, 0x27);
    key(b, platform::kModShift, 0x28);
    // Key 0x27 moved the pin 1 px right and Shift with 0x28 moved it 10 px down. At x = 1 it is
    // well within snapping distance of the edge and still stays, so moves by key do not snap.
    EXPECT_EQ(bounds(b), (core::Rect{1, 316, 52, 52}));
    desktop.click({560, 360});
    desktop.click({560, 360});
    sync();
    EXPECT_EQ(service->shared()->windows(), std::vector<WindowId>{b});
}

TEST_F(PinRig, DragSnapDistanceFollowsTheDpi) {
    desktop.set_monitors({monitor({0, 0, 1920, 1080}, 192)});
    start();
    const WindowId w = open(blocks(50, 50), 301, 301);
    desktop.move_pointer({320, 320});
    desktop.button_down(MouseButton::Left);
    desktop.move_pointer({320 - 282, 320});  // left edge at 18: within 20 px at 192 dpi
    desktop.button_up(MouseButton::Left);
    sync();
    // The left edge was dragged to 18, which is past the 10 px used at 96 dpi. It snaps because
    // the distance doubles to 20 at 192 dpi.
    EXPECT_EQ(bounds(w).x, 0);
}

TEST_F(PinRig, MenuShowsTheServiceTextsAndState) {
    start(false);
    const WindowId w = open(blocks(60, 60), 100, 100);
    PinTexts german;
    german.close = "Schließen";
    // Set after the pin was opened, so this also shows that a menu takes the texts current when it
    // is shown.
    service->shared()->set_texts(german);
    desktop.click({120, 120}, MouseButton::Right);
    sync();
    ASSERT_EQ(menus.shown.size(), 1u);
    const auto& m = menus.shown[0];
    // Entry 16 is Close. No answer was queued, so the menu returned 0 and the pin is still there
    // for the key checks.
    EXPECT_EQ(m[16].label(), "Schließen\tEsc");
    EXPECT_TRUE(m[1].grayed && m[2].grayed && m[3].grayed) << "no action handler";
    // Without a handler, the action keys do nothing and the pin stays.
    key(w, platform::kModCtrl, 'S');
    key(w, platform::kModCtrl, 'E');
    key(w, platform::kModCtrl | platform::kModShift, 'C');
    EXPECT_EQ(service->open_count(), 1u);
}

TEST_F(PinRig, ActionsCarryTheDisplayedImage) {
    start();
    const core::Image img = blocks(30, 20);
    const WindowId w = open(img, 100, 100);
    // Turned first, so that an action carrying the source image instead of the displayed one would
    // be noticed.
    key(w, 0, 'R');
    key(w, platform::kModCtrl, 'S');
    key(w, platform::kModCtrl | platform::kModShift, 'S');
    key(w, platform::kModCtrl, 'E');
    key(w, platform::kModCtrl | platform::kModShift, 'C');
    std::lock_guard lock(actions_lock);
    // Four keys, four actions: Ctrl+S and Ctrl+Shift+S both ask for Save. Each key() call has
    // waited for the host, so the list is complete here.
    ASSERT_EQ(actions.size(), 4u);
    const PinActionKind kinds[] = {PinActionKind::Save, PinActionKind::Save, PinActionKind::Edit,
                                   PinActionKind::CopyText};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(actions[i].kind, kinds[i]);
        EXPECT_EQ(actions[i].image, orient_pixels(img, {1, false, false}));
    }
    EXPECT_EQ(actions[0].window, w);
    EXPECT_EQ(actions[3].window, w);
}

// The colours of a 24-bit bottom-up bitmap block as an opaque image.
core::Image decode_dib24(const std::vector<std::uint8_t>& dib) {
    // Puts the little-endian number together byte by byte, which works at any alignment and on any
    // host.
    const auto u32 = [&](std::size_t at) {
        return std::uint32_t(dib[at]) | std::uint32_t(dib[at + 1]) << 8 |
               std::uint32_t(dib[at + 2]) << 16 | std::uint32_t(dib[at + 3]) << 24;
    };
    // The block starts with a 40-byte header: width at offset 4, height at 8, bits per pixel at
    // 14. The pixels follow directly.
    const std::uint32_t w = u32(4);
    const std::uint32_t h = u32(8);
    EXPECT_EQ(dib[14], 24);
    // Bitmap rows are padded to a multiple of 4 bytes: 23 pixels take 69 bytes and fill 72.
    const std::size_t row = (w * 3 + 3) / 4 * 4;
    core::Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                out.pixel(x, y)[c] = dib[40 + (h - 1 - y) * row + x * 3 + c];
    // Image row 0 was read from the last stored row, h - 1, as the bitmap is bottom-up. Alpha
    // keeps the 255 it was filled with, since 24-bit pixels have none.
    return out;
}

TEST_F(PinRig, CopyPutsABitmapAndPngOfTheShownImage) {
    start();
    // With 23 pixels a row needs 3 padding bytes, so wrong row lengths would show in the decoded
    // bitmap.
    const core::Image img = blocks(23, 17);
    const WindowId w = open(img, 100, 100);
    // The flip makes the shown image differ from the source, so the test can tell which of them
    // was copied.
    key(w, 0, 'V');
    key(w, platform::kModCtrl, 'C');
    const core::Image shown = orient_pixels(img, {0, false, true});
    ASSERT_TRUE(clipboard.open());
    const auto dib = clipboard.get(platform::kClipboardBitmap);
    // The format is looked up by its registered name, so the test does not depend on a fixed id.
    const auto png = clipboard.get(clipboard.register_format("PNG"));
    clipboard.close();
    ASSERT_TRUE(dib && png);
    EXPECT_EQ(decode_dib24(*dib), shown);
    auto decoded = core::decode_png(*png, 1'000'000);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, shown);
}

TEST_F(PinRig, ClosedStackKeepsTheLastFive) {
    start();
    for (int i = 0; i < 7; ++i) {
        // Place, zoom, alpha and lock depend on i, so each pin taken back later can be recognised
        // and checked for its full state.
        PinState s;
        s.zoom = 1.0f + 0.5f * static_cast<float>(i);
        s.alpha = static_cast<std::uint8_t>(100 + i);
        s.locked = i % 2 == 1;
        open(blocks(20, 20), 100 + 30 * i, 100, s);
    }
    service->send(PinCloseAll{});
    sync();
    EXPECT_EQ(service->open_count(), 0u);
    EXPECT_TRUE(desktop.surfaces_list().empty());
    ASSERT_EQ(service->shared()->closed_count(), 5u);
    // Seven pins were closed and five are kept, so numbers 6 down to 2 come back and the two
    // oldest, 0 and 1, are gone. Each take_closed() removes the entry it returns.
    for (int i = 6; i >= 2; --i) {
        const auto pin = service->shared()->take_closed();
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin->x, 100 + 30 * i) << "newest first";
        EXPECT_EQ(pin->state.alpha, 100 + i);
        EXPECT_EQ(pin->state.zoom, 1.0f + 0.5f * static_cast<float>(i));
        EXPECT_EQ(pin->state.locked, i % 2 == 1);
    }
    EXPECT_FALSE(service->shared()->take_closed());

    // Esc with any modifier closes and records; a pin closed with click-through on comes back
    // clickable.
    const WindowId w = open(blocks(20, 20), 50, 50);
    menus.answers = {kPinCmdClickThrough};
    desktop.click({55, 55}, MouseButton::Right);
    sync();
    key(w, platform::kModCtrl | platform::kModAlt, platform::kKeyEscape);
    EXPECT_EQ(service->open_count(), 0u);
    // The five earlier entries have been taken, so this one is the pin just closed.
    const auto back = service->shared()->take_closed();
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->state.click_through);
}

TEST_F(PinRig, CommandBatchesRunInOrder) {
    start();
    EXPECT_TRUE(sync().empty()) << "no pins: an empty list";
    // Open then Snapshot at once: the reply has the new pin.
    service->send(PinOpen{PinSnapshot{blocks(10, 10), 5, 5, {}}});
    EXPECT_EQ(sync().size(), 1u);
    // A toast for a pin that has just closed does nothing.
    const WindowId w = service->shared()->windows().front();
    service->send(PinCloseAll{});
    service->send(PinToast{w, "late"});
    // Besides the empty list, the reply itself shows that the host went on after the late toast.
    EXPECT_TRUE(sync().empty());
    EXPECT_EQ(service->shared()->closed_count(), 1u);
}

TEST_F(PinRig, ShutdownInTheMiddleOfABatch) {
    start();
    const WindowId w = open(blocks(40, 40), 100, 100);
    open(blocks(40, 40), 300, 100);
    // Hold the host inside a menu so the next commands arrive as one batch.
    menus.hold = true;
    desktop.click({120, 120}, MouseButton::Right);
    menus.wait_inside();
    // Test and request share each reply object, so it stays valid whichever side finishes first.
    auto first = std::make_shared<PinSnapshotReply>();
    auto after = std::make_shared<PinSnapshotReply>();
    // The order is the point: the first snapshot must see the state before Shutdown, the second
    // the state after the Open that follows it.
    service->send(PinSnapshotRequest{first});
    service->send(PinShutdown{});
    service->send(PinOpen{PinSnapshot{blocks(10, 10), 700, 100, {}}});
    service->send(PinSnapshotRequest{after});
    menus.release();
    const auto before_list = first->wait_for(kWait);
    ASSERT_TRUE(before_list);
    EXPECT_EQ(before_list->size(), 2u);
    const auto after_list = after->wait_for(kWait);
    ASSERT_TRUE(after_list) << "commands after Shutdown in the same batch still run";
    // The two pins from before are gone and the one opened after Shutdown is there, recognised by
    // its x of 700.
    ASSERT_EQ(after_list->size(), 1u);
    EXPECT_EQ(after_list->front().x, 700);
    service->stop();
    EXPECT_TRUE(desktop.surfaces_list().empty()) << "the host's end takes every pin with it";
    EXPECT_EQ(service->shared()->closed_count(), 0u) << "Shutdown does not fill the closed stack";
    EXPECT_EQ(service->open_count(), 0u);
    (void)w;
    // After the host ended, a Snapshot's reply is closed at once.
    auto late = std::make_shared<PinSnapshotReply>();
    service->send(PinSnapshotRequest{late});
    // Checked without waiting first: a request that reaches no running host must not leave its
    // caller waiting for the full time limit. The closed reply holds no list.
    EXPECT_TRUE(late->done());
    EXPECT_FALSE(late->wait_for(0ms));
}

}  // namespace
}  // namespace zv::desktop
