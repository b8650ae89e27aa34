/*
 * Checks QR encoding and the two ways of drawing a code, SVG text and a pixel image, against
 * golden strings, tables and known capacities. The drawing tests pass a hand-made or encoded
 * matrix and a Style to render_svg and render_image, which must report the same margin and colour
 * errors. The image test uses raster_geometry, itself pinned by a table, to map pixels back to
 * modules. The tests share no state.
 */
#include "zv-qr/render.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::qr {
namespace {

// Modules are stored row by row, so (x, y) lands at y * width + x: (1, 1) at width 21 is index 22.
// Coordinates are not range-checked and must stay below width.
QrMatrix matrix_of(std::uint32_t width, std::initializer_list<std::pair<int, int>> dark) {
    QrMatrix m;
    m.width = width;
    m.version = 1;
    m.modules.assign(std::size_t{width} * width, 0);
    for (auto [x, y] : dark) m.modules[std::size_t(y) * width + x] = 1;
    return m;
}

// The box is 21 + 2 * 4 = 29 units wide. Each run of dark modules in a row becomes one closed
// rectangle moved by the margin: columns 0 to 2 of row 0 give M4 4h3v1h-3z.
TEST(RenderSvg, GoldenTextOfATinyMatrix) {
    // Row 0: columns 0-2 and 5; row 1: column 1. Margin 4, size 512 (clamped side 512).
    QrMatrix m = matrix_of(21, {{0, 0}, {1, 0}, {2, 0}, {5, 0}, {1, 1}});
    Style style;
    EXPECT_EQ(*render_svg(m, style),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" width=\"512\" "
              "height=\"512\" shape-rendering=\"crispEdges\"><rect width=\"29\" height=\"29\" "
              "fill=\"#ffffff\"/><path fill=\"#000000\" "
              "d=\"M4 4h3v1h-3zM9 4h1v1h-1zM5 5h1v1h-1z\"/></svg>");
    // The background is trimmed and compared without case, and a transparent one leaves out the
    // rect. The foreground comes out in lower case, and size 10 is raised to 64.
    style.bg = " TRANSPARENT ";
    style.fg = "#ABCDEF";
    style.margin = 0;
    style.size = 10;
    EXPECT_EQ(*render_svg(m, style),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 21 21\" width=\"64\" "
              "height=\"64\" shape-rendering=\"crispEdges\"><path fill=\"#abcdef\" "
              "d=\"M0 0h3v1h-3zM5 0h1v1h-1zM1 1h1v1h-1z\"/></svg>");
}

TEST(RenderSvg, GoldenVersionOneCodeStartsWithTheFinderRow) {
    auto m = encode_matrix("hello", EccLevel::M);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->version, 1);
    const std::string svg = *render_svg(*m, Style{});
    // A finder pattern starts with seven dark modules and then a light one, so the first run is
    // exactly h7 whatever the text. What follows depends on the encoded data and is not compared.
    const std::string head =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" width=\"512\" "
        "height=\"512\" shape-rendering=\"crispEdges\"><rect width=\"29\" height=\"29\" "
        "fill=\"#ffffff\"/><path fill=\"#000000\" d=\"M4 4h7v1h-7z";
    EXPECT_EQ(svg.substr(0, head.size()), head);
    EXPECT_TRUE(svg.ends_with("z\"/></svg>"));
    EXPECT_EQ(svg.find('\n'), std::string::npos);
}

// Sixteen is the largest margin accepted. At 17 the colour is wrong too, yet the margin error is
// expected; putting the margin back to 4 brings out the colour error.
TEST(RenderSvg, MarginIsCheckedBeforeColours) {
    QrMatrix m = matrix_of(21, {{0, 0}});
    Style style;
    style.margin = 16;
    EXPECT_TRUE(render_svg(m, style).has_value());
    EXPECT_TRUE(render_image(m, style).has_value());
    style.margin = 17;
    style.fg = "red";
    EXPECT_EQ(render_svg(m, style).error(), kErrMargin);
    EXPECT_EQ(render_image(m, style).error(), kErrMargin);
    style.margin = 4;
    EXPECT_EQ(render_svg(m, style).error(), kErrColor);
    // The word that is accepted for a background is refused as a foreground.
    style.fg = "transparent";
    EXPECT_EQ(render_svg(m, style).error(), kErrColor);
    EXPECT_EQ(render_image(m, style).error(), kErrColor);
    style.fg = "#000";
    style.bg = "white";
    EXPECT_EQ(render_svg(m, style).error(), kErrColor);
}

TEST(Colours, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        // An accepted text can still carry no colour: nullopt in a case with ok set stands for
        // transparent.
        std::optional<Rgb> colour;
    };
    // Three-digit forms double each digit, so #abc is aa bb cc. Surrounding white space is
    // dropped, U+3000 included, but other digit counts, colour names and rgb() are refused.
    const Case cases[] = {
        {"#000", true, Rgb{0, 0, 0}},
        {"#FFF", true, Rgb{255, 255, 255}},
        {"#abc", true, Rgb{0xaa, 0xbb, 0xcc}},
        {"  #000000 ", true, Rgb{0, 0, 0}},
        {"#12A4eF", true, Rgb{0x12, 0xa4, 0xef}},
        {"Transparent", true, std::nullopt},
        {"\u3000transparent\t", true, std::nullopt},
        {"#12", false, {}},
        {"#1234", false, {}},
        {"#00000", false, {}},
        {"#gggggg", false, {}},
        {"#00000g", false, {}},
        {"red", false, {}},
        {"black", false, {}},
        {"rgb(0,0,0)", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {"transparents", false, {}},
    };
    for (const Case& c : cases) {
        auto got = parse_qr_color(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(*got, c.colour) << c.text;
        else
            EXPECT_EQ(got.error(), kErrColor) << c.text;
    }
}

// Equal colours give 1 and black with white gives 21, whichever is passed first.
TEST(Colours, ContrastRatio) {
    EXPECT_DOUBLE_EQ(contrast_ratio(Rgb{0, 0, 0}, Rgb{255, 255, 255}), 21.0);
    EXPECT_DOUBLE_EQ(contrast_ratio(Rgb{255, 255, 255}, Rgb{0, 0, 0}), 21.0);
    EXPECT_DOUBLE_EQ(contrast_ratio(Rgb{9, 80, 200}, Rgb{9, 80, 200}), 1.0);
    // The neighbouring greys either side of the low-contrast threshold on white.
    EXPECT_LT(contrast_ratio(Rgb{0x95, 0x95, 0x95}, Rgb{255, 255, 255}), kLowContrastRatio);
    EXPECT_GT(contrast_ratio(Rgb{0x94, 0x94, 0x94}, Rgb{255, 255, 255}), kLowContrastRatio);
    // No background counts as white.
    EXPECT_DOUBLE_EQ(contrast_ratio(Rgb{0x95, 0x95, 0x95}, std::nullopt),
                     contrast_ratio(Rgb{0x95, 0x95, 0x95}, Rgb{255, 255, 255}));
    const double light = contrast_ratio(Rgb{0xaa, 0xaa, 0xaa}, std::nullopt);
    EXPECT_NEAR(light, 2.32, 0.01);
}

// The size is clamped to 64..4096, then raised to the module count with margins if that is larger:
// 177 + 2 * 16 = 209. The scale is whole pixels per module, and the offset is the scaled margin
// plus half the pixels left over. For 21 modules, margin 4 and side 64: 64 / 29 = 2, 6 pixels
// remain, so the offset is 4 * 2 + 3 = 11.
TEST(Raster, GeometryTable) {
    struct Case {
        const char* name;
        std::uint32_t width, margin, size;
        std::uint32_t side, scale, offset;
    };
    const Case cases[] = {
        {"size_10_clamps_to_64", 21, 4, 10, 64, 2, 11},
        {"size_0_clamps_to_64", 21, 4, 0, 64, 2, 11},
        {"size_64", 21, 4, 64, 64, 2, 11},
        {"size_65_kept", 21, 4, 65, 65, 2, 11},
        {"size_5000_clamps_to_4096", 21, 4, 5000, 4096, 141, 4 * 141 + (4096 - 29 * 141) / 2},
        {"size_u32_max", 21, 4, 4294967295u, 4096, 141, 4 * 141 + (4096 - 29 * 141) / 2},
        {"version_40_margin_16_size_64", 177, 16, 64, 209, 1, 16},
        {"version_40_margin_8_size_64", 177, 8, 64, 193, 1, 8},
        {"margin_0_25_modules", 25, 0, 512, 512, 20, 6},
        {"33_modules_512", 25, 4, 512, 512, 15, 4 * 15 + (512 - 33 * 15) / 2},
    };
    for (const Case& c : cases) {
        const RasterGeometry g = raster_geometry(c.width, c.margin, c.size);
        EXPECT_EQ(g.side, c.side) << c.name;
        EXPECT_EQ(g.scale, c.scale) << c.name;
        EXPECT_EQ(g.offset, c.offset) << c.name;
        EXPECT_EQ(g.modules, c.width + 2 * c.margin) << c.name;
    }
}

TEST(Raster, ImageMatchesMatrixModuleForModule) {
    auto m = encode_matrix("https://example.com/a", EccLevel::Q);
    ASSERT_TRUE(m.has_value());
    Style style;
    style.size = 10;
    style.fg = "#102030";
    style.bg = "transparent";
    auto image = render_image(*m, style);
    ASSERT_TRUE(image.has_value());
    const RasterGeometry g = raster_geometry(m->width, style.margin, style.size);
    ASSERT_EQ(image->width, g.side);
    for (std::uint32_t y = 0; y < g.side; ++y) {
        for (std::uint32_t x = 0; x < g.side; ++x) {
            const std::uint8_t* p = image->pixel(x, y);
            bool dark = false;
            // The coordinates are unsigned, so subtracting the offset from a smaller one would
            // wrap to a huge number. Past the last module c or r reaches width, and the
            // short-circuit keeps dark from being called with it.
            if (x >= g.offset && y >= g.offset) {
                const std::uint32_t c = (x - g.offset) / g.scale, r = (y - g.offset) / g.scale;
                dark = c < m->width && r < m->width && m->dark(c, r);
            }
            if (dark) {
                // Pixels are stored blue, green, red, alpha: #102030 reads back as 30 20 10 with
                // alpha 255. A transparent pixel has all four bytes zero.
                ASSERT_EQ((std::array{p[0], p[1], p[2], p[3]}),
                          (std::array<std::uint8_t, 4>{0x30, 0x20, 0x10, 255}))
                    << x << "," << y;
            } else {
                ASSERT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{}))
                    << x << "," << y;
            }
        }
    }
}

TEST(Encode, LevelsAndErrors) {
    // The same text needs a larger code at a higher level.
    const std::string text(100, 'q');
    auto low = encode_matrix(text, EccLevel::L);
    auto high = encode_matrix(text, EccLevel::H);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->version, high->version);
    EXPECT_EQ(low->width, 17u + 4u * low->version);
    EXPECT_EQ(low->modules.size(), std::size_t{low->width} * low->width);
    // Published 8-bit capacities: the largest payload of each version, one byte more needs the
    // next version (or is too long for version 40).
    struct Capacity {
        int version;
        std::size_t bytes[4];  // L, M, Q, H
    };
    const Capacity capacities[] = {{1, {17, 14, 11, 7}},
                                   {2, {32, 26, 20, 14}},
                                   {10, {271, 213, 151, 119}},
                                   {40, {2953, 2331, 1663, 1273}}};
    for (const Capacity& c : capacities) {
        for (int l = 0; l < 4; ++l) {
            // The cast relies on EccLevel counting L, M, Q, H from 0, the order of the bytes
            // columns.
            const auto level = static_cast<EccLevel>(l);
            // Lower-case q is outside the QR alphanumeric set, so the text needs 8-bit mode and
            // the byte capacities apply.
            auto fits = encode_matrix(std::string(c.bytes[l], 'q'), level);
            ASSERT_TRUE(fits.has_value()) << c.version << ecc_level_name(level);
            EXPECT_EQ(fits->version, c.version) << ecc_level_name(level);
            auto over = encode_matrix(std::string(c.bytes[l] + 1, 'q'), level);
            // There is no version above 40, so one more byte is an error instead of a larger code.
            if (c.version == 40) {
                EXPECT_EQ(over.error(), kErrTooLong);
            } else {
                ASSERT_TRUE(over.has_value());
                EXPECT_EQ(over->version, c.version + 1);
            }
        }
    }
    // A zero byte is carried in 8-bit mode.
    std::string with_nul("a\0b", 3);
    EXPECT_TRUE(encode_matrix(with_nul, EccLevel::M).has_value());
    // Known numeric and 8-bit capacities of version 1.
    EXPECT_EQ(encode_matrix(std::string(41, '7'), EccLevel::L)->version, 1);
    EXPECT_EQ(encode_matrix(std::string(42, '7'), EccLevel::L)->version, 2);
    EXPECT_EQ(encode_matrix(std::string(7, 'q'), EccLevel::H)->version, 1);
    EXPECT_EQ(encode_matrix(std::string(8, 'q'), EccLevel::H)->version, 2);
}

TEST(Encode, EncodeQrKeepsThePayloadOfTheBuilder) {
    auto encoded = encode_qr(UrlContent{"example.com"}, EccLevel::M);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->payload, "https://example.com");
    EXPECT_EQ(encode_qr(TextContent{" "}, EccLevel::M).error(), kErrEmpty);
    // 4096 bytes pass the builder but not the encoder at level H.
    EXPECT_EQ(encode_qr(TextContent{std::string(4096, 'q')}, EccLevel::H).error(), kErrTooLong);
    // At level L a payload fits that does not fit at level H.
    EXPECT_TRUE(encode_qr(TextContent{std::string(2000, 'q')}, EccLevel::L).has_value());
    // 2000 bytes lie between the version 40 limits of the two levels, 1273 at H and 2953 at L.
    EXPECT_EQ(encode_qr(TextContent{std::string(2000, 'q')}, EccLevel::H).error(), kErrTooLong);
}

}  // namespace
}  // namespace zv::qr
