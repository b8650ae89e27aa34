// The recording bar at 96 and 144 dpi with the block-glyph font (8 pixels a character): its
// place and buttons, the narrowed bar, the times it shows, hit-tests through the simulated
// desktop's pointer, the window's flags, and its colours on the surface's pixels.

#include "zv-desktop/recbar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "zv-core/text.h"

namespace zv::desktop {
namespace {

const RecordingBarTexts kEnglish{"Recording", "Paused", "Pause", "Resume", "Stop (Esc)", "{n} fps"};

FontSource block_fonts() {
    return [](const core::FontSpec&) { return core::make_block_font(); };
}

TEST(RecordingBar, LayoutAt96And144Dpi) {
    // Label widths: Recording 72, Paused 48, Pause 40, Resume 48, Stop (Esc) 80; "0:00:00" 56.
    struct Case {
        std::string_view name;
        std::uint32_t dpi;
        Rect area;
        Rect window;
        BarRect pause, stop;
    };
    const Case cases[] = {
        // 96 dpi: Pause/Resume 6 + 20 + 12 + 48 = 86, Stop 38 + 80 = 118, bar 72 + 118 + 86 + 6
        // + 56 + 2 x 32 = 402, 44 high, 12 below the top.
        {"96 dpi", 96, Rect{0, 0, 1920, 1040}, Rect{759, 12, 402, 44}, BarRect{184, 7, 270, 37},
         BarRect{276, 7, 394, 37}},
        // 144 dpi: every measure by half again: 9 + 30 + 18 + 48 = 105, 57 + 80 = 137, 66 high,
        // 18 below the top.
        {"144 dpi", 144, Rect{0, 0, 1920, 1040}, Rect{722, 18, 475, 66}, BarRect{212, 10, 317, 55},
         BarRect{326, 10, 463, 55}},
        // A second monitor's work area: centred on it.
        {"144 dpi on a monitor at the right", 144, Rect{1920, 100, 2560, 1400},
         Rect{1920 + 1042, 118, 475, 66}, BarRect{212, 10, 317, 55}, BarRect{326, 10, 463, 55}},
        // An area narrower than the bar + 16: the bar is 16 narrower than the area, the buttons
        // keep their widths from the right.
        {"narrow at 96 dpi", 96, Rect{100, 0, 300, 600}, Rect{108, 12, 284, 44},
         BarRect{66, 7, 152, 37}, BarRect{158, 7, 276, 37}},
        {"narrow at 144 dpi", 144, Rect{0, 0, 400, 600}, Rect{12, 18, 376, 66},
         BarRect{113, 10, 218, 55}, BarRect{227, 10, 364, 55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FontCache fonts(block_fonts(), "Segoe UI");
        const RecordingBarLayout l = layout_recording_bar(fonts, c.area, c.dpi, kEnglish);
        EXPECT_EQ(l.window, c.window);
        EXPECT_EQ(l.pause_button, c.pause);
        EXPECT_EQ(l.stop_button, c.stop);
    }
}

TEST(RecordingBar, TimeTexts) {
    // clang-format off
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "0:00"}, {7, "0:07"}, {59, "0:59"}, {60, "1:00"}, {754, "12:34"}, {3599, "59:59"},
        {3600, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"},
    };
    // clang-format on
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_bar_time(seconds), text);
}

TEST(RecordingBar, StatusWordComesFromTheCatalogueAlsoForTheRate) {
    const RecordingBarTexts french{"Enregistrement", "En pause",        "Pause",
                                   "Reprendre",      "Arrêter (Échap)", "{n} i/s"};
    struct Case {
        bool paused;
        std::optional<std::uint32_t> rate;
        std::string_view english, in_french;
    };
    const Case cases[] = {
        {false, std::nullopt, "Recording", "Enregistrement"},
        {false, 12, "12 fps", "12 i/s"},
        {true, 12, "Paused", "En pause"},
    };
    for (const Case& c : cases) {
        RecordingBarState st;
        st.paused = c.paused;
        st.rate = c.rate;
        st.texts = kEnglish;
        EXPECT_EQ(recording_bar_status(st), c.english);
        st.texts = french;
        EXPECT_EQ(recording_bar_status(st), c.in_french);
    }
}

struct BarRig {
    platform::sim::SimClock clock;
    platform::sim::SimDesktop desktop;
    std::unique_ptr<platform::EventQueue> queue = clock.make_queue();
    std::unique_ptr<RecordingBar> bar;

    explicit BarRig(std::uint32_t dpi) {
        platform::sim::SimMonitor m;
        m.device = "\\\\.\\DISPLAY1";
        m.bounds = platform::Edges{0, 0, 1920, 1080};
        m.work = platform::Edges{0, 0, 1920, 1040};
        m.dpi = dpi;
        m.primary = true;
        desktop.set_monitors({m});
        bar = RecordingBar::create(desktop, *queue, Rect{0, 0, 1920, 1040}, dpi, kEnglish,
                                   block_fonts());
    }
    // A point of the bar in screen pixels.
    core::Point at(std::int32_t x, std::int32_t y) const {
        return core::Point{bar->bounds().x + x, bar->bounds().y + y};
    }
    core::Point centre(const BarRect& r) const {
        return at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    // B, G, R of the bar's own pixel (client coordinates).
    std::uint32_t rgb(std::int32_t x, std::int32_t y) {
        const auto s = desktop.surface(bar->window());
        const std::uint8_t* p = &s->pixels.data[(std::size_t(y) * s->pixels.width + x) * 4];
        return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
};

TEST(RecordingBar, HitTestsAt96And144Dpi) {
    for (const std::uint32_t dpi : {96u, 144u}) {
        SCOPED_TRACE(dpi);
        BarRig rig(dpi);
        ASSERT_TRUE(rig.bar);
        const RecordingBarState& st = rig.bar->state();
        // Hovering each button, then the space between them.
        rig.desktop.move_pointer(rig.centre(st.stop_button));
        rig.bar->serve_messages();
        EXPECT_EQ(st.hover, BarHover::Stop);
        rig.desktop.move_pointer(rig.at(st.pause_button.left, st.pause_button.top));
        rig.bar->serve_messages();
        EXPECT_EQ(st.hover, BarHover::Pause);
        rig.desktop.move_pointer(rig.at(st.pause_button.right, st.pause_button.top));
        rig.bar->serve_messages();
        EXPECT_EQ(st.hover, BarHover::None) << "the right edge is outside";
        rig.desktop.move_pointer(rig.at(st.pause_button.left, st.pause_button.bottom - 1));
        rig.bar->serve_messages();
        EXPECT_EQ(st.hover, BarHover::Pause);

        // Two clicks on Pause/Resume leave the toggle where it was.
        rig.desktop.click(rig.centre(st.pause_button));
        rig.bar->serve_messages();
        EXPECT_TRUE(rig.bar->pause_toggle());
        rig.desktop.click(rig.centre(st.pause_button));
        rig.bar->serve_messages();
        EXPECT_FALSE(rig.bar->pause_toggle());
        // Pressed anywhere and released outside both buttons: nothing.
        rig.desktop.move_pointer(rig.centre(st.stop_button));
        rig.desktop.button_down(platform::MouseButton::Left);
        rig.desktop.move_pointer(rig.at(4, 4));
        rig.desktop.button_up(platform::MouseButton::Left);
        rig.bar->serve_messages();
        EXPECT_FALSE(rig.bar->stop_clicked());
        EXPECT_FALSE(rig.bar->pause_toggle());
        // Pressed on Pause, released over Stop: a Stop click.
        rig.desktop.move_pointer(rig.centre(st.pause_button));
        rig.desktop.button_down(platform::MouseButton::Left);
        rig.desktop.move_pointer(rig.centre(st.stop_button));
        rig.desktop.button_up(platform::MouseButton::Left);
        rig.bar->serve_messages();
        EXPECT_TRUE(rig.bar->stop_clicked());
        EXPECT_FALSE(rig.bar->pause_toggle());
    }
}

TEST(RecordingBar, WindowFlagsAndItStaysOutOfGrabs) {
    BarRig rig(144);
    ASSERT_TRUE(rig.bar);
    const auto s = rig.desktop.surface(rig.bar->window());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->spec.class_name, "ZarvelleRecordingBar");
    EXPECT_EQ(s->spec.title, "Zarvelle");
    EXPECT_TRUE(s->spec.flags.topmost);
    EXPECT_TRUE(s->spec.flags.no_activate);
    EXPECT_TRUE(s->spec.flags.no_taskbar);
    EXPECT_TRUE(s->spec.flags.excluded_from_capture);
    EXPECT_EQ(s->spec.alpha, 245);
    EXPECT_TRUE(s->shown);
    EXPECT_EQ(s->pixels.width, 475u);
    EXPECT_EQ(s->pixels.height, 66u);
    // The grab of where the bar is shows the desktop under it; the user sees the bar.
    const Rect where = rig.bar->bounds();
    const core::Image grabbed = rig.desktop.screen(where, false);
    const core::Image seen = rig.desktop.screen(where, true);
    const std::uint8_t* g = &grabbed.data[(std::size_t(33) * grabbed.width + 237) * 4];
    const std::uint8_t* v = &seen.data[(std::size_t(33) * seen.width + 237) * 4];
    EXPECT_NE(std::vector<std::uint8_t>(g, g + 3), std::vector<std::uint8_t>(v, v + 3));
    // The rounded corners: the window's shape leaves its corner pixel out.
    ASSERT_FALSE(s->shape.empty());
    EXPECT_GT(s->shape.front().x, 0);
    EXPECT_EQ(s->shape[33].x, 0);
}

TEST(RecordingBar, Colours) {
    struct Case {
        std::uint32_t dpi;
        std::int32_t dot_x, dot_y;  // the dot's centre
    };
    for (const Case c : {Case{96, 19, 22}, Case{144, 28, 33}}) {
        SCOPED_TRACE(c.dpi);
        BarRig rig(c.dpi);
        ASSERT_TRUE(rig.bar);
        const RecordingBarState& st = rig.bar->state();
        const std::int32_t s2 = scale_for_dpi(2, c.dpi);
        EXPECT_EQ(rig.rgb(2, st.stop_button.top + 2), 0x18181Bu) << "background";
        EXPECT_EQ(rig.rgb(c.dot_x, c.dot_y), 0xEF4444u) << "recording dot";
        // Just inside each button's left edge, on its middle row, left of the icon.
        const std::int32_t mid = (st.stop_button.top + st.stop_button.bottom) / 2;
        EXPECT_EQ(rig.rgb(st.pause_button.left + s2, mid), 0x2A2A2Eu);
        EXPECT_EQ(rig.rgb(st.stop_button.left + s2, mid), 0xDC2626u);
        // The stop square, white.
        const std::int32_t icon = st.stop_button.left + scale_for_dpi(10, c.dpi);
        EXPECT_EQ(rig.rgb(icon + 1, mid), 0xFAFAFAu);

        // Hovered, the Stop button turns a darker red.
        rig.desktop.move_pointer(rig.centre(st.stop_button));
        rig.bar->serve_messages();
        EXPECT_EQ(rig.rgb(st.stop_button.left + s2, mid), 0xB91C1Cu);
        rig.desktop.move_pointer(rig.centre(st.pause_button));
        rig.bar->serve_messages();
        EXPECT_EQ(rig.rgb(st.stop_button.left + s2, mid), 0xDC2626u);
        EXPECT_EQ(rig.rgb(st.pause_button.left + s2, mid), 0x3F3F46u);

        // Paused: the dot turns amber; the pause sign's gap gives way to the play sign.
        const std::int32_t pause_icon = st.pause_button.left + scale_for_dpi(10, c.dpi);
        const std::int32_t gap_x = pause_icon + scale_for_dpi(10, c.dpi) / 2;
        EXPECT_NE(rig.rgb(gap_x, mid), 0xFAFAFAu);
        rig.bar->show(61, true);
        EXPECT_EQ(rig.rgb(c.dot_x, c.dot_y), 0xF59E0Bu);
        EXPECT_EQ(rig.rgb(gap_x, mid), 0xFAFAFAu);
        const auto presents = rig.desktop.surface(rig.bar->window())->presents;
        rig.bar->show(61, true);  // nothing changed: no repaint
        EXPECT_EQ(rig.desktop.surface(rig.bar->window())->presents, presents);
    }
}

}  // namespace
}  // namespace zv::desktop
