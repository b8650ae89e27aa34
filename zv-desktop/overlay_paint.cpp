// What the selection overlay draws, and how a picked colour becomes text: the layout computed by
// every update, the rectangles that changed, and the painting of one damaged rectangle of the back
// buffer (background, crosshair, selection, size label, ruler, magnifier, loupe, hint).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include "zv-core/pixel_words.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/overlay_state.h"

namespace zv::desktop {

namespace {

using core::Canvas;
using core::Color;

// Font sizes (character heights at 96 dpi) and weights.
inline constexpr std::int32_t kLabelFontPx = 13;
// The size of the large hex value in the loupe's first row; all other overlay text uses
// kLabelFontPx.
inline constexpr std::int32_t kValueFontPx = 16;
inline constexpr std::uint32_t kNormal = 400;
inline constexpr std::uint32_t kSemibold = 600;

// Lengths at 96 dpi.
inline constexpr std::int32_t kLabelPadW = 16;
inline constexpr std::int32_t kLabelPadH = 8;
// A diameter: draw_label halves it after scaling, so 8 gives corners with a radius of 4 at 96 dpi.
inline constexpr std::int32_t kLabelCorner = 8;
inline constexpr std::int32_t kSizeLabelGap = 6;
inline constexpr std::int32_t kHintTop = 24;
inline constexpr std::int32_t kLineWidth = 1;
inline constexpr std::int32_t kSelectionBorder = 2;
inline constexpr std::int32_t kRulerCap = 4;
inline constexpr std::int32_t kRulerLabelOffset = 14;
inline constexpr std::int32_t kRulerTolerance = 12;
inline constexpr std::int32_t kMagnifierSpan = 120;
inline constexpr std::int32_t kMagnifierGap = 24;
inline constexpr std::int32_t kStripHeight = 40;
inline constexpr std::int32_t kLoupeSpan = 168;
inline constexpr std::int32_t kLoupeGap = 28;
inline constexpr std::int32_t kLoupeRowGap = 6;
inline constexpr std::int32_t kLoupeRow0 = 34;
inline constexpr std::int32_t kLoupeRow = 20;
inline constexpr std::int32_t kLoupeMargin = 10;
inline constexpr std::int32_t kLoupeLabelColumn = 40;
inline constexpr std::int32_t kLoupeBar = 3;
inline constexpr std::int32_t kLoupeBarInset = 2;
inline constexpr std::int32_t kSwatchInset = 4;
inline constexpr std::int32_t kStripText = 8;
inline constexpr std::int32_t kStripTextTop = 3;
inline constexpr std::int32_t kStripSwatch = 10;
inline constexpr std::int32_t kStripSwatchGap = 6;
// Grid lines are drawn from this cell size on.
inline constexpr std::int32_t kGridMinCell = 8;
// Shared by contrast_verdict and by the text colour of the loupe's contrast row, so the word "AA"
// and the pass colour begin at the same ratio. "AA Large" lies below it and is therefore painted
// in kFail.
inline constexpr double kAaRatio = 4.5;

Color rgb(std::uint32_t v) { return Color::rgb(v); }

// The overlay's dimming of one row part (as dim_pixels does it: c/2 + c/8, alpha 255), without
// the set-up of a threaded pass, for the many short rows of a repaint.
void dim_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes) {
    // The callee counts pixels, not bytes: a pixel takes four bytes, so a row part of 400 bytes is
    // 100 pixels.
    core::pixel_words::dim(src, dst, bytes / 4);
}

// Moves all four edges outwards. Frames are drawn on a rectangle grown by their own width, which
// puts them around the content instead of over it, and damage_rects grows by more than that width
// to cover them.
Rect grow(Rect r, std::int64_t by) {
    return core::rect_from_edges(r.left() - by, r.top() - by, r.right() + by, r.bottom() + by);
}

std::int32_t border_width(std::uint32_t dpi) {
    const std::int32_t b = scale_for_dpi(kSelectionBorder, dpi);
    // Keeps the border visible when scaling would bring it down to nothing; it is never thinner
    // than one pixel.
    return b < 2 ? 1 : b;
}
std::int32_t line_width(std::uint32_t dpi) { return std::max(1, scale_for_dpi(kLineWidth, dpi)); }

std::string replace_all(std::string text, std::string_view key, std::string_view value) {
    std::size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        text.replace(at, key.size(), value);
        // The search goes on behind the inserted value, so a value that contains the key is not
        // replaced again. The key must not be empty, because an empty key is found at every
        // position and the loop would not end.
        at += value.size();
    }
    return text;
}

// Measuring and drawing both get their font here, from the same weight and dpi, so a box computed
// in the layout fits the text painted later. draw_loupe holds several of these references at once,
// so fetching one font must leave the earlier references valid.
core::Font& label_font(OverlayState& s, std::uint32_t dpi, bool bold) {
    return s.fonts.get(bold ? kSemibold : kNormal, scale_for_dpi(kLabelFontPx, dpi));
}

// A label box of the text's extent plus the padding, limited to the monitor; placed at (0, 0).
LabelBox make_label(OverlayState& s, const CursorMonitor& m, std::string text, bool bold) {
    core::Font& f = label_font(s, m.dpi, bold);
    const core::TextSize ext = core::measure_text(f, text);
    // The padding is the total for both sides: a text 100 wide gives a box of 116 at 96 dpi, and
    // draw_label centres the text, which leaves 8 on the left and on the right.
    const std::int64_t w = std::min<std::int64_t>(
        std::int64_t{ext.width} + scale_for_dpi(kLabelPadW, m.dpi), m.rect.w);
    const std::int64_t h = std::min<std::int64_t>(
        std::int64_t{ext.height} + scale_for_dpi(kLabelPadH, m.dpi), m.rect.h);
    LabelBox box;
    box.rect = Rect{0, 0, static_cast<std::int32_t>(std::max<std::int64_t>(w, 0)),
                    static_cast<std::int32_t>(std::max<std::int64_t>(h, 0))};
    box.text = std::move(text);
    box.bold = bold;
    // Kept with the box so that draw_label finds the same font and corner size without knowing the
    // monitor.
    box.dpi = m.dpi;
    return box;
}

// Takes width and height from `size` and ignores its position, which is how the boxes from
// make_label at (0, 0) reach their place.
Rect place(Rect size, std::int64_t x, std::int64_t y, Rect inside) {
    return clamp_rect(core::rect_from_edges(x, y, x + size.w, y + size.h), inside);
}

// Odd cell counts, so one cell sits in the middle: below 6 gives 5.
std::int32_t cell_count(std::int32_t span, std::int32_t zoom) {
    const std::int32_t n = span / zoom;
    // Setting the lowest bit turns an even count into the next odd one: span 120 at zoom 10 gives
    // 12, so 13 cells, while zoom 24 gives 5 and stays there. The box can thus come out wider than
    // the span. The zoom must not be zero.
    return n < 6 ? 5 : (n | 1);
}
std::int32_t cell_size(std::int32_t zoom, std::uint32_t dpi) {
    // The dpi scales the size of a cell, whereas cell_count works with the unscaled zoom, so the
    // same number of picture pixels is shown on every monitor.
    const std::int32_t c = scale_for_dpi(zoom, dpi);
    return c < 3 ? 2 : c;
}

bool similar(std::uint32_t a, std::uint32_t b) {
    // Compares channel by channel, so one channel that is off is enough to differ. With the
    // tolerance of 12, 0x101010 matches 0x1C1C1C but not 0x1D1010.
    for (int shift : {0, 8, 16}) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > kRulerTolerance) return false;
    }
    return true;
}

// Walks from the cursor in four directions while the colour stays similar to the one under the
// cursor. Comparing with that start colour, not with the neighbour, ends the walk in a slow
// gradient once it has drifted past the tolerance. There is no ruler when the cursor is outside
// the picture or the monitor.
std::optional<RulerLayout> ruler_layout(OverlayState& s, const CursorMonitor& m) {
    const Point c = s.cursor;
    const auto base = frozen_color(s, c);
    if (!base || !m.rect.contains(c)) return std::nullopt;
    // A position outside the monitor or outside the picture counts as different, which is what
    // stops the walks at the edges.
    const auto same = [&](std::int32_t x, std::int32_t y) {
        const Point p{x, y};
        if (!m.rect.contains(p)) return false;
        const auto col = frozen_color(s, p);
        return col && similar(*col, *base);
    };
    // These four end up as the last matching pixels, both ends included. The limit tests in the
    // loops come first because left - 1 or right + 1 would overflow before `same` could refuse the
    // position.
    std::int32_t left = c.x, right = c.x, top = c.y, bottom = c.y;
    while (left > INT32_MIN && same(left - 1, c.y)) --left;
    while (right < INT32_MAX && same(right + 1, c.y)) ++right;
    while (top > INT32_MIN && same(c.x, top - 1)) --top;
    while (bottom < INT32_MAX && same(c.x, bottom + 1)) ++bottom;
    RulerLayout r;
    r.thickness = line_width(m.dpi);
    const std::int32_t k = scale_for_dpi(kRulerCap, m.dpi);
    r.cap = k < 3 ? 2 : k;
    // Edges are exclusive, hence the + 1 after the last matching pixel. The line is as thick as
    // the monitor's dpi asks and grows downwards from the cursor's row, the vertical one to the
    // right of its column.
    r.horizontal =
        core::rect_from_edges(left, c.y, std::int64_t{right} + 1, std::int64_t{c.y} + r.thickness);
    r.vertical =
        core::rect_from_edges(c.x, top, std::int64_t{c.x} + r.thickness, std::int64_t{bottom} + 1);
    // Both ends count: left 10 and right 19 measure 10 pixels. The text is also left in the state,
    // so this layout function changes `s`.
    s.ruler_text = size_text(std::int64_t{right} - left + 1, std::int64_t{bottom} - top + 1);
    r.label = make_label(s, m, s.ruler_text, true);
    const std::int32_t off = scale_for_dpi(kRulerLabelOffset, m.dpi);
    r.label.rect = place(r.label.rect, std::int64_t{c.x} + off, std::int64_t{c.y} + off, m.rect);
    return r;
}

// The position of a magnifier-like box: right of and below the cursor, flipped to the other side
// where it would pass the monitor's edge, cut to the monitor and kept inside it.
Rect float_box(Point c, std::int32_t box_w, std::int64_t total_h, std::int32_t gap,
               const CursorMonitor& m) {
    // With a monitor from 0 to 1920, a cursor at 1850, a gap of 24 and a box of 130, the right
    // side would end at 2004, so the box flips to 1850 - 24 - 130 = 1696. Sums are in 64 bits so
    // that extreme coordinates do not overflow.
    std::int64_t x = std::int64_t{c.x} + gap;
    if (x + box_w > m.rect.right()) x = std::int64_t{c.x} - gap - box_w;
    std::int64_t y = std::int64_t{c.y} + gap;
    if (y + total_h > m.rect.bottom()) y = std::int64_t{c.y} - gap - total_h;
    const std::int64_t w = std::min<std::int64_t>(box_w, m.rect.w);
    const std::int64_t h = std::min<std::int64_t>(total_h, m.rect.h);
    // Also catches the case where neither side has room and the flipped box would begin before the
    // monitor.
    return clamp_rect(core::rect_from_edges(x, y, x + w, y + h), m.rect);
}

std::string magnifier_position_text(Point c) { return fmt::format("X {}   Y {}", c.x, c.y); }

// Used for measuring in magnifier_layout and for drawing in draw_magnifier; both must take the
// text from here, or the strip's width would no longer fit what is painted.
std::string magnifier_color_text(std::uint32_t color) {
    return fmt::format("{}  {},{},{}", hex_color(color), (color >> 16) & 0xFF, (color >> 8) & 0xFF,
                       color & 0xFF);
}

// Records everything that draw_magnifier shows, with the cursor and the colour under it, so that
// comparing two layouts tells whether a repaint is needed. Outside the picture the colour reads as
// black.
MagnifierLayout magnifier_layout(OverlayState& s, const CursorMonitor& m) {
    MagnifierLayout g;
    g.dpi = m.dpi;
    g.cursor = s.cursor;
    g.color = frozen_color(s, s.cursor).value_or(0);
    g.cell = cell_size(s.zoom, m.dpi);
    g.cells = cell_count(kMagnifierSpan, s.zoom);
    const std::int32_t box = g.cell * g.cells;
    const std::int32_t strip = scale_for_dpi(kStripHeight, m.dpi);
    // The strip is as wide as its read-out needs, the zoom box centred above it: the colour line
    // is measured at its widest values, so the box does not twitch as the colour changes.
    core::Font& f = label_font(s, m.dpi, false);
    const std::int32_t pad = scale_for_dpi(kStripText, m.dpi);
    const std::int64_t color_w =
        std::max(core::measure_text(f, magnifier_color_text(g.color)).width,
                 core::measure_text(f, magnifier_color_text(0xDDDDDD)).width);
    // The lower line holds the swatch, a gap and the colour text, so its full width competes with
    // the position line; the padding is added on both sides below.
    const std::int64_t lines_w = std::max<std::int64_t>(
        core::measure_text(f, magnifier_position_text(s.cursor)).width,
        scale_for_dpi(kStripSwatch, m.dpi) + scale_for_dpi(kStripSwatchGap, m.dpi) + color_w);
    const auto width =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(lines_w + 2 * pad, box, m.rect.w));
    g.outer = float_box(s.cursor, width, std::int64_t{box} + strip,
                        scale_for_dpi(kMagnifierGap, m.dpi), m);
    // Centres the zoom box over a wider strip: width 200 and box 130 give an inset of 35. When the
    // outer box was cut to the monitor, the zoom box starts at its left edge instead.
    const std::int32_t inset = g.outer.w == width ? (width - box) / 2 : 0;
    // Keeps its full size even where the outer box was cut; draw_magnifier clips to the outer box,
    // so the excess is not painted.
    g.box = Rect{g.outer.x + inset, g.outer.y, box, box};
    g.strip =
        core::rect_from_edges(g.outer.left(), g.outer.top() + box,
                              std::int64_t{g.outer.left()} + width, g.outer.top() + box + strip);
    return g;
}

// Unlike the magnifier's, this layout measures no text: the zoom box sets the width, and
// draw_loupe shortens row texts that do not fit.
LoupeLayout loupe_layout(const OverlayState& s, const CursorMonitor& m) {
    LoupeLayout g;
    g.dpi = m.dpi;
    g.cursor = s.cursor;
    g.color = frozen_color(s, s.cursor).value_or(0);
    g.format = s.format;
    g.reference = s.reference;
    // The fifth row, the contrast with the reference colour, exists only while there is a
    // reference. draw_loupe relies on this when it reads the reference for row 4.
    g.rows = s.reference ? 5 : 4;
    g.cell = cell_size(s.zoom, m.dpi);
    g.cells = cell_count(kLoupeSpan, s.zoom);
    const std::int32_t box = g.cell * g.cells;
    // At 96 dpi the panel is 34 + 3 * 20 + 2 * 6 = 106 high, or 126 with the contrast row. This
    // sum has to follow the row heights used in the loop below, or the rows would run out of the
    // panel.
    const std::int32_t panel =
        scale_for_dpi(kLoupeRow0 + 2 * kLoupeRowGap + kLoupeRow * (s.reference ? 4 : 3), m.dpi);
    g.outer =
        float_box(s.cursor, box, std::int64_t{box} + panel, scale_for_dpi(kLoupeGap, m.dpi), m);
    g.box = Rect{g.outer.x, g.outer.y, box, box};
    g.panel = core::rect_from_edges(g.outer.left(), g.outer.top() + box, g.outer.left() + box,
                                    g.outer.top() + box + panel);
    // The first gap lies above the rows and the second is what remains below the last one.
    std::int64_t top = g.outer.top() + box + scale_for_dpi(kLoupeRowGap, m.dpi);
    for (std::size_t i = 0; i < g.rows; ++i) {
        const std::int32_t h = scale_for_dpi(i == 0 ? kLoupeRow0 : kLoupeRow, m.dpi);
        g.row[i] = core::rect_from_edges(g.outer.left(), top, g.outer.left() + box, top + h);
        top += h;
    }
    return g;
}

// The order decides which text wins: a message about the last action hides the hint of any mode,
// then come colour picking, adjusting and the fixed size, and the general hint is the fallback.
std::string hint_for(OverlayState& s) {
    if (s.feedback) return *s.feedback;
    if (s.color_picking) {
        return replace_all(s.options.color_hint, "{format}", color_format_label(s.format));
    }
    if (s.adjustable) return s.options.confirm_hint;
    if (s.fixed_choice) {
        // Shows the size of the rectangle that would be selected at this cursor position, not the
        // entry from the settings.
        const Rect f = fixed_size_rect(s, s.cursor);
        return replace_all(s.options.fixed_hint, "{size}", size_text(f.w, f.h));
    }
    return s.options.hint;
}

// ---- Painting helpers.

void draw_label(OverlayState& s, Canvas& cv, const LabelBox& label) {
    const Rect r = to_client(s, label.rect);
    if (r.empty()) return;
    const float radius = static_cast<float>(scale_for_dpi(kLabelCorner, label.dpi)) / 2.0f;
    cv.fill_rounded_rect(r, radius, rgb(kPanel));
    core::Font& f = label_font(s, label.dpi, label.bold);
    const core::TextSize ext = core::measure_text(f, label.text);
    const Point at{static_cast<std::int32_t>(r.left() + (std::int64_t{r.w} - ext.width) / 2),
                   static_cast<std::int32_t>(r.top() + (std::int64_t{r.h} - ext.height) / 2)};
    core::draw_text(cv, f, at, label.text, rgb(kText));
}

// Text vertically centred in a row, cut with an ellipsis to `max_w`.
void row_text(Canvas& cv, core::Font& f, Rect row, std::int64_t x, std::int64_t max_w,
              std::string_view text, std::uint32_t colour) {
    // A row too narrow for its label gives a negative width here, which is raised to zero before
    // the text is cut.
    const std::string shown =
        core::ellipsize(f, text, static_cast<std::int32_t>(std::max<std::int64_t>(max_w, 0)));
    const std::int32_t h = f.metrics().line_height;
    core::draw_text(cv, f,
                    Point{static_cast<std::int32_t>(x),
                          static_cast<std::int32_t>(row.top() + (std::int64_t{row.h} - h) / 2)},
                    shown, rgb(colour));
}

// The zoomed cells of the frozen picture around the cursor, black outside the picture, with the
// grid when the cells are large enough.
void draw_zoom_box(OverlayState& s, Canvas& cv, Rect box, std::int32_t cell, std::int32_t cells,
                   Point cursor) {
    cv.fill_rect_copy(box, Color{0, 0, 0, 255});
    // The source square in picture coordinates, with the cursor's pixel in the middle. It may
    // start below zero or end past the picture, so it is cut to the picture before reading.
    const std::int64_t sx = std::int64_t{cursor.x} - s.area.left() - cells / 2;
    const std::int64_t sy = std::int64_t{cursor.y} - s.area.top() - cells / 2;
    const Rect src = core::rect_from_edges(sx, sy, sx + cells, sy + cells);
    const Rect pic{0, 0, static_cast<std::int32_t>(s.frozen.width()),
                   static_cast<std::int32_t>(s.frozen.height())};
    if (const auto part = core::intersect(src, pic)) {
        if (const auto view = core::sub_view(s.frozen.view(), *part)) {
            // Shifts the target by the cells that were cut off, so the cursor's pixel stays in the
            // middle cell. With 13 cells of 10 and the cursor at picture column 3, sx is -3 and
            // the picture starts 30 pixels into the box, leaving the black fill to its left.
            const std::int64_t dx = box.left() + (part->left() - sx) * cell;
            const std::int64_t dy = box.top() + (part->top() - sy) * cell;
            cv.stretch_nearest(*view,
                               core::rect_from_edges(dx, dy, dx + std::int64_t{part->w} * cell,
                                                     dy + std::int64_t{part->h} * cell));
        }
    }
    if (cell >= kGridMinCell && cells > 1) {
        // Starts at 1 and stops before `cells`, so lines lie between cells and not on the box's
        // outer edge.
        for (std::int32_t i = 1; i < cells; ++i) {
            const std::int64_t off = std::int64_t{i} * cell;
            cv.fill_rect_copy(core::rect_from_edges(box.left() + off, box.top(),
                                                    box.left() + off + 1, box.bottom()),
                              rgb(kGrid));
            cv.fill_rect_copy(core::rect_from_edges(box.left(), box.top() + off, box.right(),
                                                    box.top() + off + 1),
                              rgb(kGrid));
        }
    }
}

Rect centre_cell(Rect box, std::int32_t cell, std::int32_t cells) {
    // With an odd count this is the middle cell: 13 cells have 6 on either side. draw_zoom_box
    // subtracts the same cells / 2 from the cursor, so the marked cell is the pixel whose colour
    // is read out.
    const std::int64_t off = std::int64_t{cells / 2} * cell;
    return core::rect_from_edges(box.left() + off, box.top() + off, box.left() + off + cell,
                                 box.top() + off + cell);
}

void draw_magnifier(OverlayState& s, Canvas& cv, const MagnifierLayout& g, Rect clip) {
    const Rect outer = to_client(s, g.outer);
    const Rect box = to_client(s, g.box);
    const Rect strip = to_client(s, g.strip);
    const auto inner = core::intersect(clip, outer);
    if (inner) {
        // Limits drawing to the outer box as well as to the damage, because the zoom box and the
        // strip can be larger than a box that was cut to the monitor.
        cv.set_clip(*inner);
        // Fills the areas beside a zoom box that is narrower than the strip; it has to come before
        // the zoom box, which it would otherwise cover.
        if (box.w < outer.w) cv.fill_rect_copy(outer, rgb(kPanel));
        draw_zoom_box(s, cv, box, g.cell, g.cells, g.cursor);
        const Rect c = centre_cell(box, g.cell, g.cells);
        // A black ring around a white one keeps the middle cell recognisable on dark and on light
        // pictures.
        cv.frame_rect(grow(c, 1), 1, Color{0, 0, 0, 255});
        cv.frame_rect(c, 1, Color{255, 255, 255, 255});
        cv.fill_rect_copy(strip, rgb(kPanel));
        core::Font& f = label_font(s, g.dpi, false);
        const std::int32_t pad = scale_for_dpi(kStripText, g.dpi);
        core::draw_text(
            cv, f,
            Point{static_cast<std::int32_t>(strip.left() + pad),
                  static_cast<std::int32_t>(strip.top() + scale_for_dpi(kStripTextTop, g.dpi))},
            magnifier_position_text(g.cursor), rgb(kText));
        const std::int64_t lower_top = strip.top() + strip.h / 2;
        // The rest of the strip rather than half of it again, so an odd height loses no pixel: 41
        // splits into 20 and 21.
        const std::int64_t lower_h = strip.h - strip.h / 2;
        const std::int32_t side = scale_for_dpi(kStripSwatch, g.dpi);
        const std::int64_t sw_y = lower_top + (lower_h - side) / 2;
        const Rect swatch =
            core::rect_from_edges(strip.left() + pad, sw_y, strip.left() + pad + side, sw_y + side);
        cv.fill_rect_copy(swatch, rgb(g.color));
        core::draw_text(
            cv, f,
            Point{static_cast<std::int32_t>(swatch.right() + scale_for_dpi(kStripSwatchGap, g.dpi)),
                  static_cast<std::int32_t>(lower_top)},
            magnifier_color_text(g.color), rgb(kSecondaryText));
        // The accent frame and whatever is painted afterwards lie outside the outer box, so the
        // damage clip has to be put back first.
        cv.set_clip(clip);
    }
    const std::int32_t fw = line_width(g.dpi);
    // Drawn even when the damage misses the inside, since it may still touch the frame, which runs
    // around the outer box.
    cv.frame_rect(grow(outer, fw), fw, rgb(kAccent));
}

// The row that carries the highlight for the chosen format. Both hex forms and CSS share row 0,
// where the format's name is written at the right; the XY and contrast rows are not highlighted.
std::size_t active_row(core::ColorFormat f) {
    switch (f) {
        case core::ColorFormat::Rgb:
            return 1;
        case core::ColorFormat::Hsl:
            return 2;
        default:
            return 0;
    }
}

void draw_loupe(OverlayState& s, Canvas& cv, const LoupeLayout& g, Rect clip) {
    const Rect outer = to_client(s, g.outer);
    const auto inner = core::intersect(clip, outer);
    if (inner) {
        cv.set_clip(*inner);
        const Rect box = to_client(s, g.box);
        draw_zoom_box(s, cv, box, g.cell, g.cells, g.cursor);
        const Rect c = centre_cell(box, g.cell, g.cells);
        // Both rings lie outside the cell, so its colour stays fully visible. White comes second
        // and covers the inner part of the two-pixel black ring.
        cv.frame_rect(grow(c, 2), 2, Color{0, 0, 0, 255});
        cv.frame_rect(grow(c, 1), 1, Color{255, 255, 255, 255});
        cv.fill_rect_copy(to_client(s, g.panel), rgb(kPanel));

        const std::int32_t margin = scale_for_dpi(kLoupeMargin, g.dpi);
        const std::int32_t column = scale_for_dpi(kLoupeLabelColumn, g.dpi);
        core::Font& bold = label_font(s, g.dpi, true);
        core::Font& normal = label_font(s, g.dpi, false);
        core::Font& value16 = s.fonts.get(kSemibold, scale_for_dpi(kValueFontPx, g.dpi));
        const std::size_t active = active_row(g.format);
        const std::int32_t bar_w = [&] {
            const std::int32_t b = scale_for_dpi(kLoupeBar, g.dpi);
            return b < 3 ? 2 : b;
        }();
        const std::int32_t inset = scale_for_dpi(kLoupeBarInset, g.dpi);
        const Hsl hsl = rgb_to_hsl(g.color);
        const std::uint32_t r = (g.color >> 16) & 0xFF, gr = (g.color >> 8) & 0xFF,
                            b = g.color & 0xFF;
        for (std::size_t i = 0; i < g.rows; ++i) {
            const Rect row = to_client(s, g.row[i]);
            const std::uint32_t label_colour = i == active ? kLightAccent : kSecondaryText;
            if (i == active) {
                cv.fill_rect_copy(core::rect_from_edges(row.left(), row.top() + inset,
                                                        row.left() + bar_w, row.bottom() - inset),
                                  rgb(kAccent));
            }
            const std::int64_t label_x = row.left() + margin;
            const std::int64_t value_x = label_x + column;
            // For a loupe 168 wide at 96 dpi, the value starts at 10 + 40 = 50 and has 168 - 10 -
            // 50 = 108 pixels before the right margin.
            const std::int64_t value_w = row.right() - margin - value_x;
            // The inset applies above and below: a first row of 34 holds a square of 26, a later
            // row of 20 one of 12.
            const std::int32_t swatch_side = row.h - scale_for_dpi(2 * kSwatchInset, g.dpi);
            const auto swatch_at = [&](std::uint32_t colour) {
                const std::int64_t top = row.top() + scale_for_dpi(kSwatchInset, g.dpi);
                const Rect sq =
                    core::rect_from_edges(label_x, top, label_x + swatch_side, top + swatch_side);
                cv.fill_rect_copy(sq, rgb(colour));
                cv.frame_rect(sq, 1, rgb(kSecondaryText));
            };
            switch (i) {
                case 0: {
                    swatch_at(g.color);
                    const std::int64_t x = label_x + row.h;
                    const std::string_view name = color_format_label(g.format);
                    // The name is measured first because it sits flush with the right margin; the
                    // hex value gets the width left over and is shortened if that is too little.
                    const std::int32_t name_w = core::measure_text(bold, name).width;
                    row_text(cv, value16, row, x, row.right() - margin - name_w - x,
                             hex_color(g.color), kText);
                    row_text(cv, bold, row, row.right() - margin - name_w, name_w, name,
                             label_colour);
                    break;
                }
                case 1:
                    row_text(cv, bold, row, label_x, column, "RGB", label_colour);
                    row_text(cv, normal, row, value_x, value_w, fmt::format("{}, {}, {}", r, gr, b),
                             kText);
                    break;
                case 2:
                    row_text(cv, bold, row, label_x, column, "HSL", label_colour);
                    row_text(cv, normal, row, value_x, value_w,
                             fmt::format("{}°, {}%, {}%", hsl.hue, hsl.saturation, hsl.lightness),
                             kText);
                    break;
                case 3:
                    row_text(cv, bold, row, label_x, column, "XY", label_colour);
                    row_text(cv, normal, row, value_x, value_w,
                             fmt::format("{}, {}", g.cursor.x, g.cursor.y), kText);
                    break;
                default: {
                    // Reached only as row 4, which loupe_layout adds only with a reference, so the
                    // optional holds a value here.
                    swatch_at(*g.reference);
                    const double ratio = contrast_ratio(g.color, *g.reference);
                    row_text(cv, normal, row, value_x, value_w,
                             fmt::format("{}  {}", format_contrast(ratio), contrast_verdict(ratio)),
                             ratio >= kAaRatio ? kPass : kFail);
                    break;
                }
            }
        }
        cv.set_clip(clip);
    }
    const std::int32_t fw = line_width(g.dpi);
    cv.frame_rect(grow(outer, fw), fw, rgb(kAccent));
}

void draw_ruler(OverlayState& s, Canvas& cv, const RulerLayout& r) {
    const Rect h = to_client(s, r.horizontal);
    const Rect v = to_client(s, r.vertical);
    const Color red = rgb(kRulerColor);
    cv.fill_rect_copy(h, red);
    cv.fill_rect_copy(v, red);
    // The caps cross the line ends and reach `k` beyond the line on both sides; at 96 dpi they are
    // 1 + 2 * 4 = 9 pixels long.
    const std::int64_t t = r.thickness, k = r.cap;
    cv.fill_rect_copy(core::rect_from_edges(h.left(), h.top() - k, h.left() + t, h.top() + t + k),
                      red);
    cv.fill_rect_copy(core::rect_from_edges(h.right() - t, h.top() - k, h.right(), h.top() + t + k),
                      red);
    cv.fill_rect_copy(core::rect_from_edges(v.left() - k, v.top(), v.left() + t + k, v.top() + t),
                      red);
    cv.fill_rect_copy(
        core::rect_from_edges(v.left() - k, v.bottom() - t, v.left() + t + k, v.bottom()), red);
    draw_label(s, cv, r.label);
}

void add(std::vector<Rect>& out, const OverlayState& s, Rect screen_rect) {
    const Rect c = to_client(s, screen_rect);
    if (!c.empty()) out.push_back(c);
}

template <typename T, typename F>
void changed(std::vector<Rect>& out, const std::optional<T>& a, const std::optional<T>& b,
             F&& rects) {
    // Two equal or two absent parts cost nothing. Otherwise the old place is damaged so that it
    // gets erased, and the new one so that it gets drawn. This needs the layouts' comparison to
    // cover every value that affects the painting.
    if (a == b) return;
    if (a) rects(out, *a);
    if (b) rects(out, *b);
}

}  // namespace

// ---- Colour values.

std::optional<std::uint32_t> frozen_color(const OverlayState& s, Point at) {
    // Turns screen coordinates into picture coordinates; the picture's origin is the overlay
    // area's corner, which may be negative with several monitors. The difference is taken in 64
    // bits and checked before the casts to unsigned.
    const std::int64_t x = std::int64_t{at.x} - s.area.left();
    const std::int64_t y = std::int64_t{at.y} - s.area.top();
    if (x < 0 || y < 0 || x >= s.frozen.width() || y >= s.frozen.height()) return std::nullopt;
    const std::uint8_t* p =
        s.frozen.pixels.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    // The bytes are stored blue, green, red, so they are swapped into 0xRRGGBB; the fourth byte is
    // left out.
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The mask drops anything above the 24 colour bits, which would otherwise make the text longer
// than six digits.
std::string hex_color(std::uint32_t v) { return fmt::format("#{:06X}", v & 0xFFFFFF); }

std::string size_text(std::int64_t w, std::int64_t h) { return fmt::format("{} × {}", w, h); }

std::string_view color_format_label(core::ColorFormat format) {
    switch (format) {
        case core::ColorFormat::Hex:
        case core::ColorFormat::HexBare:
            return "HEX";
        case core::ColorFormat::Rgb:
            return "RGB";
        case core::ColorFormat::Hsl:
            return "HSL";
        case core::ColorFormat::Css:
            return "CSS";
    }
    return "HEX";
}

Hsl rgb_to_hsl(std::uint32_t v) {
    const int ri = static_cast<int>((v >> 16) & 0xFF);
    const int gi = static_cast<int>((v >> 8) & 0xFF);
    const int bi = static_cast<int>(v & 0xFF);
    const double r = ri / 255.0, g = gi / 255.0, b = bi / 255.0;
    // The extremes are found on the integers so that the tests for grey and for the strongest
    // channel are exact, without comparing floating-point values.
    const int mx_i = std::max({ri, gi, bi});
    const int mn_i = std::min({ri, gi, bi});
    const double mx = mx_i / 255.0, mn = mn_i / 255.0;
    const double l = (mx + mn) / 2.0;
    Hsl out;
    out.lightness = static_cast<std::int32_t>(std::round(l * 100.0));
    // Greys leave here with lightness alone set. It also protects the divisions below: d is zero
    // for them, and black and white would make the saturation's divisor zero too.
    if (mx_i == mn_i) return out;
    const double d = mx - mn;
    // The limit of 1.0 catches rounding errors that would push a fully saturated colour slightly
    // above it.
    const double sat = std::min(1.0, d / (1.0 - std::fabs(2.0 * l - 1.0)));
    double h;
    if (mx_i == ri) {
        h = std::fmod((g - b) / d, 6.0);
        // fmod keeps the sign, so a red with more blue than green comes out negative: 0xFF0080
        // gives -0.502, which becomes 5.498 and a hue of 330.
        if (h < 0) h += 6.0;
    } else if (mx_i == gi) {
        h = (b - r) / d + 2.0;
    } else {
        h = (r - g) / d + 4.0;
    }
    double deg = std::fmod(h * 60.0, 360.0);
    if (deg < 0) deg += 360.0;
    std::int32_t hue = static_cast<std::int32_t>(std::round(deg));
    // An angle such as 359.6 rounds up to 360, which is the same hue as 0.
    if (hue == 360) hue = 0;
    out.hue = hue;
    out.saturation = static_cast<std::int32_t>(std::round(sat * 100.0));
    return out;
}

double relative_luminance(std::uint32_t v) {
    const auto lin = [](std::uint32_t c) {
        const double x = c / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so the result runs from 0 for black to 1 for white. They apply to
    // linear light, which is why the channels are converted first.
    return 0.2126 * lin((v >> 16) & 0xFF) + 0.7152 * lin((v >> 8) & 0xFF) + 0.0722 * lin(v & 0xFF);
}

double contrast_ratio(std::uint32_t a, std::uint32_t b) {
    const double la = relative_luminance(a), lb = relative_luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter and the ratio
    // is at least 1. Black and white give 1.05 / 0.05 = 21; the added 0.05 keeps the divisor above
    // zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string format_contrast(double ratio) {
    // Cuts instead of rounding, so 4.499 shows as 4.49 and not as a 4.50 that contradicts the
    // verdict. The tiny addition helps values whose product falls just short: 4.35 * 100 is
    // 434.99999999999994 in floating point and would otherwise show as 4.34.
    return fmt::format("{:.2f}:1", std::floor(ratio * 100.0 + 1e-9) / 100.0);
}

std::string_view contrast_verdict(double ratio) {
    // Tested from the highest threshold down, on the exact ratio and not on the shortened text.
    if (ratio >= 7.0) return "AAA";
    if (ratio >= kAaRatio) return "AA";
    if (ratio >= 3.0) return "AA Large";
    return "Fail";
}

// The text that goes to the clipboard; CSS wraps the hex form in a custom property.
std::string format_color(std::uint32_t v, core::ColorFormat format) {
    switch (format) {
        case core::ColorFormat::Hex:
            return hex_color(v);
        case core::ColorFormat::HexBare:
            return fmt::format("{:06X}", v & 0xFFFFFF);
        case core::ColorFormat::Rgb:
            return fmt::format("rgb({}, {}, {})", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        case core::ColorFormat::Hsl: {
            const Hsl h = rgb_to_hsl(v);
            return fmt::format("hsl({}, {}%, {}%)", h.hue, h.saturation, h.lightness);
        }
        case core::ColorFormat::Css:
            return fmt::format("--color: {};", hex_color(v));
    }
    return hex_color(v);
}

// ---- Layout.

OverlayLayout compute_layout(OverlayState& s, std::optional<Rect> selection) {
    // One monitor, the cursor's, supplies the dpi and the limits for everything below. All
    // rectangles stay in screen coordinates; painting and damage convert them with to_client.
    const CursorMonitor m = cursor_monitor(s);
    OverlayLayout out;
    out.color_picking = s.color_picking;
    out.selection = selection;
    out.selection_dpi = m.dpi;

    if (selection) {
        s.size_text = size_text(selection->w, selection->h);
        LabelBox label = make_label(s, m, s.size_text, true);
        const std::int32_t gap = scale_for_dpi(kSizeLabelGap, m.dpi);
        std::int64_t x = selection->left();
        std::int64_t y = selection->top() - gap - label.rect.h;
        // No room above the selection: the label moves inside its top left corner. With the
        // monitor's top at 0, a selection at 20, a gap of 6 and a label 25 high, y would be -11,
        // so it becomes 26.
        if (y < m.rect.top()) {
            x = selection->left() + gap;
            y = selection->top() + gap;
        }
        label.rect = place(label.rect, x, y, m.rect);
        out.size_label = std::move(label);
    }

    s.hint_text = hint_for(s);
    // While dragging no hint is shown, not even feedback, though the text in the state is still
    // brought up to date.
    if (!s.dragging && !s.hint_text.empty()) {
        LabelBox hint = make_label(s, m, s.hint_text, false);
        const std::int64_t x = m.rect.left() + (std::int64_t{m.rect.w} - hint.rect.w) / 2;
        const std::int64_t y = m.rect.top() + scale_for_dpi(kHintTop, m.dpi);
        hint.rect = place(hint.rect, x, y, m.rect);
        out.hint = std::move(hint);
    }

    if (s.options.show_crosshair && !s.dragging && !s.adjustable && !s.ruler && !s.color_picking) {
        const std::int32_t t = line_width(m.dpi);
        out.crosshair =
            CrosshairLayout{core::rect_from_edges(m.rect.left(), s.cursor.y, m.rect.right(),
                                                  std::int64_t{s.cursor.y} + t),
                            core::rect_from_edges(s.cursor.x, m.rect.top(),
                                                  std::int64_t{s.cursor.x} + t, m.rect.bottom())};
    }

    if (s.ruler && !s.dragging && !s.adjustable && !s.color_picking) {
        out.ruler = ruler_layout(s, m);
    }

    // Unlike the crosshair and the ruler, the magnifier stays on during a drag, where it helps to
    // place the corner. Colour picking excludes it, so it and the loupe do not appear together.
    if (s.options.show_magnifier && !s.adjustable && !s.color_picking) {
        out.magnifier = magnifier_layout(s, m);
    }

    if (s.color_picking) out.loupe = loupe_layout(s, m);
    return out;
}

// Lists in client coordinates what has to be repainted to get from layout `a` to layout `b`. A
// part that is painted outside its layout rectangle needs a matching margin here, or remains of it
// stay on screen.
std::vector<Rect> damage_rects(const OverlayState& s, const OverlayLayout& a,
                               const OverlayLayout& b) {
    std::vector<Rect> out;
    // The dpi counts as well: the same selection gets a border of another width when the cursor
    // moves to a monitor with a different scale.
    if (a.selection != b.selection || (a.selection && a.selection_dpi != b.selection_dpi)) {
        if (a.selection) add(out, s, grow(*a.selection, border_width(a.selection_dpi) + 3));
        if (b.selection) add(out, s, grow(*b.selection, border_width(b.selection_dpi) + 3));
    }
    const auto label = [&](std::vector<Rect>& o, const LabelBox& l) { add(o, s, l.rect); };
    changed(out, a.size_label, b.size_label, label);
    changed(out, a.hint, b.hint, label);
    // Two thin strips instead of one enclosing rectangle, which would repaint the whole monitor on
    // every move of the cursor.
    changed(out, a.crosshair, b.crosshair, [&](std::vector<Rect>& o, const CrosshairLayout& c) {
        add(o, s, c.horizontal);
        add(o, s, c.vertical);
    });
    changed(out, a.ruler, b.ruler, [&](std::vector<Rect>& o, const RulerLayout& r) {
        // Has to exceed the length of the end caps: 2 + 8 = 10 at 96 dpi against caps that reach 4
        // beyond the line.
        const std::int64_t by = border_width(r.label.dpi) + scale_for_dpi(8, r.label.dpi);
        add(o, s, grow(r.horizontal, by));
        add(o, s, grow(r.vertical, by));
        add(o, s, r.label.rect);
    });
    changed(out, a.magnifier, b.magnifier, [&](std::vector<Rect>& o, const MagnifierLayout& g) {
        add(o, s, grow(g.outer, border_width(g.dpi) + scale_for_dpi(3, g.dpi)));
    });
    changed(out, a.loupe, b.loupe, [&](std::vector<Rect>& o, const LoupeLayout& g) {
        add(o, s, grow(g.outer, border_width(g.dpi) + scale_for_dpi(1, g.dpi)));
    });
    return out;
}

// ---- Painting.

void paint_overlay(OverlayState& s, Rect clip) {
    // Paints from the stored layout and computes none, so the layout must be current before this
    // is called. Damage outside the frame is cut off, and nothing happens if none is left.
    const Rect whole{0, 0, static_cast<std::int32_t>(s.frame.width),
                     static_cast<std::int32_t>(s.frame.height)};
    const auto c = core::intersect(clip, whole);
    if (!c) return;
    const OverlayLayout& g = s.layout;

    // Background: the picture dimmed, or the picture itself while colour picking.
    const core::Image& pic = s.frozen.pixels;
    const std::size_t row_bytes = std::size_t(c->w) * 4;
    // Rows follow one another without a gap only when the clip spans the full width. For a width
    // of 1920, y 10 and height 5, a row has 7680 bytes, so the block starts at 76800 and is 38400
    // long. The same offset serves both images, which therefore need the same width.
    if (!s.color_picking && c->x == 0 && std::uint32_t(c->w) == s.frame.width) {
        // Whole rows lie back to back: one pass over the block, threaded when it is large.
        const std::size_t start = std::size_t(c->y) * row_bytes;
        const std::size_t len = std::size_t(c->h) * row_bytes;
        core::dim_pixels(std::span<const std::uint8_t>(pic.data).subspan(start, len),
                         std::span<std::uint8_t>(s.frame.data).subspan(start, len));
    } else {
        for (std::int64_t y = c->top(); y < c->bottom(); ++y) {
            const std::uint8_t* src = pic.pixel(std::uint32_t(c->left()), std::uint32_t(y));
            std::uint8_t* dst = s.frame.pixel(std::uint32_t(c->left()), std::uint32_t(y));
            if (s.color_picking) {
                std::memcpy(dst, src, row_bytes);
            } else {
                dim_row(src, dst, row_bytes);
            }
        }
    }

    Canvas cv(s.frame);
    // Set after the background, which writes to the frame directly and keeps to the clip by its
    // own loop bounds.
    cv.set_clip(*c);
    // From here on, later parts cover earlier ones: the selection hides the crosshair, and the
    // hint lies above everything else.
    if (g.crosshair) {
        cv.fill_rect_copy(to_client(s, g.crosshair->horizontal), rgb(kLightAccent));
        cv.fill_rect_copy(to_client(s, g.crosshair->vertical), rgb(kLightAccent));
    }
    if (g.selection) {
        const Rect sel = to_client(s, *g.selection);
        // Copies the undimmed picture back into the selection. memcpy knows nothing of the canvas
        // clip, so the part is cut to the damage by hand.
        if (const auto part = core::intersect(sel, *c)) {
            for (std::int64_t y = part->top(); y < part->bottom(); ++y) {
                std::memcpy(s.frame.pixel(std::uint32_t(part->left()), std::uint32_t(y)),
                            s.frozen.pixels.pixel(std::uint32_t(part->left()), std::uint32_t(y)),
                            std::size_t(part->w) * 4);
            }
        }
        const std::int32_t bw = border_width(g.selection_dpi);
        // Outside the test above, because the damage may touch the border without touching the
        // inside.
        cv.frame_rect(grow(sel, bw), bw, rgb(kAccent));
    }
    if (g.size_label) draw_label(s, cv, *g.size_label);
    if (g.ruler) draw_ruler(s, cv, *g.ruler);
    if (g.magnifier) draw_magnifier(s, cv, *g.magnifier, *c);
    if (g.loupe) draw_loupe(s, cv, *g.loupe, *c);
    if (g.hint) draw_label(s, cv, *g.hint);
}

// ---- Picking.

void copy_picked_color(OverlayState& s, bool shift) {
    const auto colour = frozen_color(s, s.cursor);
    // Outside the picture there is nothing to pick, so the call leaves the state unchanged.
    if (!colour) return;
    const platform::Instant now = s.env.clock.now();
    // With shift the colour is collected and the run goes on: the clipboard is not touched, and
    // the colour becomes the reference that the loupe compares with.
    if (shift) {
        s.picked.push_back(*colour);
        s.reference = *colour;
        // The count is read after the push, so the first collected colour shows as 1.
        s.feedback = replace_all(replace_all(s.options.color_added, "{hex}", hex_color(*colour)),
                                 "{n}", std::to_string(s.picked.size()));
        s.feedback_timer = now + kFeedbackTimer;
        update_overlay(s);
        return;
    }
    const std::string text = format_color(*colour, s.format);
    const core::Status put =
        set_clipboard_text(ClipboardAccess{s.env.clipboard, s.env.clock}, text);
    // The colour is recorded and the overlay starts closing only once the text has been accepted
    // by the clipboard; after a failure the state still allows another attempt.
    if (put) {
        s.picked.push_back(*colour);
        s.copied = *colour;
        s.closing = true;
        // The placeholder receives the copied text in the chosen format, which need not be hex.
        s.feedback = replace_all(s.options.color_copied, "{hex}", text);
        // The message is to stay until the end, so its own timer is dropped and the closing timer
        // takes over.
        s.feedback_timer.reset();
        // The clock is read again so that time spent on the clipboard is not taken from the delay.
        s.color_done_timer = s.env.clock.now() + kColorDoneTimer;
    } else {
        s.feedback = s.options.copy_failed;
        s.feedback_timer = s.env.clock.now() + kFeedbackTimer;
    }
    update_overlay(s);
}

std::string hint_without_part(std::string_view hint, std::size_t part) {
    // The parts' starts: the first, and each after a run of three or more blanks.
    std::vector<std::size_t> starts = {0};
    // Written as i + 2 < size because size - 2 would wrap around for a hint shorter than two
    // characters. The body advances i itself, by one character or past a whole run of blanks.
    for (std::size_t i = 0; i + 2 < hint.size();) {
        if (hint.compare(i, 3, "   ") != 0) {
            ++i;
            continue;
        }
        // A longer run is one separator: the end moves on to the first character that is not
        // blank. With blanks at the end of the hint, the last part is empty and starts at the
        // hint's length, which substr accepts.
        std::size_t end = i + 3;
        while (end < hint.size() && hint[end] == ' ') ++end;
        starts.push_back(end);
        i = end;
    }
    // Too few parts to hold it with a part after it: kept as it is.
    if (part + 1 >= starts.size()) return std::string(hint);
    // From the part's start up to the next one's.
    return std::string(hint.substr(0, starts[part])) + std::string(hint.substr(starts[part + 1]));
}

}  // namespace zv::desktop
