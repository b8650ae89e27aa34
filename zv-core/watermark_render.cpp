/*
 * Builds a watermark as a float layer with premultiplied colour, then converts it to bytes and
 * blends it into the output. render_watermark checks its input first and drives the rest. Text
 * goes through text_layer, which calls layout_watermark_text repeatedly to find a fitting size and
 * then adds up glyph coverage in a mask; a logo gets its size from logo_size. An anchored layer is
 * placed by layer_position and clipped to the picture, while a tiled one is turned once by
 * rotate_layer and stamped at the points from tile_centres.
 */
#include "zv-core/watermark_render.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "zv-core/text.h"
#include "zv-core/unicode.h"
#include "zv-core/watermark_pixels.h"

namespace zv::core::watermark {
namespace {

constexpr float kDegToRad = 0.017453292f;
// In degrees: render_watermark compares it with the spec's angle before converting. Below it the
// layer is used unturned, which spares it the softening of a resample.
constexpr float kMinAngle = 0.01f;

// Serves as a divisor, so an absent value becomes 1000 and a zero is raised to 1.
float face_upm(const FontFace& face) {
    const auto upm = face.units_per_em();
    if (!upm) return 1000.0f;
    return static_cast<float>(std::max<std::uint32_t>(*upm, 1));
}

// Accepts '#' and six hex digits in either case and scales each pair to 0..1: "#ff8000" gives 1.0,
// 128 / 255 = 0.502 and 0. Other text yields none, which text_layer turns into white.
std::optional<std::array<float, 3>> parse_colour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<float, 3> out{};
    for (int i = 0; i < 3; ++i) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[1 + i * 2 + k];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return std::nullopt;
            v = v * 16 + d;
        }
        out[i] = static_cast<float>(v) / 255.0f;
    }
    return out;
}

enum class Align { Left, Centre, Right };

// Lines of unequal length line up on the side of the anchor; positions without a side, Tile
// included, are centred.
Align alignment(WatermarkPosition p) {
    switch (p) {
        case WatermarkPosition::TopLeft:
        case WatermarkPosition::Left:
        case WatermarkPosition::BottomLeft:
            return Align::Left;
        case WatermarkPosition::TopRight:
        case WatermarkPosition::Right:
        case WatermarkPosition::BottomRight:
            return Align::Right;
        default:
            return Align::Centre;
    }
}

std::int64_t half(std::int64_t v) { return v / 2; }  // toward zero

// A float layer: w x h premultiplied R, G, B, A.
struct FloatLayer {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::vector<float> px;
};

// Works in three passes: fit the size, gather glyph coverage in a one-channel mask, then compose
// shadow and text. Keeping coverage apart lets one mask serve both as the blurred shadow and as
// the sharp text.
std::optional<FloatLayer> text_layer(const Spec& spec, std::uint32_t W, std::uint32_t H,
                                     std::span<const FontFaceHandle> fonts) {
    const std::array<float, 3> colour =
        parse_colour(spec.color).value_or(std::array{1.f, 1.f, 1.f});
    const bool tile = spec.position == WatermarkPosition::Tile;
    const float box_w = 0.9f * static_cast<float>(tile ? std::max(W, H) : W);
    const float box_h = 0.9f * static_cast<float>(tile ? std::max(W, H) : H);

    float size = static_cast<float>(spec.font_size);
    // Shrinks the size until the block fits. With a 900 pixel box and a widest line of 1800 at
    // size 100, k is 0.5 and the next size is 100 * 0.5 * 0.98 = 49; the 2 percent leaves room for
    // rounding. The loop gives up after kFitTries, so text held at kMinFittedSize can stay larger
    // than the box.
    for (int attempt = 0; attempt < kFitTries; ++attempt) {
        const auto layout = layout_watermark_text(spec.text, fonts, size);
        if (!layout) return std::nullopt;
        float widest = 0;
        for (float lw : layout->line_widths) widest = std::max(widest, lw);
        widest = std::max(1.0f, widest);
        const float tallest =
            std::max(1.0f, layout->line_height * static_cast<float>(layout->line_widths.size()));
        const float k = std::min(box_w / widest, box_h / tallest);
        if (k >= 1.0f) break;
        size = std::max(size * k * 0.98f, kMinFittedSize);
    }
    // Laid out again because the last pass of the loop may have changed the size after measuring.
    const auto layout = layout_watermark_text(spec.text, fonts, size);
    if (!layout) return std::nullopt;

    // Blur radius, shadow offset and padding in pixels. Two blurs of radius r can spread the mask
    // by 2r and the shift adds o, hence b = 2r + o. At size 48 that is r = 3, o = 2 and b = 8.
    std::int64_t r = 0, o = 0, b = 0;
    if (spec.shadow) {
        r = std::max<std::int64_t>(1, std::lround(size / 14.0f));
        o = std::max<std::int64_t>(1, std::lround(size / 24.0f));
        b = 2 * r + o;
    }
    float maxw = 0;
    for (float lw : layout->line_widths) maxw = std::max(maxw, lw);
    if (layout->glyphs.empty() || !(maxw > 0)) return std::nullopt;
    const float lines = static_cast<float>(layout->line_widths.size());
    // Padding goes on both sides, plus one pixel each for soft edges. The product is tested in
    // double before the narrowing casts, so an oversized block is refused instead of wrapping to a
    // small allocation.
    const double mw_d = std::ceil(double{maxw}) + 2.0 * b + 2;
    const double mh_d = std::ceil(double{lines * layout->line_height}) + 2.0 * b + 2;
    if (mw_d * mh_d > static_cast<double>(kMaxMaskPixels)) return std::nullopt;
    const auto mw = static_cast<std::uint32_t>(mw_d);
    const auto mh = static_cast<std::uint32_t>(mh_d);

    std::vector<float> mask(std::size_t{mw} * mh, 0.0f);
    const Align align = alignment(spec.position);
    for (const PlacedGlyph& g : layout->glyphs) {
        const float lw = layout->line_widths[g.line];
        // With maxw 300 and a 200 pixel line the shift is 0, 50 or 100 for left, centre and right.
        const float offset = align == Align::Left     ? 0.0f
                             : align == Align::Centre ? (maxw - lw) / 2.0f
                                                      : maxw - lw;
        const float pen_x = static_cast<float>(b + 1) + offset + g.x;
        const float pen_y = static_cast<float>(b + 1) + layout->ascent +
                            static_cast<float>(g.line) * layout->line_height;
        const FontFace& face = *fonts[g.face];
        const auto cov = face.rasterize(g.glyph, size / face_upm(face), pen_x, pen_y);
        if (!cov) continue;
        for (std::uint32_t y = 0; y < cov->height; ++y) {
            const std::int64_t my = std::int64_t{cov->top} + y;
            // A glyph's bitmap may hang over the block, so pixels outside the mask are dropped;
            // signed coordinates make the test below zero work.
            if (my < 0 || my >= mh) continue;
            for (std::uint32_t x = 0; x < cov->width; ++x) {
                const std::int64_t mx = std::int64_t{cov->left} + x;
                if (mx < 0 || mx >= mw) continue;
                float& m = mask[static_cast<std::size_t>(my) * mw + static_cast<std::size_t>(mx)];
                // Coverage adds up where glyphs overlap and is capped at 1, the range the blend
                // below relies on.
                m = std::min(1.0f, m + cov->coverage[std::size_t{y} * cov->width + x]);
            }
        }
    }

    FloatLayer layer{mw, mh, std::vector<float>(std::size_t{mw} * mh * 4, 0.0f)};
    if (spec.shadow) {
        std::vector<float> blurred = mask;
        box_blur(blurred, mw, mh, static_cast<std::uint32_t>(r));
        box_blur(blurred, mw, mh, static_cast<std::uint32_t>(r));
        // Starting at o shifts the shadow right and down and keeps the source index from going
        // negative.
        for (std::int64_t y = o; y < mh; ++y) {
            for (std::int64_t x = o; x < mw; ++x) {
                const float a = kShadowAlpha * blurred[(y - o) * mw + (x - o)];
                layer.px[(y * mw + x) * 4 + 3] = a;  // black: premultiplied colour stays 0
            }
        }
    }
    const float text_px[4] = {colour[0], colour[1], colour[2], 1.0f};
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const float c = mask[i];
        if (c <= 0) continue;
        for (int ch = 0; ch < 4; ++ch) {
            float& v = layer.px[i * 4 + ch];
            // Source-over on premultiplied values. White text at coverage 0.5 over a shadow alpha
            // of 0.55 gives colour 0.5 and alpha 0.5 + 0.5 * 0.55 = 0.775.
            v = c * text_px[ch] + (1.0f - c) * v;
        }
    }
    return layer;
}

// Walks the output pixels and rotates each back by theta to find its source, so the result has no
// holes. Mixing four neighbours needs premultiplied colour, or transparent pixels would tint the
// edges.
FloatLayer rotate_layer(const FloatLayer& src, float theta) {
    const float c = std::cos(theta), s = std::sin(theta);
    const float w = static_cast<float>(src.w), h = static_cast<float>(src.h);
    // Bounding box of the turned layer plus two pixels for the interpolated rim: 100 x 20 at 30
    // degrees needs 96.6 by 67.3 and becomes 99 x 70.
    const auto w2 = static_cast<std::uint32_t>(std::ceil(std::abs(c) * w + std::abs(s) * h) + 2);
    const auto h2 = static_cast<std::uint32_t>(std::ceil(std::abs(s) * w + std::abs(c) * h) + 2);
    FloatLayer out{w2, h2, std::vector<float>(std::size_t{w2} * h2 * 4, 0.0f)};
    auto at = [&](std::int64_t x, std::int64_t y, int ch) -> float {
        if (x < 0 || y < 0 || x >= src.w || y >= src.h) return 0.0f;
        return src.px[(static_cast<std::size_t>(y) * src.w + x) * 4 + ch];
    };
    for (std::uint32_t row = 0; row < h2; ++row) {
        for (std::uint32_t col = 0; col < w2; ++col) {
            // Measured between pixel centres: the 0.5 added here is taken off again in sx and sy,
            // which keeps the turn about the middle of the layer.
            const float dx = static_cast<float>(col) + 0.5f - static_cast<float>(w2) / 2.0f;
            const float dy = static_cast<float>(row) + 0.5f - static_cast<float>(h2) / 2.0f;
            const float sx = dx * c + dy * s + w / 2.0f - 0.5f;
            const float sy = dy * c - dx * s + h / 2.0f - 0.5f;
            if (sx < -1 || sy < -1 || sx > w || sy > h) continue;
            const float fx0 = std::floor(sx), fy0 = std::floor(sy);
            const float fx = sx - fx0, fy = sy - fy0;
            const auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
            float* d = out.px.data() + (std::size_t{row} * w2 + col) * 4;
            for (int ch = 0; ch < 4; ++ch) {
                d[ch] = at(x0, y0, ch) * (1 - fx) * (1 - fy) + at(x0 + 1, y0, ch) * fx * (1 - fy) +
                        at(x0, y0 + 1, ch) * (1 - fx) * fy + at(x0 + 1, y0 + 1, ch) * fx * fy;
            }
        }
    }
    return out;
}

}  // namespace

// For each character the first face in the chain with a nonzero glyph index wins. line_widths gets
// one entry per line, empty ones included: empty text gives a single width of 0, and text ending
// in a line feed gets a last entry of 0.
std::optional<TextLayout> layout_watermark_text(std::string_view text,
                                                std::span<const FontFaceHandle> fonts, float size) {
    if (fonts.empty()) return std::nullopt;
    const FontFace& primary = *fonts[0];
    const float upm = face_upm(primary);
    TextLayout out;
    // The descender is subtracted on the convention that it is negative below the baseline. With
    // 800, -200, no gap and 1000 units per em, size 50 gives a line height of 50 and an ascent of
    // 40.
    out.line_height = std::max(
        1.0f, (primary.ascender() - primary.descender() + primary.line_gap()) * size / upm);
    out.ascent = primary.ascender() * size / upm;
    std::uint32_t line = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view part =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        float x = 0;
        bool has_prev = false;
        std::size_t prev_face = 0;
        std::uint16_t prev_glyph = 0;
        for (char32_t c : decode_utf8(part)) {
            std::optional<std::size_t> found;
            std::uint16_t glyph = 0;
            for (std::size_t f = 0; f < fonts.size(); ++f) {
                glyph = fonts[f]->glyph_index(c);
                if (glyph != 0) {
                    found = f;
                    break;
                }
            }
            if (!found) {
                has_prev = false;
                continue;
            }
            const FontFace& face = *fonts[*found];
            // Faces may differ in units per em, so the scale is taken from the face that supplies
            // the glyph.
            const float s = size / face_upm(face);
            // Glyph numbers have meaning within one face, so a pair from two faces gets no
            // kerning.
            if (has_prev && prev_face == *found) x += s * face.kerning(prev_glyph, glyph);
            out.glyphs.push_back({*found, line, x, glyph});
            x += s * face.advance(glyph);
            has_prev = true;
            prev_face = *found;
            prev_glyph = glyph;
        }
        out.line_widths.push_back(x);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
        ++line;
    }
    return out;
}

// Picks a cell of a 3 x 3 grid, the middle one by default. With W = 100, w = 90 and margin 20, the
// margin shrinks to 5 and both left and right give x = 5. For w = 121 the margin is 0 and left,
// centre and right give 0, -10 and -21.
LayerPosition layer_position(WatermarkPosition position, std::uint32_t margin, std::int64_t W,
                             std::int64_t H, std::int64_t w, std::int64_t h) {
    const std::int64_t m = margin;
    const std::int64_t mx = std::min(m, std::max<std::int64_t>(0, half(W - w)));
    const std::int64_t my = std::min(m, std::max<std::int64_t>(0, half(H - h)));
    int col = 1, row = 1;
    switch (position) {
        case WatermarkPosition::TopLeft:
            col = 0, row = 0;
            break;
        case WatermarkPosition::Top:
            col = 1, row = 0;
            break;
        case WatermarkPosition::TopRight:
            col = 2, row = 0;
            break;
        case WatermarkPosition::Left:
            col = 0, row = 1;
            break;
        case WatermarkPosition::Right:
            col = 2, row = 1;
            break;
        case WatermarkPosition::BottomLeft:
            col = 0, row = 2;
            break;
        case WatermarkPosition::Bottom:
            col = 1, row = 2;
            break;
        case WatermarkPosition::BottomRight:
            col = 2, row = 2;
            break;
        default:
            break;
    }
    LayerPosition p;
    p.x = col == 0 ? mx : col == 1 ? half(W - w) : (W - w) - mx;
    p.y = row == 0 ? my : row == 1 ? half(H - h) : (H - h) - my;
    return p;
}

// Scale 20 on a 1000 x 400 picture with a 200 x 400 logo first gives 200 x 400; that is over the
// limit of 360, so both sides shrink to 180 x 360. The floors of 1 keep a very thin logo visible,
// while a logo with an empty side yields 0 x 0.
LogoSize logo_size(std::uint32_t scale, std::uint32_t W, std::uint32_t H, std::uint32_t logo_w,
                   std::uint32_t logo_h, bool tile) {
    if (logo_w == 0 || logo_h == 0) return {};
    double tw = std::max(1.0, std::round(static_cast<double>(scale) * W / 100.0));
    double th = std::max(1.0, std::round(static_cast<double>(logo_h) * tw / logo_w));
    const double limit = tile ? static_cast<double>(H) : 0.9 * H;
    if (th > limit) {
        tw = std::max(1.0, std::round(tw * limit / th));
        th = std::max(1.0, std::round(limit));
    }
    return {static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th)};
}

// Lays a grid around the picture's centre, turns it by the angle and keeps the centres whose tile
// can touch the picture. w and h are the size before turning because the steps run along the
// turned axes: w = 200, h = 40 and gap 100 give steps of 300 and 110.
std::vector<TileCentre> tile_centres(std::uint32_t W, std::uint32_t H, float w, float h,
                                     std::int32_t angle, std::uint32_t gap) {
    const float theta = static_cast<float>(angle) * kDegToRad;
    const float c = std::cos(theta), s = std::sin(theta);
    const float g = static_cast<float>(gap);
    const float step_x = std::max(8.0f, w * (1.0f + g / 200.0f));
    const float step_y = std::max(8.0f, h + 0.35f * w * g / 100.0f);
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    // Half the diagonal reaches the picture's corners at any angle; the larger tile side adds
    // tiles centred outside that still poke in.
    const float reach = std::max(w, h) + std::hypot(fw, fh) / 2.0f;
    const auto nx = static_cast<std::int32_t>(std::ceil(reach / step_x));
    const auto ny = static_cast<std::int32_t>(std::ceil(reach / step_y));
    const float ex = (std::abs(c) * w + std::abs(s) * h) / 2.0f;
    const float ey = (std::abs(s) * w + std::abs(c) * h) / 2.0f;
    std::vector<TileCentre> out;
    for (std::int32_t i = -(ny + 1); i <= ny + 1; ++i) {
        for (std::int32_t j = -(nx + 1); j <= nx + 1; ++j) {
            // Odd rows move by half a step, like bricks. The test is != 0 because -1 % 2 is -1 in
            // C++.
            const float gx =
                (i % 2 != 0 ? static_cast<float>(j) + 0.5f : static_cast<float>(j)) * step_x;
            const float gy = static_cast<float>(i) * step_y;
            const float cx = fw / 2.0f + gx * c - gy * s;
            const float cy = fh / 2.0f + gx * s + gy * c;
            if (cx + ex >= 0 && cx - ex <= fw && cy + ey >= 0 && cy - ey <= fh) {
                out.push_back({cx, cy});
            }
        }
        // Checked once per row, so the list may pass kMaxTiles by part of a row before the
        // remaining rows are left out.
        if (out.size() > kMaxTiles) break;
    }
    return out;
}

std::optional<WatermarkLayer> render_watermark(const Spec& spec, std::uint32_t W, std::uint32_t H,
                                               std::span<const FontFaceHandle> fonts,
                                               const Image* logo) {
    if (spec.opacity == 0) return std::nullopt;
    const bool is_text = spec.kind == WatermarkKind::Text;
    if (is_text && is_blank(spec.text)) return std::nullopt;
    if (!is_text &&
        (spec.image.empty() || logo == nullptr || logo->width == 0 || logo->height == 0)) {
        return std::nullopt;
    }
    // Widened to 64 bits first, since 65536 x 65536 would wrap to 0 in 32 bits and pass.
    if (std::uint64_t{W} * H > kMaxTargetPixels || W < kMinTargetSide || H < kMinTargetSide) {
        return std::nullopt;
    }
    const bool tile = spec.position == WatermarkPosition::Tile;
    FloatLayer layer;
    if (is_text) {
        auto made = text_layer(spec, W, H, fonts);
        if (!made) return std::nullopt;
        layer = std::move(*made);
    } else {
        const LogoSize ls = logo_size(spec.scale, W, H, logo->width, logo->height, tile);
        layer = FloatLayer{ls.w, ls.h, resample_logo(*logo, ls.w, ls.h)};
    }
    const float factor = static_cast<float>(std::min<std::uint32_t>(spec.opacity, 100)) / 100.0f;

    if (!tile) {
        const std::vector<std::uint8_t> bytes = layer_to_rgba8(layer.px, factor);
        const LayerPosition p = layer_position(spec.position, spec.margin, W, H, layer.w, layer.h);
        // Clips to the picture. A 50 pixel layer at p.x = -10 gives x0 = 0, x1 = 40 and a width of
        // 40, and the blend gets the offset -10 to cut the first ten columns. The floor of 0 on
        // the sizes keeps an empty overlap from wrapping to a huge unsigned value.
        const std::int64_t x0 = std::clamp<std::int64_t>(p.x, 0, W);
        const std::int64_t y0 = std::clamp<std::int64_t>(p.y, 0, H);
        const std::int64_t x1 = std::min<std::int64_t>(p.x + layer.w, W);
        const std::int64_t y1 = std::min<std::int64_t>(p.y + layer.h, H);
        WatermarkLayer out;
        out.x = static_cast<std::int32_t>(x0);
        out.y = static_cast<std::int32_t>(y0);
        out.w = static_cast<std::uint32_t>(std::max<std::int64_t>(0, x1 - x0));
        out.h = static_cast<std::uint32_t>(std::max<std::int64_t>(0, y1 - y0));
        out.rgba.assign(std::size_t{out.w} * out.h * 4, 0);
        blend_over(out.rgba, out.w, out.h, bytes, layer.w, layer.h, p.x - x0, p.y - y0);
        return out;
    }

    // The size before turning, as tile_centres expects; turned.w and turned.h serve to centre each
    // stamp.
    const float w = static_cast<float>(layer.w), h = static_cast<float>(layer.h);
    const FloatLayer turned = std::abs(static_cast<float>(spec.angle)) >= kMinAngle
                                  ? rotate_layer(layer, static_cast<float>(spec.angle) * kDegToRad)
                                  : std::move(layer);
    const std::vector<std::uint8_t> tile_px = layer_to_rgba8(turned.px, factor);
    WatermarkLayer out;
    out.w = W;
    out.h = H;
    out.rgba.assign(std::size_t{W} * H * 4, 0);
    for (const TileCentre& c : tile_centres(W, H, w, h, spec.angle, spec.gap)) {
        const auto x = static_cast<std::int64_t>(std::round(c.x - turned.w / 2.0f));
        const auto y = static_cast<std::int64_t>(std::round(c.y - turned.h / 2.0f));
        blend_over(out.rgba, W, H, tile_px, turned.w, turned.h, x, y);
    }
    return out;
}

}  // namespace zv::core::watermark
