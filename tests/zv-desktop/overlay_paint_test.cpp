// What the overlay shows, checked on the surface's pixels with the block-glyph font: the dimmed
// background and the undimmed selection, the size label above or inside the selection, the hint,
// the magnifier's cells, grid and centre frames, the loupe's rows and contrast verdict, the ruler;
// that a repaint of only the damaged rectangles shows exactly what a full repaint would; the colour
// values; and pictures of a few states at 96 and 144 dpi for a person to look at.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "capture_rig.h"
#include "zv-core/png.h"
#include "zv-desktop/overlay_state.h"

namespace zv::desktop {
namespace {

using platform::Event;
using platform::EventKind;
using test::CaptureRig;

using test::L;

std::uint32_t rgb_of(const std::uint8_t* p) {
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint32_t dim(std::uint32_t c) {
    std::uint32_t out = 0;
    for (int s : {0, 8, 16}) {
        const std::uint32_t v = (c >> s) & 0xFF;
        out |= (v / 2 + v / 8) << s;
    }
    return out;
}

// A session opened over the rig's desktop, driven one event at a time; every event is followed
// by the repaint of what it damaged.
struct PaintRig : CaptureRig {
    std::unique_ptr<OverlaySession> session;
    test::WindowId content;
    platform::Surfaces* surfaces = nullptr;  // presents go here when set

    explicit PaintRig(std::uint32_t dpi = 96, test::Edges screen = test::Edges{0, 0, 1920, 1080}) {
        desktop.set_monitors({test::sim_monitor("DP-1", screen, dpi, true)});
        settings.overlay.show_magnifier = true;
        settings.overlay.show_crosshair = true;
        test::SimWindowSpec w;
        w.title = "Content";
        w.frame = test::Edges{300, 200, 700, 500};
        w.content = test::noise_image(400, 300, 9);
        content = desktop.add_window(w);
    }
    void open(core::CaptureModeValue mode = core::CaptureMode::Region, Point cursor = {400, 300}) {
        desktop.move_pointer(cursor);
        OverlayEnv e = env();
        const OverlayEnv with{
            e.display, e.windows,   e.processes, surfaces ? *surfaces : e.surfaces,
            e.clock,   e.clipboard, e.queue,     e.start_worker,
            e.fonts};
        auto s = OverlaySession::open(with, mode, clock.now(), settings, list_monitors(desktop),
                                      desktop.virtual_screen());
        ASSERT_TRUE(s.has_value()) << core::format_core_error(s.error());
        session = std::move(*s);
    }
    OverlayState& state() { return session->state(); }
    void send(Event e) {
        e.window = session->window();
        session->dispatch(e);
        session->paint_pending();
        m_shown.reset();
    }
    void move(Point p) { send(Event{.kind = EventKind::MouseMove, .pos = p}); }
    void press(platform::KeyCode k, std::uint32_t mods = 0) {
        send(Event{.kind = EventKind::KeyDown, .code = k, .modifiers = mods});
    }
    void button(EventKind kind, Point p) { send(Event{.kind = kind, .pos = p}); }
    void drag(Point a, Point b) {
        move(a);
        button(EventKind::MouseDown, a);
        move(b);
        button(EventKind::MouseUp, b);
    }
    // What the surface shows now.
    core::Image shown() { return desktop.surface(session->window())->pixels; }
    std::uint32_t at(Point p) {
        if (!m_shown) m_shown = shown();
        return rgb_of(m_shown->pixel(std::uint32_t(p.x), std::uint32_t(p.y)));
    }
    std::optional<core::Image> m_shown;
    std::uint32_t frozen(Point p) { return *frozen_color(state(), p); }
};

TEST(OverlayPaint, BackgroundIsDimmedAndTheSelectionIsNot) {
    PaintRig rig;
    rig.settings.overlay.confirm_region = true;
    rig.open();
    EXPECT_EQ(rig.at({1500, 900}), dim(0x808080));
    rig.drag({200, 200}, {299, 249});
    ASSERT_EQ(rig.state().adjustable, (std::optional<Rect>{Rect{200, 200, 100, 50}}));
    EXPECT_EQ(rig.at({250, 230}), rig.frozen({250, 230})) << "inside: undimmed";
    EXPECT_EQ(rig.at({199, 230}), 0x3B82F6u) << "the 2 px frame lies outside";
    EXPECT_EQ(rig.at({198, 230}), 0x3B82F6u);
    EXPECT_EQ(rig.at({197, 230}), dim(0x808080));
    EXPECT_EQ(rig.at({300, 251}), 0x3B82F6u);
}

TEST(OverlayPaint, SizeLabelSitsAboveTheSelectionOrInsideAtTheMonitorsTop) {
    struct Case {
        const char* name;
        Point from, to;
        Rect label;
    };
    // "100 × 50" is 8 glyphs of 8 px: 64 + 16 wide, 13 + 8 high.
    const Case cases[] = {
        {"room above: 6 px above the top", {200, 200}, {299, 249}, {200, 173, 80, 21}},
        {"touching the top: inside the top-left corner", {300, 0}, {399, 49}, {306, 6, 80, 21}},
        {"near the right edge: kept inside the monitor",
         {1900, 300},
         {1919, 349},
         {1848, 273, 72, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaintRig rig;
        rig.settings.overlay.confirm_region = true;
        rig.open();
        rig.drag(c.from, c.to);
        ASSERT_TRUE(rig.state().layout.size_label);
        const LabelBox& box = *rig.state().layout.size_label;
        const std::u32string glyphs = core::decode_utf8(box.text);
        EXPECT_EQ(box.text, size_text(c.to.x - c.from.x + 1, c.to.y - c.from.y + 1));
        EXPECT_EQ(box.rect, c.label);
        // The text is centred: 8 px in, 4 px down; each glyph box is 1..6 px into its 8 px cell
        // and 1..9 px below the line's top.
        const Point text{c.label.x + 8, c.label.y + 4};
        for (int g = 0; g < static_cast<int>(glyphs.size()); ++g) {
            const bool blank = glyphs[std::size_t(g)] == U' ';
            EXPECT_EQ(rig.at({text.x + 8 * g + 3, text.y + 5}), blank ? 0x18181Bu : 0xFAFAFAu)
                << "glyph " << g;
            EXPECT_EQ(rig.at({text.x + 8 * g + 7, text.y + 5}), 0x18181Bu) << "gap after " << g;
        }
        EXPECT_EQ(rig.at({c.label.x + 3, c.label.y + 10}), 0x18181Bu);
    }
}

TEST(OverlayPaint, HintIsCentredOnTheMonitor24PxBelowItsTop) {
    PaintRig rig;
    rig.open();
    ASSERT_TRUE(rig.state().layout.hint);
    // "Drag to select": 14 glyphs, 112 + 16 wide.
    EXPECT_EQ(rig.state().layout.hint->rect, (Rect{896, 24, 128, 21}));
    EXPECT_EQ(rig.at({904 + 3, 28 + 5}), 0xFAFAFAu);
    EXPECT_EQ(rig.at({899, 40}), 0x18181Bu);
}

TEST(OverlayPaint, MagnifierCellsGridAndCentreFramesAtZoom8) {
    PaintRig rig;
    rig.open();
    ASSERT_TRUE(rig.state().layout.magnifier);
    const MagnifierLayout& g = *rig.state().layout.magnifier;
    EXPECT_EQ(g.cell, 8);
    EXPECT_EQ(g.cells, 15);
    // The strip is as wide as "#RRGGBB  r,g,b" at its widest ("#DDDDDD  255,255,255": 20 glyphs
    // of 8 px after the swatch); the 120 px zoom box is centred above it.
    EXPECT_EQ(g.outer, (Rect{424, 324, 192, 160}));
    EXPECT_EQ(g.box, (Rect{460, 324, 120, 120}));
    const Point box{460, 324};
    for (int j = 0; j < 15; ++j) {
        for (int i = 0; i < 15; ++i) {
            if (i == 7 && j == 7) continue;
            // The middle of each cell holds the picture's pixel around the cursor.
            ASSERT_EQ(rig.at({box.x + 8 * i + 4, box.y + 8 * j + 4}),
                      rig.frozen({400 - 7 + i, 300 - 7 + j}))
                << i << "," << j;
        }
    }
    for (int k = 1; k < 15; ++k) {
        EXPECT_EQ(rig.at({box.x + 8 * k, box.y + 8 * 3 + 4}), 0x404046u) << "grid column " << k;
        EXPECT_EQ(rig.at({box.x + 8 * 3 + 4, box.y + 8 * k}), 0x404046u) << "grid row " << k;
    }
    // The centre cell: a white frame on its edge, a black one just outside it.
    const Point c{box.x + 56, box.y + 56};
    EXPECT_EQ(rig.at({c.x, c.y + 3}), 0xFFFFFFu);
    EXPECT_EQ(rig.at({c.x + 7, c.y + 3}), 0xFFFFFFu);
    EXPECT_EQ(rig.at({c.x - 1, c.y + 3}), 0x000000u);
    EXPECT_EQ(rig.at({c.x + 8, c.y + 3}), 0x000000u);
    EXPECT_EQ(rig.at({c.x + 3, c.y - 1}), 0x000000u);
    EXPECT_EQ(rig.at({c.x + 4, c.y + 4}), rig.frozen({400, 300}));
    // The frame outside the magnifier, the info strip, its swatch and its colour text.
    EXPECT_EQ(rig.at({423, 400}), 0x3B82F6u);
    EXPECT_EQ(rig.at({616, 400}), 0x3B82F6u);
    EXPECT_EQ(rig.at({541, 450}), 0x18181Bu);
    EXPECT_EQ(rig.at({440, 400}), 0x18181Bu) << "the panel beside the zoom box";
    EXPECT_EQ(rig.at({432 + 3, 447 + 5}), 0xFAFAFAu) << "X 400   Y 300";
    EXPECT_EQ(rig.at({436, 473}), rig.frozen({400, 300})) << "the swatch";
    EXPECT_EQ(rig.at({448 + 3, 464 + 5}), 0xA1A1AAu) << "#RRGGBB  r,g,b";
    // The read-out's last glyph is drawn whole, inside the frame.
    bool last_glyph = false;
    for (int x = 448 + 18 * 8; x < 448 + 19 * 8; ++x) {
        for (int y = 464; y < 480; ++y) last_glyph = last_glyph || rig.at({x, y}) == 0xA1A1AAu;
    }
    EXPECT_TRUE(last_glyph);
    EXPECT_LT(448 + 19 * 8, 616);
}

TEST(OverlayPaint, MagnifierAtZoom4Has31CellsOf4PxWithoutGrid) {
    PaintRig rig;
    rig.open();
    rig.send(Event{.kind = EventKind::Wheel, .pos = {400, 300}, .wheel_delta = -120});
    const MagnifierLayout& g = *rig.state().layout.magnifier;
    EXPECT_EQ(g.cell, 4);
    EXPECT_EQ(g.cells, 31);
    EXPECT_EQ(g.outer, (Rect{424, 324, 192, 164}));
    for (int k = 1; k < 31; ++k) {
        EXPECT_EQ(rig.at({458 + 4 * k, 324 + 4 * 3 + 1}), rig.frozen({400 - 15 + k, 300 - 15 + 3}))
            << "no grid line at cell " << k;
    }
}

TEST(OverlayPaint, MagnifierFlipsNearTheCornerAndIsCutOnASmallMonitor) {
    {
        PaintRig rig;
        rig.open(core::CaptureMode::Region, {1900, 1060});
        EXPECT_EQ(rig.state().layout.magnifier->outer, (Rect{1684, 876, 192, 160}));
        EXPECT_EQ(rig.at({1683, 900}), 0x3B82F6u);
    }
    {
        PaintRig rig;
        rig.desktop.set_monitors({test::sim_monitor("tiny", test::Edges{0, 0, 100, 100})});
        rig.open(core::CaptureMode::Region, {50, 50});
        EXPECT_EQ(rig.state().layout.magnifier->outer, (Rect{0, 0, 100, 100}));
    }
}

TEST(OverlayPaint, At144DpiEverySizeIsScaled) {
    PaintRig rig(144);
    rig.open();
    const MagnifierLayout& g = *rig.state().layout.magnifier;
    EXPECT_EQ(g.cell, 12);
    EXPECT_EQ(g.cells, 15);
    // 36 px from the cursor; a 180 px box centred over a 60 px strip as wide as its read-out.
    EXPECT_EQ((Rect{g.outer.x, g.outer.y, g.box.w, g.outer.h}), (Rect{436, 336, 180, 240}));
    EXPECT_GT(g.outer.w, 180);
    EXPECT_EQ(g.box, (Rect{436 + (g.outer.w - 180) / 2, 336, 180, 180}));
    EXPECT_EQ(rig.at({g.box.x + 12 * 2 + 6, 336 + 12 * 9 + 6}),
              rig.frozen({400 - 7 + 2, 300 - 7 + 9}));
    // A 2 px frame outside the magnifier; a 3 px selection frame.
    EXPECT_EQ(rig.at({435, 550}), 0x3B82F6u);
    EXPECT_EQ(rig.at({434, 550}), 0x3B82F6u);
    EXPECT_EQ(rig.at({433, 550}), dim(0x808080));
    rig.state().options.confirm_region = true;
    rig.drag({100, 600}, {199, 649});
    EXPECT_EQ(rig.at({97, 620}), 0x3B82F6u);
    EXPECT_EQ(rig.at({96, 620}), dim(0x808080));
}

TEST(OverlayPaint, LoupeRowsActiveBarAndContrastVerdict) {
    struct Case {
        std::uint32_t colour;
        std::string contrast;
        std::uint32_t verdict_colour;
    };
    const Case cases[] = {{0x777777, "4.47:1", 0xF87171}, {0x767676, "4.54:1", 0x4ADE80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contrast);
        PaintRig rig;
        rig.desktop.update_window(rig.content, [&](test::SimWindowSpec& w) {
            w.content = core::Image{};
            w.fill = 0xFF000000 | c.colour;
        });
        rig.settings.overlay.start_color = true;
        rig.settings.overlay.reference_color = 0xFFFFFF;
        rig.open(core::CaptureMode::Color);
        ASSERT_TRUE(rig.state().layout.loupe);
        const LoupeLayout& g = *rig.state().layout.loupe;
        EXPECT_EQ(g.cells, 21);
        EXPECT_EQ(g.rows, 5u);
        EXPECT_EQ(g.outer, (Rect{428, 328, 168, 168 + 126}));
        EXPECT_EQ(g.row[0], (Rect{428, 502, 168, 34}));
        EXPECT_EQ(g.row[4], (Rect{428, 596, 168, 20}));
        EXPECT_EQ(format_contrast(contrast_ratio(c.colour, 0xFFFFFF)), c.contrast);
        // Row 4's value, in the verdict's colour; its reference swatch in the label column.
        EXPECT_EQ(rig.at({478 + 3, 599 + 5}), c.verdict_colour);
        EXPECT_EQ(rig.at({438 + 5, 596 + 9}), 0xFFFFFFu);
        // Undimmed background while colour picking; the centre cell's white ring in black.
        EXPECT_EQ(rig.at({1500, 900}), 0x808080u);
        EXPECT_EQ(rig.at({508 - 1, 411}), 0xFFFFFFu);
        EXPECT_EQ(rig.at({508 - 2, 411}), 0x000000u);
        EXPECT_EQ(rig.at({508 - 3, 411}), c.colour) << "the neighbouring cell";
        EXPECT_EQ(rig.at({511, 411}), c.colour);
        // The hex format's bar is on row 0 and its label lit; Tab twice moves it to RGB.
        EXPECT_EQ(rig.at({429, 510}), 0x3B82F6u);
        EXPECT_EQ(rig.at({438 + 3, 539 + 5}), 0xA1A1AAu) << "RGB label inactive";
        rig.press(platform::kKeyTab);
        rig.press(platform::kKeyTab);
        EXPECT_EQ(rig.state().format, core::ColorFormat::Rgb);
        EXPECT_EQ(rig.at({429, 510}), 0x18181Bu);
        EXPECT_EQ(rig.at({429, 545}), 0x3B82F6u);
        EXPECT_EQ(rig.at({438 + 3, 539 + 5}), 0x93C5FDu) << "RGB label active";
    }
}

TEST(OverlayPaint, LoupeWithoutReferenceHasFourRowsAndFlipsNearTheCorner) {
    PaintRig rig;
    rig.settings.overlay.start_color = true;
    rig.open(core::CaptureMode::Color, {1900, 1060});
    const LoupeLayout& g = *rig.state().layout.loupe;
    EXPECT_EQ(g.rows, 4u);
    const std::int32_t h = 168 + 34 + 12 + 60;
    EXPECT_EQ(g.outer, (Rect{1900 - 28 - 168, 1060 - 28 - h, 168, h}));
    EXPECT_FALSE(rig.state().layout.magnifier) << "no magnifier while colour picking";
}

TEST(OverlayPaint, RulerSpansThePatchWithinTwelveUnits) {
    // A white 200 x 100 patch; the column right of it differs by 12 in every channel, the next
    // by 13.
    PaintRig rig;
    core::Image content = core::make_image(300, 200, core::Color{0, 0, 0, 255});
    const auto put = [&](int x, int y, std::uint8_t v) {
        std::uint8_t* p = content.pixel(std::uint32_t(x), std::uint32_t(y));
        p[0] = p[1] = p[2] = v;
    };
    for (int y = 50; y < 150; ++y) {
        for (int x = 50; x < 250; ++x) put(x, y, 255);
        put(250, y, 243);
        put(251, y, 242);
    }
    rig.desktop.update_window(rig.content, [&](test::SimWindowSpec& w) {
        w.frame = test::Edges{500, 500, 800, 700};
        w.content = content;
    });
    rig.open(core::CaptureMode::Region, {600, 600});
    rig.press(L('R'));
    ASSERT_TRUE(rig.state().layout.ruler);
    EXPECT_EQ(rig.state().ruler_text, "201 × 100");
    const RulerLayout& r = *rig.state().layout.ruler;
    EXPECT_EQ(r.horizontal, (Rect{550, 600, 201, 1}));
    EXPECT_EQ(r.vertical, (Rect{600, 550, 1, 100}));
    EXPECT_EQ(rig.at({560, 600}), 0xFF4D2Eu);
    // End caps 9 px long across the line at both ends.
    EXPECT_EQ(rig.at({550, 596}), 0xFF4D2Eu);
    EXPECT_EQ(rig.at({550, 604}), 0xFF4D2Eu);
    EXPECT_EQ(rig.at({750, 604}), 0xFF4D2Eu);
    EXPECT_EQ(rig.at({604, 649}), 0xFF4D2Eu);
    EXPECT_EQ(r.label.rect.x, 614);
    EXPECT_EQ(r.label.rect.y, 614);
}

// Records what is presented, to see which rectangles a change repaints.
class RecordingSurfaces final : public platform::Surfaces {
public:
    explicit RecordingSurfaces(platform::Surfaces& inner) : m_inner(inner) {}
    std::vector<Rect> damage;
    platform::OsResult<WindowId> create(const platform::SurfaceSpec& spec,
                                        platform::EventQueue& input) override {
        return m_inner.create(spec, input);
    }
    void present(WindowId s, const core::ImageView& px, std::optional<Rect> d) override {
        damage.push_back(d.value_or(Rect{}));
        m_inner.present(s, px, d);
    }
    void set_bounds(WindowId s, Rect b) override { m_inner.set_bounds(s, b); }
    void set_alpha(WindowId s, std::uint8_t a) override { m_inner.set_alpha(s, a); }
    void set_flags(WindowId s, platform::SurfaceFlags f) override { m_inner.set_flags(s, f); }
    void set_shape(WindowId s, std::vector<Rect> r) override { m_inner.set_shape(s, r); }
    void show(WindowId s, bool a) override { m_inner.show(s, a); }
    void hide(WindowId s) override { m_inner.hide(s); }
    void destroy(WindowId s) override { m_inner.destroy(s); }
    bool request_foreground(WindowId s) override { return m_inner.request_foreground(s); }
    bool is_foreground(WindowId s) override { return m_inner.is_foreground(s); }
    bool layers_above_windows() const override { return m_inner.layers_above_windows(); }

private:
    platform::Surfaces& m_inner;
};

TEST(OverlayPaint, AMouseMoveRepaintsOnlyWhatChanged) {
    PaintRig rig;
    RecordingSurfaces rec(rig.desktop);
    rig.surfaces = &rec;
    rig.open();
    ASSERT_EQ(rec.damage.size(), 1u);
    EXPECT_EQ(rec.damage[0], (Rect{0, 0, 1920, 1080})) << "the first paint covers everything";
    const OverlayLayout before = rig.state().layout;
    rec.damage.clear();
    rig.move({405, 303});
    const OverlayLayout& after = rig.state().layout;
    std::int64_t painted = 0;
    for (const Rect& r : rec.damage) painted += r.area();
    EXPECT_LT(painted, 1920 * 1080 / 10);
    const auto covered = [&](Rect want) {
        for (const Rect& r : rec.damage) {
            if (core::intersect(r, want) == want) return true;
        }
        return false;
    };
    EXPECT_TRUE(covered(before.magnifier->outer));
    EXPECT_TRUE(covered(after.magnifier->outer));
    EXPECT_TRUE(covered(before.crosshair->horizontal));
    EXPECT_TRUE(covered(after.crosshair->vertical));
    // The hovered window and the hint did not change: not repainted as a whole.
    EXPECT_FALSE(covered(*after.selection));
    EXPECT_FALSE(covered(after.hint->rect));
    rec.damage.clear();
    rig.move({405, 303});
    EXPECT_TRUE(rec.damage.empty()) << "nothing changed, nothing repainted";
    // The session hides its window on the recording surfaces: it ends before they do.
    rig.session.reset();
}

TEST(OverlayPaint, RepaintingTheDamageShowsWhatAFullRepaintWould) {
    // Seeded random input; after each step the surface (updated only where damage was
    // presented) must equal a fresh paint of the whole layout. A small monitor: every piece of
    // the layout keeps its size, so the pieces meet and reach the edges more often, and each
    // step's comparison costs a quarter of a full-HD screen's.
    constexpr std::int32_t kWidth = 960, kHeight = 540;
    PaintRig rig(96, test::Edges{0, 0, kWidth, kHeight});
    rig.settings.overlay.confirm_region = true;
    rig.settings.overlay.fixed_sizes = {{300, 200}, {50, 40}};
    rig.settings.overlay.reference_color = 0x102030;
    rig.open();
    std::mt19937 rng(77);
    const platform::KeyCode keys[] = {L('M'),   L('X'),  L('R'), L('S'), L('C'), platform::kKeyTab,
                                      kKeyLeft, kKeyDown};
    int steps = 0;
    for (int step = 0; step < 80 && !rig.session->finished(); ++step, ++steps) {
        SCOPED_TRACE(step);
        const Point p{static_cast<std::int32_t>(rng() % kWidth),
                      static_cast<std::int32_t>(rng() % kHeight)};
        switch (rng() % 6) {
            case 0:
            case 1:
                rig.move(p);
                break;
            case 2:
                // A drag that would end the run (a fixed size, a click on the adjustable
                // selection) drops the adjustable selection instead.
                if (rig.state().fixed_choice || rig.state().color_picking) {
                    rig.press(L('M'));
                } else if (rig.state().adjustable) {
                    rig.press(platform::kKeyEscape);
                } else if (std::abs(p.x - rig.state().cursor.x) > 3) {
                    rig.drag(rig.state().cursor, p);
                }
                break;
            case 3:
                rig.press(keys[rng() % std::size(keys)], rng() % 2 ? platform::kModShift : 0);
                break;
            case 4:
                rig.send(Event{
                    .kind = EventKind::Wheel, .pos = p, .wheel_delta = rng() % 2 ? 120 : -120});
                break;
            default:
                if (rig.state().adjustable) rig.press(platform::kKeyEscape);
                break;
        }
        if (rig.session->finished()) break;
        const core::Image shown = rig.shown();
        paint_overlay(rig.state(), Rect{0, 0, kWidth, kHeight});
        ASSERT_TRUE(shown == rig.state().frame);
    }
    EXPECT_EQ(steps, 80) << "the script ran to its end";
}

// An action the desktop cannot do leaves the hint, in whatever language, and every other part
// stays with its spacing.
TEST(OverlayPaint, TheHintLeavesOutOnlyTheActionThatCannotWork) {
    struct Case {
        const char* hint;
        std::size_t part;
        const char* without;
    };
    const Case cases[] = {
        {"Drag: region   Click: window   F: monitor   Esc: cancel", kHintWindowClickPart,
         "Drag: region   F: monitor   Esc: cancel"},
        {"ドラッグ: 範囲   クリック: ウィンドウ   F: モニター", kHintWindowClickPart,
         "ドラッグ: 範囲   F: モニター"},
        {"Glisser : zone    Clic : fenêtre     F : écran", kHintWindowClickPart,
         "Glisser : zone    F : écran"},
        {"Drag: region   Click: window   F: monitor   A: all   S: fixed   P: pin   E: edit   "
         "Tab: element   R: ruler   Esc: cancel",
         kHintElementPart,
         "Drag: region   Click: window   F: monitor   A: all   S: fixed   P: pin   E: edit   "
         "R: ruler   Esc: cancel"},
        // Too few parts to have the part: kept as it is.
        {"Drag: region   Esc: cancel", kHintWindowClickPart, "Drag: region   Esc: cancel"},
        {"Drag: region   Click: window   Esc: cancel", kHintElementPart,
         "Drag: region   Click: window   Esc: cancel"},
        {"", kHintWindowClickPart, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        EXPECT_EQ(hint_without_part(c.hint, c.part), c.without);
    }
}

// ---- Colour values.

TEST(OverlayColorValues, FormatsHslAndContrast) {
    struct Fmt {
        std::uint32_t colour;
        core::ColorFormat format;
        const char* text;
    };
    const Fmt formats[] = {
        {0x3B82F6, core::ColorFormat::Hex, "#3B82F6"},
        {0x3B82F6, core::ColorFormat::HexBare, "3B82F6"},
        {0x3B82F6, core::ColorFormat::Rgb, "rgb(59, 130, 246)"},
        {0x3B82F6, core::ColorFormat::Hsl, "hsl(217, 91%, 60%)"},
        {0x3B82F6, core::ColorFormat::Css, "--color: #3B82F6;"},
        {0xFF0000, core::ColorFormat::Hsl, "hsl(0, 100%, 50%)"},
        {0xFFFFFF, core::ColorFormat::Hsl, "hsl(0, 0%, 100%)"},
        {0xFF00FF, core::ColorFormat::Hsl, "hsl(300, 100%, 50%)"},
        {0xFF0001, core::ColorFormat::Hsl, "hsl(0, 100%, 50%)"},
        {0x00FF80, core::ColorFormat::Hsl, "hsl(150, 100%, 50%)"},
        {0x000000, core::ColorFormat::Rgb, "rgb(0, 0, 0)"},
    };
    for (const Fmt& f : formats) EXPECT_EQ(format_color(f.colour, f.format), f.text) << f.text;

    struct Contrast {
        std::uint32_t a, b;
        const char* shown;
        const char* verdict;
    };
    const Contrast contrasts[] = {
        {0x777777, 0xFFFFFF, "4.47:1", "AA Large"}, {0x767676, 0xFFFFFF, "4.54:1", "AA"},
        {0x000000, 0xFFFFFF, "21.00:1", "AAA"},     {0xFFFFFF, 0x000000, "21.00:1", "AAA"},
        {0x808080, 0x808080, "1.00:1", "Fail"},     {0x949494, 0xFFFFFF, "3.03:1", "AA Large"},
    };
    for (const Contrast& c : contrasts) {
        const double r = contrast_ratio(c.a, c.b);
        EXPECT_EQ(format_contrast(r), c.shown) << c.shown;
        EXPECT_EQ(contrast_verdict(r), c.verdict) << c.shown;
    }
    EXPECT_EQ(format_contrast(4.4999), "4.49:1") << "cut, not rounded";
    EXPECT_EQ(format_contrast(4.5), "4.50:1");
}

// ---- Pictures for a person to look at.

void write_png(const core::Image& img, Rect part, const std::filesystem::path& file) {
    const auto crop = core::crop_view(img.view(), part);
    ASSERT_TRUE(crop.has_value());
    const auto png = core::encode_png(crop->view(), true);
    ASSERT_TRUE(png.has_value());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    ASSERT_TRUE(out.good());
}

TEST(OverlayPictures, WritesStatesAt96And144Dpi) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zv-overlay-states";
    std::filesystem::create_directories(dir);
    for (const std::uint32_t dpi : {96u, 144u}) {
        const auto name = [&](const char* state) {
            return dir / fmt::format("{}-{}dpi.png", state, dpi);
        };
        {
            PaintRig rig(dpi);
            rig.fonts = {};  // the DejaVu faces
            rig.open();
            rig.move({520, 330});
            write_png(rig.shown(), Rect{200, 0, 1000, 700}, name("pointing"));
        }
        {
            PaintRig rig(dpi);
            rig.fonts = {};
            rig.settings.overlay.confirm_region = true;
            rig.settings.overlay.confirm_hint = "Enter to capture · Esc to cancel";
            rig.open();
            rig.drag({350, 260}, {629, 439});
            write_png(rig.shown(), Rect{200, 0, 1000, 700}, name("adjusting"));
        }
        {
            PaintRig rig(dpi);
            rig.fonts = {};
            rig.settings.overlay.start_color = true;
            rig.settings.overlay.reference_color = 0xFFFFFF;
            rig.settings.overlay.color_hint = "Click to copy ({format}) · Shift+click to add";
            rig.open(core::CaptureMode::Color, {450, 320});
            write_png(rig.shown(), Rect{200, 0, 1000, 800}, name("loupe"));
        }
        {
            PaintRig rig(dpi);
            rig.fonts = {};
            rig.desktop.update_window(rig.content, [](test::SimWindowSpec& w) {
                w.content = core::Image{};
                w.fill = 0xFFFFFFFF;
            });
            rig.open(core::CaptureMode::Region, {450, 320});
            rig.press(L('R'));
            write_png(rig.shown(), Rect{200, 0, 1000, 700}, name("ruler"));
        }
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "loupe-144dpi.png"));
}

}  // namespace
}  // namespace zv::desktop
