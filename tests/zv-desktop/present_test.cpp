// Presentation mode on the simulated desktop and the virtual clock: one scripted session of
// zooming, straight and free lines, a text box, undo, the boards, copying and the break timer run
// to 00:00, checked on the presenter's pixels and the clipboard; the zoom and countdown rules as
// tables.

#include "zv-desktop/present.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "tests/support/png_mode.h"
#include "zv-core/png.h"
#include "zv-core/text.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Edges;
using platform::MouseButton;

TEST(PresentRules, ZoomSteps) {
    EXPECT_EQ(present_zoom_out(1.25f), 1.0f);
    EXPECT_NEAR(present_zoom_out(1.5f), 1.2f, 1e-6f);
    float z = 1.0f;
    for (int i = 0; i < 9; ++i) z = present_zoom_in(z);
    EXPECT_NEAR(z, 7.45f, 0.01f);
    EXPECT_EQ(present_zoom_in(z), 8.0f);
    EXPECT_EQ(present_zoom_in(8.0f), 8.0f);
}

TEST(PresentRules, Countdown) {
    struct Case {
        platform::Duration left;
        const char* text;
    };
    const Case cases[] = {{10min, "10:00"}, {0ms, "00:00"}, {-5s, "00:00"},   {59001ms, "01:00"},
                          {1ms, "00:01"},   {59s, "00:59"}, {99min, "99:00"}, {61999ms, "01:02"}};
    for (const Case& c : cases) EXPECT_EQ(countdown_text(c.left), c.text);
}

// A block font that notes what the countdown's face (weight 300) was asked to draw.
class NotingFont final : public core::Font {
public:
    NotingFont(std::u32string& log) : m_inner(core::make_block_font()), m_log(log) {}
    core::FontMetrics metrics() const override { return m_inner->metrics(); }
    const core::Glyph& glyph(char32_t cp) override {
        m_log.push_back(cp);
        return m_inner->glyph(cp);
    }

private:
    std::unique_ptr<core::Font> m_inner;
    std::u32string& m_log;
};

struct Colour {
    std::uint8_t r, g, b;
    bool operator==(const Colour&) const = default;
};

struct PresentRig : ::testing::Test {
    platform::sim::SimClock clock;
    platform::sim::SimDesktop desktop;
    platform::sim::SimClipboard clipboard;
    std::u32string countdown;
    platform::Instant at = clock.now();

    void SetUp() override {
        platform::sim::SimMonitor m;
        m.device = "\\\\.\\DISPLAY1";
        m.bounds = Edges{0, 0, 800, 600};
        m.work = Edges{0, 0, 800, 560};
        m.primary = true;
        desktop.set_monitors({m});
        desktop.set_wallpaper(0xFF204060);
        platform::sim::SimWindowSpec w;
        w.title = "Slides";
        w.frame = Edges{700, 0, 800, 600};
        w.fill = 0xFFC08040;
        desktop.add_window(w);
        desktop.move_pointer({400, 300});
        presenter_active().store(true);
    }
    // Runs `step` 10 ms after the previous one, on the presenter's thread.
    void then(std::function<void()> step, platform::Duration after = 10ms) {
        at += after;
        clock.at(at, std::move(step));
    }
    PresenterEnv env() {
        return PresenterEnv{desktop, desktop, clock, clipboard,
                            [this](const core::FontSpec& spec) -> std::unique_ptr<core::Font> {
                                if (spec.weight == 300)
                                    return std::make_unique<NotingFont>(countdown);
                                return core::make_block_font();
                            }};
    }
    core::Image shown() {
        const auto list = desktop.surfaces_list();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? core::Image{} : desktop.surface(list[0])->pixels;
    }
    static Colour colour(const core::Image& img, std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = img.pixel(x, y);
        return {p[2], p[1], p[0]};
    }
    static std::size_t count(const core::Image& img, Colour c, core::Rect r) {
        std::size_t n = 0;
        for (std::int32_t y = r.y; y < r.y + r.h; ++y)
            for (std::int32_t x = r.x; x < r.x + r.w; ++x)
                n += colour(img, std::uint32_t(x), std::uint32_t(y)) == c;
        return n;
    }
    // The last "MM:SS" the countdown face drew.
    std::string last_countdown() const {
        if (countdown.size() < 5) return {};
        std::string s;
        for (char32_t c : countdown.substr(countdown.size() - 5)) s.push_back(static_cast<char>(c));
        return s;
    }
};

constexpr Colour kWallpaper{0x20, 0x40, 0x60};
constexpr Colour kSlides{0xC0, 0x80, 0x40};
constexpr Colour kRed{239, 68, 68};
constexpr Colour kGreen{34, 197, 94};
constexpr Colour kBlue{59, 130, 246};
constexpr Colour kWhiteC{255, 255, 255};
constexpr Colour kBlackBoard{26, 28, 32};
constexpr Colour kPill{24, 24, 27};

TEST_F(PresentRig, AScriptedSession) {
    std::vector<std::function<void()>> checks;
    // The frozen screen at zoom 1, with the hint pill near the bottom.
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(colour(s, 100, 100), kWallpaper);
        EXPECT_EQ(colour(s, 750, 100), kSlides);
        EXPECT_GT(count(s, kPill, {0, 480, 800, 80}), 100u) << "the hint";
    });
    // A straight green line: Shift at the press, whatever the way.
    then([&] { desktop.tap('G'); });
    then([&] {
        desktop.move_pointer({100, 100});
        desktop.press_key(platform::kKeyShift);
        desktop.button_down(MouseButton::Left);
        desktop.release_key(platform::kKeyShift);
        desktop.move_pointer({150, 160});
        desktop.move_pointer({300, 100});
        desktop.button_up(MouseButton::Left);
    });
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(colour(s, 200, 100), kGreen);
        EXPECT_EQ(colour(s, 150, 160), kWallpaper) << "a straight line ignores the way";
    });
    // A red free line, then a blue text box; T types no "t".
    then([&] {
        desktop.tap('R');
        desktop.move_pointer({100, 200});
        desktop.button_down(MouseButton::Left);
        desktop.move_pointer({200, 200});
        desktop.move_pointer({200, 300});
        desktop.button_up(MouseButton::Left);
    });
    then([&] {
        desktop.tap('B');
        desktop.move_pointer({400, 400});
        desktop.tap('T');
        desktop.tap('H');
        desktop.tap('I');
        desktop.tap(platform::kKeyEnter);
        desktop.tap('X');  // typed, not a break
        desktop.tap(platform::kKeyEscape);
    });
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(colour(s, 200, 250), kRed);
        EXPECT_GT(count(s, kBlue, {400, 400, 30, 30}), 20u) << "the first line of the text";
        EXPECT_GT(count(s, kBlue, {400, 433, 20, 30}), 10u) << "the second line, 6/5 lower";
        EXPECT_LT(count(s, kBlue, {424, 400, 20, 30}), 5u) << "two letters, no 't'";
    });
    // Undo: the text, then the red line; the green one stays.
    then([&] { desktop.press_combo(platform::kModCtrl, 'Z'); });
    then([&] { EXPECT_EQ(count(shown(), kBlue, {390, 390, 60, 80}), 0u); });
    then([&] { desktop.press_combo(platform::kModCtrl, 'Z'); });
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(colour(s, 200, 250), kWallpaper);
        EXPECT_EQ(colour(s, 200, 100), kGreen);
    });
    // Boards: white, then black straight from white, then the picture again.
    then([&] { desktop.tap('W'); });
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(colour(s, 600, 300), kWhiteC);
        EXPECT_EQ(colour(s, 200, 100), kGreen) << "lines stay over the board";
    });
    then([&] { desktop.tap('K'); });
    then([&] { EXPECT_EQ(colour(shown(), 600, 300), kBlackBoard); });
    then([&] { desktop.tap('K'); });
    then([&] { EXPECT_EQ(colour(shown(), 600, 300), kWallpaper); });
    // Zoom with the pointer at the right edge: the view shows the picture's right part.
    then([&] {
        desktop.move_pointer({799, 300});
        desktop.wheel(platform::kWheelNotch);
    });
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(colour(s, 690, 300), kSlides) << "the slides' edge moved left from 700 to 675";
        EXPECT_EQ(colour(s, 660, 300), kWallpaper);
        EXPECT_EQ(colour(s, 799, 300), kSlides);
    });
    // Copy: the view as it shows, without the hint, opaque, as PNG and bitmap.
    then([&] { desktop.press_combo(platform::kModCtrl, 'C'); });
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(count(s, kPill, {0, 480, 800, 80}), 0u) << "the hint does not come back";
        ASSERT_TRUE(clipboard.open());
        const auto png = clipboard.get(clipboard.register_format("PNG"));
        const auto dib = clipboard.get(platform::kClipboardBitmap);
        clipboard.close();
        ASSERT_TRUE(png && dib);
        auto decoded = core::decode_png(*png, 1'000'000);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, s);
        EXPECT_EQ(zv::test::png_zlib_header(*png), "78 01") << "clipboard data in the fast mode";
        EXPECT_EQ(dib->size(), 40u + 800u * 3u * 600u);
    });
    // The break: X, Up twice restarts at 12:00; Down to 1 minute; run it out on the clock.
    then([&] { desktop.tap('X'); });
    then([&] {
        EXPECT_EQ(last_countdown(), "10:00");
        EXPECT_EQ(colour(shown(), 5, 5), kBlackBoard);
        desktop.tap(0x26);
        desktop.tap(0x26);
    });
    then([&] {
        EXPECT_EQ(last_countdown(), "12:00");
        EXPECT_GT(count(shown(), Colour{250, 250, 250}, {0, 150, 800, 300}), 200u);
        for (int i = 0; i < 15; ++i) desktop.tap(0x28);
    });
    then([&] { EXPECT_EQ(last_countdown(), "01:00"); });
    then(
        [&] {
            EXPECT_EQ(last_countdown(), "00:00");
            const core::Image s = shown();
            EXPECT_GT(count(s, kRed, {0, 150, 800, 300}), 200u) << "00:00 in red";
            EXPECT_EQ(count(s, Colour{250, 250, 250}, {0, 150, 800, 300}), 0u);
        },
        61s);
    then([&] { EXPECT_EQ(last_countdown(), "00:00") << "it stays until ended"; }, 10s);
    // Esc ends the break only; E erases (nothing to undo after it); Esc ends the presenter.
    then([&] { desktop.tap(platform::kKeyEscape); });
    then([&] {
        EXPECT_EQ(desktop.surfaces_list().size(), 1u);
        EXPECT_EQ(colour(shown(), 200 * 0 + 799, 300), kSlides);
        desktop.tap('E');
        desktop.press_combo(platform::kModCtrl, 'Z');
    });
    then([&] {
        const core::Image s = shown();
        EXPECT_EQ(count(s, kGreen, {0, 0, 800, 600}), 0u) << "erased";
        desktop.tap(platform::kKeyEscape);
    });

    const auto done = run_presenter(env(), "Esc exit", "Break");
    EXPECT_TRUE(done);
    EXPECT_FALSE(presenter_active().load());
    EXPECT_TRUE(desktop.surfaces_list().empty());
}

TEST_F(PresentRig, RightClickEndsFromAnyModeAndAClickLeavesADot) {
    then([&] { desktop.tap('X'); });
    then([&] { desktop.click({300, 300}, MouseButton::Right); });
    EXPECT_TRUE(run_presenter(env(), "hint", "break"));
    EXPECT_FALSE(presenter_active().load());

    presenter_active().store(true);
    then([&] {
        desktop.tap('P');
        desktop.click({300, 300});
    });
    then([&] {
        EXPECT_EQ(colour(shown(), 300, 300), (Colour{236, 72, 182})) << "a click leaves a dot";
        desktop.tap(platform::kKeyEscape);
    });
    EXPECT_TRUE(run_presenter(env(), "", ""));
}

TEST_F(PresentRig, NoMonitorEndsAtOnce) {
    desktop.set_monitors({});
    const auto done = run_presenter(env(), "", "");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "no monitor");
    EXPECT_FALSE(presenter_active().load());
}

}  // namespace
}  // namespace zv::desktop
