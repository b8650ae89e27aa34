/*
 * Checks that the PNG optimiser makes files smaller without changing a pixel. Fixtures are written
 * loosely with libpng or with the program's own quick encoder, go through optimize_png or
 * run_png_optimiser, and are then read back by libpng, by core::decode_png and in places by
 * pngcheck, so that one faulty reader cannot hide an error. The two entry points differ when there
 * is no gain: the first gives no result, the second gives the input back. The rest covers the
 * reductions of colour type and depth, the chunks that stay or go, damaged input, and limits on
 * size and time.
 */
#include "zv-encode/optimize.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>
#include <string>
#include <vector>

#include "tests/zv-encode/encode_test_support.h"
#include "zv-core/gfx.h"
#include "zv-core/png.h"
#include "zv-core/text.h"
#include "zv-encode/metadata.h"

namespace zv::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PngWriteSpec;

// Samples stored per pixel. A palette image has one, the index, whatever its entries hold; the
// default case stands for RGBA.
int channels(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY:
            return 1;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        default:
            return 4;
    }
}

// Pixels narrower than a byte are packed and the row is rounded up to whole bytes: 37 pixels of 1
// bit need (37 + 7) / 8 = 5. Filter bytes are not counted.
std::size_t row_bytes(const PngWriteSpec& s) {
    return (std::size_t{s.width} * channels(s.color_type) * s.bit_depth + 7) / 8;
}

// Writes one sample as PNG stores it: 16 bits with the high byte first, and less than 8 bits
// packed from the high end of the byte. At depth 2, sample 1 starts at bit 2 and is shifted left
// by 8 - 2 - 2 = 4. The packed case ORs into the byte, so the rows must start as zeros and a
// sample may be set only once.
void set_sample(Bytes& rows, std::size_t row_start, std::size_t index, int depth, unsigned v) {
    std::uint8_t* row = rows.data() + row_start;
    if (depth == 16) {
        row[2 * index] = static_cast<std::uint8_t>(v >> 8);
        row[2 * index + 1] = static_cast<std::uint8_t>(v);
    } else if (depth == 8) {
        row[index] = static_cast<std::uint8_t>(v);
    } else {
        const std::size_t bit = index * depth;
        row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - depth - bit % 8));
    }
}

// Each pattern leaves a different saving open. Few and Quarters use three and four levels,
// Reducible16 has equal high and low bytes, GreyRgb gives the colour channels the same value,
// OpaqueAlpha has full alpha everywhere, and KeyableAlpha hides pixels of a single colour. Smooth
// runs through the value range of the depth.
enum class Pattern { Smooth, Few, Quarters, Reducible16, GreyRgb, OpaqueAlpha, KeyableAlpha };

// Rows in the file's own layout, filled by a pattern that leaves the optimiser something to find.
Bytes make_rows(const PngWriteSpec& s, Pattern pattern, unsigned palette_used = 0) {
    const std::size_t n = row_bytes(s);
    Bytes rows(n * s.height, 0);
    const int ch = channels(s.color_type);
    const unsigned max = (1u << s.bit_depth) - 1;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        for (std::uint32_t x = 0; x < s.width; ++x) {
            for (int c = 0; c < ch; ++c) {
                unsigned v = 0;
                // Alpha is the last sample in the formats with two or four channels; the others
                // have none.
                const bool alpha = (ch == 2 && c == 1) || (ch == 4 && c == 3);
                switch (pattern) {
                    case Pattern::Smooth:
                        v = (x * 7 + y * 13 + c * 50) % (max + 1);
                        break;
                    case Pattern::Few:
                        // At 8 bits the levels are 0, 127 and 254. They are not multiples of 85,
                        // so 2-bit grey cannot hold them and a palette has to.
                        v = ((x / 4 + y / 3 + c) % 3) * (max / 2);
                        break;
                    case Pattern::Quarters:
                        // At 8 bits the levels are 0, 85, 170 and 255, exactly the four that 2-bit
                        // grey stands for.
                        v = ((x / 3 + y / 2) % 4) * (max / 3);
                        break;
                    case Pattern::Reducible16:
                        // Multiplying by 257 puts the same byte in both halves, 0x12 becoming
                        // 0x1212, so the low byte can be dropped without loss.
                        v = ((x * 5 + y * 3 + c * 20) % 256) * 257;
                        break;
                    case Pattern::GreyRgb:
                        // The channel number is left out on purpose, which makes red, green and
                        // blue equal.
                        v = ((x * 9 + y) % 256) * (max / 255);
                        break;
                    case Pattern::OpaqueAlpha:
                        v = alpha ? max : (x * 11 + y * 3 + c * 70) % (max + 1);
                        break;
                    case Pattern::KeyableAlpha: {
                        // A fifth of the pixels are hidden, all with colour value 1, while visible
                        // ones lie between 100 and 199. The hidden colour therefore does not occur
                        // among visible pixels and can serve as a key.
                        const bool hidden = (x + y) % 5 == 0;
                        if (alpha)
                            v = hidden ? 0 : max;
                        else
                            v = hidden ? 1 : 100 + (x * 3 + y) % 100;  // colour 1 only when hidden
                        break;
                    }
                }
                // Palette files ignore the pattern, because a sample is an index there and has to
                // stay below the number of entries in use. The lower bound of 1 avoids a division
                // by zero.
                if (s.color_type == PNG_COLOR_TYPE_PALETTE)
                    v = (x + 2 * y) % std::max(1u, palette_used);
                set_sample(rows, n * y, std::size_t{x} * ch + c, s.bit_depth, v);
            }
        }
    }
    return rows;
}

struct Fixture {
    std::string name;
    Bytes png;
};

// 16-bit RGBA of libpng's reading, so files of different depths compare.
Bytes as_rgba16(const test::PngPixels& p) {
    Bytes out;
    out.reserve(std::size_t{p.width} * p.height * 8);
    // Such a reading already has two bytes per sample.
    if (p.sixteen) return p.rgba;
    // Doubling the byte is the exact widening from 8 to 16 bits, so 0xFF becomes 0xFFFF. A 16-bit
    // file that was reduced to 8 bits then compares equal to its original.
    for (std::uint8_t v : p.rgba) {
        out.push_back(v);
        out.push_back(v);
    }
    return out;
}

std::vector<Fixture> generated_fixtures() {
    std::vector<Fixture> out;
    struct Kind {
        int color_type;
        int depth;
        Pattern pattern;
        const char* what;
    };
    const Kind kKinds[] = {
        {PNG_COLOR_TYPE_GRAY, 1, Pattern::Smooth, "grey1"},
        {PNG_COLOR_TYPE_GRAY, 2, Pattern::Smooth, "grey2"},
        {PNG_COLOR_TYPE_GRAY, 4, Pattern::Smooth, "grey4"},
        {PNG_COLOR_TYPE_GRAY, 8, Pattern::Few, "grey8-few"},
        {PNG_COLOR_TYPE_GRAY, 8, Pattern::Smooth, "grey8"},
        {PNG_COLOR_TYPE_GRAY, 16, Pattern::Smooth, "grey16"},
        {PNG_COLOR_TYPE_GRAY, 16, Pattern::Reducible16, "grey16-reducible"},
        {PNG_COLOR_TYPE_RGB, 8, Pattern::Smooth, "rgb8"},
        {PNG_COLOR_TYPE_RGB, 8, Pattern::Few, "rgb8-few"},
        {PNG_COLOR_TYPE_RGB, 8, Pattern::GreyRgb, "rgb8-grey"},
        {PNG_COLOR_TYPE_RGB, 16, Pattern::Smooth, "rgb16"},
        {PNG_COLOR_TYPE_RGB, 16, Pattern::Reducible16, "rgb16-reducible"},
        {PNG_COLOR_TYPE_PALETTE, 1, Pattern::Smooth, "pal1"},
        {PNG_COLOR_TYPE_PALETTE, 2, Pattern::Smooth, "pal2"},
        {PNG_COLOR_TYPE_PALETTE, 4, Pattern::Smooth, "pal4"},
        {PNG_COLOR_TYPE_PALETTE, 8, Pattern::Smooth, "pal8"},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, Pattern::Smooth, "greya8"},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, Pattern::OpaqueAlpha, "greya8-opaque"},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 16, Pattern::Smooth, "greya16"},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, Pattern::Smooth, "rgba8"},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, Pattern::OpaqueAlpha, "rgba8-opaque"},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, Pattern::KeyableAlpha, "rgba8-keyable"},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, Pattern::Few, "rgba8-few"},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, Pattern::Smooth, "rgba16"},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, Pattern::Reducible16, "rgba16-reducible"},
    };
    // Each kind is written plain and interlaced. A size of 37 by 23 is no multiple of 8, which
    // leaves unused bits at the end of packed rows and uneven interlace passes.
    for (const Kind& k : kKinds) {
        for (const bool interlace : {false, true}) {
            PngWriteSpec s;
            s.width = 37;
            s.height = 23;
            s.bit_depth = k.depth;
            s.color_type = k.color_type;
            s.interlace = interlace;
            // Weak compression and no row filter leave the optimiser something to gain.
            s.compression_level = 1;
            s.filter = PNG_FILTER_NONE;
            unsigned used = 0;
            if (k.color_type == PNG_COLOR_TYPE_PALETTE) {
                // A palette with entries the image never uses and repeated colours.
                const unsigned entries = 1u << k.depth;
                // Indices stay below this, so of 16 entries 9 are used and the rest can be
                // dropped. A 1-bit palette uses both of its entries.
                used = std::max(1u, entries / 2 + 1);
                for (unsigned i = 0; i < entries; ++i) {
                    const auto v = static_cast<png_byte>((i % 5) * 50);
                    s.palette.push_back(
                        {v, static_cast<png_byte>(255 - v), static_cast<png_byte>(i * 7)});
                }
                // The first entries get alpha 0, 100 and 200. PNG treats entries beyond the end of
                // this list as opaque.
                for (unsigned i = 0; i < std::min(entries, 3u); ++i)
                    s.trns_alpha.push_back(static_cast<png_byte>(i * 100));
            }
            out.push_back({fmt::format("{}{}", k.what, interlace ? "-interlaced" : ""),
                           test::libpng_encode(s, make_rows(s, k.pattern, used))});
        }
    }
    // Colour keys of greyscale and truecolour files.
    {
        PngWriteSpec s;
        s.width = 30;
        s.height = 20;
        s.color_type = PNG_COLOR_TYPE_GRAY;
        s.bit_depth = 8;
        s.compression_level = 1;
        // Grey 0 is one of the three levels of the Few pattern, so the key really makes pixels
        // transparent.
        s.trns_color = png_color_16{0, 0, 0, 0, 0};
        out.push_back({"grey8-key", test::libpng_encode(s, make_rows(s, Pattern::Few))});
        s.color_type = PNG_COLOR_TYPE_RGB;
        s.trns_color = png_color_16{0, 0, 127, 0, 0};
        out.push_back({"rgb8-key", test::libpng_encode(s, make_rows(s, Pattern::Few))});
    }
    // Tiny files.
    for (const auto& [w, h] : {std::pair{1u, 1u}, {3u, 2u}, {1u, 9u}}) {
        PngWriteSpec s;
        s.width = w;
        s.height = h;
        s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
        s.interlace = true;
        out.push_back({fmt::format("tiny-{}x{}", w, h),
                       test::libpng_encode(s, make_rows(s, Pattern::Smooth))});
    }
    return out;
}

// The program's own quick PNGs of screenshot-like pictures.
std::vector<Fixture> own_fixtures() {
    std::vector<Fixture> out;
    core::Image ui = test::test_picture(320, 200, false);
    // Broken dark rows, one pixel high, imitate lines of text. Two of five pixels are set, and the
    // fill stops after three bytes so that alpha stays as it was.
    for (std::uint32_t y = 40; y < 200; y += 12) {
        for (std::uint32_t x = 20; x < 300; ++x) {
            if ((x * 7 + y) % 5 < 2) std::fill(ui.pixel(x, y), ui.pixel(x, y) + 3, 20);
        }
    }
    out.push_back({"own-ui", core::encode_png(ui.view(), true).value()});
    out.push_back(
        {"own-alpha", core::encode_png(test::test_picture(160, 120, true).view(), true).value()});
    core::Image flat = test::test_picture(200, 100, false);
    // The step of 4 visits whole pixels. Red decides between the two greys, and the alpha byte is
    // not touched.
    for (std::size_t i = 0; i < flat.data.size(); i += 4) {
        const std::uint8_t g = flat.data[i] > 128 ? 240 : 30;
        flat.data[i] = flat.data[i + 1] = flat.data[i + 2] = g;
    }
    out.push_back({"own-two-greys", core::encode_png(flat.view(), true).value()});
    // The same picture with the encoder's other setting, so the optimiser also meets input that
    // was not written in the quick way.
    out.push_back({"own-compressed", core::encode_png(ui.view(), false).value()});
    return out;
}

// The header data starts at 16, after the signature (8), length (4) and type (4). Offset 8 is the
// bit depth, 9 the colour type and 12 the interlace method.
std::uint8_t ihdr_byte(const Bytes& png, int offset) { return png[16 + offset]; }

TEST(Optimize, EveryColourTypeDepthAndInterlace) {
    test::ScratchDir dir;
    std::string files;
    int optimised = 0;
    int tiny_kept = 0;
    std::vector<Fixture> fixtures = generated_fixtures();
    for (Fixture& f : own_fixtures()) fixtures.push_back(std::move(f));
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.png.empty());
        const auto in = test::libpng_decode(f.png);
        ASSERT_TRUE(in);
        const auto out = optimize_png(f.png, false, 20);
        // No result is accepted only for files below 120 bytes. A larger fixture that is not
        // improved fails the test here.
        if (!out) {
            EXPECT_LT(f.png.size(), 120u) << "a file with room to shrink was kept";
            ++tiny_kept;
            continue;
        }
        ++optimised;
        EXPECT_LT(out->size(), f.png.size());
        EXPECT_EQ(ihdr_byte(*out, 12), 0) << "not interlaced";
        const auto back = test::libpng_decode(*out);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, in->width);
        EXPECT_EQ(back->height, in->height);
        // Both readings are widened to 16 bits, since the output may have a lower depth than the
        // input.
        EXPECT_EQ(as_rgba16(*back), as_rgba16(*in)) << "every sample kept";
        const auto ours_in = core::decode_png(f.png, kMaxOptimiseVerifyPixels);
        const auto ours_out = core::decode_png(*out, kMaxOptimiseVerifyPixels);
        ASSERT_TRUE(ours_in && ours_out);
        EXPECT_EQ(ours_in->data, ours_out->data);
        // The results are collected for one pngcheck run at the end. Fixture names become file
        // names, so two fixtures must not share a name.
        files += " " + test::quote(dir.write(f.name + ".png", *out));
    }
    // Every fixture was written loosely on purpose; only the tiniest have nothing to lose.
    EXPECT_EQ(optimised + tiny_kept, static_cast<int>(fixtures.size()));
    const auto check = test::run_command("pngcheck -q" + files);
    EXPECT_EQ(check.status, 0) << check.out;
}

// A screen large enough for its image data to be compressed in parts on several threads: the
// file is smaller, and libpng, pngcheck and our own decoder read the same pixels from it.
TEST(Optimize, LargeScreensCompressedInPartsStayValid) {
    core::Image screen = test::test_picture(1400, 900, false);
    // Text-like rows make the image data less uniform, so that the compressor has real work in the
    // whole picture.
    for (std::uint32_t y = 100; y < 900; y += 14) {
        for (std::uint32_t x = 40; x < 1360; ++x) {
            if ((x * 7 + y) % 5 < 2) std::fill(screen.pixel(x, y), screen.pixel(x, y) + 3, 20);
        }
    }
    const Bytes in = core::encode_png(screen.view(), true).value();
    const auto out = optimize_png(in, false, 60);
    ASSERT_TRUE(out);
    EXPECT_LT(out->size(), in.size());
    const auto theirs = test::libpng_decode(*out);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(as_rgba16(*theirs), as_rgba16(*test::libpng_decode(in)));
    const auto ours = core::decode_png(*out, kMaxOptimiseVerifyPixels);
    ASSERT_TRUE(ours);
    // The comparison is with the picture itself and not with the decoded input, which covers the
    // quick encoder as well.
    EXPECT_TRUE(ours->data == screen.data);
    test::ScratchDir dir;
    const auto check =
        test::run_command("pngcheck -q " + test::quote(dir.write("screen.png", *out)));
    EXPECT_EQ(check.status, 0) << check.out;
}

// The trials run on several threads, yet the file is the one a pass over every trial in order
// picks: as small as the best single filter strategy, and the same bytes run after run.
TEST(Optimize, ParallelTrialsPickTheSmallestTrialEveryTime) {
    for (const Fixture& f : own_fixtures()) {
        SCOPED_TRACE(f.name);
        OptimiserSettings all;
        all.fast_evaluation = false;  // trial sizes are then the final sizes
        const auto first = run_png_optimiser(f.png, all);
        ASSERT_TRUE(first);
        // Repeating the run would show a result that depends on which thread finishes first.
        for (int run = 0; run < 4; ++run) EXPECT_EQ(run_png_optimiser(f.png, all).value(), *first);
        // Starting from the input size matches the optimiser, which gives the input back when no
        // trial beats it.
        std::size_t smallest = f.png.size();
        for (const RowFilterStrategy filter : all.filters) {
            OptimiserSettings one = all;
            // With a single filter left there is one strategy to try, so its size can be compared
            // on its own.
            one.filters = {filter};
            smallest = std::min(smallest, run_png_optimiser(f.png, one).value().size());
        }
        EXPECT_EQ(first->size(), smallest);
    }
}

TEST(Optimize, ReducesWhatThePixelsAllow) {
    struct Case {
        const char* name;
        int color_type;
        int depth;
        Pattern pattern;
        int out_color_type;
        int out_depth;
    };
    // The last two numbers are the expected colour type and bit depth, with 0 for grey, 2 for RGB
    // and 3 for a palette. The RGBA picture of the Few pattern has three different pixels, since
    // alpha follows the same three-step cycle, and 2-bit indices have room for four.
    const Case kCases[] = {
        {"opaque RGBA drops alpha", PNG_COLOR_TYPE_RGB_ALPHA, 8, Pattern::OpaqueAlpha, 2, 8},
        {"grey RGB becomes grey", PNG_COLOR_TYPE_RGB, 8, Pattern::GreyRgb, 0, 8},
        {"16-bit that fits in 8 bits", PNG_COLOR_TYPE_RGB, 16, Pattern::Reducible16, 2, 8},
        {"real 16-bit stays", PNG_COLOR_TYPE_RGB, 16, Pattern::Smooth, 2, 16},
        {"four greys that 2 bits hold", PNG_COLOR_TYPE_GRAY, 8, Pattern::Quarters, 0, 2},
        {"three greys that 2 bits do not hold", PNG_COLOR_TYPE_GRAY, 8, Pattern::Few, 3, 2},
        {"few colours become a palette", PNG_COLOR_TYPE_RGB_ALPHA, 8, Pattern::Few, 3, 2},
    };
    for (const Case& c : kCases) {
        PngWriteSpec s;
        s.width = 64;
        s.height = 48;
        s.color_type = c.color_type;
        s.bit_depth = c.depth;
        // Uncompressed input makes sure a smaller file exists, so the test sees the chosen format
        // and not a refusal.
        s.compression_level = 0;
        const Bytes png = test::libpng_encode(s, make_rows(s, c.pattern));
        const auto out = optimize_png(png, false, 20);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(ihdr_byte(*out, 9), c.out_color_type) << c.name;
        EXPECT_EQ(ihdr_byte(*out, 8), c.out_depth) << c.name;
    }
}

// A UI shot of fewer than 256 colours, too large to be judged whole: a settings page, text
// antialiased against white beside thin grey boxes. Every candidate is judged on the same rows,
// so the palette form, smaller over the whole picture, is the one written.
TEST(Optimize, UiShotsOfFewColoursBecomeAPalette) {
    core::Image ui = core::make_image(1280, 860, core::Color::rgb(0xFFFFFF));
    core::Canvas c(ui);
    auto font = core::open_font({"Segoe UI", 400, 14.0f});
    ASSERT_TRUE(font);
    const core::Color ink = core::Color::rgb(0x202124);
    const core::Color line = core::Color::rgb(0xD0D0D0);
    for (int i = 0; i < 12; ++i) {
        const std::int32_t y = 90 + 60 * i;
        core::draw_text(c, **font, {40, y}, fmt::format("Setting number {}", i), ink);
        core::draw_text(c, **font, {40, y + 20},
                        "Where and how the capture is kept once it has been taken", ink);
        c.fill_rect({640, y - 2, 600, 1}, line);
        c.fill_rect({640, y + 34, 600, 1}, line);
        // The boxes close without gaps: rows y - 2 to y + 34 are 37 pixels, and the right edge is
        // at 640 + 600 - 1 = 1239.
        c.fill_rect({640, y - 2, 1, 37}, line);
        c.fill_rect({1239, y - 2, 1, 37}, line);
        core::draw_text(c, **font, {652, y + 6}, fmt::format("value {} of the setting", i), ink);
    }
    const Bytes in = core::encode_png(ui.view(), true).value();
    const auto out = optimize_png(in, false, 60);
    ASSERT_TRUE(out);
    EXPECT_EQ(ihdr_byte(*out, 9), PNG_COLOR_TYPE_PALETTE);
    // The same input and time limit without the palette form give the size that the palette has to
    // beat.
    OptimiserSettings truecolour = optimiser_settings(false, 60);
    truecolour.palette_reduction = false;
    const auto rgb = run_png_optimiser(in, truecolour);
    ASSERT_TRUE(rgb);
    EXPECT_LT(out->size(), rgb->size());
    const auto back = core::decode_png(*out, kMaxOptimiseVerifyPixels);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->data == ui.data);
}

// Palette entries are ordered by how often they are used, but the translucent ones stay in front
// of every opaque one however rarely they are used, so that tRNS holds only them: here a few
// translucent pixels among stripes of 40 opaque colours.
TEST(Optimize, PaletteOrderKeepsTheTranslucentEntriesFirst) {
    core::Image img = core::make_image(200, 120, core::Color::rgb(0xFFFFFF));
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            std::uint8_t* p = img.data.data() + (std::size_t{y} * img.width + x) * 4;
            // Stripes are 5 pixels wide, so 200 columns hold each of the 40 shades once. The
            // highest is 6 * 39 = 234 and fits in a byte.
            const auto shade = static_cast<std::uint8_t>(6 * ((x / 5) % 40));
            p[0] = shade;
            p[1] = static_cast<std::uint8_t>(255 - shade);
            p[2] = 90;
            p[3] = 255;
            // Three pixels in one row get alpha 80, 120 and 160. They are the rarest colours in
            // the picture, so ordering by use alone would put them last.
            if (y == 60 && x >= 100 && x < 103) {
                p[0] = p[1] = p[2] = 0;
                p[3] = static_cast<std::uint8_t>(80 + 40 * (x - 100));  // three translucent colours
            }
        }
    }
    const Bytes in = core::encode_png(img.view(), true).value();
    const auto out = optimize_png(in, false, 60);
    ASSERT_TRUE(out);
    ASSERT_EQ(ihdr_byte(*out, 9), PNG_COLOR_TYPE_PALETTE);
    std::size_t trns_length = 0;
    for (std::size_t pos = 8; pos + 12 <= out->size();) {
        const std::uint32_t len = (std::uint32_t{(*out)[pos]} << 24) | ((*out)[pos + 1] << 16) |
                                  ((*out)[pos + 2] << 8) | (*out)[pos + 3];
        // In a palette file tRNS has one byte per entry from the first up to the last translucent
        // one. The length is thus 3 if the translucent entries lead, and more if an opaque one
        // comes before them.
        if (std::string(reinterpret_cast<const char*>(out->data() + pos + 4), 4) == "tRNS")
            trns_length = len;
        pos += 12 + len;
    }
    EXPECT_EQ(trns_length, 3u);
    const auto back = core::decode_png(*out, kMaxOptimiseVerifyPixels);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->data == img.data);
}

TEST(Optimize, RefusesWhatIsNotAnIntactPng) {
    const Bytes good = own_fixtures()[0].png;
    Bytes bad_crc = good;
    // The checksum of IHDR takes bytes 29 to 32: 8 for the signature, 8 for length and type and 13
    // for the data come first.
    bad_crc[30] ^= 0xFF;  // inside IHDR's checksum
    Bytes bad_data = good;
    bad_data[bad_data.size() / 2] ^= 0x55;  // image data: its chunk checksum no longer matches
    const Bytes cases[] = {Bytes{},
                           Bytes{0x89, 'P', 'N', 'G'},
                           Bytes(good.begin() + 1, good.end()),
                           bad_crc,
                           bad_data,
                           Bytes(good.begin(), good.begin() + good.size() / 2)};
    for (const Bytes& in : cases) {
        // Both entry points have to refuse: this one with an error, the next with an empty result.
        EXPECT_FALSE(run_png_optimiser(in, optimiser_settings(false, 20)));
        EXPECT_FALSE(optimize_png(in, false, 20));
    }
    // The messages are part of the check, so that an input is refused for the intended reason.
    // Five bytes are fewer than the 8 of a signature.
    EXPECT_EQ(run_png_optimiser(Bytes(5, 0), optimiser_settings(false, 20)).error(),
              core::CoreError::other("input shorter than a PNG signature"));
    EXPECT_EQ(run_png_optimiser(bad_crc, optimiser_settings(false, 20)).error(),
              core::CoreError::other("chunk checksum mismatch"));
}

TEST(Optimize, NothingWhenNothingToGain) {
    const Bytes png = own_fixtures()[0].png;
    const auto once = optimize_png(png, false, 20);
    ASSERT_TRUE(once);
    // No result tells the caller to keep the file it has.
    EXPECT_FALSE(optimize_png(*once, false, 20));
    // The optimiser itself answers with the input when it finds nothing better.
    const auto again = run_png_optimiser(*once, optimiser_settings(false, 20));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *once);
}

TEST(Optimize, AcceptsOnlySmallerIdenticalPixels) {
    const core::Image a = test::test_picture(40, 30, false);
    core::Image b = a;
    // One channel of one pixel changes by its lowest bit, the smallest difference there can be.
    b.pixel(5, 5)[1] ^= 1;
    const Bytes in = core::encode_png(a.view(), true).value();
    const Bytes same = optimize_png(in, false, 20).value();
    EXPECT_TRUE(accept_optimised(in, same));
    // Smaller but one pixel different.
    const Bytes other = optimize_png(core::encode_png(b.view(), true).value(), false, 20).value();
    // The other file must be smaller, or the size check alone would refuse it and the pixel
    // comparison would not be tested.
    ASSERT_LT(other.size(), in.size());
    EXPECT_FALSE(accept_optimised(in, other));
    // Smaller but a different size.
    const core::Image c = test::test_picture(40, 29, false);
    EXPECT_FALSE(accept_optimised(
        in, optimize_png(core::encode_png(c.view(), true).value(), false, 20).value()));
    // Not smaller.
    EXPECT_FALSE(accept_optimised(in, Bytes(in)));
    // Hidden colours of transparent pixels count too.
    core::Image t = test::test_picture(40, 30, true);
    core::Image t2 = t;
    // Only the red of an invisible pixel changes. The picture looks the same, yet the file must be
    // refused because its stored samples differ.
    t2.pixel(0, 0)[0] ^= 0x40;  // alpha 0 there
    ASSERT_EQ(t.pixel(0, 0)[3], 0);
    const Bytes tin = core::encode_png(t.view(), true).value();
    EXPECT_FALSE(accept_optimised(
        tin, optimize_png(core::encode_png(t2.view(), true).value(), false, 20).value()));
}

// Lists the chunk types in file order, stepping over length, type, data and checksum. Checksums
// are not looked at, which is left to pngcheck.
std::vector<std::string> chunk_types(const Bytes& png) {
    std::vector<std::string> types;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t len = (std::uint32_t{png[pos]} << 24) | (png[pos + 1] << 16) |
                                  (png[pos + 2] << 8) | png[pos + 3];
        types.emplace_back(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
        pos += 12 + len;
    }
    return types;
}

bool has(const std::vector<std::string>& v, const char* t) {
    return std::find(v.begin(), v.end(), t) != v.end();
}

TEST(Optimize, ChunkPolicies) {
    PngWriteSpec s;
    s.width = 50;
    s.height = 40;
    s.compression_level = 0;
    s.phys_ppm = 3780;
    s.texts = {{"Software", "Zarvelle"}, {"Comment", "kept unless stripped"}};
    Bytes png = test::libpng_encode(s, make_rows(s, Pattern::Smooth));
    // Chunks that describe one encoding of the data go in every case.
    const Bytes idot_data(28, 0);
    // Byte 33 is the end of the header chunk, so the extra chunk lands directly behind IHDR and
    // before the image data.
    Bytes with_idot(png.begin(), png.begin() + 33);
    write_png_chunk(with_idot, "iDOT", idot_data);
    with_idot.insert(with_idot.end(), png.begin() + 33, png.end());

    const auto kept = optimize_png(with_idot, false, 20);
    ASSERT_TRUE(kept);
    const auto kt = chunk_types(*kept);
    EXPECT_TRUE(has(kt, "pHYs"));
    EXPECT_EQ(std::count(kt.begin(), kt.end(), "tEXt"), 2);
    EXPECT_FALSE(has(kt, "iDOT"));

    // The second argument strips descriptive text. The resolution stays even then, as the check
    // for pHYs shows.
    const auto stripped = optimize_png(with_idot, true, 20);
    ASSERT_TRUE(stripped);
    const auto st = chunk_types(*stripped);
    EXPECT_TRUE(has(st, "pHYs"));
    EXPECT_FALSE(has(st, "tEXt"));
    EXPECT_FALSE(has(st, "iDOT"));
    EXPECT_EQ(st.front(), "IHDR");
    EXPECT_EQ(st.back(), "IEND");
}

TEST(Optimize, FormatBoundFilesKeepTheirFormat) {
    // A background colour is written for the file's colour type, so it keeps it.
    PngWriteSpec s;
    s.width = 40;
    s.height = 30;
    s.color_type = PNG_COLOR_TYPE_RGB;
    s.compression_level = 0;
    s.background = png_color_16{0, 10, 10, 10, 0};
    // Equal channels would normally turn this picture into grey, as the grey RGB case above shows.
    // The type that stays RGB below is therefore due to the background chunk.
    const Bytes png = test::libpng_encode(s, make_rows(s, Pattern::GreyRgb));
    const auto out = optimize_png(png, false, 20);
    ASSERT_TRUE(out);
    EXPECT_EQ(ihdr_byte(*out, 9), 2);
    EXPECT_TRUE(has(chunk_types(*out), "bKGD"));
}

void put_be32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(Optimize, AnimationsKeepTheirFrames) {
    PngWriteSpec s;
    s.width = 20;
    s.height = 10;
    s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    s.compression_level = 0;
    // Full alpha would let a still picture drop the channel. Here the second frame is stored in
    // the format given by the header, so changing that format would make its data unreadable.
    const Bytes rows = make_rows(s, Pattern::OpaqueAlpha);
    const Bytes still = test::libpng_encode(s, rows);
    // The default image is frame 0; frame 1 follows in fdAT, both in the same format.
    Bytes actl;
    // Two frames, and a play count of 0, which means endless repetition.
    put_be32(actl, 2);
    put_be32(actl, 0);
    const auto fctl = [&](std::uint32_t seq) {
        Bytes f;
        put_be32(f, seq);
        put_be32(f, s.width);
        put_be32(f, s.height);
        put_be32(f, 0);
        put_be32(f, 0);
        // After sequence number, size and position come a delay of 1/10 second as two 16-bit
        // numbers, then the dispose and blend modes.
        f.insert(f.end(), {0, 1, 0, 10, 0, 0});
        return f;
    };
    Bytes raw;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        // Each row starts with its filter byte, and 0 means that the row is stored unfiltered. The
        // 4 below is the size of an 8-bit RGBA pixel.
        raw.push_back(0);
        raw.insert(raw.end(), rows.begin() + y * s.width * 4, rows.begin() + (y + 1) * s.width * 4);
    }
    Bytes fdat;
    // The two fcTL chunks and the fdAT chunk share one sequence, 0, 1 and 2, so the frame data
    // carries number 2 in front of its compressed stream.
    put_be32(fdat, 2);
    const Bytes z = zlib_compress(raw, 6).value();
    fdat.insert(fdat.end(), z.begin(), z.end());

    Bytes apng(still.begin(), still.begin() + 33);
    write_png_chunk(apng, "acTL", actl);
    write_png_chunk(apng, "fcTL", fctl(0));
    // IEND has no data and is 12 bytes long. It is cut off here and written again after the second
    // frame.
    const auto iend = still.end() - 12;
    apng.insert(apng.end(), still.begin() + 33, iend);
    write_png_chunk(apng, "fcTL", fctl(1));
    write_png_chunk(apng, "fdAT", fdat);
    write_png_chunk(apng, "IEND", {});

    const auto out = optimize_png(apng, false, 20);
    ASSERT_TRUE(out);
    EXPECT_EQ(ihdr_byte(*out, 9), 6) << "the frames' colour type stays";
    EXPECT_EQ(chunk_types(*out),
              (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"}));
    const std::string text(out->begin(), out->end());
    EXPECT_NE(text.find(std::string(fdat.begin(), fdat.end())), std::string::npos)
        << "frame data unchanged";
    test::ScratchDir dir;
    const auto check = test::run_command("pngcheck " + test::quote(dir.write("anim.png", *out)));
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST(Optimize, HiddenColoursStay) {
    // Keyed RGBA whose hidden pixels share one colour becomes a colour key, the colour kept.
    PngWriteSpec s;
    s.width = 60;
    s.height = 40;
    s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    s.compression_level = 0;
    const Bytes png = test::libpng_encode(s, make_rows(s, Pattern::KeyableAlpha));
    const auto out = optimize_png(png, false, 20);
    ASSERT_TRUE(out);
    // Hidden pixels have the colour (1, 1, 1), which no visible pixel uses, so a colour key can
    // replace the channel without losing a value.
    EXPECT_NE(ihdr_byte(*out, 9), 6) << "alpha channel replaced by tRNS";
    EXPECT_TRUE(has(chunk_types(*out), "tRNS"));
    EXPECT_EQ(as_rgba16(*test::libpng_decode(*out)), as_rgba16(*test::libpng_decode(png)));
    // Hidden pixels of several colours keep their alpha channel.
    const Bytes varied = core::encode_png(test::test_picture(60, 40, true).view(), true).value();
    const auto vo = optimize_png(varied, false, 20);
    ASSERT_TRUE(vo);
    EXPECT_EQ(core::decode_png(*vo, kMaxOptimiseVerifyPixels)->data,
              core::decode_png(varied, kMaxOptimiseVerifyPixels)->data);
}

TEST(Optimize, LimitsAndDeadline) {
    // A header claiming more image data than the limit is refused before any allocation.
    Bytes huge{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    // 20000 by 20000 pixels of 4 bytes would need 1.6 billion bytes, while the file carries a
    // stream of just 100. The chunks have valid checksums, so the refusal comes from the size and
    // not from damage.
    put_be32(ihdr, 20000);
    put_be32(ihdr, 20000);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    write_png_chunk(huge, "IHDR", ihdr);
    write_png_chunk(huge, "IDAT", zlib_compress(Bytes(100, 0), 6).value());
    write_png_chunk(huge, "IEND", {});
    EXPECT_EQ(run_png_optimiser(huge, optimiser_settings(false, 20)).error(),
              core::CoreError::other("image data beyond the size limit"));
    // A time limit already passed still gives a complete, correct file.
    const Bytes png = own_fixtures()[0].png;
    const auto quick = optimize_png(png, false, 0);
    ASSERT_TRUE(quick);
    EXPECT_EQ(core::decode_png(*quick, kMaxOptimiseVerifyPixels)->data,
              core::decode_png(png, kMaxOptimiseVerifyPixels)->data);
    // Levels above libdeflate's highest are refused.
    EXPECT_FALSE(zlib_compress(Bytes(10, 1), 13));
    OptimiserSettings s = optimiser_settings(false, 20);
    s.deflate_level = 13;
    EXPECT_FALSE(run_png_optimiser(png, s));
}

// Mutated files never crash the optimiser, and whatever it accepts decodes like its input.
TEST(Optimize, FuzzedInputs) {
    // A fixed seed gives the same files in each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    const std::vector<Fixture> seeds = generated_fixtures();
    for (int round = 0; round < 400; ++round) {
        Bytes png = seeds[rng() % seeds.size()].png;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // The signature is spared, or the file would be refused at once. The XOR value is between
        // 1 and 255 and not 0, so a flip does change its byte.
        for (int i = 0; i < flips; ++i)
            png[8 + rng() % (png.size() - 8)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        // Half the time the chunk checksums are mended, so the damage reaches the decoder.
        if (round % 2 == 0) {
            for (std::size_t pos = 8; pos + 12 <= png.size();) {
                const std::uint64_t len = (std::uint32_t{png[pos]} << 24) | (png[pos + 1] << 16) |
                                          (png[pos + 2] << 8) | png[pos + 3];
                // A damaged length can point beyond the end of the file. It is held in 64 bits so
                // that the sum cannot wrap round and slip past this check.
                if (pos + 12 + len > png.size()) break;
                // The checksum covers the type and the data but not the length, hence the start at
                // pos + 4 and the extra 4 bytes.
                const std::uint32_t crc = libdeflate_crc32(0, png.data() + pos + 4, len + 4);
                for (int k = 0; k < 4; ++k)
                    png[pos + 8 + len + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
                pos += 12 + len;
            }
        }
        const auto out = optimize_png(png, round % 3 == 0, 20);
        // Having no result is fine for a damaged file. Once there is one, both files must decode,
        // and to the same pixels.
        if (out) {
            const auto a = core::decode_png(png, kMaxOptimiseVerifyPixels);
            const auto b = core::decode_png(*out, kMaxOptimiseVerifyPixels);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->data, b->data);
        }
    }
}

}  // namespace
}  // namespace zv::encode
