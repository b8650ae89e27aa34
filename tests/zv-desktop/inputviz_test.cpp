// The input overlay: which presses become clicks and bubbles (tables of key events), the running
// overlay's threads on the simulated desktop's hooks, and the rings and bubbles it paints,
// checked on the frame's bytes with the block-glyph font.

#include "zv-desktop/inputviz.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "zv-core/text.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Instant;
using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
using platform::kModWin;

// Time zero for the tests that feed events by hand; the state stores milliseconds since it. It is
// not the clock's own zero, which leaves room for an event stamped before the start.
const Instant kStart{std::chrono::seconds(100)};

// Builds a key press at_ms after kStart. The focus result travels with the event, so whether a key
// may be shown is settled by the field that was focused at the press.
InputEvent key(std::uint32_t mods, platform::KeyCode k, std::uint64_t at_ms,
               FocusCheck focus = FocusCheck::NotPassword, bool altgr = false) {
    InputEvent e;
    e.kind = InputEvent::Kind::Key;
    e.modifiers = mods;
    e.key = k;
    e.altgr = altgr;
    e.time = kStart + std::chrono::milliseconds(at_ms);
    e.focus = focus;
    return e;
}

// Builds a click in screen coordinates. Button 1 is the right one and 2 the middle one, as the
// ring colours further down expect.
InputEvent click(std::int32_t x, std::int32_t y, std::uint64_t at_ms, std::uint8_t button = 0) {
    InputEvent e;
    e.kind = InputEvent::Kind::Click;
    e.x = x;
    e.y = y;
    e.button = button;
    e.time = kStart + std::chrono::milliseconds(at_ms);
    return e;
}

// Size and position keep the defaults of InputVizOptions; the drawing tests that depend on them
// set their own.
core::InputVizOptions all_keys(core::KeysMode mode = core::KeysMode::All) {
    return core::InputVizOptions{.clicks = true, .keys = true, .keys_mode = mode};
}

// The bubbles after feeding the events, each handled the moment it was pressed.
std::vector<KeyBubble> bubbles_after(const std::vector<InputEvent>& events,
                                     core::InputVizOptions options = all_keys(),
                                     std::vector<std::string> hotkeys = {"Ctrl+Shift+G"}) {
    InputVizState state;
    state.options = options;
    const auto pairs = hotkey_pairs(hotkeys);
    // Passing the press's own time as the handling time makes the delay zero, so the limit on late
    // keystrokes never drops an event here.
    for (const InputEvent& e : events) apply_input_event(state, e, kStart, pairs, e.time);
    return {state.bubbles.begin(), state.bubbles.end()};
}

// A bubble of typed text: the flag lets later typing join it, and the count stays 1. The time is
// that of the last key that joined, not of the first.
KeyBubble typed(std::vector<std::string> labels, std::uint64_t t) {
    return KeyBubble{std::move(labels), t, 1, true};
}
// A bubble of one shortcut. Repeats raise the count and move the time to the latest press instead
// of adding labels.
KeyBubble shortcut(std::string label, std::uint64_t t, std::uint32_t count = 1) {
    return KeyBubble{{std::move(label)}, t, count, false};
}

// These labels are for viewers and differ from the hotkey texts: Win reads Super, PrintScreen
// reads Print, and the parts have blanks around the plus. The byte escapes are UTF-8 for single
// symbols, the first of them a left arrow.
TEST(InputOverlayKeys, LabelsOfCombinations) {
    struct Case {
        std::uint32_t mods;
        platform::KeyCode key;
        std::string_view label;
    };
    const Case cases[] = {
        {kModCtrl | kModShift, 0x25, "Ctrl + Shift + \xE2\x86\x90"},
        {kModCtrl, 0x6B, "Ctrl + Num +"},
        {0, 0x65, "Num 5"},
        {0, 0x74, "F5"},
        {kModAlt | kModWin, 0x2C, "Alt + Super + Print"},
        {0, 0xC0, "`"},
        {0, 0xDC, "\\"},
        {kModCtrl, 0x08, "Ctrl + \xE2\x8C\xAB"},
        {0, 0x22, "PgDn"},
        {0, 0x0D, "Enter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(key_combo_label(c.mods, c.key), c.label);
    }
}

// The joining gap is measured from the bubble's latest press, not from its first: four presses 999
// ms apart span 2997 ms and still make one bubble, while a single gap of 1000 ms starts another.
// At most three bubbles are kept.
TEST(InputOverlayKeys, PressesBecomeBubbles) {
    // AltGr arrives as Ctrl and Alt together with the altgr flag set. Those two modifiers are then
    // ignored and the key counts as typing, unless Win is held too, which makes it a shortcut
    // showing all of them.
    struct Case {
        std::string_view name;
        std::vector<InputEvent> events;
        std::vector<KeyBubble> bubbles;
        core::KeysMode mode = core::KeysMode::All;
    };
    std::vector<InputEvent> hello;
    // Letter key codes equal their ASCII values, so the characters serve as keys. Each gap is the
    // longest that still joins, and the last press falls at 4 x 999 = 3996 ms.
    for (std::uint64_t i = 0; i < 5; ++i) hello.push_back(key(0, "HELLO"[i], i * 999));
    std::vector<InputEvent> twenty;
    std::vector<std::string> last14;
    for (std::uint64_t i = 0; i < 20; ++i) {
        twenty.push_back(key(0, 'A' + i, i * 100));
        // Twenty labels less the fourteen kept leaves six to drop, so the expected bubble runs
        // from G to T.
        if (i >= 6) last14.push_back(std::string(1, static_cast<char>('A' + i)));
    }
    // clang-format off
    const Case cases[] = {
        {"shortcut pressed four times within 999 ms counts up",
         {key(kModCtrl, 'C', 0), key(kModCtrl, 'C', 999), key(kModCtrl, 'C', 1998),
          key(kModCtrl, 'C', 2997)},
         {shortcut("Ctrl + C", 2997, 4)}},
        {"a pause over 999 ms starts a new bubble",
         {key(kModCtrl, 'C', 0), key(kModCtrl, 'C', 1000)},
         {shortcut("Ctrl + C", 0), shortcut("Ctrl + C", 1000)}},
        {"typing joins one bubble", hello, {typed({"H", "E", "L", "L", "O"}, 3996)}},
        {"a typed bubble keeps the last 14 labels", twenty, {typed(last14, 1900)}},
        {"Shift+1 is typed as 1", {key(kModShift, '1', 0)}, {typed({"1"}, 0)}},
        {"Ctrl+Shift+S is a shortcut", {key(kModCtrl | kModShift, 'S', 0)},
         {shortcut("Ctrl + Shift + S", 0)}},
        {"AltGr+Q is typed as Q", {key(kModCtrl | kModAlt, 'Q', 0, FocusCheck::NotPassword, true)},
         {typed({"Q"}, 0)}},
        {"AltGr with Win is a shortcut",
         {key(kModCtrl | kModAlt | kModWin, 'Q', 0, FocusCheck::NotPassword, true)},
         {shortcut("Ctrl + Alt + Super + Q", 0)}},
        {"F5 and Enter alone are shortcuts", {key(0, 0x74, 0), key(0, 0x0D, 10)},
         {shortcut("F5", 0), shortcut("Enter", 10)}},
        {"Shift+Tab is typed with its modifier", {key(kModShift, 0x09, 0)},
         {typed({"Shift + Tab"}, 0)}},
        {"a shortcut after typing starts its own bubble",
         {key(0, 'A', 0), key(kModCtrl, 'S', 10), key(0, 'B', 20)},
         {typed({"A"}, 0), shortcut("Ctrl + S", 10), typed({"B"}, 20)}},
        {"a fourth bubble drops the oldest",
         {key(0, 0x74, 0), key(0, 0x75, 10), key(0, 0x76, 20), key(0, 0x77, 30)},
         {shortcut("F6", 10), shortcut("F7", 20), shortcut("F8", 30)}},
        {"shortcuts mode hides typing, not Enter or Esc",
         {key(0, 'A', 0), key(0, 0x0D, 10), key(0, 0x1B, 20), key(kModShift, 'B', 30)},
         {shortcut("Enter", 10), shortcut("Esc", 20)},
         core::KeysMode::Shortcuts},
        {"a password field shows nothing, shortcuts included",
         {key(0, 'A', 0, FocusCheck::Password), key(kModCtrl, 'S', 10, FocusCheck::Password)},
         {}},
        {"an undetermined focus shows only shortcuts",
         {key(0, 'A', 0, FocusCheck::Undetermined),
          key(kModCtrl, 'S', 10, FocusCheck::Undetermined)},
         {shortcut("Ctrl + S", 10)}},
        {"the recording hotkey never shows, an extra modifier does",
         {key(kModCtrl | kModShift, 'G', 0), key(kModCtrl | kModShift | kModAlt, 'G', 10)},
         {shortcut("Ctrl + Alt + Shift + G", 10)}},
        {"modifiers and lock keys alone add nothing",
         {key(kModShift, 0x10, 0), key(kModCtrl, 0xA2, 1), key(0, 0x14, 2), key(0, 0x90, 3),
          key(0, 0x91, 4), key(0, 0x13, 5), key(kModWin, 0x5B, 6), key(0, 0, 7), key(0, 0xFF, 8)},
         {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole bubbles are compared, oldest first, with their times and counts. The default
        // hotkey list applies to every row, so Ctrl+Shift+G is held back in all of them.
        EXPECT_EQ(bubbles_after(c.events, all_keys(c.mode)), c.bubbles);
    }
}

TEST(InputOverlayKeys, LateKeystrokesAndSwitchedOffOptions) {
    InputVizState state;
    state.options = all_keys();
    // Handled 1.5 s after the press it still shows; a millisecond later it is dropped.
    InputEvent on_time = key(kModCtrl, 'S', 0);
    apply_input_event(state, on_time, kStart, {}, on_time.time + 1500ms);
    InputEvent late = key(kModCtrl, 'O', 10);
    // The late press has a different label, so if it were accepted it would show up as a second
    // bubble.
    apply_input_event(state, late, kStart, {}, late.time + 1501ms);
    ASSERT_EQ(state.bubbles.size(), 1u);
    EXPECT_EQ(state.bubbles.front().labels.front(), "Ctrl + S");

    // Both events are on time and the focus is no password field, so only the switches can keep
    // the lists empty.
    InputVizState off;
    off.options = core::InputVizOptions{.clicks = false, .keys = false};
    apply_input_event(off, key(kModCtrl, 'S', 0), kStart, {}, kStart);
    apply_input_event(off, click(1, 2, 0), kStart, {}, kStart);
    EXPECT_TRUE(off.bubbles.empty());
    EXPECT_TRUE(off.clicks.empty());
}

TEST(InputOverlayKeys, TheThirtyThirdClickDropsTheOldest) {
    InputVizState state;
    state.options = all_keys();
    for (std::int32_t i = 0; i < 33; ++i) {
        // Position, time and button all follow from i, so a mark shows which click it came from.
        apply_input_event(state, click(i, -i, 5 * i, static_cast<std::uint8_t>(i % 3)), kStart, {},
                          kStart);
    }
    ASSERT_EQ(state.clicks.size(), 32u);
    // Click 0 is gone, so the front is i = 1, at 5 ms with button 1. The back is i = 32: 5 x 32 =
    // 160 ms, and 32 % 3 gives button 2.
    EXPECT_EQ(state.clicks.front(), (ClickMark{5, 1, -1, 1}));
    EXPECT_EQ(state.clicks.back(), (ClickMark{160, 32, -32, 2}));
    // A press stamped before the overlay started counts as its start.
    const Instant before = kStart - 5ms;
    InputEvent early = click(7, 7, 0);
    early.time = before;
    apply_input_event(state, early, kStart, {}, kStart);
    // The offset from the start would be -5 ms; it is held at 0, which keeps it from wrapping
    // round to a huge time.
    EXPECT_EQ(state.clicks.back().time, 0u);
}

// ---- the running overlay on the simulated desktop's hooks --------------------------------------

struct HookRig {
    platform::sim::SimClock clock;
    platform::sim::SimDesktop desktop;
    // Not atomic, so the tests set it before the overlay starts or after wait_handled has
    // returned, with no key press pending in between.
    FocusCheck focus = FocusCheck::NotPassword;
    // Counts the focus checks. It is atomic because the callback may run on one of the overlay's
    // threads while the test reads it.
    std::atomic<int> probes{0};
    InputOverlayEnv env() {
        return InputOverlayEnv{
            .hooks = desktop,
            .clock = clock,
            .focus =
                [this] {
                    ++probes;
                    return focus;
                },
            .fonts = [](const core::FontSpec&) { return core::make_block_font(); }};
    }
};

TEST(InputOverlayRun, ClicksAndKeysArriveThroughTheHooks) {
    HookRig rig;
    // A text that is no hotkey does not keep the overlay from starting.
    const std::vector<std::string> hotkeys = {"Ctrl+Shift+G", "not a key"};
    auto overlay = start_input_overlay(rig.env(), all_keys(), hotkeys);
    ASSERT_TRUE(overlay);
    // With clicks and keys both on, an overlay holds two hooks, and it publishes its hook thread's
    // id for as long as it runs.
    EXPECT_EQ(rig.desktop.installed_hooks(), 2u);
    EXPECT_NE(input_hook_thread_id().load(), 0u);

    // The simulated clock moves only here, so the click and the later shortcut are both stamped
    // 250 ms.
    rig.clock.advance(250ms);
    rig.desktop.click(core::Point{40, 30}, platform::MouseButton::Right);
    // Events are handled on another thread, so the state is read only after this wait. The number
    // is a total since the overlay started, which is why later calls ask for 6 and then 7.
    overlay->wait_handled(1);
    // Injected input, releases, moves and the wheel add nothing.
    rig.desktop.set_injecting(true);
    rig.desktop.click(core::Point{5, 5});
    rig.desktop.press_combo(kModCtrl, 'X');
    rig.desktop.set_injecting(false);
    rig.desktop.move_pointer(core::Point{90, 90});
    rig.desktop.wheel(120);
    // The hotkey's presses count as handled although they never show, so the next wait has to
    // include them.
    rig.desktop.press_combo(kModCtrl | kModShift, 'G');  // the recording hotkey
    rig.desktop.press_combo(kModCtrl, 'S');
    // The click, then Ctrl, Shift and G, then Ctrl and S.
    overlay->wait_handled(6);
    {
        InputVizState& st = overlay->state();
        // The overlay's thread writes the same lists, so they are read under the state's lock. The
        // inner block releases it before the overlay has to handle another key.
        std::lock_guard lock(st.lock);
        ASSERT_EQ(st.clicks.size(), 1u);
        EXPECT_EQ(st.clicks.front(), (ClickMark{250, 40, 30, 1}));
        ASSERT_EQ(st.bubbles.size(), 1u);
        EXPECT_EQ(st.bubbles.front(), shortcut("Ctrl + S", 250));
    }
    // The password check was made for each key press that was not synthesised.
    EXPECT_EQ(rig.probes.load(), 2);

    // A second overlay while this one runs: none, and this one goes on.
    EXPECT_FALSE(start_input_overlay(rig.env(), all_keys(), {}));
    // This key brings the total to 7, which shows that the refused second start left the first
    // overlay's hooks working.
    rig.desktop.tap(0x74);
    overlay->wait_handled(7);
    // Destroying the overlay removes the hooks and clears the thread id before it returns; the
    // checks below do not wait for anything.
    overlay.reset();
    EXPECT_EQ(rig.desktop.installed_hooks(), 0u);
    EXPECT_EQ(input_hook_thread_id().load(), 0u);
}

TEST(InputOverlayRun, TheFocusIsTheOneAtThePress) {
    HookRig rig;
    rig.focus = FocusCheck::Password;
    auto overlay = start_input_overlay(rig.env(), all_keys(), {});
    ASSERT_TRUE(overlay);
    rig.desktop.tap('P');
    overlay->wait_handled(1);
    // Changed only once P has been handled. P stays hidden although the focus is no longer a
    // password field when the state is read, so the result taken at the press is the one that
    // counts.
    rig.focus = FocusCheck::NotPassword;
    rig.desktop.tap('Q');
    overlay->wait_handled(2);
    InputVizState& st = overlay->state();
    // Declared after the overlay, so the lock is released before the overlay is destroyed at the
    // end of the test.
    std::lock_guard lock(st.lock);
    ASSERT_EQ(st.bubbles.size(), 1u);
    EXPECT_EQ(st.bubbles.front(), typed({"Q"}, 0));
}

TEST(InputOverlayRun, NoOverlayWhenSwitchedOffOrHooksFail) {
    HookRig rig;
    // Default options have clicks and keys off, so no hook is installed and no thread id is
    // published.
    EXPECT_FALSE(start_input_overlay(rig.env(), core::InputVizOptions{}, {}));
    EXPECT_EQ(rig.desktop.installed_hooks(), 0u);
    EXPECT_EQ(input_hook_thread_id().load(), 0u);

    test::captured_log();
    rig.desktop.set_hook_failure(5);
    EXPECT_FALSE(start_input_overlay(rig.env(), all_keys(), {}));
    EXPECT_EQ(rig.desktop.installed_hooks(), 0u);
    // A failed start must leave nothing behind. Only one overlay can run at a time, so a leftover
    // would make the later start below fail too.
    EXPECT_EQ(input_hook_thread_id().load(), 0u);
    EXPECT_NE(test::captured_log().find("input overlay: hooks failed"), std::string::npos);

    // Once the hooks work again an overlay starts.
    rig.desktop.set_hook_failure(std::nullopt);
    // One of the two switches is enough. The overlay is a temporary and ends with this statement,
    // before the rig does.
    EXPECT_TRUE(start_input_overlay(rig.env(), core::InputVizOptions{.clicks = true}, {}));
}

// ---- drawing ------------------------------------------------------------------------------------

KeyCapCache block_caps() {
    // The requested font is ignored and the block font is always used, so text has a known size
    // and solid glyphs to sample.
    return KeyCapCache([](const core::FontSpec&) { return core::make_block_font(); });
}

// A frame of four bytes per pixel, blue, green, red and alpha, with rows from the top and no
// padding between them. It starts opaque black, so whatever is drawn stands out.
struct Canvas {
    std::int32_t w = 0, h = 0;
    std::vector<std::uint8_t> px;
    Canvas(std::int32_t width, std::int32_t height)
        : w(width), h(height), px(std::size_t(width) * height * 4, 0) {
        for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    }
    // There is no range check, so callers keep x and y inside the frame.
    const std::uint8_t* at(std::int32_t x, std::int32_t y) const {
        return &px[(std::size_t(y) * w + x) * 4];
    }
    // {b, g, r}
    std::array<int, 3> bgr(std::int32_t x, std::int32_t y) const {
        const std::uint8_t* p = at(x, y);
        return {p[0], p[1], p[2]};
    }
    // The box of every pixel that is no longer black.
    core::Rect changed() const {
        // The box starts inside out, so the first painted pixel sets all four sides. If none is
        // found x1 stays -1 and the result is an empty Rect. Both ends are inclusive, hence the +
        // 1: a single pixel gives a width of 1.
        std::int32_t x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (std::int32_t y = 0; y < h; ++y) {
            for (std::int32_t x = 0; x < w; ++x) {
                const std::uint8_t* p = at(x, y);
                if (p[0] || p[1] || p[2]) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y);
                    x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
            }
        }
        if (x1 < 0) return {};
        return core::Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }
};

TEST(InputOverlayDraw, BubbleSizeAndPlaceFollowTheDpi) {
    // The block font's line is 13 pixels high and 8 per character.
    struct Case {
        std::uint32_t dpi;
        core::InputVizSize size;
        core::InputVizPosition position;
        std::uint32_t font;
        std::int32_t margin, pad_x, pad_y;
    };
    // The expected margin and paddings are 0.9, 0.75 and 0.4 of the font's pixel height, with the
    // fraction dropped: 30 gives 27, 22 and 12, and 56 gives 50, 42 and 22. A dpi of 0 still
    // draws, with text 8 pixels high.
    const Case cases[] = {
        {96, core::InputVizSize::Medium, core::InputVizPosition::BottomLeft, 20, 18, 15, 8},
        {144, core::InputVizSize::Medium, core::InputVizPosition::BottomRight, 30, 27, 22, 12},
        {0, core::InputVizSize::Small, core::InputVizPosition::TopCenter, 8, 7, 6, 3},
        {192, core::InputVizSize::Large, core::InputVizPosition::BottomCenter, 56, 50, 42, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        InputVizState state;
        state.options = all_keys();
        state.options.size = c.size;
        state.options.position = c.position;
        state.bubbles.push_back(shortcut("Ctrl + C", 0, 3));
        KeyCapCache caps = block_caps();
        Canvas frame(640, 360);
        draw_input_state(state, caps, frame.px, core::Rect{0, 0, frame.w, frame.h}, c.dpi, 0);
        const auto cap = caps.get(bubble_text(state.bubbles.front()), c.font);
        // The cache is keyed by text and pixel height. Had the drawing used another height, the
        // lookup above would have added a second entry.
        ASSERT_EQ(caps.size(), 1u) << "the bubble's text was rendered at " << c.font << " px";
        const std::int32_t bw = static_cast<std::int32_t>(cap->width) + 2 * c.pad_x;
        const std::int32_t bh = static_cast<std::int32_t>(cap->height) + 2 * c.pad_y;
        // This y suits the bottom positions; the top one replaces it in the switch.
        std::int32_t x = 0, y = frame.h - bh - c.margin;
        switch (c.position) {
            case core::InputVizPosition::BottomLeft:
                x = c.margin;
                break;
            case core::InputVizPosition::BottomRight:
                x = frame.w - c.margin - bw;
                break;
            case core::InputVizPosition::TopCenter:
                x = (frame.w - bw) / 2, y = c.margin;
                break;
            case core::InputVizPosition::BottomCenter:
                x = (frame.w - bw) / 2;
                break;
        }
        // The painted area has to match exactly, so a bubble one pixel too large or out of place
        // fails.
        EXPECT_EQ(frame.changed(), (core::Rect{x, y, bw, bh}));
    }
}

TEST(InputOverlayDraw, BubbleTextsPixelsAndFade) {
    EXPECT_EQ(bubble_text(shortcut("Ctrl + C", 0, 1)), "Ctrl + C");
    // The count is added only above 1. The literal is split because a hex escape takes every hex
    // digit that follows, so the 3 would otherwise become part of it.
    EXPECT_EQ(bubble_text(shortcut("Ctrl + C", 0, 3)),
              "Ctrl + C  \xC3\x97"
              "3");
    EXPECT_EQ(bubble_text(typed({"H", "I"}, 0)), "H I");

    // The bubble holds full opacity up to 1450 ms and fades over the 350 ms to 1800, so 1625 is
    // half-way. The expected bytes are rounded: blue is 39 x 0.84 = 32.76, giving 33, and half of
    // that gives 16.
    struct Case {
        std::uint64_t now;
        std::array<int, 3> fill;  // b, g, r of a padding pixel over black
        bool drawn;
    };
    // The fill RGB(17, 24, 39) at 84 % over black; half of that at 1625 ms; gone at 1800 ms.
    const Case cases[] = {
        {0, {33, 20, 14}, true},
        {1450, {33, 20, 14}, true},
        {1625, {16, 10, 7}, true},
        {1800, {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        InputVizState state;
        state.options = all_keys();
        state.options.position = core::InputVizPosition::BottomLeft;
        state.bubbles.push_back(shortcut("Enter", 0));
        KeyCapCache caps = block_caps();
        Canvas frame(320, 200);
        draw_input_state(state, caps, frame.px, core::Rect{0, 0, frame.w, frame.h}, 96, c.now);
        // Drawing also removes what has expired, so the list is checked after the call.
        EXPECT_EQ(state.bubbles.empty(), !c.drawn);
        if (!c.drawn) {
            EXPECT_EQ(frame.changed(), core::Rect{});
            continue;
        }
        const core::Rect box = frame.changed();
        // 12 pixels in from the left, on the middle row: inside the corners and left of the text.
        EXPECT_EQ(frame.bgr(box.x + 12, box.y + box.h / 2), c.fill);
        // The edge pixel carries the grey border over the fill.
        const auto edge = frame.bgr(box.x, box.y + box.h / 2);
        EXPECT_GT(edge[2], c.fill[2]);
        // The text is white where the block glyphs cover.
        const auto cap = caps.get("Enter", 20);
        const std::int32_t tx = box.x + (box.w - static_cast<std::int32_t>(cap->width)) / 2;
        const std::int32_t ty = box.y + (box.h - static_cast<std::int32_t>(cap->height)) / 2;
        // Half of 255 plus half of the fill's red, about 7, comes to 131.
        const int white = c.now == 1625 ? 131 : 255;  // white at half opacity over the fill
        EXPECT_EQ(frame.bgr(tx + 3, ty + 6)[2], white);
    }
}

// The newest bubble takes the place at the edge and pushes the older one towards the middle of the
// frame. Each is aligned by its own width, so the two left edges differ.
TEST(InputOverlayDraw, BubblesStackAwayFromTheirEdge) {
    for (const auto position :
         {core::InputVizPosition::TopCenter, core::InputVizPosition::BottomRight}) {
        SCOPED_TRACE(static_cast<int>(position));
        InputVizState state;
        state.options = all_keys();
        state.options.position = position;
        state.bubbles.push_back(shortcut("F1", 0));
        state.bubbles.push_back(shortcut("Ctrl + Shift + S", 10));  // the newest, widest
        KeyCapCache caps = block_caps();
        Canvas frame(400, 300);
        draw_input_state(state, caps, frame.px, core::Rect{0, 0, frame.w, frame.h}, 96, 20);
        const auto older = caps.get("F1", 20);
        const auto newer = caps.get("Ctrl + Shift + S", 20);
        // At 20 pixel text the vertical padding is 8 a side and the horizontal one 15, hence 16
        // here and 30 in the widths below.
        const std::int32_t h = static_cast<std::int32_t>(newer->height) + 16;
        const std::int32_t newest_y =
            position == core::InputVizPosition::TopCenter ? 18 : frame.h - 18 - h;
        // Margin 18, then the newest bubble, then a gap of 8. With a 13 pixel line h is 29, so the
        // older one starts at 55 from the top, or at 300 - 18 - 29 - 8 - 29 = 216 when stacked
        // from the bottom.
        const std::int32_t older_y =
            position == core::InputVizPosition::TopCenter ? 18 + h + 8 : frame.h - 18 - h - 8 - h;
        const std::int32_t newer_w = static_cast<std::int32_t>(newer->width) + 30;
        const std::int32_t older_w = static_cast<std::int32_t>(older->width) + 30;
        const std::int32_t newer_x = position == core::InputVizPosition::TopCenter
                                         ? (frame.w - newer_w) / 2
                                         : frame.w - 18 - newer_w;
        const std::int32_t older_x = position == core::InputVizPosition::TopCenter
                                         ? (frame.w - older_w) / 2
                                         : frame.w - 18 - older_w;
        // Each bubble's middle row starts at its own left edge.
        const auto starts_at = [&](std::int32_t x, std::int32_t y) {
            return frame.bgr(x - 1, y) == std::array<int, 3>{0, 0, 0} &&
                   frame.bgr(x, y) != std::array<int, 3>{0, 0, 0};
        };
        EXPECT_TRUE(starts_at(newer_x, newest_y + h / 2));
        EXPECT_TRUE(starts_at(older_x, older_y + h / 2));
    }
}

// A ring lives 650 ms and grows quickly at first. Half-way through, the growth is 1 - 0.5 cubed =
// 0.875, which is where the radius of 27.25 comes from, and 0.45 of the blue 246 is 110.7, stored
// as 111.
TEST(InputOverlayDraw, RingPixels) {
    struct Case {
        std::string_view name;
        std::uint64_t age;
        std::uint8_t button;
        // The samples lie to the right, below, left and above, so a ring that is off-centre or not
        // round fails in at least one row. At half-way, 27 is on the stroke, 29 on its outer edge
        // and 15 in the gap.
        std::int32_t dx, dy;  // from the pressed pixel
        std::array<int, 3> bgr;
    };
    const Case cases[] = {
        // 325 ms: half-way, radius 8 + 22 x 0.875 = 27.25, ring at 0.45 of RGB(59, 130, 246).
        {"half-way ring", 325, 0, 27, 0, {111, 59, 27}},
        {"half-way dot", 325, 0, 0, 0, {101, 54, 24}},
        // Half the stroke's soft edge at 0.45, over half the halo at a factor of 0.25.
        {"half-way ring's outer edge", 325, 0, 29, 0, {80, 54, 38}},
        {"half-way gap between dot and ring", 325, 0, 15, 0, {0, 0, 0}},
        // Fresh: radius 8; the white halo outside the stroke, and the ring blended over it.
        {"fresh halo", 0, 0, 0, -11, {32, 32, 32}},
        {"fresh ring edge over the halo", 0, 0, 10, 0, {130, 104, 88}},
        {"right button ring", 325, 1, 0, 27, {10, 52, 112}},
        {"middle button ring", 325, 2, -27, 0, {42, 89, 15}},
        {"gone at 650 ms", 650, 0, 0, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputVizState state;
        state.options = all_keys();
        // Stamped 1000 and not 0, so that a row passes only if the age is taken as the drawing
        // time less the stamp.
        state.clicks.push_back(ClickMark{1000, 1100, 2100, c.button});
        KeyCapCache caps = block_caps();
        Canvas frame(120, 120);
        // The frame's corner sits at (1040, 2040) on the screen: the press is at (60, 60).
        draw_input_state(state, caps, frame.px, core::Rect{1040, 2040, frame.w, frame.h}, 96,
                         1000 + c.age);
        EXPECT_EQ(frame.bgr(60 + c.dx, 60 + c.dy), c.bgr);
    }
}

TEST(InputOverlayDraw, EdgesOfTheFrame) {
    // One cache serves all four blocks; each block has its own state and canvas.
    KeyCapCache caps = block_caps();
    {
        // A press on the frame's top-left pixel: the dot is centred there.
        InputVizState state;
        state.options = all_keys();
        state.clicks.push_back(ClickMark{0, 10, 20, 0});
        Canvas frame(64, 64);
        draw_input_state(state, caps, frame.px, core::Rect{10, 20, 64, 64}, 96, 0);
        // A fresh dot covers at 0.55: the colour's 246, 130 and 59 become 135, 72 and 32.
        EXPECT_EQ(frame.bgr(0, 0), (std::array<int, 3>{135, 72, 32}));
        // The pixels to the right and below match only if the dot is centred alike on both axes.
        EXPECT_EQ(frame.bgr(1, 0), frame.bgr(0, 1));
    }
    {
        // A press outside the recorded area: only the part of its ring inside is drawn.
        InputVizState state;
        state.options = all_keys();
        // The press lies 20 pixels left of the frame. At 300 ms the radius is about 26.6, so the
        // ring's line crosses near x = 6 and its soft edge ends well before 20.
        state.clicks.push_back(ClickMark{0, -20, 30, 0});
        Canvas frame(64, 64);
        draw_input_state(state, caps, frame.px, core::Rect{0, 0, 64, 64}, 96, 300);
        const core::Rect box = frame.changed();
        EXPECT_EQ(box.x, 0);
        EXPECT_GT(box.w, 0);
        EXPECT_LT(box.right(), 20);
    }
    {
        // A centred bubble wider than the frame starts left of it; what shows spans the frame.
        InputVizState state;
        state.options = all_keys();
        // Fourteen letters joined by blanks are 27 characters, 216 pixels wide, and the padding
        // makes 246. Centred on 60 pixels, the bubble would start at x = -93, so both of its sides
        // have to be clipped.
        state.bubbles.push_back(typed(std::vector<std::string>(14, "W"), 0));
        Canvas frame(60, 80);
        draw_input_state(state, caps, frame.px, core::Rect{0, 0, 60, 80}, 96, 0);
        const core::Rect box = frame.changed();
        EXPECT_EQ(box.x, 0);
        EXPECT_EQ(box.w, 60);
    }
    {
        // A buffer shorter than the frame: nothing drawn, yet what is old still expires.
        InputVizState state;
        state.options = all_keys();
        state.clicks.push_back(ClickMark{0, 5, 5, 0});
        state.clicks.push_back(ClickMark{900, 5, 5, 0});
        Canvas frame(32, 32);
        // One pixel short of what the frame's size calls for.
        std::span<std::uint8_t> short_buffer(frame.px.data(), frame.px.size() - 4);
        draw_input_state(state, caps, short_buffer, core::Rect{0, 0, 32, 32}, 96, 1000);
        EXPECT_EQ(frame.changed(), core::Rect{});
        // At 1000 ms the first mark is past its 650 ms and is removed; the second is 100 ms old
        // and stays.
        EXPECT_EQ(state.clicks.size(), 1u);
    }
}

TEST(InputOverlayDraw, ExpiryAndTheCacheLimit) {
    InputVizState state;
    state.options = all_keys();
    state.clicks.push_back(ClickMark{0, 5, 5, 0});
    state.bubbles.push_back(shortcut("F2", 0));
    // Marks stamped more than a second after the drawing clock are taken as stale.
    state.clicks.push_back(ClickMark{5000, 5, 5, 0});
    KeyCapCache caps = block_caps();
    Canvas frame(100, 100);
    // One millisecond past a ring's life: the mark from 0 has expired and the one from 5000 lies
    // too far ahead, while the bubble still has over a second left.
    draw_input_state(state, caps, frame.px, core::Rect{0, 0, 100, 100}, 96, 651);
    EXPECT_TRUE(state.clicks.empty());
    EXPECT_EQ(state.bubbles.size(), 1u);
    // A new canvas, because the first one still carries the bubble's pixels and drawing does not
    // clear them.
    Canvas later(100, 100);
    draw_input_state(state, caps, later.px, core::Rect{0, 0, 100, 100}, 96, 1801);
    EXPECT_TRUE(state.bubbles.empty());
    EXPECT_EQ(later.changed(), core::Rect{});

    KeyCapCache cache = block_caps();
    // Sixty-four different texts fill the cache to its limit without dropping any.
    for (int i = 0; i < 64; ++i) cache.get(std::to_string(i), 20);
    EXPECT_EQ(cache.size(), 64u);
    const auto again = cache.get("0", 20);
    // Asking for a text already held adds nothing, even when the cache is full.
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(again, cache.get("0", 20));
    // A new text on a full cache empties it first, so only this entry is left.
    cache.get("64", 20);
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace zv::desktop
