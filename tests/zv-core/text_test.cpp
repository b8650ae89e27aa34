/*
 * Checks text handling from bytes to pixels: UTF-8 decoding, the choice of a font file, measuring,
 * shortening and drawing. The layout tests use a block font whose glyphs are plain boxes, so
 * widths and inked pixels can be stated exactly. The FreeType tests load the DejaVu files that the
 * face mapping picks and accept ranges instead, because real outlines are rounded and
 * anti-aliased. Drawing tests fill an image with a flat colour, draw through a canvas and then
 * read the image back or save it.
 */
#include "zv-core/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zv-core/png.h"

namespace zv::core {
namespace {

constexpr Color kWhite = Color::rgb(0xFFFFFF);
constexpr Color kInk = Color::rgb(0x000000);

// Each malformed sequence gives a single U+FFFD, however many bytes it spans: the three surrogate
// bytes and the four above U+10FFFF both collapse to one. A cut sequence must not swallow the byte
// after it, so the "z" in "\xE2\x80z" survives.
TEST(DecodeUtf8, ValidAndMalformedSequences) {
    struct Case {
        const char* name;
        std::string in;
        std::u32string expect;
    };
    // clang-format off
    const Case kCases[] = {
        {"ascii", "ab", U"ab"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80", U"\u00E9\u2026\U0001F600"},
        {"lone continuation", "a\x80z", U"a\uFFFDz"},
        {"cut sequence", "a\xE2\x80", U"a\uFFFD"},
        {"cut sequence before ascii", "\xE2\x80z", U"\uFFFDz"},
        {"overlong slash", "\xC0\xAF", U"\uFFFD"},
        {"surrogate", "\xED\xA0\x80", U"\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
    };
    // clang-format on
    for (const Case& c : kCases) EXPECT_EQ(decode_utf8(c.in), c.expect) << c.name;
}

// Weights of 600 and 700 pick the bold file and 400 the regular one. Both the face family and the
// weight therefore decide the result.
TEST(FontFileFor, UiFacesMapToDejaVu) {
    struct Case {
        const char* face;
        std::uint32_t weight;
        const char* file;
    };
    const Case kCases[] = {
        {"Segoe UI", 400, "DejaVuSans.ttf"},
        {"Segoe UI", 600, "DejaVuSans-Bold.ttf"},
        {"Malgun Gothic", 400, "DejaVuSans.ttf"},
        {"Microsoft Sans Serif", 700, "DejaVuSans-Bold.ttf"},
        {"Consolas", 400, "DejaVuSansMono.ttf"},
        {"Times New Roman", 400, "DejaVuSerif.ttf"},
        {"serif", 600, "DejaVuSerif-Bold.ttf"},
    };
    for (const Case& c : kCases) {
        const auto path = font_file_for(c.face, c.weight);
        EXPECT_EQ(path.filename(), c.file) << c.face;
        // The mapped file has to be on disk, so this test needs the DejaVu fonts installed.
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
}

TEST(BlockFont, ExactMetricsAndBoxes) {
    auto font = make_block_font();  // advance 8, box 6 x 9 at 1, ascent 10, descent 3
    EXPECT_EQ(measure_text(*font, "ab c"), (TextSize{32, 13}));
    // The width is that of the widest line, "cde" at 3 * 8 = 24, and the height is two lines of
    // 13.
    EXPECT_EQ(measure_text(*font, "ab\ncde"), (TextSize{24, 26}));
    // Empty text still takes up one line in height.
    EXPECT_EQ(measure_text(*font, ""), (TextSize{0, 13}));
    EXPECT_EQ(measure_text(*font, "\xC3\xA9"), (TextSize{8, 13}));  // one code point

    Image img = make_image(40, 30, kWhite);
    Canvas canvas(img);
    // The point is the top left of the text, not the baseline. "b" is the third cell, so its pen
    // stands at 2 + 2 * 8 = 18 and its box covers columns 19 to 24.
    draw_text(canvas, *font, {2, 3}, "a b\nc", kInk);
    // Baseline at 3 + 10 = 13: boxes cover rows 4 .. 12; the second line's at 17 .. 25.
    const auto inked = [&](std::uint32_t x, std::uint32_t y) { return img.pixel(x, y)[0] == 0; };
    int count = 0;
    for (std::uint32_t y = 0; y < 30; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            const bool first_line =
                y >= 4 && y <= 12 && ((x >= 3 && x <= 8) || (x >= 19 && x <= 24));  // "a", "b"
            const bool second_line = y >= 17 && y <= 25 && x >= 3 && x <= 8;        // "c"
            // Comparing every pixel also catches stray ink outside the three boxes.
            EXPECT_EQ(inked(x, y), first_line || second_line) << x << "," << y;
            count += inked(x, y);
        }
    }
    EXPECT_EQ(count, 3 * 54);
}

TEST(Ellipsize, CutsToTheWidthWithAnEllipsis) {
    auto font = make_block_font();
    struct Case {
        const char* name;
        const char* text;
        std::int32_t max_width;
        const char* expect;
    };
    // With 8 pixels per code point, a limit of 30 leaves 22 beside the ellipsis: two letters fit,
    // for 24 in total, and a third would need 32. A text exactly as wide as the limit stays whole.
    const Case kCases[] = {
        {"fits", "abcdef", 48, "abcdef"},
        {"cut", "abcdef", 30, "ab\xE2\x80\xA6"},
        {"only the ellipsis", "abcdef", 8, "\xE2\x80\xA6"},
        {"nothing fits", "abcdef", 7, ""},
        {"cut keeps whole code points", "\xC3\xA9\xC3\xA9\xC3\xA9", 20, "\xC3\xA9\xE2\x80\xA6"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ellipsize(*font, c.text, c.max_width), c.expect) << c.name;
}

TEST(FreeTypeFont, DejaVuMetricsMeasureAndInk) {
    auto regular = open_font({"Segoe UI", 400, 16.0f});
    auto bold = open_font({"Segoe UI", 600, 16.0f});
    ASSERT_TRUE(regular) << debug_core_error(regular.error());
    ASSERT_TRUE(bold);
    const FontMetrics m = (*regular)->metrics();
    EXPECT_GE(m.ascent, 14);  // DejaVu Sans: ascent 0.93 em, descent 0.24 em
    EXPECT_LE(m.ascent, 16);
    EXPECT_GE(m.descent, 3);
    EXPECT_LE(m.descent, 5);
    EXPECT_EQ(m.line_height, m.ascent + m.descent);

    const TextSize plain = measure_text(**regular, "Select a region");
    const TextSize heavy = measure_text(**bold, "Select a region");
    EXPECT_GT(plain.width, 80);
    EXPECT_LT(plain.width, 160);
    // Wider text for weight 600 shows that the weight reached the font that was loaded.
    EXPECT_GT(heavy.width, plain.width);
    EXPECT_EQ(plain.height, m.line_height);

    // Ink stays inside the measured box (give or take a pixel of overhang) and is anti-aliased.
    Image img = make_image(200, 40, kWhite);
    Canvas canvas(img);
    // The offset leaves blank space to the left and above, where misplaced ink would show up.
    const Point at{10, 8};
    draw_text(canvas, **regular, at, "Select a region", kInk);
    int full = 0, partial = 0, outside = 0;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const std::uint8_t v = img.pixel(x, y)[0];
            if (v == 255) continue;
            (v == 0 ? full : partial)++;
            // One is added to x rather than taken from at.x, which keeps the unsigned comparison
            // free of wraparound. The slack of one pixel applies to the left and right only; rows
            // must lie strictly within the measured height.
            const bool inside = x + 1 >= std::uint32_t(at.x) &&
                                x <= std::uint32_t(at.x + plain.width) &&
                                y >= std::uint32_t(at.y) && y < std::uint32_t(at.y + plain.height);
            outside += !inside;
        }
    }
    EXPECT_GT(full, 10);
    EXPECT_GT(partial, 50);
    EXPECT_EQ(outside, 0);

    EXPECT_FALSE(open_font_file("/nonexistent/font.ttf", 12.0f));
    // The file is a real one here, so the zero size alone has to cause the failure.
    EXPECT_FALSE(open_font_file(font_file_for("Segoe UI", 400), 0.0f));
}

TEST(FreeTypeFont, SampleSheetForReading) {
    // Written for a person to look at: the overlay's label faces, sizes and colours.
    Image img = make_image(520, 200, Color::rgb(0x18181B));
    Canvas canvas(img);
    struct Line {
        FontSpec spec;
        const char* text;
        Color color;
    };
    // clang-format off
    const Line kLines[] = {
        {{"Segoe UI", 400, 13.0f}, "Drag to select a region. Esc cancels, Enter captures.",
         Color::rgb(0xFAFAFA)},
        {{"Segoe UI", 600, 13.0f}, "1920 \xC3\x97 1080", Color::rgb(0xFAFAFA)},
        {{"Segoe UI", 600, 16.0f}, "#3B82F6  HEX", Color::rgb(0x93C5FD)},
        {{"Segoe UI", 400, 13.0f}, "Secondary text: colour copied to the clipboard",
         Color::rgb(0xA1A1AA)},
        {{"Segoe UI", 600, 40.0f}, "3", Color::rgb(0xFAFAFA)},
    };
    // clang-format on
    std::int32_t y = 8;
    for (const Line& l : kLines) {
        auto font = open_font(l.spec);
        ASSERT_TRUE(font);
        const TextSize size = measure_text(**font, l.text);
        // The box is 16 wider and 8 taller than the text, which starts 8 in and 4 down, so the
        // padding is even. Stepping by the height plus 14 leaves 6 pixels between boxes.
        canvas.fill_rounded_rect({8, y, size.width + 16, size.height + 8}, 6.0f,
                                 Color::rgb(0x27272A));
        draw_text(canvas, **font, {16, y + 4}, l.text, l.color);
        y += size.height + 14;
    }
    auto png = encode_png(img.view(), true);
    ASSERT_TRUE(png);
    const auto path = std::filesystem::temp_directory_path() / "zv_text_sample.png";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the check below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zv::core
