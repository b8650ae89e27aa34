// The selection overlay driven by scripted input on the simulated desktop: what a run ends with
// for each input script, element snapping through the zv-uia worker, colour picking, and the ways
// a run is cancelled. Every image must equal the composed desktop cut at the chosen rectangle.

#include "zv-desktop/overlay.h"

#include <gtest/gtest.h>

#include "capture_rig.h"
#include "tests/support/case_rows.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/overlay_state.h"

namespace zv::desktop {
namespace {

using core::CaptureSource;
using core::OverlayAction;
using platform::Event;
using platform::EventKind;
using platform::Instant;
using platform::kModCtrl;
using platform::kModShift;
using platform::MouseButton;
using test::CaptureRig;
using test::noise_image;
using namespace std::chrono_literals;

constexpr platform::KeyCode letter(char c) { return key_of_letter(c); }

// Two overlapping windows over one 1920 x 1080 monitor: the terminal in front of the editor.
struct Scene : CaptureRig {
    // The ids come from add_window, so a script or test can name a window later, to close it, give
    // it the foreground or attach an element tree to it.
    WindowId editor;
    WindowId terminal;
    // Order matters: the terminal is added last and is expected in front wherever the two overlap,
    // x 500 to 900 and y 300 to 700. The tests lean on three points: (600,400) lies in the
    // overlap, (200,200) on the editor alone and (1500,50) on neither window. Moving a frame means
    // going through every script that uses them.
    Scene() {
        test::SimWindowSpec a;
        a.title = "Editor";
        a.exe_path = "/usr/bin/editor";
        a.class_name = "EditorWindow";
        a.frame = test::Edges{100, 100, 900, 700};
        // The content size has to match the frame, here 900 - 100 by 700 - 100. The two windows
        // get different last arguments so that a cut from the wrong window does not compare equal.
        a.content = noise_image(800, 600, 1);
        editor = desktop.add_window(a);
        test::SimWindowSpec b;
        b.title = "Terminal";
        b.exe_path = "/usr/bin/term";
        b.class_name = "TermWindow";
        b.frame = test::Edges{500, 300, 1300, 900};
        b.content = noise_image(800, 600, 2);
        terminal = desktop.add_window(b);
    }
};

struct Expect {
    // The helpers below fill this struct by position, so a new or moved field changes the meaning
    // of each braced list. When this flag is set, check() looks at no other field.
    bool cancelled = false;
    Rect rect;
    CaptureSource::Kind source = CaptureSource::Kind::Region;
    OverlayAction action = OverlayAction::None;
    std::string title;  // for a window
};

Expect region(Rect r, OverlayAction a = OverlayAction::None) {
    return Expect{false, r, CaptureSource::Kind::Region, a, {}};
}
Expect window(Rect r, std::string title, OverlayAction a = OverlayAction::None) {
    return Expect{false, r, CaptureSource::Kind::Window, a, std::move(title)};
}
// The empty braces value-initialise the action instead of taking the default in Expect, so a
// result without an action has to compare equal to a value-initialised OverlayAction.
Expect monitor_result(Rect r) { return Expect{false, r, CaptureSource::Kind::Monitor, {}, {}}; }
Expect cancelled() { return Expect{true, {}, {}, {}, {}}; }

// These rectangles are x, y, width and height, while Scene gives its frames as edges: 500 to 1300
// there is 500 and 800 here. Both places must be changed together.
constexpr Rect kEditor{100, 100, 800, 600};
constexpr Rect kTerminal{500, 300, 800, 600};
constexpr Rect kScreen{0, 0, 1920, 1080};

// Checks a run's result against the expectation, the image against the composed desktop.
void check(Scene& rig, const OverlayResult& result, const core::Image& before, const Expect& want) {
    ASSERT_TRUE(result.has_value()) << core::format_core_error(result.error());
    // Tested before the cancelled branch returns, so that a cancelled run is also held to taking
    // its surface down.
    EXPECT_TRUE(rig.desktop.surfaces_list().empty()) << "the overlay's surface is gone";
    if (want.cancelled) {
        EXPECT_FALSE(result->has_value());
        return;
    }
    ASSERT_TRUE(result->has_value()) << "cancelled";
    const core::CapturedImage& img = **result;
    EXPECT_EQ(img.rect, want.rect);
    EXPECT_EQ(img.source.kind, want.source);
    EXPECT_EQ(img.action, want.action);
    // The title is compared for windows only; a region or monitor row says nothing about what its
    // source title holds.
    if (want.source == CaptureSource::Kind::Window) {
        EXPECT_EQ(img.source.title, want.title);
    }
    // The wanted rectangle is in desktop coordinates and is used unshifted on the image, which
    // works because the composed picture starts at (0,0).
    const auto expected = core::crop_view(before.view(), want.rect);
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE(img.image == *expected) << "the image is the composed desktop at the rectangle";
    // Index 0 is fixed here because Scene has one monitor, and it is expected for an all-monitors
    // result too. A test with more monitors has to compare its result by itself.
    EXPECT_EQ(img.monitor, std::optional<std::uint64_t>{0});
}

// ---- The interaction table.

struct Case {
    const char* name;
    // Applied to the rig before the script and the run, so the overlay opens with these values.
    std::function<void(ServiceSettings&)> settings;
    // A script only queues steps; they are played once the overlay runs. That is why the desktop
    // can still be composed unchanged after the script was called.
    std::function<void(Scene&)> script;
    Expect expect;
    // Compared only when set, for rows where the position of the pointer is itself the outcome.
    std::optional<Point> pointer_after = std::nullopt;
};

void no_change(ServiceSettings&) {}
void confirm_on(ServiceSettings& s) { s.overlay.confirm_region = true; }
void windows_off(ServiceSettings& s) { s.overlay.detect_windows = false; }
// The list is captured by value because the returned function is called long after this one has
// returned.
auto sizes(std::vector<OverlaySize> list) {
    return [list](ServiceSettings& s) { s.overlay.fixed_sizes = list; };
}

// A function-local static is built on first use, so the table exists whenever the suite
// instantiation or a test asks for it. Tests keep only a row's index, and both sides must
// therefore see the same vector.
const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"drag from (10,10) to (19,14) gives (10,10,10,5)", no_change,
         [](Scene& r) {
             // Both end pixels belong to the region: 19 - 10 + 1 = 10 wide and 14 - 10 + 1 = 5
             // high.
             r.drag({10, 10}, {19, 14});
         },
         region({10, 10, 10, 5})},
        {"press and release within 3 px over a window takes the front window", no_change,
         [](Scene& r) {
             // The release is 2 px right of and 1 px below the press, near enough to count as a
             // click. The press lies over both windows, so the row also settles which of them
             // wins.
             r.move({600, 400});
             r.down();
             r.move({602, 401});
             r.up();
         },
         window(kTerminal, "Terminal")},
        {"a click where only the back window lies takes that window", no_change,
         [](Scene& r) {
             // x = 200 is left of the terminal, which begins at 500, so only the editor is hit.
             r.click({200, 200});
         },
         window(kEditor, "Editor")},
        {"a click with window detection off takes the monitor", windows_off,
         [](Scene& r) {
             // The same point gives the terminal when detection is on; without windows to snap to,
             // the click falls back to the whole monitor.
             r.click({600, 400});
         },
         monitor_result(kScreen)},
        {"confirmRegion keeps the drag; Shift+Right twice widens it by 2; Enter takes it",
         confirm_on,
         [](Scene& r) {
             // Without confirm_region the release would already end the run, as in the first row.
             // Here the region stays open, and each Shift+Right moves only the right edge: 10 + 1
             // + 1 = 12, with x still 10.
             r.drag({10, 10}, {19, 14});
             r.combo(kModShift, kKeyRight);
             r.combo(kModShift, kKeyRight);
             r.key(platform::kKeyEnter);
         },
         region({10, 10, 12, 5})},
        {"Ctrl+Left moves the selection 10 px left", confirm_on,
         [](Scene& r) {
             // The drag gives x = 50 and width 10; one Ctrl step makes x = 40 and leaves the size
             // alone.
             r.drag({50, 10}, {59, 14});
             r.combo(kModCtrl, kKeyLeft);
             r.key(platform::kKeyEnter);
         },
         region({40, 10, 10, 5})},
        {"Ctrl+Left never moves past the area's left edge", confirm_on,
         [](Scene& r) {
             // 5 - 10 would be -5, so x stops at 0. The width stays 10: the selection is held
             // back, not cut.
             r.drag({5, 10}, {14, 14});
             r.combo(kModCtrl, kKeyLeft);
             r.key(platform::kKeyEnter);
         },
         region({0, 10, 10, 5})},
        {"Shift+Up shrinks the height to 1 at least", confirm_on,
         [](Scene& r) {
             r.drag({10, 10}, {19, 14});
             // Four presses bring the height from 5 to 1, and the last two must change nothing.
             // Two presses past the limit would show a height that reaches 0 or goes negative.
             for (int i = 0; i < 6; ++i) r.combo(kModShift, kKeyUp);
             // Space accepts the selection just as Enter does in the other rows.
             r.key(platform::kKeySpace);
         },
         region({10, 10, 10, 1})},
        {"Shift+Right stops where the right edge meets the area's", confirm_on,
         [](Scene& r) {
             r.drag({1900, 10}, {1909, 14});
             // Ctrl enlarges the resize step: three steps of 1 would reach only width 13. The
             // first step of 10 takes the right edge from 1910 to 1920, and the two after it find
             // no room, where unchecked growth would give 40.
             for (int i = 0; i < 3; ++i) r.combo(kModShift | kModCtrl, kKeyRight);
             r.key(platform::kKeyEnter);
         },
         region({1900, 10, 20, 5})},
        {"a click anywhere takes the adjustable selection", confirm_on,
         [](Scene& r) {
             r.drag({10, 10}, {19, 14});
             // The click lies outside the selection and over the terminal, yet it confirms the
             // selection instead of snapping to that window.
             r.click({1000, 800});
         },
         region({10, 10, 10, 5})},
        {"Esc drops the adjustable selection and the run goes on", confirm_on,
         [](Scene& r) {
             r.drag({10, 10}, {19, 14});
             // The first Esc is used up by the pending selection. Had it cancelled the run, the
             // second drag would never be seen and the result would be empty.
             r.key(platform::kKeyEscape);
             r.drag({30, 30}, {39, 39});
             r.key(platform::kKeyEnter);
         },
         region({30, 30, 10, 10})},
        {"a new drag over the adjustable selection replaces it", confirm_on,
         [](Scene& r) {
             r.drag({10, 10}, {19, 14});
             // The drag starts inside the old selection, which must not turn it into a move. The
             // result is measured from the new press: 40 - 12 + 1 = 29 wide and 40 - 11 + 1 = 30
             // high.
             r.drag({12, 11}, {40, 40});
             r.key(platform::kKeyEnter);
         },
         region({12, 11, 29, 30})},
        {"S chooses 800x600, pushed left and up to stay inside the area",
         sizes({{800, 600}, {1920, 1080}}),
         [](Scene& r) {
             r.key(letter('S'));
             // The click is the wished top left corner. 1500 + 800 passes 1920, so x becomes 1920
             // - 800 = 1120; 900 + 600 passes 1080, so y becomes 480.
             r.click({1500, 900});
         },
         region({1120, 480, 800, 600})},
        {"S twice chooses the second size", sizes({{800, 600}, {1920, 1080}}),
         [](Scene& r) {
             r.key(letter('S'));
             r.key(letter('S'));
             // The second size fills the area, so the corner is pushed from (10,10) to (0,0). The
             // result covers the whole screen but still reports a region, not a monitor.
             r.click({10, 10});
         },
         region(kScreen)},
        {"S three times is back to no size", sizes({{800, 600}, {1920, 1080}}),
         [](Scene& r) {
             // With two sizes the third press wraps round to none, and clicking snaps to windows
             // again.
             for (int i = 0; i < 3; ++i) r.key(letter('S'));
             r.click({600, 400});
         },
         window(kTerminal, "Terminal")},
        {"a size wider than the area is cut to it", sizes({{4000, 300}}),
         [](Scene& r) {
             r.key(letter('S'));
             // The width is cut from 4000 to 1920 first, and then x can only be 0. The height of
             // 300 fits below y = 100, so y is kept.
             r.click({100, 100});
         },
         region({0, 100, 1920, 300})},
        {"S without fixed sizes changes nothing", no_change,
         [](Scene& r) {
             r.key(letter('S'));
             r.click({200, 200});
         },
         window(kEditor, "Editor")},
        {"a fixed-size run starts with the first size",
         [](ServiceSettings& s) {
             // start_fixed also makes the test body pass the fixed-size mode. No S is pressed: the
             // first size is active from the start, and one click places it.
             s.overlay.fixed_sizes = {{300, 250}};
             s.overlay.start_fixed = true;
         },
         [](Scene& r) {
             r.click({5, 5});
         },
         region({5, 5, 300, 250})},
        {"A takes all monitors", no_change, [](Scene& r) { r.key(letter('A')); },
         Expect{false, kScreen, CaptureSource::Kind::AllMonitors, {}, {}}},
        {"Shift+A acts as A", no_change, [](Scene& r) { r.combo(kModShift, letter('A')); },
         Expect{false, kScreen, CaptureSource::Kind::AllMonitors, {}, {}}},
        {"F takes the monitor under the cursor", no_change,
         [](Scene& r) {
             // F acts on the pointer's position, so the pointer is put somewhere known first.
             r.move({600, 400});
             r.key(letter('F'));
         },
         monitor_result(kScreen)},
        {"L takes the last region clipped to the area",
         [](ServiceSettings& s) {
             // The stored region reaches to 2200 by 1400; cut at 1920 by 1080 it keeps 120 by 80.
             s.last_region = Rect{1800, 1000, 400, 400};
         },
         [](Scene& r) { r.key(letter('L')); }, region({1800, 1000, 120, 80})},
        {"L with a last region wholly outside does nothing",
         [](ServiceSettings& s) {
             s.last_region = Rect{5000, 5000, 10, 10};
         },
         [](Scene& r) {
             r.key(letter('L'));
             // L must leave the run open here, so the script needs its own Esc to end it.
             r.key(platform::kKeyEscape);
         },
         cancelled()},
        {"L near the integer limits neither overflows nor selects",
         [](ServiceSettings& s) {
             // Both far edges are past the 32-bit range: x + w is 2 * INT32_MAX - 5, which would
             // wrap to -7, and y + h is INT32_MAX + 4. The clipping has to find nothing inside the
             // area without wrapping.
             s.last_region = Rect{INT32_MAX - 5, INT32_MAX - 5, INT32_MAX, 9};
         },
         [](Scene& r) {
             r.key(letter('L'));
             r.key(platform::kKeyEscape);
         },
         cancelled()},
        {"W takes the window under the cursor", no_change,
         [](Scene& r) {
             r.move({600, 400});
             r.key(letter('W'));
         },
         window(kTerminal, "Terminal")},
        {"W over the bare desktop does nothing", no_change,
         [](Scene& r) {
             // Unlike Enter or a click, W has no monitor to fall back to: over the bare desktop it
             // takes nothing and the run stays open.
             r.move({1500, 50});
             r.key(letter('W'));
             r.key(platform::kKeyEscape);
         },
         cancelled()},
        {"Enter over a window takes it", no_change,
         [](Scene& r) {
             r.move({200, 200});
             r.key(platform::kKeyEnter);
         },
         window(kEditor, "Editor")},
        {"E chooses Edit and confirms", no_change,
         [](Scene& r) {
             r.move({600, 400});
             // The one key both sets the action and accepts what the pointer is on, so no Enter
             // follows.
             r.key(letter('E'));
         },
         window(kTerminal, "Terminal", OverlayAction::Edit)},
        {"P chooses Pin and confirms the adjustable selection", confirm_on,
         [](Scene& r) {
             r.drag({10, 10}, {19, 14});
             // With a selection pending, the action applies to that selection and not to whatever
             // lies under the pointer.
             r.key(letter('P'));
         },
         region({10, 10, 10, 5}, OverlayAction::Pin)},
        {"T chooses Text and confirms", no_change,
         [](Scene& r) {
             // Nothing is under this point, so the confirmation falls back to the monitor. The
             // expectation is written out because monitor_result() takes no action.
             r.move({1500, 50});
             r.key(letter('T'));
         },
         Expect{false, kScreen, CaptureSource::Kind::Monitor, OverlayAction::Text, {}}},
        {"Esc cancels", no_change, [](Scene& r) { r.key(platform::kKeyEscape); }, cancelled()},
        {"the right button cancels", no_change,
         [](Scene& r) {
             r.move({600, 400});
             // The press alone cancels; no release is scripted.
             r.down(MouseButton::Right);
         },
         cancelled()},
        {"the right button during a drag drops the drag only", no_change,
         [](Scene& r) {
             r.move({600, 400});
             r.down();
             r.move({650, 450});
             // The right press removes the started drag but not the run. The left release at
             // (650,450) then takes the window there, where an undisturbed drag would have given a
             // region of 51 by 51.
             r.down(MouseButton::Right);
             r.up(MouseButton::Right);
             r.up();
         },
         window(kTerminal, "Terminal")},
        {"arrows move the pointer by 1, with Ctrl by 10", windows_off,
         [](Scene& r) {
             // Right adds 1 to x and Ctrl+Down adds 10 to y, so the pointer ends at (101,110).
             // Windows are off because that point lies over the editor, and only the pointer
             // matters here.
             r.move({100, 100});
             r.key(kKeyRight);
             r.combo(kModCtrl, kKeyDown);
             r.key(platform::kKeyEnter);
         },
         monitor_result(kScreen), Point{101, 110}},
        {"unlisted keys are ignored", no_change,
         [](Scene& r) {
             // Neither key may end the run or change its state, so the click afterwards behaves as
             // in an untouched run.
             r.key(letter('Q'));
             r.key(platform::kKeyF1);
             r.click({200, 200});
         },
         window(kEditor, "Editor")},
    };
    return kCases;
}

// One test per row of the table.
class OverlayInputScript : public testing::TestWithParam<std::size_t> {};

// Each row gets its own Scene. Settings and script go in first, the closing Esc is queued last,
// the reference picture is taken, and only then does the run play the queue.
TEST_P(OverlayInputScript, EndsWithItsOutcome) {
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Scene rig;
    c.settings(rig.settings);
    c.script(rig);
    // A run that does not end by itself fails here instead of waiting for ever.
    rig.step([&rig] { rig.desktop.tap(platform::kKeyEscape); }, 10min);
    // Composed before the run, while none of the queued steps has happened, so it shows the
    // desktop that the overlay is going to freeze.
    const core::Image before = rig.composite(kScreen);
    const core::CaptureModeValue mode =
        rig.settings.overlay.start_fixed ? core::CaptureMode::FixedSize : core::CaptureMode::Region;
    const OverlayResult result = rig.run_overlay(mode);
    check(rig, result, before, c.expect);
    // The pointer is read after the run because the simulated desktop keeps it when the overlay is
    // gone.
    if (c.pointer_after) {
        EXPECT_EQ(rig.desktop.cursor_pos(), *c.pointer_after);
    }
    // Picked colours do not travel in the result but through this separate call. A run that never
    // entered colour picking must leave nothing there.
    EXPECT_EQ(take_color_session(), std::nullopt);
}

// The parameter is a row's index, so a new row becomes a new test without any change here.
INSTANTIATE_TEST_SUITE_P(Rows, OverlayInputScript, test::row_indices(cases()),
                         test::row_names(cases()));

// The zoom moves along 2, 4, 8 and 16 and stays put at either end. A value off that ladder counts
// as 8: from 3, up gives 16 and down gives 4.
TEST(OverlayInteraction, WheelStepsTheZoomBetweenTwoAndSixteen) {
    struct Step {
        std::int32_t from;
        bool up;
        std::int32_t to;
    };
    const Step steps[] = {{8, true, 16}, {8, false, 4}, {16, true, 16}, {2, false, 2},
                          {4, true, 8},  {3, true, 16}, {3, false, 4}};
    for (const Step& s : steps) {
        EXPECT_EQ(next_zoom(s.from, s.up), s.to) << s.from << (s.up ? " up" : " down");
    }
    // Through the surface: two forward turns from 8 stay at 16, three backward reach 2.
    Scene rig;
    // The session is opened directly, without the run's loop, so the test can hand it one event at
    // a time and read its state in between.
    auto session = OverlaySession::open(rig.env(), core::CaptureMode::Region, rig.clock.now(),
                                        rig.settings, list_monitors(rig.desktop), kScreen);
    ASSERT_TRUE(session.has_value());
    const WindowId w = (*session)->window();
    const auto wheel = [&](std::int32_t d) {
        (*session)->dispatch(platform::Event{
            .kind = EventKind::Wheel, .window = w, .pos = {10, 10}, .wheel_delta = d});
        return (*session)->state().zoom;
    };
    EXPECT_EQ(wheel(120), 16);
    // A delta of 240 is still one event; the zoom is already at its upper end and must not move.
    EXPECT_EQ(wheel(240), 16);
    EXPECT_EQ(wheel(-120), 8);
    // Only a positive delta zooms in, so a delta of 0 counts as a backward step and takes 8 to 4.
    EXPECT_EQ(wheel(0), 4);
    EXPECT_EQ(wheel(-120), 2);
    EXPECT_EQ(wheel(-120), 2);
}

TEST(OverlayInteraction, ToggleKeysFlipTheirSwitches) {
    Scene rig;
    // Both switches are set here so that the presses below start from a known state whatever the
    // defaults are.
    rig.settings.overlay.show_magnifier = true;
    rig.settings.overlay.show_crosshair = true;
    auto session = OverlaySession::open(rig.env(), core::CaptureMode::Region, rig.clock.now(),
                                        rig.settings, list_monitors(rig.desktop), kScreen);
    ASSERT_TRUE(session.has_value());
    // This refers to state inside the session, so each check sees what the latest dispatch did.
    OverlayState& s = (*session)->state();
    const auto press = [&](platform::KeyCode k) {
        (*session)->dispatch(
            platform::Event{.kind = EventKind::KeyDown, .window = (*session)->window(), .code = k});
    };
    ASSERT_TRUE(s.layout.magnifier && s.layout.crosshair);
    press(letter('M'));
    // M has to change both the stored option and the layout derived from it; a change to the
    // option alone would leave the magnifier on the screen.
    EXPECT_FALSE(s.options.show_magnifier);
    EXPECT_FALSE(s.layout.magnifier);
    press(letter('X'));
    EXPECT_FALSE(s.layout.crosshair);
    // The crosshair is switched on again first, or its absence under the ruler would prove
    // nothing.
    press(letter('X'));
    press(letter('R'));
    EXPECT_TRUE(s.ruler);
    EXPECT_FALSE(s.layout.crosshair) << "the ruler hides the crosshair";
    EXPECT_TRUE(s.layout.ruler);
    press(letter('R'));
    // It comes back without another X: the ruler only covers the crosshair's switch and does not
    // clear it.
    EXPECT_TRUE(s.layout.crosshair);
    // None of these keys may end the session.
    EXPECT_FALSE((*session)->finished());
}

// ---- Element snapping.

struct ElementCase {
    const char* name;
    std::vector<Rect> children;  // of the terminal's element
    std::function<void(Scene&)> script;
    Expect expect;
};

// The button spans x 520 to 620 and y 320 to 360, well inside the terminal, so clipping to the
// window leaves it whole.
constexpr Rect kButton{520, 320, 100, 40};

const std::vector<ElementCase>& element_cases() {
    const Rect button = kButton;
    static const std::vector<ElementCase> kCases = {
        {"an element under the pointer is taken",
         {{500, 300, 800, 500}, button},
         [](Scene& r) {
             // The point lies in both children. The larger one covers 500 of 600 rows, about 83 %,
             // and could be taken by itself, so the row shows that the button is preferred to it.
             r.move({530, 330});
             // The element comes from a worker, so the press has to wait for its answer. A press
             // before that could only take the window.
             r.await_answers(1);
             r.down();
             r.up();
         },
         region(button)},
        {"Enter takes the element too",
         {button},
         [](Scene& r) {
             r.move({530, 330});
             r.await_answers(1);
             r.key(platform::kKeyEnter);
         },
         region(button)},
        {"an element of 85 % of its window is refused",
         {{500, 300, 800, 510}},
         [](Scene& r) {
             // The limit itself is refused: at full width, 510 of 600 rows is exactly 85 %.
             r.move({900, 700});
             r.await_answers(1);
             r.down();
             r.up();
         },
         window(kTerminal, "Terminal")},
        {"an element just under 85 % is taken",
         {{500, 300, 800, 509}},
         [](Scene& r) {
             // One row less gives 509 / 600, about 84.8 %, which is below the limit.
             r.move({900, 700});
             r.await_answers(1);
             r.down();
             r.up();
         },
         region({500, 300, 800, 509})},
        {"an element 3 px wide after clipping is refused",
         {{1297, 600, 20, 20}},
         [](Scene& r) {
             // The terminal ends at x = 1300, so of 1297 to 1317 only 3 px are left, too narrow to
             // offer.
             r.move({1298, 610});
             r.await_answers(1);
             r.down();
             r.up();
         },
         window(kTerminal, "Terminal")},
        {"an element 4 px wide after clipping is clipped and taken",
         {{1296, 600, 20, 20}},
         [](Scene& r) {
             // Starting one pixel further left leaves 1300 - 1296 = 4 px, which is enough. The
             // result is the clipped width of 4, not the element's own 20.
             r.move({1298, 610});
             r.await_answers(1);
             r.down();
             r.up();
         },
         region({1296, 600, 4, 20})},
        {"Tab switches detection off and the window is taken",
         {button},
         [](Scene& r) {
             r.move({530, 330});
             r.await_answers(1);
             // The answer has already arrived, so Tab must also discard an element found earlier,
             // not just stop further questions.
             r.key(platform::kKeyTab);
             r.down();
             r.up();
         },
         window(kTerminal, "Terminal")},
        {"moving off the element keeps the window",
         {button},
         [](Scene& r) {
             r.move({530, 330});
             r.await_answers(1);
             r.move({700, 600});
             // The count runs from the start of the run, so 2 means the answer to the second
             // position. Pressing sooner might still act on the button.
             r.await_answers(2);
             r.down();
             r.up();
         },
         window(kTerminal, "Terminal")},
    };
    return kCases;
}

// One test per row of the table.
class OverlayElementSnap : public testing::TestWithParam<std::size_t> {};

TEST_P(OverlayElementSnap, WithinTheThresholds) {
    const ElementCase& c = element_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Scene rig;
    rig.settings.overlay.detect_elements = true;
    // The root has the terminal's own frame, the rectangle against which the children are clipped
    // and their share is measured.
    const auto root = rig.automation.set_root(rig.terminal, test::Edges{500, 300, 1300, 900});
    // Children are added in table order, so in the row with two of them the button comes after the
    // large element.
    for (const Rect& r : c.children) rig.automation.add_child(root, platform::to_edges(r));
    c.script(rig);
    rig.step([&rig] { rig.desktop.tap(platform::kKeyEscape); }, 10min);
    const core::Image before = rig.composite(kScreen);
    check(rig, rig.run_overlay(), before, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Rows, OverlayElementSnap, test::row_indices(element_cases()),
                         test::row_names(element_cases()));

TEST(OverlayElements, TabStartsTheWorkerInARunWithoutElementDetection) {
    Scene rig;
    const auto root = rig.automation.set_root(rig.terminal, test::Edges{500, 300, 1300, 900});
    rig.automation.add_child(root, test::Edges{520, 320, 620, 360});
    // Tab comes before the move, so the worker is started by the key and the question is asked for
    // a position reached afterwards.
    rig.key(platform::kKeyTab);
    rig.move({530, 330});
    rig.await_answers(1);
    rig.down();
    rig.up();
    const core::Image before = rig.composite(kScreen);
    const OverlayResult result = rig.run_overlay();
    // Exactly one worker: the run must not start a second one besides the one Tab asked for.
    ASSERT_EQ(rig.workers.size(), 1u);
    check(rig, result, before, region({520, 320, 100, 40}));
    // The worker ends on its own time, so its end is awaited before its state is read.
    rig.workers[0]->wait_ended();
    EXPECT_TRUE(rig.workers[0]->stopped()) << "the worker is stopped with the overlay";
}

// Tab finds elements inside the window snapped to: with window detection off it cannot, and
// the hint does not offer it; element detection off by itself keeps it (Tab turns it on).
TEST(OverlayElements, TheHintOffersTabOnlyWhereItCanFindElements) {
    const std::string hint =
        "Drag: region   Click: window   F: monitor   A: all   S: fixed   P: pin   E: edit   "
        "Tab: element   R: ruler   C: color   Esc: cancel";
    struct Case {
        // The last column equals the first in all four rows: offering Tab depends on window
        // detection alone.
        bool detect_windows, detect_elements, offers_tab;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, true}, Case{false, false, false},
                         Case{false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.detect_windows << c.detect_elements);
        Scene rig;
        rig.settings.overlay.hint = hint;
        rig.settings.overlay.detect_windows = c.detect_windows;
        rig.settings.overlay.detect_elements = c.detect_elements;
        auto session = OverlaySession::open(rig.env(), core::CaptureMode::Region, rig.clock.now(),
                                            rig.settings, list_monitors(rig.desktop), kScreen);
        ASSERT_TRUE(session.has_value());
        // The hint is edited when the session opens, and this is the text it will show, not the
        // one in the settings.
        const std::string& shown = (*session)->state().options.hint;
        EXPECT_EQ(shown.find("Tab: element") != std::string::npos, c.offers_tab) << shown;
        // Only the Tab part may go. The click part stays even where window detection is off by
        // setting, unlike on a desktop that tells no windows.
        EXPECT_NE(shown.find("Click: window"), std::string::npos) << shown;
        EXPECT_NE(shown.find("R: ruler"), std::string::npos) << shown;
    }
}

// The simulated desktop as a Wayland compositor shows it that keeps other programs' windows to
// itself (GNOME): it tells none, and every list is empty.
class WindowsKeptToTheCompositor final : public platform::Windows {
public:
    // The other answers agree with this one, so code that skips the question finds no window by
    // another way either.
    bool tells_windows() override { return false; }
    std::optional<WindowId> foreground() override { return std::nullopt; }
    std::optional<WindowId> root(WindowId) override { return std::nullopt; }
    bool exists(WindowId) override { return false; }
    std::vector<WindowId> top_level() override { return {}; }
    platform::WindowAttributes attributes(WindowId) override { return {}; }
    std::string class_name(WindowId) override { return {}; }
    std::string title(WindowId) override { return {}; }
    std::optional<platform::Edges> frame_bounds(WindowId) override { return std::nullopt; }
    std::optional<platform::Edges> window_rect(WindowId) override { return std::nullopt; }
};

// Where the desktop tells no windows a click can pick none: the general hint loses its click
// and Tab parts, a mode's own hint is its drag-only text where it has one, and a click over a
// window takes the monitor, as the hint then says nothing of windows.
TEST(OverlayHint, WhereTheDesktopTellsNoWindowsNoHintOffersAWindowClick) {
    const std::string general =
        "Drag: region   Click: window   F: monitor   A: all   S: fixed   P: pin   E: edit   "
        "Tab: element   R: ruler   C: color   Esc: cancel";
    struct Case {
        std::string hint, without_windows;
        // Selects which environment the session is opened with: the rig's own or the one with the
        // windows hidden.
        bool tells_windows;
        std::string shown;
    };
    // The second text is used only where windows are hidden and the text is not empty. With an
    // empty one the click and Tab parts are removed from the main hint; with windows told, the
    // main hint is shown unchanged.
    const Case cases[] = {
        {general, "", true, general},
        {general, "", false,
         "Drag: region   F: monitor   A: all   S: fixed   P: pin   E: edit   R: ruler   C: color   "
         "Esc: cancel"},
        {"Drag the area, or click a window", "Drag the area", true,
         "Drag the area, or click a window"},
        {"Drag the area, or click a window", "Drag the area", false, "Drag the area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hint << " / " << c.tells_windows);
        Scene rig;
        WindowsKeptToTheCompositor kept;
        rig.settings.overlay.hint = c.hint;
        rig.settings.overlay.hint_without_windows = c.without_windows;
        // Element detection is on, so a missing Tab part can come only from the missing windows.
        rig.settings.overlay.detect_elements = true;
        OverlayEnv env = rig.env();
        // The environment is built anew to put the hiding object in the place of the windows
        // service; everything else is the rig's. The object is declared before the session because
        // the session uses it for as long as it lives.
        OverlayEnv hidden{env.display,   kept,      env.processes,    env.surfaces, env.clock,
                          env.clipboard, env.queue, env.start_worker, env.fonts};
        auto session = OverlaySession::open(c.tells_windows ? env : hidden,
                                            core::CaptureMode::Region, rig.clock.now(),
                                            rig.settings, list_monitors(rig.desktop), kScreen);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ((*session)->state().options.hint, c.shown);
        (*session)->dispatch(
            Event{.kind = EventKind::MouseMove, .window = (*session)->window(), .pos = {600, 400}});
        // The pointer is over the terminal in either case, so what is hovered depends only on
        // whether the desktop tells its windows.
        EXPECT_EQ((*session)->state().hovered.has_value(), c.tells_windows);
    }
}

TEST(OverlayElements, AnAnswerForAWindowNoLongerHoveredIsDropped) {
    Scene rig;
    rig.settings.overlay.detect_elements = true;
    auto session = OverlaySession::open(rig.env(), core::CaptureMode::Region, rig.clock.now(),
                                        rig.settings, list_monitors(rig.desktop), kScreen);
    ASSERT_TRUE(session.has_value());
    OverlayState& s = (*session)->state();
    ASSERT_TRUE(s.worker);
    // The real worker is stopped and awaited first, so that no answer of its own can slip in
    // between the ones made up below.
    s.worker->stop();
    s.worker->wait_ended();
    // Hovering the editor; an answer about the terminal arrives.
    (*session)->dispatch(platform::Event{
        .kind = EventKind::MouseMove, .window = (*session)->window(), .pos = {200, 200}});
    // The list runs from front to back: the terminal is 0 and the editor 1.
    ASSERT_EQ(s.hovered, std::optional<std::size_t>{1});
    auto fresh = std::make_shared<ElementQuery>();
    // No thread stands behind this query, so it is marked as ended from the start; the test itself
    // supplies its answers.
    fresh->mark_ended();
    s.worker = fresh;
    // The rectangle lies within the editor and contains the pointer, so the window id is the only
    // ground for refusing it.
    ASSERT_TRUE(fresh->store_result(
        ElementAnswer{ElementResultState::Found, rig.terminal, Rect{150, 150, 100, 100}}));
    take_element_result(s);
    EXPECT_FALSE(s.element);
    // With the answer dropped, the selection is still the hovered window as a whole.
    EXPECT_EQ(current_selection(s), std::optional<Rect>{kEditor});
    // The same rectangle with the right window id is accepted, which shows that the refusal above
    // was about the window.
    ASSERT_TRUE(fresh->store_result(
        ElementAnswer{ElementResultState::Found, rig.editor, Rect{150, 150, 100, 100}}));
    take_element_result(s);
    EXPECT_EQ(current_selection(s), (std::optional<Rect>{Rect{150, 150, 100, 100}}));
}

TEST(OverlayElements, TheShareOfHugeWindowsIsComputedWithoutOverflow) {
    Scene rig;
    auto session = OverlaySession::open(rig.env(), core::CaptureMode::Region, rig.clock.now(),
                                        rig.settings, list_monitors(rig.desktop), kScreen);
    ASSERT_TRUE(session.has_value());
    OverlayState& s = (*session)->state();
    auto query = std::make_shared<ElementQuery>();
    query->mark_ended();
    s.worker = query;
    s.options.detect_elements = true;
    // A window of the largest size a rectangle holds (as a stored or reported one may be), and
    // one of tens of megapixels.
    struct Case {
        Rect window;
        Rect element;
        bool accepted;
    };
    // INT32_MAX squared still fits in 64 signed bits, but not once multiplied by 100. The rows
    // divide by 100 before multiplying to stay in range themselves. For the smaller window, 7680 *
    // 4320 * 100 is past 32 signed bits; its limit is 4320 * 0.85 = 3672 rows, so 3671 passes and
    // 3672 does not.
    const Case cases[] = {
        {{0, 0, INT32_MAX, INT32_MAX}, {0, 0, INT32_MAX, INT32_MAX / 100 * 82}, true},
        {{0, 0, INT32_MAX, INT32_MAX}, {0, 0, INT32_MAX, INT32_MAX / 100 * 87}, false},
        {{0, 0, 7680, 4320}, {0, 0, 7680, 3671}, true},
        {{0, 0, 7680, 4320}, {0, 0, 7680, 3672}, false},
    };
    for (const Case& c : cases) {
        s.windows = {SnapWindow{c.window, rig.terminal}};
        // An index into the list just replaced, which has one entry.
        s.hovered = 0;
        // Cleared so that an element accepted in the previous row cannot pass for this row's
        // result.
        s.element.reset();
        // The point lies inside each row's window and element, so only the share decides.
        s.cursor = Point{10, 10};
        ASSERT_TRUE(
            query->store_result(ElementAnswer{ElementResultState::Found, rig.terminal, c.element}));
        take_element_result(s);
        EXPECT_EQ(s.element.has_value(), c.accepted) << c.element.h;
    }
}

// ---- Colour picking.

void shift_click(Scene& rig, Point p) {
    // The modifier and the click form a single step, so Shift is down exactly while the click
    // happens and is released before the next step.
    rig.step([&rig, p] {
        rig.desktop.press_key(platform::kKeyShift);
        rig.desktop.click(p);
        rig.desktop.release_key(platform::kKeyShift);
    });
}

std::uint32_t rgb_at(const core::Image& img, Point p) {
    // The bytes lie in the order blue, green, red, and the result packs them as 0xRRGGBB. The
    // point must be inside the image: a negative coordinate would become a huge unsigned one.
    const std::uint8_t* px = img.pixel(std::uint32_t(p.x), std::uint32_t(p.y));
    return (std::uint32_t{px[2]} << 16) | (std::uint32_t{px[1]} << 8) | px[0];
}

TEST(OverlayColors, ShiftClicksAddColoursAndEscHandsThemOver) {
    Scene rig;
    rig.settings.overlay.start_color = true;
    rig.settings.overlay.detect_windows = false;
    const core::Image before = rig.composite(kScreen);
    shift_click(rig, {600, 400});
    shift_click(rig, {200, 200});
    shift_click(rig, {1500, 50});
    rig.key(platform::kKeyEscape);
    // Colour picking yields no image, so the run counts as cancelled even when colours were
    // picked.
    check(rig, rig.run_overlay(core::CaptureMode::Color), before, cancelled());
    const auto session = take_color_session();
    ASSERT_TRUE(session);
    // The colours keep the order of the clicks, and the last one is the bare desktop's grey.
    EXPECT_EQ(session->colors, (std::vector<std::uint32_t>{rgb_at(before, {600, 400}),
                                                           rgb_at(before, {200, 200}), 0x808080}));
    // A Shift click only collects: nothing is marked as copied and the clipboard is not touched.
    EXPECT_EQ(session->copied, std::nullopt);
    EXPECT_TRUE(rig.clipboard.transactions().empty());
}

TEST(OverlayColors, TabAloneStillLeavesASessionWithTheNewFormat) {
    Scene rig;
    rig.settings.overlay.start_color = true;
    rig.key(platform::kKeyTab);
    rig.key(platform::kKeyEscape);
    const core::Image before = rig.composite(kScreen);
    check(rig, rig.run_overlay(core::CaptureMode::Color), before, cancelled());
    // Changing the format is enough to leave a session, even with an empty list of colours.
    EXPECT_EQ(take_color_session(), (ColorSession{{}, std::nullopt, core::ColorFormat::HexBare}));
}

TEST(OverlayColors, APlainClickCopiesAndEndsTheRun380MsLater) {
    Scene rig;
    rig.settings.overlay.start_color = true;
    rig.settings.overlay.color_format = core::ColorFormat::Rgb;
    rig.settings.overlay.color_copied = "Copied {hex}";
    const core::Image before = rig.composite(kScreen);
    const std::uint32_t c = rgb_at(before, {600, 400});
    Instant clicked{};
    rig.move({600, 400});
    rig.step([&] {
        // Read inside the step, at the moment of the click; outside it the clock would give the
        // time of queueing.
        clicked = rig.clock.now();
        rig.desktop.click({600, 400});
    });
    // Input during the last feedback is ignored.
    rig.key(platform::kKeyTab);
    const OverlayResult result = rig.run_overlay(core::CaptureMode::Color);
    check(rig, result, before, cancelled());
    // The overlay stays up for the feedback after copying and then closes by itself, with no Esc
    // in the script.
    EXPECT_EQ(rig.clock.now() - clicked, 380ms);
    const std::string text = format_color(c, core::ColorFormat::Rgb);
    EXPECT_EQ(rig.clipboard.contents()[platform::kClipboardText], utf16_block(text));
    // The format is still Rgb, so the late Tab had no effect. The one colour is both in the list
    // and marked as copied.
    EXPECT_EQ(take_color_session(), (ColorSession{{c}, c, core::ColorFormat::Rgb}));
}

TEST(OverlayColors, AHeldClipboardShowsTheFailureAndTheRunGoesOn) {
    Scene rig;
    rig.settings.overlay.start_color = true;
    rig.settings.overlay.copy_failed = "Copy failed";
    // While the clipboard is held the overlay cannot write to it, so the plain click below fails
    // to copy.
    rig.clipboard.hold(true);
    rig.click({600, 400});
    rig.step([&] {
        // The feedback replaced the hint; it goes after 1500 ms.
        EXPECT_EQ(rig.desktop.surfaces_list().size(), 1u);
    });
    rig.key(platform::kKeyEscape);
    const core::Image before = rig.composite(kScreen);
    check(rig, rig.run_overlay(core::CaptureMode::Color), before, cancelled());
    // A colour whose copy failed is not added to the list either.
    EXPECT_EQ(take_color_session(), std::nullopt) << "nothing picked, format unchanged";
}

TEST(OverlayColors, CEntersColourPickingAndEscReturnsToSelection) {
    Scene rig;
    rig.key(letter('C'));
    shift_click(rig, {600, 400});
    // In a run that began as a selection, Esc leaves colour picking only, and the drag after it
    // ends the run normally.
    rig.key(platform::kKeyEscape);
    rig.drag({10, 10}, {19, 14});
    const core::Image before = rig.composite(kScreen);
    check(rig, rig.run_overlay(), before, region({10, 10, 10, 5}));
    // The session is handed over although the run ended with an image, so a caller has to take it
    // in that case as well.
    const auto session = take_color_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->colors, std::vector<std::uint32_t>{rgb_at(before, {600, 400})});
}

TEST(OverlayColors, InAColourRunCDoesNothingAndTheRightButtonCancels) {
    Scene rig;
    rig.settings.overlay.start_color = true;
    rig.key(letter('C'));
    // In a selection run this key would end the run with all monitors.
    rig.key(letter('A'));  // swallowed while colour picking
    rig.move({300, 300});
    rig.down(MouseButton::Right);
    const core::Image before = rig.composite(kScreen);
    check(rig, rig.run_overlay(core::CaptureMode::Color), before, cancelled());
    EXPECT_EQ(take_color_session(), std::nullopt);
}

// ---- Lifecycle.

TEST(OverlayLifecycle, EscWhileAnotherProgramKeepsTheForegroundCancelsWithin50Ms) {
    Scene rig;
    rig.desktop.set_foreground(rig.editor);
    // With the foreground locked, the editor keeps it while the overlay is up, so Esc has to reach
    // the overlay all the same.
    rig.desktop.set_foreground_locked(true);
    Instant pressed{};
    rig.step(
        [&] {
            pressed = rig.clock.now();
            // The key is pressed and never released; the press alone must cancel.
            rig.desktop.press_key(platform::kKeyEscape);
        },
        1234ms);
    const OverlayResult result = rig.run_overlay();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_LE(rig.clock.now() - pressed, 50ms);
    EXPECT_TRUE(rig.desktop.surfaces_list().empty());
}

TEST(OverlayLifecycle, CancelledByDeactivationCloseOrQuit) {
    struct Way {
        const char* name;
        std::function<void(Scene&)> act;
    };
    const Way ways[] = {
        {"another window comes to the front",
         [](Scene& r) { r.step([&r] { r.desktop.set_foreground(r.editor); }); }},
        {"the surface is asked to close",
         [](Scene& r) {
             // The surface is looked up when the step is played, as it does not exist while the
             // script is being written.
             r.step([&r] { r.desktop.request_close(r.desktop.surfaces_list().at(0)); });
         }},
        {"the thread is asked to quit",
         [](Scene& r) {
             // The code is an arbitrary mark that shows below whether the request came through
             // unaltered.
             r.step([&r] { r.queue.post(Event{.kind = EventKind::Quit, .code = 7}); });
         }},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        Scene rig;
        w.act(rig);
        rig.drag({10, 10}, {19, 14});  // comes too late
        const OverlayResult result = rig.run_overlay();
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->has_value());
        EXPECT_TRUE(rig.desktop.surfaces_list().empty());
        // What is still queued after the run is what the program's own loop will see next. A quit
        // request must be among it, or the program would carry on after being told to stop.
        const std::vector<Event> left = rig.queue.drain();
        // The kind of row is recognised by the word "quit" in its name, so renaming a row can
        // change what is expected of it.
        const bool quit = std::string_view(w.name).find("quit") != std::string_view::npos;
        if (quit) {
            ASSERT_EQ(left.size(), 1u) << "the quit request is posted again";
            EXPECT_EQ(left[0].kind, EventKind::Quit);
            EXPECT_EQ(left[0].code, 7u);
        } else {
            EXPECT_TRUE(left.empty());
        }
    }
}

TEST(OverlayLifecycle, AHotkeyPressedMeanwhileIsDiscarded) {
    Scene rig;
    // Registered on the queue that the overlay reads, so the press during the run really posts an
    // event there. Without a registration the test would pass for no reason.
    ASSERT_EQ(rig.desktop.register_hotkey(rig.queue, 1, 0, platform::kKeyPrintScreen).outcome,
              platform::HotkeyOutcome::Registered);
    rig.key(platform::kKeyPrintScreen);
    rig.drag({10, 10}, {19, 14});
    const core::Image before = rig.composite(kScreen);
    check(rig, rig.run_overlay(), before, region({10, 10, 10, 5}));
    EXPECT_TRUE(rig.queue.drain().empty()) << "neither now nor after the overlay closed";
}

TEST(OverlayLifecycle, ALaterRunReusesTheFrameBuffersAndStillCutsTheDesktopOfItsOwnTime) {
    Scene rig;
    rig.drag({10, 10}, {19, 14});
    // The order in which the two arguments are evaluated is unspecified; either works here because
    // this run changes nothing on the desktop.
    check(rig, rig.run_overlay(), rig.composite(kScreen), region({10, 10, 10, 5}));
    // The grab, the back buffer and the surface's pixels were given back.
    EXPECT_EQ(rig.desktop.kept_frame_buffers(), 3u);

    // The desktop changes; the next run's buffers still hold the last run's pictures.
    rig.desktop.update_window(
        rig.editor, [](test::SimWindowSpec& w) { w.content = noise_image(800, 600, 99); });
    // The region is 420 - 150 + 1 = 271 by 380 - 120 + 1 = 261 and lies in the part of the editor
    // that the terminal does not cover. A picture left from the last run would show the old
    // content there.
    rig.drag({150, 120}, {420, 380});
    // Composed after the content changed, so it is the desktop of the second run.
    const core::Image now = rig.composite(kScreen);
    check(rig, rig.run_overlay(), now, region({150, 120, 271, 261}));
    EXPECT_EQ(rig.desktop.kept_frame_buffers(), 3u) << "reused, not added to";
}

TEST(OverlayLifecycle, FWithoutMonitorsIsAnEmptySelection) {
    Scene rig;
    rig.key(letter('F'));
    // The free function is called directly to pass an empty monitor list, while the area keeps its
    // size.
    const OverlayResult result = run_overlay(rig.env(), core::CaptureMode::Region, rig.clock.now(),
                                             rig.settings, {}, kScreen);
    // F without a monitor ends the run with an error, unlike L or W, which do nothing when they
    // find nothing.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), core::CoreError::empty_selection());
    EXPECT_TRUE(rig.desktop.surfaces_list().empty());
}

TEST(OverlayLifecycle, TextModeCarriesTheTextActionUnlessAnotherWasChosen) {
    // Enter leaves the mode's own action in place, while P replaces it.
    for (const auto& [key, action] : {std::pair{platform::kKeyEnter, OverlayAction::Text},
                                      std::pair{letter('P'), OverlayAction::Pin}}) {
        Scene rig;
        rig.move({200, 200});
        rig.key(key);
        const core::Image before = rig.composite(kScreen);
        const OverlayResult result = rig.run_overlay(core::CaptureMode::Text);
        check(rig, result, before, window(kEditor, "Editor", action));
        // The mode still says how the run was started, even when the chosen action is another.
        EXPECT_EQ((*result)->mode, core::CaptureMode::Text);
    }
}

TEST(OverlayLifecycle, TimingsLeaveTheUsersSelectingTimeOutOfTheTotal) {
    Scene rig;
    // An empty step that only lets five seconds pass, standing for a user who hesitates.
    rig.step([] {}, 5s);
    rig.drag({10, 10}, {19, 14});
    // Dated 100 ms back, so the timings begin with a known wait. No simulated time passes while
    // grabbing and showing, which is why both figures below are exactly 100.
    const Instant requested = rig.clock.now() - 100ms;
    const OverlayResult result = run_overlay(rig.env(), core::CaptureMode::Region, requested,
                                             rig.settings, list_monitors(rig.desktop), kScreen);
    ASSERT_TRUE(result && *result);
    const core::CapturePerf& p = (**result).perf;
    EXPECT_FLOAT_EQ(p.grab_ms, 100.0f);
    EXPECT_FLOAT_EQ(p.to_overlay_ms, 100.0f);
    EXPECT_GE(p.select_ms, 5000.0f);
    // The five seconds and more of selecting appear in select_ms alone; the total is the time to
    // show the overlay plus the time to cut.
    EXPECT_FLOAT_EQ(p.total_ms, p.to_overlay_ms + p.crop_ms);
}

TEST(OverlayLifecycle, FailuresBeforeTheSurfaceIsShown) {
    {
        Scene rig;
        // The grab comes before the surface, so this failure must end the run with nothing on the
        // screen.
        rig.desktop.set_grab_failure(platform::GrabFailure{platform::GrabFailure::Step::Copy, 6});
        const OverlayResult result = rig.run_overlay();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, core::CoreError::Kind::Capture);
        EXPECT_TRUE(rig.desktop.surfaces_list().empty());
    }
    {
        Scene rig;
        // The code given here has to appear in the error's message.
        rig.desktop.set_surface_failure(1400);
        const OverlayResult result = rig.run_overlay();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  core::CoreError::capture("overlay window creation failed (1400)"));
    }
}

TEST(OverlayLifecycle, TheFrozenPictureIsWhatIsCutEvenWhenTheScreenChanges) {
    Scene rig;
    const core::Image before = rig.composite(kScreen);
    // The terminal closes while the overlay is up, after the grab.
    rig.step([&] { rig.desktop.close_window(rig.terminal); });
    // The region, 500 by 400 from (400,250), covers parts of both windows, so a cut from the live
    // screen would lack the terminal.
    rig.drag({400, 250}, {899, 649});
    check(rig, rig.run_overlay(), before, region({400, 250, 500, 400}));
}

TEST(OverlayLifecycle, ASecondMonitorsRunsAreNumberedByTheSortedList) {
    Scene rig;
    // The monitors are given right one first on purpose: numbered as given, DP-2 would be 0, and
    // numbered as sorted it is 1.
    rig.desktop.set_monitors({test::sim_monitor("DP-2", test::Edges{1920, 0, 3200, 1024}, 144),
                              test::sim_monitor("DP-1", test::Edges{0, 0, 1920, 1080}, 96, true)});
    rig.move({2500, 500});
    rig.key(letter('F'));
    const Rect vs = rig.desktop.virtual_screen();
    // The virtual screen starts at (0,0) here too, so the monitor's rectangle can be cut from this
    // picture without shifting it.
    const core::Image before = rig.composite(vs);
    const OverlayResult result = rig.run_overlay();
    ASSERT_TRUE(result && *result);
    // 3200 - 1920 = 1280 wide, with the monitor's own height of 1024 and not the 1080 of its
    // neighbour.
    EXPECT_EQ((**result).rect, (Rect{1920, 0, 1280, 1024}));
    EXPECT_EQ((**result).source, CaptureSource::monitor(1));
    EXPECT_EQ((**result).monitor, std::optional<std::uint64_t>{1});
    EXPECT_TRUE((**result).image == *core::crop_view(before.view(), Rect{1920, 0, 1280, 1024}));
}

}  // namespace
}  // namespace zv::desktop
