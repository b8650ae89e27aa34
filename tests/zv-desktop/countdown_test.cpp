// The countdown and the label bubble under the virtual clock: the numbers shown and when, the end
// and the 30 ms pause, Esc, quit requests and hotkeys meanwhile, the window's geometry and
// flags, its painting, and that grabs never contain it.

#include "zv-desktop/countdown.h"

#include <gtest/gtest.h>

#include "capture_rig.h"

namespace zv::desktop {
namespace {

using platform::Event;
using platform::EventKind;
using platform::Instant;
using test::CaptureRig;
using namespace std::chrono_literals;

// A block font that notes every code point asked of the number's face (the 40 px font at
// 96 dpi), with the time, so the test can read which numbers were painted when.
class NotingFont final : public core::Font {
public:
    // Keeps references to the log and the clock, so both must outlive the font. The rig owns them
    // and itself outlives the countdown it runs.
    NotingFont(std::vector<std::pair<Instant, char32_t>>& log, platform::Clock& clock)
        : m_inner(core::make_block_font()), m_log(log), m_clock(clock) {}
    core::FontMetrics metrics() const override { return m_inner->metrics(); }
    // Logs on every request, whether the caller is measuring or drawing. painted() relies on that
    // doubling.
    const core::Glyph& glyph(char32_t cp) override {
        m_log.emplace_back(m_clock.now(), cp);
        return m_inner->glyph(cp);
    }

private:
    std::unique_ptr<core::Font> m_inner;
    std::vector<std::pair<Instant, char32_t>>& m_log;
    platform::Clock& m_clock;
};

struct CountdownRig : CaptureRig {
    std::vector<std::pair<Instant, char32_t>> digits;
    std::vector<core::FontSpec> asked;
    // The base class is built first, so its clock already exists when this initialiser reads it.
    Instant start = clock.now();

    CountdownEnv env() {
        return CountdownEnv{desktop, desktop, clock, queue,
                            [this](const core::FontSpec& spec) -> std::unique_ptr<core::Font> {
                                asked.push_back(spec);
                                // The weight tells the number's face from the label's. Only the
                                // number's font notes its glyphs, so label letters never get into
                                // digits.
                                if (spec.weight == 600) {
                                    return std::make_unique<NotingFont>(digits, clock);
                                }
                                return core::make_block_font();
                            }};
    }
    // The numbers painted, each with its time after the start (each paint measures and then
    // draws, so every digit is asked for twice).
    std::vector<std::pair<std::chrono::milliseconds, std::string>> painted() {
        std::vector<std::pair<std::chrono::milliseconds, std::string>> out;
        // Entries i and i + 1 are the measuring and the drawing of one digit, hence the step of
        // two. The pairing holds for one-digit numbers only: "12" would log 1, 2, 1, 2 and be read
        // as "1" and "1". An unpaired last entry is left out.
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
            out.emplace_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(digits[i].first - start),
                std::string(1, static_cast<char>(digits[i].second)));
        }
        return out;
    }
};

using Painted = std::vector<std::pair<std::chrono::milliseconds, std::string>>;

TEST(Countdown, ShowsEachRemainingSecondAndEndsAtTheDeadlinePlus30Ms) {
    struct Case {
        std::uint32_t seconds;
        Painted painted;
    };
    // For 3 seconds the numbers fall at 0, 1000 and 2000 ms. Nothing is painted at 3000 ms, so 0
    // never shows in a countdown.
    const Case cases[] = {
        {1, {{0ms, "1"}}},
        {3, {{0ms, "3"}, {1000ms, "2"}, {2000ms, "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        CountdownRig rig;
        EXPECT_FALSE(run_countdown(rig.env(), c.seconds, "Esc to cancel"));
        // The clock is virtual, so the time is exact: 1 second gives 1030 ms and 3 seconds give
        // 3030 ms.
        EXPECT_EQ(rig.clock.now() - rig.start, std::chrono::seconds(c.seconds) + 30ms);
        EXPECT_EQ(rig.painted(), c.painted);
        EXPECT_TRUE(rig.desktop.surfaces_list().empty());
    }
}

// A key pressed at 1234 ms is acted on at 1250 ms. The 30 ms pause follows a cancel too, which
// makes 1280 ms in all. The result is true for a cancel and false for a countdown that ran out.
TEST(Countdown, EscCancelsAtTheNextTick) {
    CountdownRig rig;
    rig.step([&] { rig.desktop.press_key(platform::kKeyEscape); }, 1234ms);
    EXPECT_TRUE(run_countdown(rig.env(), 5, "Esc to cancel"));
    EXPECT_EQ(rig.clock.now() - rig.start, 1250ms + 30ms);
    EXPECT_TRUE(rig.desktop.surfaces_list().empty());
}

TEST(Countdown, HotkeysMeanwhileAreSwallowedAndAQuitCancelsAndIsPostedAgain) {
    {
        CountdownRig rig;
        ASSERT_EQ(rig.desktop.register_hotkey(rig.queue, 1, 0, platform::kKeyPrintScreen).outcome,
                  platform::HotkeyOutcome::Registered);
        // The registered key puts a hotkey event in the same queue that the countdown reads. The
        // Wake posted next must vanish as well.
        rig.key(platform::kKeyPrintScreen);
        rig.step([&] { rig.queue.post(Event{.kind = EventKind::Wake, .code = 1}); });
        EXPECT_FALSE(run_countdown(rig.env(), 1, "Esc to cancel"));
        EXPECT_TRUE(rig.queue.drain().empty()) << "neither during nor after";
    }
    {
        CountdownRig rig;
        rig.step([&] { rig.queue.post(Event{.kind = EventKind::Quit, .code = 3}); }, 400ms);
        EXPECT_TRUE(run_countdown(rig.env(), 2, "Esc to cancel"));
        EXPECT_EQ(rig.clock.now() - rig.start, 400ms + 30ms);
        // The quit is taken out of the queue to end the countdown, so it has to be put back, code
        // included, or the next reader of the queue would never learn of it.
        const auto left = rig.queue.drain();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0], (Event{.kind = EventKind::Quit, .code = 3}));
    }
}

TEST(Countdown, TheWindowIsLeftOutOfGrabs) {
    CountdownRig rig;
    const Rect vs = rig.desktop.virtual_screen();
    // Taken before the window exists, as the reference for both comparisons inside the step.
    const core::Image before = rig.desktop.screen(vs, false);
    // A failed ASSERT leaves only the lambda, and a step that never ran would fail nothing. This
    // flag, set on the lambda's last line, exposes both.
    bool checked = false;
    rig.step(
        [&] {
            const auto list = rig.desktop.surfaces_list();
            ASSERT_EQ(list.size(), 1u);
            const auto s = rig.desktop.surface(list[0]);
            ASSERT_TRUE(s && s->shown);
            EXPECT_EQ(s->spec.class_name, "ZarvelleCountdown");
            EXPECT_EQ(s->spec.title, "Zarvelle");
            EXPECT_EQ(s->spec.alpha, 235);
            EXPECT_EQ(s->spec.flags, (platform::SurfaceFlags{true, true, true, true, true}));
            // "Esc to cancel" is 13 glyphs of 8 px: 104 + 24 wide, 96 high, 24 from the corner.
            EXPECT_EQ(s->spec.bounds, (Rect{1920 - 24 - 128, 24, 128, 96}));
            core::Image grabbed = core::make_image(std::uint32_t(vs.w), std::uint32_t(vs.h));
            ASSERT_TRUE(rig.desktop.grab(vs, grabbed).has_value());
            // The comparison covers the alpha bytes too, so they are made uniform before it.
            core::set_alpha_opaque(grabbed.data, 4);
            EXPECT_TRUE(grabbed == before) << "the grab does not contain the countdown";
            EXPECT_FALSE(rig.desktop.screen(vs, true) == before) << "the user sees it";
            checked = true;
        },
        500ms);
    run_countdown(rig.env(), 1, "Esc to cancel");
    EXPECT_TRUE(checked);
}

// With no window there is nothing to take Esc, so the key at 100 ms changes nothing and the result
// is still false. The wait is exactly 2 s, because the 30 ms pause is left out as well.
TEST(Countdown, FailedWindowIsAPlainWaitThatGoesAhead) {
    CountdownRig rig;
    rig.desktop.set_surface_failure(8);
    rig.step([&] { rig.desktop.press_key(platform::kKeyEscape); }, 100ms);
    EXPECT_FALSE(run_countdown(rig.env(), 2, "Esc to cancel"));
    EXPECT_EQ(rig.clock.now() - rig.start, 2s);
}

TEST(CountdownGeometry, SizesScaleWithTheMonitorsDpi) {
    struct Case {
        std::uint32_t dpi;
        std::string label;
        Rect bounds;
        float number_px;
    };
    // Margin, smallest side and number height are 24, 96 and 40 px times dpi / 96, so 144 dpi
    // gives 36, 144 and 60. The block font stays 8 px wide per glyph at both sizes. The long label
    // has 24 glyphs: 192 + 24 = 216, which exceeds 96 and widens the window.
    const Case cases[] = {
        {96, "", {1920 - 24 - 96, 24, 96, 96}, 40},
        {144, "", {1920 - 36 - 144, 36, 144, 144}, 60},
        {144, "Esc to cancel", {1920 - 36 - 144, 36, 144, 144}, 60},  // 104 + 36 < 144
        {96, "A much longer label here", {1920 - 24 - 216, 24, 216, 96}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + " at " + std::to_string(c.dpi));
        CountdownRig rig;
        rig.desktop.set_monitors({test::sim_monitor("DP-1", test::Edges{0, 0, 1920, 1080}, c.dpi)});
        // Stays empty if the step never runs, and an empty value cannot equal the expected bounds.
        std::optional<Rect> seen;
        rig.step(
            [&] { seen = rig.desktop.surface(rig.desktop.surfaces_list().at(0))->spec.bounds; });
        run_countdown(rig.env(), 1, c.label);
        EXPECT_EQ(seen, c.bounds);
        bool number_font = false;
        for (const auto& spec : rig.asked)
            number_font |= spec.weight == 600 && spec.pixel_height == c.number_px;
        EXPECT_TRUE(number_font);
    }
}

TEST(CountdownGeometry, ThePointersMonitorHoldsTheWindow) {
    CountdownRig rig;
    rig.desktop.set_monitors({test::sim_monitor("DP-1", test::Edges{0, 0, 1920, 1080}, 96, true),
                              test::sim_monitor("DP-2", test::Edges{1920, -200, 3200, 824}, 120)});
    // The point lies inside DP-2, whose top edge is at -200. The window's y must therefore be
    // negative: -200 + 30 = -170.
    rig.desktop.move_pointer({2500, 100});
    std::optional<Rect> seen;
    rig.step([&] { seen = rig.desktop.surface(rig.desktop.surfaces_list().at(0))->spec.bounds; });
    run_countdown(rig.env(), 1, "");
    // At 120 dpi: 120 px square, 30 px from the top right corner.
    EXPECT_EQ(seen, (Rect{3200 - 30 - 120, -200 + 30, 120, 120}));
}

TEST(Bubble, ShowsItsNumberAndLabelAndGoesWhenClosed) {
    CountdownRig rig;
    std::unique_ptr<Bubble> b =
        show_bubble(rig.env(), Rect{0, 0, 1920, 1040}, 96, 0, "Esc to cancel");
    ASSERT_TRUE(b);
    const auto s = rig.desktop.surface(b->window());
    ASSERT_TRUE(s && s->shown);
    EXPECT_EQ(b->rect(), (Rect{1920 - 24 - 128, 24, 128, 96}));
    EXPECT_EQ(rig.painted(), (Painted{{0ms, "0"}})) << "0 is drawn as 0";
    // Pixels are stored blue, green, red; the result is put together as 0xRRGGBB to match the
    // colours below.
    const auto px = [&](Point p) {
        const std::uint8_t* q =
            rig.desktop.surface(b->window())->pixels.pixel(std::uint32_t(p.x), std::uint32_t(p.y));
        return (std::uint32_t{q[2]} << 16) | (std::uint32_t{q[1]} << 8) | q[0];
    };
    // The number, one 8 px glyph centred above the raised bottom: (128 - 8) / 2, (74 - 13) / 2.
    EXPECT_EQ(px({60 + 3, 30 + 5}), 0xFAFAFAu);
    // Column 7 of the 8 px cell is blank in this glyph, so the background shows through on the
    // same row.
    EXPECT_EQ(px({60 + 7, 30 + 5}), 0x18181Bu);
    // The label, 104 px centred, 28 px above the bottom.
    EXPECT_EQ(px({12 + 3, 68 + 5}), 0xA1A1AAu);
    EXPECT_EQ(px({12 + 8 * 3 + 3, 68 + 5}), 0x18181Bu) << "the space after Esc";
    EXPECT_EQ(px({5, 50}), 0x18181Bu);
    // The shape rounds the corners: the corner pixel is outside it.
    ASSERT_FALSE(s->shape.empty());
    EXPECT_GT(s->shape.front().x, 0);
    // Entry 50 is well clear of the rounded ends of the 96 px height, so it starts at the very
    // left edge.
    EXPECT_EQ(s->shape[50].x, 0);
    rig.clock.advance(1s);
    b->set_number(7);
    // A new number is painted inside set_number itself, without waiting for a tick.
    EXPECT_EQ(rig.painted().back(), (std::pair{1000ms, std::string("7")}));
    // Saved first, because close_bubble empties the pointer and the id is still needed to prove
    // that the window is gone.
    const platform::WindowId w = b->window();
    close_bubble(b);
    EXPECT_FALSE(b);
    EXPECT_FALSE(rig.desktop.surface(w));
}

// Failure is reported as an empty pointer, so callers have to test the result before using it.
TEST(Bubble, NoWindowMeansNoBubble) {
    CountdownRig rig;
    rig.desktop.set_surface_failure(8);
    EXPECT_FALSE(show_bubble(rig.env(), Rect{0, 0, 1920, 1040}, 96, 1, "x"));
}

}  // namespace
}  // namespace zv::desktop
