#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "zv-core/png.h"
#include "zv-core/watermark_auto.h"
#include "zv-core/watermark_pixels.h"
#include "zv-core/watermark_render.h"

namespace zv::core::watermark {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WatermarkBlend, ExactValues) {
    struct Case {
        Bytes src, dst, want;
    };
    const Case cases[] = {
        // Half red over opaque white: t = 65,025.
        {{255, 0, 0, 128}, {255, 255, 255, 255}, {255, 127, 127, 255}},
        // Over a transparent target the source comes out byte for byte.
        {{10, 200, 30, 77}, {0, 0, 0, 0}, {10, 200, 30, 77}},
        {{10, 200, 30, 1}, {9, 9, 9, 0}, {10, 200, 30, 1}},
        // Transparent source leaves the target, opaque source replaces it.
        {{1, 2, 3, 0}, {40, 50, 60, 70}, {40, 50, 60, 70}},
        {{1, 2, 3, 255}, {40, 50, 60, 70}, {1, 2, 3, 255}},
        // Half black over half white: o = 127 * 128, s = 255 * 128.
        {{0, 0, 0, 128}, {255, 255, 255, 128}, {85, 85, 85, 192}},
    };
    for (const Case& c : cases) {
        Bytes dst = c.dst;
        blend_over(dst, 1, 1, c.src, 1, 1, 0, 0);
        EXPECT_EQ(dst, c.want);
    }
}

TEST(WatermarkBlend, ClipsToTheOverlap) {
    // A 2 x 2 opaque source at (-1, -1) on a 3 x 3 target touches only (0, 0); at (2, 2) only
    // (2, 2); far outside nothing.
    const Bytes src(16, 255);
    for (auto [x, y, touched] : {std::tuple{-1, -1, 0}, {2, 2, 8}, {-2, 0, -1}, {3, 0, -1}}) {
        Bytes dst(36, 0);
        blend_over(dst, 3, 3, src, 2, 2, x, y);
        for (int p = 0; p < 9; ++p) {
            EXPECT_EQ(dst[p * 4 + 3], p == touched ? 255 : 0) << x << "," << y << " p" << p;
        }
    }
}

TEST(WatermarkBlend, OntoImageSwapsRedAndBlue) {
    Image img{2, 1, Bytes{0, 0, 0, 255, 0, 0, 0, 255}};
    const Bytes src{200, 100, 50, 255};
    blend_over_image(img, src, 1, 1, 1, 0);
    EXPECT_EQ(img.data, (Bytes{0, 0, 0, 255, 50, 100, 200, 255}));
}

TEST(WatermarkLayerBytes, OpacityAndUnpremultiply) {
    // Opaque colour at factor 0.7: alpha 178.5 rounds up to 179, colours stay full.
    EXPECT_EQ(layer_to_rgba8(std::vector<float>{1.0f, 0.5f, 0.0f, 1.0f}, 0.7f),
              (Bytes{255, 128, 0, 179}));
    // Colours are divided by the pixel's own alpha, not the scaled one.
    EXPECT_EQ(layer_to_rgba8(std::vector<float>{0.25f, 0.125f, 0.0f, 0.5f}, 0.5f),
              (Bytes{128, 64, 0, 64}));
    // An alpha that becomes 0 after the factor gives four zero bytes.
    EXPECT_EQ(layer_to_rgba8(std::vector<float>{0.001f, 0.001f, 0.001f, 0.001f}, 1.0f),
              (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(layer_to_rgba8(std::vector<float>{1, 1, 1, 1}, 0.0f), (Bytes{0, 0, 0, 0}));
    // Quotients above 1 (out-of-gamut sums) give 255; alpha is clamped to 255.
    EXPECT_EQ(layer_to_rgba8(std::vector<float>{0.9f, -0.1f, 0.3f, 0.6f}, 2.0f),
              (Bytes{255, 0, 128, 255}));
}

TEST(WatermarkAxisWeights, AreaAndBilinear) {
    // Shrinking 4 to 2: two taps of 0.5 each.
    const auto half = axis_weights(2.0f, 0, 2, 4);
    ASSERT_EQ(half.size(), 2u);
    EXPECT_EQ(half[0], (std::vector<Tap>{{0, 0.5f}, {1, 0.5f}}));
    EXPECT_EQ(half[1], (std::vector<Tap>{{2, 0.5f}, {3, 0.5f}}));
    // Shrinking 3 to 2 (s = 1.5): the middle source pixel is shared.
    const auto odd = axis_weights(1.5f, 0, 2, 3);
    EXPECT_EQ(odd[0], (std::vector<Tap>{{0, 1.0f / 1.5f}, {1, 0.5f / 1.5f}}));
    EXPECT_EQ(odd[1], (std::vector<Tap>{{1, 0.5f / 1.5f}, {2, 1.0f / 1.5f}}));
    // Same size: one tap each.
    EXPECT_EQ(axis_weights(1.0f, 0, 3, 3)[1], (std::vector<Tap>{{1, 1.0f}}));
    // Enlarging 2 to 4 (s = 0.5): u = -0.25 clamps to 0; t = 1 gives u = 0.25.
    const auto up = axis_weights(0.5f, 0, 4, 2);
    EXPECT_EQ(up[0], (std::vector<Tap>{{0, 1.0f}}));
    EXPECT_EQ(up[1], (std::vector<Tap>{{0, 0.75f}, {1, 0.25f}}));
    EXPECT_EQ(up[3], (std::vector<Tap>{{1, 1.0f}}));
    // A sub-range answers only its own indices.
    EXPECT_EQ(axis_weights(2.0f, 1, 2, 4), (std::vector<std::vector<Tap>>{half[1]}));
}

TEST(WatermarkResample, BlockAverageAndEnlarge) {
    // 4 x 4: left half opaque red, right half transparent (blue bytes that must not leak).
    Image img{4, 4, Bytes(64)};
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            if (x < 2)
                p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
            else if (y < 2)
                p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
            else
                p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
        }
    }
    img.pixel(1, 1)[3] = 51;  // one translucent pixel in the top-left block
    const auto out = resample_logo(img, 2, 2);
    ASSERT_EQ(out.size(), 16u);
    const float a = (3.0f + 0.2f) / 4.0f;
    EXPECT_FLOAT_EQ(out[0], a);  // premultiplied red
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[3], a);
    for (int c = 4; c < 8; ++c) EXPECT_FLOAT_EQ(out[c], 0.0f);    // transparent block
    for (int c = 12; c < 16; ++c) EXPECT_FLOAT_EQ(out[c], 1.0f);  // white block

    Image one{1, 1, Bytes{10, 20, 30, 255}};
    const auto big = resample_logo(one, 3, 3);
    for (std::size_t p = 0; p < 9; ++p) {
        EXPECT_FLOAT_EQ(big[p * 4 + 0], 30 / 255.0f);
        EXPECT_FLOAT_EQ(big[p * 4 + 1], 20 / 255.0f);
        EXPECT_FLOAT_EQ(big[p * 4 + 2], 10 / 255.0f);
        EXPECT_FLOAT_EQ(big[p * 4 + 3], 1.0f);
    }
}

TEST(WatermarkBoxBlur, SpreadsAndFallsOffAtEdges) {
    std::vector<float> mask(25, 0.0f);
    mask[12] = 1.0f;
    box_blur(mask, 5, 5, 1);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            const bool inside = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            EXPECT_NEAR(mask[y * 5 + x], inside ? 1.0f / 9 : 0.0f, 1e-6) << x << "," << y;
        }
    }
    // The divisor stays 2r + 1 at the edges: a full mask of ones loses at its border.
    std::vector<float> ones(9, 1.0f);
    box_blur(ones, 3, 3, 1);
    EXPECT_NEAR(ones[4], 1.0f, 1e-6);
    EXPECT_NEAR(ones[1], 2.0f / 3, 1e-6);
    EXPECT_NEAR(ones[0], 4.0f / 9, 1e-6);
    // Radius 0 leaves the mask alone.
    std::vector<float> same{0.5f, 0.25f};
    box_blur(same, 2, 1, 0);
    EXPECT_EQ(same, (std::vector<float>{0.5f, 0.25f}));
}

// A glyph provider with known numbers: the letters A to Z and a to z (or the characters given),
// each `advance` units wide, drawn as a filled box from the pen to the advance and from the
// ascender down to the baseline; the pair A, V kerns by -100 units.
class FakeFace final : public FontFace {
public:
    FakeFace(std::u32string chars = {}, std::uint32_t upm = 1000, float advance = 500)
        : m_chars(std::move(chars)), m_upm(upm), m_advance(advance) {}
    std::optional<std::uint32_t> units_per_em() const override { return m_upm; }
    float ascender() const override { return 800; }
    float descender() const override { return -200; }
    float line_gap() const override { return 0; }
    std::uint16_t glyph_index(char32_t c) const override {
        if (!m_chars.empty()) {
            const auto at = m_chars.find(c);
            return at == std::u32string::npos ? 0 : static_cast<std::uint16_t>(at + 100);
        }
        if (c >= U'A' && c <= U'Z') return static_cast<std::uint16_t>(c - U'A' + 1);
        if (c >= U'a' && c <= U'z') return static_cast<std::uint16_t>(c - U'a' + 27);
        return 0;
    }
    float advance(std::uint16_t) const override { return m_advance; }
    float kerning(std::uint16_t l, std::uint16_t r) const override {
        return l == 1 && r == U'V' - U'A' + 1 ? -100.0f : 0.0f;
    }
    std::optional<GlyphCoverage> rasterize(std::uint16_t, float scale, float pen_x,
                                           float pen_y) const override {
        GlyphCoverage g;
        g.left = static_cast<std::int32_t>(std::floor(pen_x));
        g.top = static_cast<std::int32_t>(std::floor(pen_y - 800 * scale));
        g.width = static_cast<std::uint32_t>(std::lround(m_advance * scale));
        g.height = static_cast<std::uint32_t>(std::lround(800 * scale));
        g.coverage.assign(std::size_t{g.width} * g.height, 1.0f);
        return g;
    }

private:
    std::u32string m_chars;
    std::uint32_t m_upm;
    float m_advance;
};

std::vector<FontFaceHandle> fake_chain() {
    return {std::make_shared<FakeFace>(), std::make_shared<FakeFace>(U"#", 2000, 1000)};
}

TEST(WatermarkLayout, GeometryThroughTheChain) {
    const auto fonts = fake_chain();
    // At 20 px: 0.02 px per unit in the primary face, 0.01 in the fallback.
    const auto kerned = layout_watermark_text("AV", fonts, 20).value();
    EXPECT_FLOAT_EQ(kerned.line_height, 20);
    EXPECT_FLOAT_EQ(kerned.ascent, 16);
    ASSERT_EQ(kerned.glyphs.size(), 2u);
    EXPECT_FLOAT_EQ(kerned.glyphs[1].x, 8);  // 10 advance, -2 kerning
    EXPECT_EQ(kerned.line_widths, (std::vector<float>{18}));

    // A character no face has is left out and breaks the kerning of its neighbours.
    const auto gap = layout_watermark_text("A?V", fonts, 20).value();
    ASSERT_EQ(gap.glyphs.size(), 2u);
    EXPECT_FLOAT_EQ(gap.glyphs[1].x, 10);
    // A glyph from the fallback face uses that face's scale; no kerning across faces.
    const auto mixed = layout_watermark_text("A#V", fonts, 20).value();
    ASSERT_EQ(mixed.glyphs.size(), 3u);
    EXPECT_EQ(mixed.glyphs[1], (PlacedGlyph{1, 0, 10, 100}));
    EXPECT_FLOAT_EQ(mixed.glyphs[2].x, 20);
    EXPECT_EQ(mixed.line_widths, (std::vector<float>{30}));
    // Lines, and a trailing line feed giving an empty last line.
    const auto lines = layout_watermark_text("AB\nC\n", fonts, 20).value();
    EXPECT_EQ(lines.line_widths, (std::vector<float>{20, 10, 0}));
    EXPECT_EQ(lines.glyphs[2], (PlacedGlyph{0, 1, 0, 3}));
    EXPECT_FALSE(layout_watermark_text("A", {}, 20).has_value());
}

TEST(WatermarkPlacement, AnchorsAndMargins) {
    struct Case {
        WatermarkPosition pos;
        std::int64_t W, H, w, h, x, y;
    };
    using enum WatermarkPosition;
    // clang-format off
    const Case cases[] = {
        {BottomRight, 1920, 1080, 300, 60, 1596, 996},
        {BottomRight, 310, 70, 300, 60, 5, 5},  // margin shrinks to half the free space
        {TopLeft, 1920, 1080, 300, 60, 24, 24},
        {Top, 1920, 1080, 300, 60, 810, 24},
        {Left, 1920, 1080, 300, 60, 24, 510},
        {Center, 100, 100, 151, 20, -25, 40},   // larger than the picture: negative
        {Bottom, 100, 100, 20, 151, 40, -51},
    };
    // clang-format on
    for (const Case& c : cases) {
        const LayerPosition p = layer_position(c.pos, 24, c.W, c.H, c.w, c.h);
        EXPECT_EQ(p.x, c.x) << watermark_position_name(c.pos);
        EXPECT_EQ(p.y, c.y) << watermark_position_name(c.pos);
    }
}

TEST(WatermarkPlacement, LogoSizes) {
    EXPECT_EQ(logo_size(100, 1000, 500, 1, 1, false), (LogoSize{450, 450}));
    EXPECT_EQ(logo_size(100, 1000, 500, 1, 1, true), (LogoSize{500, 500}));
    EXPECT_EQ(logo_size(20, 1000, 800, 200, 100, false), (LogoSize{200, 100}));
    EXPECT_EQ(logo_size(1, 50, 50, 10, 10, false), (LogoSize{1, 1}));
}

Spec text_spec(std::string text, std::uint32_t size) {
    Spec s;
    s.text = std::move(text);
    s.font_size = size;
    s.color = "#FF0000";
    s.shadow = false;
    s.opacity = 100;
    s.position = WatermarkPosition::TopLeft;
    s.margin = 3;
    return s;
}

TEST(WatermarkRender, TextBlockGeometry) {
    const auto fonts = fake_chain();
    // "AB" at 20 px: 20 x 20 text, mask 22 x 22 with the glyph boxes from (1, 1).
    const auto layer = render_watermark(text_spec("AB", 20), 200, 100, fonts, nullptr).value();
    EXPECT_EQ(layer.x, 3);
    EXPECT_EQ(layer.y, 3);
    ASSERT_EQ(layer.w, 22u);
    ASSERT_EQ(layer.h, 22u);
    auto px = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = layer.rgba.data() + (std::size_t{y} * layer.w + x) * 4;
        return Bytes(p, p + 4);
    };
    EXPECT_EQ(px(1, 1), (Bytes{255, 0, 0, 255}));
    EXPECT_EQ(px(20, 16), (Bytes{255, 0, 0, 255}));
    EXPECT_EQ(px(0, 0), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(px(21, 1), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(px(10, 17), (Bytes{0, 0, 0, 0}));

    // Opacity 70 and a colour that does not parse (white).
    Spec faint = text_spec("AB", 20);
    faint.opacity = 70;
    faint.color = "red";
    EXPECT_EQ(render_watermark(faint, 200, 100, fonts, nullptr)->rgba[(22 + 1) * 4 + 3], 179);

    // With a shadow at 20 px: radius 1, offset 1, border 3 -> mask 28 x 28, text from (4, 4),
    // black shadow below and right of it.
    Spec shadowed = text_spec("AB", 20);
    shadowed.shadow = true;
    const auto sl = render_watermark(shadowed, 200, 100, fonts, nullptr).value();
    ASSERT_EQ(sl.w, 28u);
    ASSERT_EQ(sl.h, 28u);
    const auto* text_px = sl.rgba.data() + (4 * 28 + 4) * 4;
    EXPECT_EQ(Bytes(text_px, text_px + 4), (Bytes{255, 0, 0, 255}));
    const auto* shade = sl.rgba.data() + (20 * 28 + 24) * 4;
    EXPECT_EQ(Bytes(shade, shade + 3), (Bytes{0, 0, 0}));
    EXPECT_GT(shade[3], 0);
    EXPECT_LE(shade[3], 141);  // 0.55 of full
}

TEST(WatermarkRender, FittingAndClipping) {
    const auto fonts = fake_chain();
    // Ten letters at 100 px need 500 px in a 180 x 90 box: one shrink to 35.28 px fits.
    const auto fitted = render_watermark(text_spec("ABCDEFGHIJ", 100), 200, 100, fonts, nullptr);
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(fitted->w, 179u);  // ceil(176.4) + 2
    EXPECT_EQ(fitted->h, 38u);   // ceil(35.28) + 2
    // A block larger than a 4 x 4 picture (the size never drops below 4 px) is cut to it.
    Spec centred = text_spec("A", 6);
    centred.position = WatermarkPosition::Center;
    const auto cut = render_watermark(centred, 4, 4, fonts, nullptr).value();
    EXPECT_EQ(cut.x, 0);
    EXPECT_EQ(cut.y, 0);
    EXPECT_EQ(cut.w, 4u);
    EXPECT_EQ(cut.h, 4u);
    EXPECT_EQ(cut.rgba.size(), 64u);
}

TEST(WatermarkRender, Refusals) {
    const auto fonts = fake_chain();
    const Image logo{1, 1, Bytes{255, 255, 255, 255}};
    Spec zero = text_spec("AB", 20);
    zero.opacity = 0;
    Spec picture = text_spec("", 20);
    picture.kind = WatermarkKind::Image;
    picture.image = "logo-0123456789abcdef.png";
    EXPECT_FALSE(render_watermark(text_spec("AB", 20), 3, 100, fonts, nullptr));
    EXPECT_FALSE(render_watermark(zero, 200, 100, fonts, nullptr));
    EXPECT_FALSE(render_watermark(text_spec(" \t\u3000", 20), 200, 100, fonts, nullptr));
    EXPECT_FALSE(render_watermark(text_spec("???", 20), 200, 100, fonts, nullptr));
    EXPECT_FALSE(render_watermark(text_spec("AB", 20), 200, 100, {}, nullptr));
    EXPECT_FALSE(render_watermark(text_spec("AB", 20), 0x10000, 0x1001, fonts, nullptr));
    EXPECT_FALSE(render_watermark(picture, 200, 100, fonts, nullptr));
    EXPECT_TRUE(render_watermark(picture, 200, 100, {}, &logo));
    picture.image.clear();
    EXPECT_FALSE(render_watermark(picture, 200, 100, {}, &logo));
}

TEST(WatermarkTiles, CountsAndCoverage) {
    // 20 x 20 tiles, angle 0, gap 0 on 200 x 100: rows at y = 50 + 20i for i = -3..3; even rows
    // hold 11 centres (x = 0..200), odd rows, shifted by half a tile, 12 (x = -10..210).
    EXPECT_EQ(tile_centres(200, 100, 20, 20, 0, 0).size(), 3u * 11 + 4 * 12);
    // The steps never fall below 8.
    std::vector<float> row;
    for (const TileCentre& t : tile_centres(16, 16, 2, 2, 0, 0)) {
        if (t.y == 8) row.push_back(t.x);
    }
    EXPECT_EQ(row, (std::vector<float>{0, 8, 16}));
    // Turned 15 degrees: the grid turns about the picture's centre.
    const auto turned = tile_centres(200, 100, 20, 20, 15, 0);
    const float c = std::cos(15 * 0.017453292f), s = std::sin(15 * 0.017453292f);
    bool centre = false, next = false;
    for (const TileCentre& t : turned) {
        centre |= std::abs(t.x - 100) < 1e-3 && std::abs(t.y - 50) < 1e-3;
        next |= std::abs(t.x - (100 + 20 * c)) < 1e-3 && std::abs(t.y - (50 + 20 * s)) < 1e-3;
    }
    EXPECT_TRUE(centre);
    EXPECT_TRUE(next);
    // Many small tiles stop after the row that passes 20,000 centres.
    const auto many = tile_centres(8192, 8192, 8, 8, 0, 0);
    EXPECT_GT(many.size(), kMaxTiles);
    EXPECT_LT(many.size(), kMaxTiles + 1100);

    // The tiled layer covers the whole picture and is answered at (0, 0) in its size.
    Spec tiled = text_spec("", 20);
    tiled.kind = WatermarkKind::Image;
    tiled.image = "logo-0123456789abcdef.png";
    tiled.scale = 10;
    tiled.position = WatermarkPosition::Tile;
    tiled.angle = 0;
    tiled.gap = 0;
    const Image logo{1, 1, Bytes{0, 128, 255, 255}};
    const auto layer = render_watermark(tiled, 200, 100, {}, &logo).value();
    EXPECT_EQ(layer.x, 0);
    EXPECT_EQ(layer.y, 0);
    ASSERT_EQ(layer.w, 200u);
    ASSERT_EQ(layer.h, 100u);
    for (std::size_t i = 0; i < layer.rgba.size(); i += 4) {
        ASSERT_EQ(Bytes(layer.rgba.begin() + i, layer.rgba.begin() + i + 4),
                  (Bytes{255, 128, 0, 255}))
            << i / 4;
    }
}

// The DejaVu faces through FreeType, blended onto a grey capture and written as PNG files to
// look at: a bottom-right text with its shadow and a turned tiling.
TEST(WatermarkRender, FreeTypeGolden) {
    const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu";
    const auto fonts =
        find_fonts("Zarvelle 2026", WatermarkFont::Sans, true, "en", std::span(&dejavu, 1));
    if (fonts.empty()) GTEST_SKIP() << "DejaVu fonts missing";
    Spec spec;  // bold white 32 px with a shadow, 70 %, bottom right, margin 24
    spec.text = "Zarvelle 2026";
    Image capture{480, 160, Bytes(480 * 160 * 4, 128)};
    set_alpha_opaque(capture.data, 4);
    const auto layer = render_watermark(spec, 480, 160, fonts, nullptr).value();
    EXPECT_EQ(layer.x + static_cast<std::int64_t>(layer.w), 480 - 24);
    EXPECT_EQ(layer.y + static_cast<std::int64_t>(layer.h), 160 - 24);
    // 32 px: shadow radius 2, offset 1, border 5 -> the block is the text plus 12 each way.
    EXPECT_NEAR(static_cast<double>(layer.h), std::ceil(32.0 * 2384 / 2048) + 12, 0.5);
    int full_text = 0, shadow = 0;
    for (std::size_t i = 0; i < layer.rgba.size(); i += 4) {
        const auto* p = layer.rgba.data() + i;
        if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 179) ++full_text;
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] > 0) ++shadow;
    }
    EXPECT_GT(full_text, 500);
    EXPECT_GT(shadow, 200);
    Image marked = capture;
    blend_over_image(marked, layer.rgba, layer.w, layer.h, layer.x, layer.y);
    EXPECT_EQ(marked.pixel(0, 0)[0], 128);
    std::filesystem::create_directories("/tmp/wm");
    auto write = [](const Image& img, const char* path) {
        const auto png = encode_png(img.view(), true).value();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
    };
    write(marked, "/tmp/wm/watermark_text.png");

    spec.position = WatermarkPosition::Tile;
    spec.font_size = 24;
    const auto tiles = render_watermark(spec, 480, 160, fonts, nullptr).value();
    Image tiled = capture;
    blend_over_image(tiled, tiles.rgba, tiles.w, tiles.h, tiles.x, tiles.y);
    write(tiled, "/tmp/wm/watermark_tiles.png");
}

TEST(WatermarkAuto, PlaceholdersAndLogoNames) {
    const PlaceholderTime t{2026, 3, 7, 9, 5};
    EXPECT_EQ(expand_placeholders("Taken {date} {time}", t), "Taken 2026-03-07 09:05");
    EXPECT_EQ(expand_placeholders("{Date} {datetime} {time", t), "{Date} {datetime} {time");
    EXPECT_EQ(expand_placeholders("{date}{date}", PlaceholderTime{12, 11, 30, 23, 59}),
              "0012-11-300012-11-30");
    struct Case {
        std::string name;
        bool ok;
    };
    // clang-format off
    const Case names[] = {
        {"logo-0123abcd.png", true},        {"logo-" + std::string(64, 'a') + ".png", true},
        {"Logo-1.png", false},              {"logo-1234567.png", false},
        {"logo-" + std::string(65, 'a') + ".png", false},
        {"logo-ABCDEFGH.png", false},       {"logo-abcdefgh.PNG", false},
        {"logo-abc/defgh.png", false},      {"logo-.png", false},
        {"../logo-abcdefgh.png", false},
    };
    // clang-format on
    for (const Case& c : names) EXPECT_EQ(is_logo_file_name(c.name), c.ok) << c.name;
}

class AutoWatermark : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(m_dejavu / "DejaVuSans-Bold.ttf")) GTEST_SKIP();
        m_inputs.font_folders = {m_dejavu};
        m_inputs.local_time = [] { return PlaceholderTime{2026, 3, 7, 9, 5}; };
        m_config = default_config();
        m_config.general.language = "en";
        Preset preset;
        preset.id = "p1";
        preset.spec.text = "Hello";
        m_config.watermark.presets = {preset};
        m_config.watermark.auto_preset = "p1";
        m_config.watermark.on_save = true;
        Image img{64, 48, Bytes(64 * 48 * 4, 40)};
        set_alpha_opaque(img.data, 4);
        m_image = img;
        m_png = encode_png(img.view(), true).value();
    }
    std::filesystem::path m_dejavu = "/usr/share/fonts/truetype/dejavu";
    TemplateInputs m_inputs;
    Config m_config;
    Image m_image;
    Bytes m_png;
};

TEST_F(AutoWatermark, PurposeAndPresetChoice) {
    const auto saved = apply_watermark(m_config, Purpose::Save, m_png, 0, m_inputs);
    ASSERT_TRUE(saved.has_value());
    const Image out = decode_png(*saved, kMaxPngPixels).value();
    EXPECT_EQ(out.width, 64u);
    EXPECT_NE(out, m_image);
    EXPECT_FALSE(apply_watermark(m_config, Purpose::Copy, m_png, 0, m_inputs));

    Config missing = m_config;
    missing.watermark.auto_preset = "deleted";
    EXPECT_FALSE(apply_watermark(missing, Purpose::Save, m_png, 0, m_inputs));
    Config blank = m_config;
    blank.watermark.presets[0].spec.text = " \n ";
    EXPECT_FALSE(apply_watermark(blank, Purpose::Save, m_png, 0, m_inputs));
    Config clear = m_config;
    clear.watermark.presets[0].spec.opacity = 0;
    EXPECT_FALSE(apply_watermark(clear, Purpose::Save, m_png, 0, m_inputs));
    // A capture that does not decode is left to the caller.
    EXPECT_FALSE(apply_watermark(m_config, Purpose::Save, Bytes{1, 2, 3}, 0, m_inputs));
}

TEST_F(AutoWatermark, PlaceholdersAreExpandedBeforeRendering) {
    Spec with = m_config.watermark.presets[0].spec;
    with.text = "Taken {date} {time}";
    Spec plain = with;
    plain.text = "Taken 2026-03-07 09:05";
    const auto a = watermark_template(with, 400, 100, "en", m_inputs).value();
    const auto b = watermark_template(plain, 400, 100, "en", m_inputs).value();
    EXPECT_EQ(a.rgba, b.rgba);
    EXPECT_EQ(a.w, b.w);
}

TEST_F(AutoWatermark, LogosComeFromTheWatermarksFolderThroughOneCacheEntry) {
    static std::atomic<int> counter{0};
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zv-logos-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    set_watermarks_folder(dir);
    const Image red{2, 2, Bytes{0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}};
    const auto logo_png = encode_png(red.view(), true).value();
    for (const char* name : {"logo-aaaaaaaa.png", "logo-bbbbbbbb.png"}) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(logo_png.data()),
                   static_cast<std::streamsize>(logo_png.size()));
    }
    Spec spec;
    spec.kind = WatermarkKind::Image;
    spec.image = "logo-aaaaaaaa.png";
    spec.opacity = 100;
    spec.scale = 50;
    const auto drawn = draw_watermark(spec, m_image, "en", 0, m_inputs).value();
    EXPECT_EQ(drawn.pixel(30, 20)[2], 255);  // 32 x 32 at (16, 8): the margin is limited
    EXPECT_EQ(drawn.pixel(30, 20)[0], 0);
    EXPECT_EQ(drawn.pixel(48, 20)[2], 40);
    EXPECT_EQ(drawn.pixel(0, 0)[2], 40);
    // An invalid name is refused before any file is looked at.
    Spec bad = spec;
    bad.image = "Logo-1.png";
    EXPECT_FALSE(draw_watermark(bad, m_image, "en", 0, m_inputs));
    // The cached logo serves its name even after the file is gone...
    std::filesystem::remove(dir / "logo-aaaaaaaa.png");
    EXPECT_TRUE(draw_watermark(spec, m_image, "en", 0, m_inputs));
    // ...until another logo replaced it: then the file is read again, and it is missing.
    Spec other = spec;
    other.image = "logo-bbbbbbbb.png";
    EXPECT_TRUE(draw_watermark(other, m_image, "en", 0, m_inputs));
    EXPECT_FALSE(draw_watermark(spec, m_image, "en", 0, m_inputs));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace zv::core::watermark
