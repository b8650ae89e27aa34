// Capture runs on the simulated desktop, one scripted session per mode: the run's one final
// event (after ColorsPicked when colours were picked), an image equal to the composed desktop at
// the captured rectangle, the last region written back only for region captures; the countdown
// before a delayed capture, the clean desktop, failures and faults.

#include "zv-desktop/capture_run.h"

#include <gtest/gtest.h>

#include "capture_rig.h"
#include "log_capture.h"
#include "tests/support/capture_run_table.h"
#include "tests/support/case_rows.h"
#include "zv-desktop/overlay_state.h"

namespace zv::desktop {
namespace {

using core::CaptureMode;
using core::CaptureModeValue;
using core::CaptureSource;
using core::CoreError;
using core::OverlayAction;
using platform::kModShift;
using test::CaptureRig;
using test::noise_image;
using namespace std::chrono_literals;

using test::L;

// Records both halves of the clean desktop's use, in the order of the calls, so a test can compare
// the request that was made and the token that was handed back.
class FakeClean final : public CleanDesktop {
public:
    std::vector<CleanDesktopRequest> begun;
    std::vector<CleanDesktopToken> ended;
    CleanDesktopToken begin_clean_desktop(const CleanDesktopRequest& r) override {
        begun.push_back(r);
        // The request is stored before the count is read, so the first call answers 101. The clean
        // desktop test expects exactly that number in ended, which shows that the run gave back
        // the token it had received.
        return 100 + begun.size();
    }
    void end_clean_desktop(CleanDesktopToken t) override { ended.push_back(t); }
};

using namespace test::capture_runs;

// A desktop of two monitors and two overlapping windows, with what a run needs around it. A test
// changes settings, options and windows and queues the user's steps first, then calls run(), and
// reads events once run() has returned.
struct RunRig : CaptureRig {
    ServiceSettingsSlot slot;
    std::vector<core::CaptureEvent> events;
    // The lambda holds this, so a copy of the rig would go on filling the events of the rig it was
    // copied from.
    CaptureCallback callback = [this](core::CaptureEvent e) { events.push_back(std::move(e)); };
    FakeClean clean;
    CaptureRunOptions options;
    test::WindowId editor;
    test::WindowId terminal;

    RunRig() {
        test::captured_log_path();  // the log is installed before anything is logged
        // The monitor at the origin is listed second, yet the scrolling test expects monitor 0 for
        // a region on it, so monitor numbers do not follow the order of this list. The two differ
        // in height, 1024 against 1080 rows.
        desktop.set_monitors({test::sim_monitor("DP-2", test::Edges{1920, 0, 3200, 1024}, 120),
                              test::sim_monitor("DP-1", test::Edges{0, 0, 1920, 1080}, 96, true)});
        test::SimWindowSpec a;
        a.title = "Editor";
        a.exe_path = "/usr/bin/editor";
        a.pid = 1001;
        a.class_name = "EditorWindow";
        a.frame = test::Edges{100, 100, 900, 700};
        a.content = noise_image(800, 600, 1);
        editor = desktop.add_window(a);
        // This frame covers the editor from 500,300 to 900,700. The two contents are made with
        // different last arguments, so a pixel taken from the wrong window does not go unnoticed.
        test::SimWindowSpec b;
        b.title = "Terminal";
        b.exe_path = "/usr/bin/Term";
        b.pid = 1002;
        b.class_name = "TermWindow";
        b.frame = test::Edges{500, 300, 1300, 900};
        b.content = noise_image(800, 600, 2);
        terminal = desktop.add_window(b);
        // The active window tests depend on this: the terminal is the window they capture, and the
        // one they close during the grab.
        desktop.set_foreground(terminal);
        options.fonts = fonts;
    }
    // The table's steps on this desktop (tests/support/capture_run_table.h).
    void escape() { key(platform::kKeyEscape); }
    void enter() { key(platform::kKeyEnter); }
    void pointer(Point p) { desktop.move_pointer(p); }
    void focus_desktop() { desktop.set_foreground(std::nullopt); }
    void own_window_in_front() {
        test::SimWindowSpec own;
        own.title = "Zarvelle";
        own.pid = 4242;
        own.exe_path = "/opt/zarvelle/ZARVELLE";
        own.frame = test::Edges{200, 200, 400, 400};
        desktop.set_foreground(desktop.add_window(own));
    }
    // Turns an origin and size into the edges a window frame is kept as: Rect{500, 300, 800, 600}
    // gives the edges 500, 300, 1300, 900, which is where the constructor put the terminal.
    void place_terminal(Rect r) {
        desktop.update_window(terminal, [r](test::SimWindowSpec& w) {
            w.frame = test::Edges{r.x, r.y, r.x + r.w, r.y + r.h};
        });
    }
    // The source a capture of the terminal must report. It has to agree with the constructor's
    // fields: the title, the last part of the path /usr/bin/Term, and the class name.
    static CaptureSource terminal_source() {
        return CaptureSource::window("Terminal", "Term", "TermWindow");
    }

    // Carries one request through to its end on the simulated clock. Without at, the request
    // counts as made now; a test passes an earlier instant to act out a request that has been
    // waiting.
    void run(CaptureModeValue mode, std::uint32_t delay = 0,
             std::optional<platform::Instant> at = std::nullopt) {
        // The settings reach the run through the slot, and are copied there at this point, so a
        // change to rig.settings has to come before run(). What the run writes back is read from
        // the slot, not from rig.settings.
        slot.replace(settings);
        const platform::Platform p = platform();
        const CaptureRunContext ctx{p, queue, slot, callback};
        run_capture(CaptureRequest{delay, at.value_or(clock.now()), mode}, ctx, options);
    }
};

// Checks the run's one final event, and that no surface of the run is left.
void check(RunRig& rig, const core::Image& before, const Expect& want,
           std::optional<Rect> last_before) {
    // The snapshot is taken after the run, so a region that was written back shows as a difference
    // from last_before, and one that had to stay alone shows as equal.
    check_final_event(rig.events, before, want, last_before, rig.slot.snapshot().last_region);
    EXPECT_TRUE(rig.desktop.surfaces_list().empty());
}

// The shared table, and a stored region at the integer limits, which only a simulated run can
// store.
const std::vector<Case<RunRig>>& cases() {
    // Built once, on the first call. The test parameters are mere indices into this vector, so the
    // names, the indices and the test body must all see the same rows in the same order.
    static const std::vector<Case<RunRig>> kCases = [] {
        auto rows = shared_cases<RunRig>();
        rows.push_back(
            {"LastRegion: a region at the integer limits opens the overlay",
             CaptureMode::LastRegion,
             [](RunRig& r) {
                 // The right edge of this region would be 2147483647 + 2147483647 = 4294967294,
                 // which does not fit a signed 32-bit number. The row asks that such a region
                 // leads to the overlay, where the queued Escape then cancels.
                 r.settings.last_region = Rect{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
                 r.escape();
             },
             cancelled(CaptureMode::LastRegion)});
        return rows;
    }();
    return kCases;
}

// One test per row of the table.
class CaptureRunMode : public testing::TestWithParam<std::size_t> {};

TEST_P(CaptureRunMode, EndsWithOneFinalEvent) {
    const Case<RunRig>& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    RunRig rig;
    // Set before the row's setup runs, so that a row can still switch it off.
    rig.settings.overlay.detect_windows = true;
    c.setup(rig);
    // An Escape far behind the row's own steps. A run still waiting for input by then is cancelled
    // and fails on its expected event instead of blocking the test.
    rig.step([&rig] { rig.desktop.tap(platform::kKeyEscape); }, 10min);
    // Both are taken between setup and run: setup may store a region or move windows, and the run
    // may replace the region, so either value read at another time would be the wrong one to
    // compare with.
    const std::optional<Rect> last_before = rig.settings.last_region;
    const core::Image before = rig.composite(kScreen);
    rig.run(c.mode);
    check(rig, before, c.expect, last_before);
}

INSTANTIATE_TEST_SUITE_P(Rows, CaptureRunMode, test::row_indices(cases()),
                         test::row_names(cases()));

// What comes after a capture is set going once per run: before the pixels of a capture taken at
// once, only once the overlay is on the screen for one chosen in it (so as not to delay its first
// frame), and not at all for a run the countdown's Escape cancelled.
TEST(CaptureRun, WhatComesAfterStartsOnceAndNeverBeforeTheOverlayIsShown) {
    struct Row {
        const char* name;
        CaptureModeValue mode;
        std::uint32_t delay;
        int runs;              // how often it ran
        std::size_t surfaces;  // surfaces on the desktop when it ran
    };
    const Row rows[] = {
        {"full screen: before the grab", CaptureMode::Fullscreen, 0, 1, 0},
        {"active window: before the grab", CaptureMode::ActiveWindow, 0, 1, 0},
        {"region: once the overlay is shown", CaptureMode::Region, 0, 1, 1},
        {"text: once the overlay is shown", CaptureMode::Text, 0, 1, 1},
        {"recording: before it begins", CaptureMode::Gif, 0, 1, 0},
        {"countdown cancelled: never", CaptureMode::Fullscreen, 3, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunRig rig;
        int runs = 0;
        std::size_t surfaces = 0;
        // The hook counts its calls and notes how many surfaces exist at that moment. For the
        // cancelled countdown it is not called, so the 0 compared there is just the starting value
        // of surfaces.
        rig.options.ahead = [&] {
            ++runs;
            surfaces = rig.desktop.surfaces_list().size();
            EXPECT_TRUE(rig.events.empty()) << "after the run's final event";
        };
        // Escape: during the countdown, or in the overlay.
        rig.step([&] { rig.desktop.press_key(platform::kKeyEscape); }, 300ms);
        rig.run(row.mode, row.delay);
        EXPECT_EQ(runs, row.runs);
        EXPECT_EQ(surfaces, row.surfaces);
        EXPECT_EQ(rig.events.size(), 1u);
    }
}

TEST(CaptureRun, ColorPicksArriveBeforeTheCancel) {
    RunRig rig;
    // Composed before the run, so the expected colours come from the desktop without the overlay.
    const core::Image before = rig.composite(kScreen);
    // The first point lies in both windows and the second in the editor alone, so the two picks
    // read different contents.
    for (const Point p : {Point{600, 400}, Point{200, 200}}) {
        rig.step([&rig, p] {
            // With Shift down during the click the session goes on after a pick, which lets the
            // second click count too. The Escape queued after the loop is what ends it.
            rig.desktop.press_key(platform::kKeyShift);
            rig.desktop.click(p);
            rig.desktop.release_key(platform::kKeyShift);
        });
    }
    rig.key(platform::kKeyEscape);
    rig.run(CaptureMode::Color);
    ASSERT_EQ(rig.events.size(), 2u);
    const auto* picked = std::get_if<core::ColorsPicked>(&rig.events[0]);
    ASSERT_TRUE(picked);
    // Pixels are stored blue first, while a picked colour is a number with red on top: the bytes
    // 1, 2, 3 become 0x030201.
    const auto rgb = [&](Point p) {
        const std::uint8_t* q = before.pixel(std::uint32_t(p.x), std::uint32_t(p.y));
        return (std::uint32_t{q[2]} << 16) | (std::uint32_t{q[1]} << 8) | q[0];
    };
    EXPECT_EQ(picked->colors, (std::vector<std::uint32_t>{rgb({600, 400}), rgb({200, 200})}));
    EXPECT_EQ(picked->copied, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<core::CaptureCancelled>(rig.events[1]));
    EXPECT_EQ(std::get<core::CaptureCancelled>(rig.events[1]).mode, CaptureMode::Color);
    // The picks have already gone out in the ColorsPicked event, so nothing may be left here for a
    // later caller to receive a second time.
    EXPECT_EQ(take_color_session(), std::nullopt) << "delivered once";
}

TEST(CaptureRun, AColourRunSeesNoWindowsEvenWhenDetectionIsOn) {
    RunRig rig;
    rig.settings.overlay.detect_windows = true;
    rig.settings.overlay.detect_elements = true;
    // Expectations inside a step count for nothing if the step does not run. This flag turns that
    // case into a failure.
    bool checked = false;
    rig.step([&] {
        // Nothing is hovered while colour picking; no worker was started.
        EXPECT_EQ(rig.queue.answers(), 0u);
        checked = true;
        rig.desktop.tap(platform::kKeyEscape);
    });
    rig.run(CaptureMode::Color);
    EXPECT_TRUE(checked);
    ASSERT_EQ(rig.events.size(), 1u);
}

// A display that closes the foreground window while it is being grabbed, or that faults.
class TrickDisplay final : public platform::Display {
public:
    TrickDisplay(platform::sim::SimDesktop& d) : m_d(d) {}
    std::function<void()> on_grab;
    bool fault = false;
    std::vector<platform::DisplayMonitor> monitors() override { return m_d.monitors(); }
    Rect virtual_screen() override { return m_d.virtual_screen(); }
    platform::OsResult<core::Image> allocate(std::uint32_t w, std::uint32_t h) override {
        // The fault is an exception and not an error result, so it takes a different way out of
        // the run than a failure from grab().
        if (fault) throw std::runtime_error("no memory today");
        return m_d.allocate(w, h);
    }
    std::expected<void, platform::GrabFailure> grab(Rect r, core::Image& dest) override {
        // Called before the grab is forwarded, so whatever it does to the desktop has happened by
        // the time the simulated grab looks at it.
        if (on_grab) on_grab();
        return m_d.grab(r, dest);
    }
    std::optional<platform::CursorState> cursor() override { return m_d.cursor(); }
    Point cursor_pos() override { return m_d.cursor_pos(); }
    void set_cursor_pos(Point p) override { m_d.set_cursor_pos(p); }
    bool key_down(platform::KeyCode k) override { return m_d.key_down(k); }
    void inject_wheel(std::int32_t d, bool h) override { m_d.inject_wheel(d, h); }
    platform::NotificationState notification_state() override { return m_d.notification_state(); }

private:
    platform::sim::SimDesktop& m_d;
};

TEST(CaptureRun, TheActiveWindowClosingDuringTheGrabFailsAsWindowGone) {
    RunRig rig;
    TrickDisplay display(rig.desktop);
    display.on_grab = [&] { rig.desktop.close_window(rig.terminal); };
    // Has to be set before run(), which asks the rig for its platform at the start of the call.
    rig.display_override = &display;
    rig.run(CaptureMode::ActiveWindow);
    const core::Image before = rig.composite(kScreen);
    check(rig, before, failed(CaptureMode::ActiveWindow, CoreError::window_gone()), std::nullopt);
    EXPECT_NE(test::captured_log().find("capture ActiveWindow failed: the target window closed "
                                        "before it could be captured"),
              std::string::npos);
}

TEST(CaptureRun, FailuresAreLoggedAndFaultsAreNot) {
    {
        RunRig rig;
        // This failure comes back as a returned value. It must end as a Capture error in the final
        // event and also leave a warning in the log.
        rig.desktop.set_grab_failure(platform::GrabFailure{platform::GrabFailure::Step::Copy, 6});
        rig.run(CaptureMode::Fullscreen);
        ASSERT_EQ(rig.events.size(), 1u);
        const auto* f = std::get_if<core::CaptureFailed>(&rig.events[0]);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->error.kind, CoreError::Kind::Capture);
        EXPECT_NE(test::captured_log().find("WARN  [zv_core::win::service] capture Fullscreen "
                                            "failed: screen capture failed: "),
                  std::string::npos);
    }
    {
        RunRig rig;
        TrickDisplay display(rig.desktop);
        display.fault = true;
        rig.display_override = &display;
        // The exception thrown by allocate() must not come out of run_capture(). It has to arrive
        // as the run's one final event, with a general text that carries nothing of the
        // exception's own message.
        rig.run(CaptureMode::AllMonitors);
        check(rig, rig.composite(kScreen),
              failed(CaptureMode::AllMonitors, CoreError::other("internal capture error")),
              std::nullopt);
        EXPECT_EQ(test::captured_log().find("capture AllMonitors failed"), std::string::npos);
    }
}

TEST(CaptureRun, ADelayCountsDownFirstAndTimesFromItsEnd) {
    RunRig rig;
    bool running = false;
    // Halfway through the one-second countdown, so this shows that a run already counts as running
    // while it counts down.
    rig.step([&] { running = capture_running(); }, 500ms);
    const platform::Instant start = rig.clock.now();
    // The request is dated two seconds before the start. Timed from there the capture would have
    // taken 3030 ms; the zeros expected below hold only if timing starts afresh when the countdown
    // ends.
    rig.run(CaptureMode::AllMonitors, 1, start - 2s);
    EXPECT_TRUE(running);
    ASSERT_EQ(rig.events.size(), 1u);
    const auto* got = std::get_if<core::ImageCaptured>(&rig.events[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(rig.clock.now() - start, 1030ms);
    EXPECT_FLOAT_EQ(got->image.perf.grab_ms, 0.0f) << "measured from the countdown's end";
    EXPECT_FLOAT_EQ(got->image.perf.total_ms, 0.0f);
    // Equality with the plain desktop also means that nothing of the countdown may be visible in
    // the image.
    EXPECT_TRUE(got->image.image == rig.composite(kScreen));
}

TEST(CaptureRun, EscDuringTheCountdownCancelsBeforeAnythingElse) {
    RunRig rig;
    // These two settings and the clean desktop would lead to a begin call in a run that went
    // ahead, so the empty begun list below is the work of the cancel.
    rig.settings.include_screenshots = true;
    rig.settings.hide_icons = true;
    rig.options.clean = &rig.clean;
    rig.step([&] { rig.desktop.press_key(platform::kKeyEscape); }, 300ms);
    rig.run(CaptureMode::Region, 3);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::CaptureCancelled>(rig.events[0]));
    EXPECT_TRUE(rig.clean.begun.empty());
    EXPECT_TRUE(rig.desktop.surfaces_list().empty());
}

TEST(CaptureRun, TheCleanDesktopIsAskedForAndAlwaysEnded) {
    struct Case {
        const char* name;
        CaptureModeValue mode;
        // In the rows these stand for include_screenshots, solid_wallpaper and hide_icons.
        bool include, solid, icons;
        std::string colour;
        std::optional<CleanDesktopRequest> want;
    };
    // The colour of a request follows the setting only when the wallpaper is to be solid and the
    // text parses: "#112233" gives 0x112233. With "#zz", or with icons only, it is 0x2B2F36.
    // Monitor 7 does not exist on a desktop of two, which makes the last row fail after the clean
    // desktop has begun.
    const Case cases[] = {
        {"solid wallpaper with its colour", CaptureMode::AllMonitors, true, true, true, "#112233",
         CleanDesktopRequest{true, 0x112233, true}},
        {"a colour that does not parse", CaptureMode::AllMonitors, true, true, false, "#zz",
         CleanDesktopRequest{true, 0x2B2F36, false}},
        {"icons only", CaptureMode::Fullscreen, true, false, true, "#112233",
         CleanDesktopRequest{false, 0x2B2F36, true}},
        {"nothing to clear", CaptureMode::Fullscreen, true, false, false, "#112233", std::nullopt},
        {"screenshots excluded", CaptureMode::AllMonitors, false, true, true, "#112233",
         std::nullopt},
        {"never for colour picking", CaptureMode::Color, true, true, true, "#112233", std::nullopt},
        {"ended after a failure too", CaptureModeValue::monitor(7), true, true, true, "#112233",
         CleanDesktopRequest{true, 0x112233, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig rig;
        rig.options.clean = &rig.clean;
        rig.settings.include_screenshots = c.include;
        rig.settings.solid_wallpaper = c.solid;
        rig.settings.hide_icons = c.icons;
        rig.settings.wallpaper_color = c.colour;
        // Needed by the colour row, which would otherwise wait for picks.
        rig.key(platform::kKeyEscape);
        rig.run(c.mode);
        ASSERT_EQ(rig.events.size(), 1u);
        if (c.want) {
            // One request and one token: a second begin, a missing end or a double end each make
            // one of these lists differ.
            EXPECT_EQ(rig.clean.begun, std::vector<CleanDesktopRequest>{*c.want});
            EXPECT_EQ(rig.clean.ended, std::vector<CleanDesktopToken>{101});
        } else {
            EXPECT_TRUE(rig.clean.begun.empty());
            EXPECT_TRUE(rig.clean.ended.empty());
        }
    }
}

TEST(CaptureRun, ScrollingOfStillContentIsOneFrameWithTheNoMovementNotice) {
    RunRig rig;
    // Both corners belong to the region, so its width is 899 - 600 + 1 = 300 and its height 599 -
    // 400 + 1 = 200. It lies inside the terminal, which was given no scroll distance and so stays
    // still.
    rig.drag({600, 400}, {899, 599});
    const core::Image before = rig.composite(kScreen);
    rig.run(CaptureMode::Scrolling);
    ASSERT_EQ(rig.events.size(), 1u);
    const auto* got = std::get_if<core::ImageCaptured>(&rig.events[0]);
    ASSERT_TRUE(got) << rig.events[0].index();
    const core::CapturedImage& img = got->image;
    EXPECT_EQ(img.mode, CaptureMode::Scrolling);
    EXPECT_EQ(img.notice, std::optional<std::string>{"scroll.noMovement"});
    EXPECT_EQ(img.rect, (Rect{600, 400, 300, 200}));
    EXPECT_EQ(img.source, CaptureSource::region());
    EXPECT_EQ(img.monitor, std::optional<std::uint64_t>{0});
    EXPECT_TRUE(img.image == *core::crop_view(before.view(), img.rect));
    EXPECT_EQ(rig.slot.snapshot().last_region, std::nullopt) << "scrolling leaves it alone";
    EXPECT_NE(test::captured_log().find("scroll: 1 frames -> 300x200 status Success weak []"),
              std::string::npos);
    EXPECT_EQ(rig.desktop.cursor_pos(), (Point{899, 599})) << "the pointer is put back";
}

TEST(CaptureRun, ScrollingStitchesTheContentThatScrolledPast) {
    RunRig rig;
    const core::Image page = noise_image(400, 1500, 5);
    test::SimWindowSpec w;
    w.title = "Page";
    w.frame = test::Edges{1400, 100, 1800, 700};
    w.content = page;
    // The window shows 600 of 1500 rows, so 900 can still scroll in. At 40 rows a notch that is 22
    // full notches, 880 rows, and a last one that moves just 20, which the stitching has to cope
    // with.
    w.scroll_per_notch = 40;
    rig.desktop.add_window(w);
    rig.drag({1400, 150}, {1749, 649});
    rig.run(CaptureMode::Scrolling);
    ASSERT_EQ(rig.events.size(), 1u);
    const auto* got = std::get_if<core::ImageCaptured>(&rig.events[0]);
    ASSERT_TRUE(got) << rig.events[0].index();
    const core::CapturedImage& img = got->image;
    // 500 rows shown, then every row the window could still scroll (1500 - 600) comes in.
    EXPECT_EQ(img.rect, (Rect{1400, 150, 350, 1400}));
    EXPECT_EQ(img.notice, std::nullopt);
    // The region starts 50 rows below the window's top, so the result begins at row 50 of the page
    // and ends at row 1450. The last 50 rows stay below the region even when the page is fully
    // scrolled.
    EXPECT_TRUE(img.image == *core::crop_view(page.view(), Rect{0, 50, 350, 1400}));
}

}  // namespace
}  // namespace zv::desktop
