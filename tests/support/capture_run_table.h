/*
 * Builds a list of capture scenarios with their expected outcomes and checks the events of a
 * finished run against one of them. It is templated on the rig, so the same rows compile for any
 * type offering the listed operations. A row's setup function prepares a rig, the caller then
 * performs the run, and check_final_event compares what was sent with the row's Expect. The caller
 * must keep the screen image and the stored last region from before the run, since both serve as
 * the reference afterwards.
 */
#pragma once
// The capture-run table that the simulated desktop and the X server both play: two monitors
// (DP-1 1920x1080 at the origin, DP-2 1280x1024 to its right), another program's editor and
// terminal windows with the terminal in front, one run per row and its one final event. Each
// desktop's rig says how the user's part is done there:
//
//   settings                         the service settings the run reads
//   drag(from, to), click(p), move(p), escape(), enter()
//                                    the user's input once the overlay is shown
//   pointer(p)                       the pointer's place before the run
//   focus_desktop()                  nothing in front (the desktop itself)
//   own_window_in_front()            a window of this program in front
//   place_terminal(rect)             the terminal window moved and sized to `rect`
//   static terminal_source()         the terminal as a captured source names it

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "zv-core/capture.h"
#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-desktop/capture_run.h"

namespace zv::test::capture_runs {

using core::CaptureMode;
using core::CaptureModeValue;
using core::CaptureSource;
using core::CoreError;
using core::OverlayAction;
using core::Rect;

constexpr Rect kMain{0, 0, 1920, 1080};
constexpr Rect kSide{1920, 0, 1280, 1024};
// The bounding box of both monitors: 1920 + 1280 wide and as high as the taller one. The strip
// below DP-2, y 1024 to 1079, is inside this box but on no monitor.
constexpr Rect kScreen{0, 0, 3200, 1080};
constexpr Rect kTerminal{500, 300, 800, 600};

enum class Final { Image, Failed, Cancelled };

// `kind` decides which fields are compared. An image uses all but `error`, a failure uses `mode`
// and `error`, and a cancel uses only `mode`. `sets_last_region` counts for every kind.
struct Expect {
    Final kind = Final::Image;
    Rect rect;
    CaptureSource source;
    CaptureModeValue mode;
    std::optional<std::uint64_t> monitor;
    OverlayAction action = OverlayAction::None;
    // Must be set when `kind` is Failed, because the check dereferences it without testing it.
    std::optional<CoreError> error;
    // True means the stored region must equal `rect` after the run; false means it must be what it
    // was before.
    bool sets_last_region = false;
};

// `last` comes before the action, so a row that expects an action has to spell out `last` too,
// even when it is false.
inline Expect image(Rect r, CaptureSource s, CaptureModeValue m, std::optional<std::uint64_t> mon,
                    bool last = false, OverlayAction a = OverlayAction::None) {
    return Expect{Final::Image, r, std::move(s), m, mon, a, std::nullopt, last};
}
inline Expect failed(CaptureModeValue m, CoreError e) {
    return Expect{Final::Failed, {}, {}, m, {}, {}, std::move(e), false};
}
inline Expect cancelled(CaptureModeValue m) {
    return Expect{Final::Cancelled, {}, {}, m, {}, {}, {}, false};
}

template <class Rig>
struct Case {
    // If the rows are named through row_names, these texts must still differ once punctuation is
    // folded: "Monitor(0)" becomes "Monitor_0".
    const char* name;
    CaptureModeValue mode;
    std::function<void(Rig&)> setup;
    Expect expect;
};

// The rows both desktops play, in the table's order.
template <class Rig>
std::vector<Case<Rig>> shared_cases() {
    // Static on the rig, so the table can be built before any rig exists.
    const CaptureSource terminal = Rig::terminal_source();
    return {
        {"Region: a drag", CaptureMode::Region,
         [](Rig& r) {
             // Both end points belong to the region: x 10 to 19 is 10 pixels and y 10 to 14 is 5.
             r.drag({10, 10}, {19, 14});
         },
         image({10, 10, 10, 5}, CaptureSource::region(), CaptureMode::Region, 0, true)},
        {"Region: Esc", CaptureMode::Region, [](Rig& r) { r.escape(); },
         cancelled(CaptureMode::Region)},
        {"Region: a click on a window gives the window, not a last region", CaptureMode::Region,
         [](Rig& r) {
             r.click({600, 400});
         },
         image(kTerminal, terminal, CaptureMode::Region, 0)},
        {"ActiveWindow: the foreground window", CaptureMode::ActiveWindow, [](Rig&) {},
         image(kTerminal, terminal, CaptureMode::ActiveWindow, 0)},
        {"ActiveWindow: partly off-screen is clipped to the screens", CaptureMode::ActiveWindow,
         [](Rig& r) {
             // The window spans x -100 to 400, so cutting at 0 leaves a width of 400; the height
             // is untouched.
             r.place_terminal({-100, 50, 500, 250});
         },
         image({0, 50, 400, 250}, terminal, CaptureMode::ActiveWindow, 0)},
        {"ActiveWindow: our own window in front gives the monitor under the pointer",
         CaptureMode::ActiveWindow,
         [](Rig& r) {
             // The pointer is put on DP-2 so that the expected monitor differs from DP-1, where
             // the terminal lies.
             r.own_window_in_front();
             r.pointer({2500, 500});
         },
         image(kSide, CaptureSource::monitor(1), CaptureMode::ActiveWindow, 1)},
        {"ActiveWindow: the desktop in front gives the monitor under the pointer",
         CaptureMode::ActiveWindow,
         [](Rig& r) {
             r.focus_desktop();
             r.pointer({100, 100});
         },
         image(kMain, CaptureSource::monitor(0), CaptureMode::ActiveWindow, 0)},
        {"Fullscreen: the monitor under the pointer", CaptureMode::Fullscreen,
         [](Rig& r) {
             r.pointer({2000, 900});
         },
         image(kSide, CaptureSource::monitor(1), CaptureMode::Fullscreen, 1)},
        {"Fullscreen: a pointer off every monitor takes the nearest", CaptureMode::Fullscreen,
         [](Rig& r) {
             // This point is inside the bounding box but in the strip below DP-2. It is 47 pixels
             // under that monitor's last row and over 1000 to the right of DP-1, so DP-2 is
             // nearest.
             r.pointer({3000, 1070});
         },
         image(kSide, CaptureSource::monitor(1), CaptureMode::Fullscreen, 1)},
        {"Monitor(1): the second in sorted order", CaptureModeValue::monitor(1), [](Rig&) {},
         image(kSide, CaptureSource::monitor(1), CaptureModeValue::monitor(1), 1)},
        {"Monitor(0)", CaptureModeValue::monitor(0), [](Rig&) {},
         image(kMain, CaptureSource::monitor(0), CaptureModeValue::monitor(0), 0)},
        {"Monitor(2) with two monitors fails", CaptureModeValue::monitor(2), [](Rig&) {},
         failed(CaptureModeValue::monitor(2), CoreError::capture("monitor 2 not found"))},
        {"AllMonitors: the virtual screen, no monitor", CaptureMode::AllMonitors, [](Rig&) {},
         image(kScreen, CaptureSource::all_monitors(), CaptureMode::AllMonitors, std::nullopt)},
        {"LastRegion: a stored region partly outside is clipped", CaptureMode::LastRegion,
         [](Rig& r) {
             // Clipping is to the bounding box, not to the monitor: the width becomes 3200 - 3100
             // = 100 and the height 1080 - 900 = 180, which reaches below DP-2's bottom edge at
             // 1024. The clipped rectangle is also what must be stored.
             r.settings.last_region = Rect{3100, 900, 400, 400};
         },
         image({3100, 900, 100, 180}, CaptureSource::region(), CaptureMode::LastRegion, 1, true)},
        {"LastRegion: none stored opens the overlay and the capture is a Region",
         CaptureMode::LastRegion,
         [](Rig& r) {
             // Relies on the rig's settings starting without a last region, as the row sets none.
             r.drag({10, 10}, {19, 14});
         },
         image({10, 10, 10, 5}, CaptureSource::region(), CaptureMode::Region, 0, true)},
        {"LastRegion: one wholly outside opens the overlay", CaptureMode::LastRegion,
         [](Rig& r) {
             // Starts beyond 3200x1080, so clipping leaves nothing to capture. The drag then
             // supplies the region, which replaces the stored one.
             r.settings.last_region = Rect{5000, 5000, 10, 10};
             r.drag({20, 20}, {29, 29});
         },
         image({20, 20, 10, 10}, CaptureSource::region(), CaptureMode::Region, 0, true)},
        {"FixedSize: starts with the first size", CaptureMode::FixedSize,
         [](Rig& r) {
             // A single size leaves no doubt about which comes first. The click at (5, 5) becomes
             // the top left corner of the result.
             r.settings.overlay.fixed_sizes = {{300, 250}};
             r.click({5, 5});
         },
         image({5, 5, 300, 250}, CaptureSource::region(), CaptureMode::FixedSize, 0, true)},
        {"Text: Enter over a window carries the Text action", CaptureMode::Text,
         [](Rig& r) {
             // The pointer must be over the terminal before Enter, which takes the window below
             // it.
             r.move({600, 400});
             r.enter();
         },
         image(kTerminal, terminal, CaptureMode::Text, 0, false, OverlayAction::Text)},
        {"Text: a drag becomes the last region", CaptureMode::Text,
         [](Rig& r) {
             r.drag({40, 40}, {59, 49});
         },
         image({40, 40, 20, 10}, CaptureSource::region(), CaptureMode::Text, 0, true,
               OverlayAction::Text)},
        {"Color: Esc without picking is only a cancel", CaptureMode::Color,
         [](Rig& r) { r.escape(); }, cancelled(CaptureMode::Color)},
        {"Gif without a recorder fails", CaptureMode::Gif, [](Rig&) {},
         failed(CaptureMode::Gif, CoreError::capture("recording is not available"))},
    };
}

// Checks that the run sent exactly one event, the final one, as expected: an image equal to the
// screen before the run at the captured rectangle, and the last region written back only by
// region captures.
inline void check_final_event(const std::vector<core::CaptureEvent>& events,
                              const core::Image& before, const Expect& want,
                              std::optional<Rect> last_before, std::optional<Rect> last) {
    // A failed ASSERT returns from this function only, so the later checks are skipped while the
    // calling test carries on.
    ASSERT_EQ(events.size(), 1u) << "one final event";
    const core::CaptureEvent& ev = events.back();
    switch (want.kind) {
        case Final::Image: {
            // Null when the event is of another kind; the index in the message then tells which
            // one came.
            const auto* got = std::get_if<core::ImageCaptured>(&ev);
            ASSERT_TRUE(got) << "event index " << ev.index();
            const core::CapturedImage& img = got->image;
            EXPECT_EQ(img.rect, want.rect);
            EXPECT_EQ(img.source, want.source);
            EXPECT_EQ(img.mode, want.mode);
            EXPECT_EQ(img.monitor, want.monitor);
            EXPECT_EQ(img.action, want.action);
            EXPECT_EQ(img.notice, std::nullopt);
            // The rectangle is used as a crop without any shift, so `before` must cover the whole
            // virtual screen with its first pixel at (0, 0).
            const auto expected = core::crop_view(before.view(), want.rect);
            ASSERT_TRUE(expected.has_value());
            EXPECT_TRUE(img.image == *expected) << "the screen at the rectangle";
            break;
        }
        case Final::Failed: {
            const auto* got = std::get_if<core::CaptureFailed>(&ev);
            ASSERT_TRUE(got) << "event index " << ev.index();
            EXPECT_EQ(got->mode, want.mode);
            EXPECT_EQ(got->error, *want.error);
            break;
        }
        case Final::Cancelled: {
            const auto* got = std::get_if<core::CaptureCancelled>(&ev);
            ASSERT_TRUE(got) << "event index " << ev.index();
            EXPECT_EQ(got->mode, want.mode);
            break;
        }
    }
    // Checked for failures and cancels as well, which must leave the stored region alone.
    EXPECT_EQ(last, want.sets_last_region ? std::optional<Rect>(want.rect) : last_before);
    EXPECT_FALSE(desktop::capture_running());
}

}  // namespace zv::test::capture_runs
