#include "zv-media/gif_encoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "gif_encoder_test_support.h"
#include "tests/zv-media/frames.h"

namespace zv::media {
namespace {

using test::parse_gif;
using zv::test::solid_frame;

void set_pixel(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x, std::uint32_t y,
               std::uint32_t rgb) {
    std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
    p[0] = rgb & 0xFF;
    p[1] = (rgb >> 8) & 0xFF;
    p[2] = (rgb >> 16) & 0xFF;
}

const std::vector<std::uint8_t> kOpening = {
    'G', 'I', 'F', '8', '9', 'a', 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x21, 0xFF, 0x0B,
    'N', 'E', 'T', 'S', 'C', 'A', 'P',  'E',  '2',  '.',  '0',  0x03, 0x01, 0x00, 0x00, 0x00};

std::vector<std::uint8_t> colour_table(std::initializer_list<std::uint8_t> entries) {
    std::vector<std::uint8_t> t(entries);
    t.resize(768, 0);
    return t;
}

TEST(GifGolden, EmptyStreamIsTheOpeningAndTheTrailer) {
    GifFile file = finish_gif_stream(start_gif_stream(2, 1));
    std::vector<std::uint8_t> expected = kOpening;
    expected.push_back(0x3B);
    EXPECT_EQ(file.bytes, expected);
    EXPECT_EQ(file.bytes.size(), 33u);
    EXPECT_EQ(file.frames, 0u);
}

TEST(GifGolden, OnePixelChangeIsAOneByOneImageAtThatPixel) {
    GifEncoder enc = start_gif_stream(2, 1);
    auto frame = solid_frame(2, 1, 0, 0, 0);
    ASSERT_TRUE(encode_frame(enc, frame, 10));
    set_pixel(frame, 2, 1, 0, 0xFFFFFF);
    ASSERT_TRUE(encode_frame(enc, frame, 7));
    const GifFile file = finish_gif_stream(std::move(enc));

    std::vector<std::uint8_t> expected = kOpening;
    auto add = [&](std::initializer_list<std::uint8_t> b) { expected.insert(expected.end(), b); };
    auto add_table = [&](std::vector<std::uint8_t> t) {
        expected.insert(expected.end(), t.begin(), t.end());
    };
    // Frame 1: the whole 2 x 1 area, flag clear, transparent index 255 all the same.
    add({0x21, 0xF9, 0x04, 0x04, 0x0A, 0x00, 0xFF, 0x00});
    add({0x2C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x87});
    add_table(colour_table({0, 0, 0}));  // black is written as black
    // LZW of [0, 0]: clear, 0, 0, end, each in 9 bits.
    add({0x08, 0x05, 0x00, 0x01, 0x00, 0x08, 0x08, 0x00});
    // Frame 2: the pixel at (1, 0) alone, with the transparent flag.
    add({0x21, 0xF9, 0x04, 0x05, 0x07, 0x00, 0xFF, 0x00});
    add({0x2C, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x87});
    add_table(colour_table({255, 255, 255}));
    // LZW of [0]: clear, 0, end.
    add({0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00});
    add({0x3B});
    EXPECT_EQ(file.bytes, expected);
    EXPECT_EQ(file.frames, 2u);
}

TEST(GifGolden, CodeStreamIsCutIntoSubBlocksOf255) {
    // Find single-row frames whose code stream is exactly 255 and 256 bytes long.
    std::map<std::size_t, std::vector<std::size_t>> found;
    for (std::uint32_t seed = 1; seed < 50 && found.size() < 2; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::uint8_t> px;
        for (std::uint32_t w = 1; w < 1200; ++w) {
            px.resize(std::size_t{w} * 4);
            const std::uint32_t c = (rng() % 3) * 0x404040;
            std::memcpy(&px[(w - 1) * 4], &c, 3);
            px[(w - 1) * 4 + 3] = 255;
            GifEncoder enc = start_gif_stream(w, 1);
            encode_frame(enc, px, 5);
            const auto parsed = parse_gif(finish_gif_stream(std::move(enc)).bytes);
            ASSERT_TRUE(parsed.ok);
            const std::size_t n = parsed.frames[0].codes.size();
            if ((n == 255 || n == 256) && !found.count(n)) found[n] = parsed.frames[0].sub_blocks;
            if (n > 256) break;
        }
    }
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[255], (std::vector<std::size_t>{255}));
    EXPECT_EQ(found[256], (std::vector<std::size_t>{255, 1}));
}

TEST(GifStream, FramesFlagsDelaysAndUnchangedFrames) {
    GifEncoder enc = start_gif_stream(4, 3);
    auto f = solid_frame(4, 3, 10, 20, 30);
    encode_frame(enc, f, 0);
    // Alpha alone changes nothing; these delays all go to the frame before.
    auto alpha = f;
    for (std::size_t i = 3; i < alpha.size(); i += 4) alpha[i] = 0;
    encode_frame(enc, alpha, 1);
    encode_frame(enc, f, 1);
    EXPECT_EQ(enc.frames, 0u);
    ASSERT_TRUE(enc.pending.has_value());
    EXPECT_EQ(enc.pending->delay, 2u);
    set_pixel(f, 4, 2, 1, 0x00FF00);
    encode_frame(enc, f, 70000);
    EXPECT_EQ(enc.frames, 1u);
    set_pixel(f, 4, 0, 2, 0xFF0000);
    set_pixel(f, 4, 3, 0, 0x0000FF);
    encode_frame(enc, f, 1);
    const GifFile file = finish_gif_stream(std::move(enc));
    EXPECT_EQ(file.frames, 3u);
    const auto g = parse_gif(file.bytes);
    ASSERT_TRUE(g.ok);
    ASSERT_EQ(g.frames.size(), 3u);
    EXPECT_EQ(g.frames[0].packed, 0x04);
    EXPECT_EQ(g.frames[1].packed, 0x05);
    EXPECT_EQ(g.frames[2].packed, 0x05);
    for (const auto& fr : g.frames) {
        EXPECT_EQ(fr.transparent_index, 255);
        EXPECT_EQ(fr.descriptor_flags, 0x87);
        EXPECT_EQ(fr.min_code_size, 8);
        EXPECT_EQ(fr.table.size(), 768u);
    }
    // 0 + 1 + 1 is written as 2; 70000 as 65535; 1 as 2.
    EXPECT_EQ(g.frames[0].delay, 2);
    EXPECT_EQ(g.frames[1].delay, 65535);
    EXPECT_EQ(g.frames[2].delay, 2);
    EXPECT_EQ((std::array<int, 4>{g.frames[0].left, g.frames[0].top, g.frames[0].width,
                                  g.frames[0].height}),
              (std::array<int, 4>{0, 0, 4, 3}));
    EXPECT_EQ((std::array<int, 4>{g.frames[1].left, g.frames[1].top, g.frames[1].width,
                                  g.frames[1].height}),
              (std::array<int, 4>{2, 1, 1, 1}));
    // The changed rectangle spans both changes: columns 0..3, rows 0..2.
    EXPECT_EQ((std::array<int, 4>{g.frames[2].left, g.frames[2].top, g.frames[2].width,
                                  g.frames[2].height}),
              (std::array<int, 4>{0, 0, 4, 3}));
}

TEST(GifStream, ScreenSidesAbove65535AreWrittenAs65535) {
    const GifEncoder enc = start_gif_stream(70000, 65536);
    EXPECT_EQ(test::le16(enc.output, 6), 65535);
    EXPECT_EQ(test::le16(enc.output, 8), 65535);
    EXPECT_EQ(enc.output.size(), kGifHeaderBytes);
}

TEST(GifStream, RefusesAFrameOfTheWrongSize) {
    GifEncoder enc = start_gif_stream(3, 3);
    EXPECT_FALSE(encode_frame(enc, std::vector<std::uint8_t>(35), 5));
    EXPECT_FALSE(enc.pending.has_value());
    EXPECT_TRUE(encode_frame(enc, std::vector<std::uint8_t>(36), 5));
}

TEST(GifPalette, FewColoursGetOneEntryEachWithTheirExactColour) {
    // 16 x 16 pixels of 200 distinct colour keys.
    std::vector<std::uint8_t> px(16 * 16 * 4);
    std::set<std::array<std::uint8_t, 3>> colours;
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t k = i % 200;
        const std::uint8_t r = static_cast<std::uint8_t>((k % 8) * 32 + 3);
        const std::uint8_t g = static_cast<std::uint8_t>(((k / 8) % 5) * 40 + 1);
        const std::uint8_t b = static_cast<std::uint8_t>((k / 40) * 50 + 6);
        px[i * 4] = b;
        px[i * 4 + 1] = g;
        px[i * 4 + 2] = r;
        colours.insert({r, g, b});
    }
    GifEncoder enc = start_gif_stream(16, 16);
    encode_frame(enc, px, 5);
    ASSERT_TRUE(enc.pending.has_value());
    const auto& pal = enc.pending->palette;
    EXPECT_EQ(pal.size(), 200u);
    using Entries = std::set<std::array<std::uint8_t, 3>>;
    EXPECT_EQ(Entries(pal.begin(), pal.end()), colours);
    // Every pixel maps to its own key's entry; pixels of one key share it.
    for (std::uint32_t i = 0; i < 256; ++i) {
        const auto& e = pal[enc.pending->indices[i]];
        EXPECT_EQ(e[0], px[i * 4 + 2]);
        EXPECT_EQ(e[1], px[i * 4 + 1]);
        EXPECT_EQ(e[2], px[i * 4]);
        if (i >= 200) {
            EXPECT_EQ(enc.pending->indices[i], enc.pending->indices[i - 200]);
        }
    }
}

TEST(GifPalette, ManyColoursGetExactly255EntriesAndNeverIndex255) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> px(64 * 64 * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    GifEncoder enc = start_gif_stream(64, 64);
    encode_frame(enc, px, 5);
    ASSERT_TRUE(enc.pending.has_value());
    EXPECT_EQ(enc.pending->palette.size(), 255u);
    for (auto i : enc.pending->indices) EXPECT_NE(i, 255);
    // Every pixel gets an entry nearest to its own true colour (squared distance), not the one
    // found for the first pixel of its 5-bit cell.
    const auto& pal = enc.pending->palette;
    const auto dist = [&](std::size_t i, const std::array<std::uint8_t, 3>& e) {
        const int dr = px[i * 4 + 2] - e[0], dg = px[i * 4 + 1] - e[1], db = px[i * 4] - e[2];
        return dr * dr + dg * dg + db * db;
    };
    int not_nearest = 0;
    for (std::size_t i = 0; i < 64 * 64; ++i) {
        int best = std::numeric_limits<int>::max();
        for (const auto& e : pal) best = std::min(best, dist(i, e));
        if (dist(i, pal[enc.pending->indices[i]]) != best) ++not_nearest;
    }
    EXPECT_EQ(not_nearest, 0);
}

TEST(GifPalette, MedianCutSplitsTheWidestWeightedChannelAtItsMedian) {
    // Four colours on the red axis (counts 1, 1, 1, 5) and nothing else: the first cut splits
    // red where twice the running count reaches 8, which is at the heavy last colour, so the
    // lower half keeps the first three; the cut goes on until each colour has its own box.
    std::vector<std::uint8_t> px;
    auto push = [&](std::uint8_t r, int n) {
        for (int i = 0; i < n; ++i) px.insert(px.end(), {0, 0, r, 255});
    };
    push(8, 1);  // not 0: pure black would get an entry of its own
    push(80, 1);
    push(160, 1);
    push(248, 5);
    GifEncoder enc = start_gif_stream(8, 1);
    encode_frame(enc, px, 5);
    const auto& pal = enc.pending->palette;
    ASSERT_EQ(pal.size(), 4u);
    // After the first cut: [8, 80, 160] then [248]. The box of three is cut next (the only one
    // with a range): the last box takes its place and its halves [8, 80] and [160] go to the end;
    // then [8, 80] is cut the same way.
    EXPECT_EQ(pal, (std::vector<std::array<std::uint8_t, 3>>{
                       {248, 0, 0}, {160, 0, 0}, {8, 0, 0}, {80, 0, 0}}));
}

// An entry is the rounded mean of the true colours of the pixels in its box, weighted by their
// counts, not the centre of a 5-bit cell; where the palette has room for every true colour, each
// is an entry of its own, also the shades that share one cell.
TEST(GifPalette, EntriesAreTheMeansOfTheirPixelsTrueColours) {
    using Rgb = std::array<std::uint8_t, 3>;
    struct Case {
        const char* name;
        std::vector<Rgb> pixels;  // red, green, blue
        std::set<Rgb> entries;
    };
    const Case kCases[] = {
        {"white", {{255, 255, 255}}, {{255, 255, 255}}},
        {"black", {{0, 0, 0}}, {{0, 0, 0}}},
        {"one colour, one cell", {{8, 16, 24}, {8, 16, 24}}, {{8, 16, 24}}},
        {"one cell, two shades", {{8, 16, 24}, {15, 23, 31}}, {{8, 16, 24}, {15, 23, 31}}},
        {"weighted by count, each its own",
         {{8, 0, 0}, {8, 0, 0}, {8, 0, 0}, {15, 0, 0}},
         {{8, 0, 0}, {15, 0, 0}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> px;
        for (const auto& p : c.pixels) px.insert(px.end(), {p[2], p[1], p[0], 255});
        GifEncoder enc = start_gif_stream(static_cast<std::uint32_t>(c.pixels.size()), 1);
        ASSERT_TRUE(encode_frame(enc, px, 5));
        ASSERT_TRUE(enc.pending.has_value());
        const auto& pal = enc.pending->palette;
        EXPECT_EQ(std::set<Rgb>(pal.begin(), pal.end()), c.entries);
        EXPECT_EQ(pal.size(), c.entries.size());
        // Every pixel is shown in its own colour.
        for (std::size_t i = 0; i < c.pixels.size(); ++i)
            EXPECT_EQ(pal[enc.pending->indices[i]], c.pixels[i]) << i;
    }
}

// More shades in one 5-bit cell than the palette holds: the entries are means of the shades they
// stand for, so each lies within the cell, and every pixel is shown with an entry nearest to it.
TEST(GifPalette, MoreShadesThanEntriesAreShownWithTheirNearestMeans) {
    std::vector<std::uint8_t> px;
    std::vector<std::array<std::uint8_t, 3>> shades;
    for (std::uint8_t r = 0; r < 8; ++r)
        for (std::uint8_t g = 0; g < 8; ++g)
            for (std::uint8_t b = 0; b < 8; ++b)
                shades.push_back(
                    {std::uint8_t(64 + r), std::uint8_t(128 + g), std::uint8_t(32 + b)});
    for (const auto& s : shades) px.insert(px.end(), {s[2], s[1], s[0], 255});
    const auto w = static_cast<std::uint32_t>(shades.size());
    GifEncoder enc = start_gif_stream(w, 1);
    ASSERT_TRUE(encode_frame(enc, px, 5));
    const auto& pal = enc.pending->palette;
    EXPECT_EQ(pal.size(), 255u);
    for (const auto& e : pal) {
        EXPECT_TRUE(e[0] >= 64 && e[0] < 72 && e[1] >= 128 && e[1] < 136 && e[2] >= 32 && e[2] < 40)
            << int(e[0]) << "," << int(e[1]) << "," << int(e[2]);
    }
    const auto dist = [](const std::array<std::uint8_t, 3>& a,
                         const std::array<std::uint8_t, 3>& b) {
        const int dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
        return dr * dr + dg * dg + db * db;
    };
    for (std::uint32_t i = 0; i < w; ++i) {
        int best = std::numeric_limits<int>::max();
        for (const auto& e : pal) best = std::min(best, dist(e, shades[i]));
        EXPECT_EQ(dist(pal[enc.pending->indices[i]], shades[i]), best) << i;
    }
}

// A smooth two-channel gradient of 1024 occupied cells, four to an entry: what giflib shows
// stays close to the frame. Writing each cell's pixels with the one entry found for the cell (the
// first pixel's) gave a mean squared error of 22 and errors of 16; nearest entries and cells moved
// to their nearest entry bring it under 14.5 and 12.
TEST(GifPalette, AGradientOverMoreCellsThanEntriesIsShownWithItsNearestEntries) {
    constexpr std::uint32_t kW = 256, kH = 64;
    std::vector<std::uint8_t> px(kW * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x)
            set_pixel(px, kW, x, y, x << 16 | (4 * y) << 8 | 128);
    }
    GifEncoder enc = start_gif_stream(kW, kH);
    ASSERT_TRUE(encode_frame(enc, px, 5));
    const auto bytes = finish_gif_stream(std::move(enc)).bytes;
    const auto frames = test::giflib_frames(bytes);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 1u);
    double se = 0;
    int worst = 0;
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            const int d = int{px[i * 4 + 2 - ch]} - (*frames)[0][i * 3 + ch];
            se += d * d;
            worst = std::max(worst, std::abs(d));
        }
    }
    EXPECT_LT(se / (3.0 * kW * kH), 14.5);
    EXPECT_LE(worst, 12);
}

// White and black text with anti-aliased edges on a coloured page: the edges' shades share the
// 5-bit cells of white and black, and decoders still show the white and black pixels exactly.
TEST(GifDecoders, WhiteAndBlackDecodeExactly) {
    constexpr std::uint32_t kW = 64, kH = 16;
    std::mt19937 rng(11);
    std::vector<std::uint8_t> px(kW * kH * 4);
    const auto grey = [](std::uint32_t v) { return v << 16 | v << 8 | v; };
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
        const std::uint32_t pick = rng() % 6;
        const std::uint32_t rgb = pick == 0   ? 0xFFFFFF
                                  : pick == 1 ? 0x000000
                                  : pick == 2 ? grey(248 + rng() % 7)  // in white's cell
                                  : pick == 3 ? grey(1 + rng() % 7)    // in black's cell
                                              : (rng() & 0xFFFFFF);
        set_pixel(px, kW, i % kW, i / kW, rgb);
        px[i * 4 + 3] = 255;
    }
    GifEncoder enc = start_gif_stream(kW, kH);
    ASSERT_TRUE(encode_frame(enc, px, 5));
    const auto bytes = finish_gif_stream(std::move(enc)).bytes;
    std::uint32_t sw = 0, sh = 0;
    const auto frames = test::giflib_frames(bytes, &sw, &sh);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 1u);
    int exact = 0;
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
        const std::uint8_t* p = &px[i * 4];
        const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255;
        const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
        if (!white && !black) continue;
        const std::uint8_t* shown = &(*frames)[0][i * 3];
        EXPECT_EQ(shown[0], p[2]) << "pixel " << i;
        EXPECT_EQ(shown[1], p[1]) << "pixel " << i;
        EXPECT_EQ(shown[2], p[0]) << "pixel " << i;
        ++exact;
    }
    EXPECT_GT(exact, 300);
}

// A reference decoder sees exactly the indices back, the widths grow at the right codes, and a
// full dictionary is followed by a clear code in 12 bits.
TEST(GifLzw, RandomIndexStreamsPastFourThousandCodes) {
    std::vector<std::uint16_t> dict;
    for (const std::uint32_t alphabet : {1u, 2u, 7u, 64u, 256u}) {
        for (const std::size_t length : {1u, 2u, 3u, 511u, 5000u, 60000u}) {
            SCOPED_TRACE(testing::Message() << alphabet << " symbols, " << length);
            std::mt19937 rng(alphabet * 1000 + static_cast<std::uint32_t>(length));
            std::vector<std::uint8_t> indices(length);
            for (auto& i : indices) i = static_cast<std::uint8_t>(rng() % alphabet);
            std::vector<std::uint8_t> codes;
            lzw_encode(indices, dict, codes);
            std::vector<test::DecodedCode> seen;
            const auto back = test::lzw_decode(codes, &seen);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, indices);
            EXPECT_EQ(seen.front().code, 256u);
            EXPECT_EQ(seen.front().width, 9u);
            if (length == 60000 && alphabet >= 7) {
                std::size_t clears = 0;
                for (std::size_t i = 1; i < seen.size(); ++i) {
                    if (seen[i].code != 256) continue;
                    ++clears;
                    EXPECT_EQ(seen[i].width, 12u);
                    EXPECT_EQ(seen[i - 1].width, 12u);  // the prefix before it too
                }
                EXPECT_GT(clears, 0u);
            }
        }
    }
}

// Screen-like frames: a window with text-like runs, a gradient and a moving block.
std::vector<std::vector<std::uint8_t>> screen_frames(std::uint32_t w, std::uint32_t h,
                                                     std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto base = solid_frame(w, h, 240, 240, 240);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w / 3; ++x)
            set_pixel(base, w, x, y, (x * 255 / w) << 16 | (y * 255 / h));
    }
    for (std::uint32_t y = 10; y + 5 < h; y += 9) {
        for (std::uint32_t x = w / 3 + 4; x < w - 4; ++x) {
            if (rng() % 3 == 0)
                set_pixel(base, w, x, y + rng() % 5, 0x202020 + (rng() % 4) * 0x101010);
        }
    }
    std::vector<std::vector<std::uint8_t>> frames;
    auto f = base;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 4 != 3) {  // every fourth frame repeats the one before
            const std::uint32_t bx = static_cast<std::uint32_t>((i * 7) % (w - 20));
            const std::uint32_t by = static_cast<std::uint32_t>((i * 3) % (h - 12));
            for (std::uint32_t y = by; y < by + 12; ++y) {
                for (std::uint32_t x = bx; x < bx + 20; ++x)
                    set_pixel(f, w, x, y, rng() & 0xFFFFFF);
            }
        }
        frames.push_back(f);
    }
    return frames;
}

TEST(GifDecoders, GiflibAndFfmpegShowWhatTheEncoderMeant) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::size_t frames;
    };
    const Case kCases[] = {{"small", 37, 23, 12}, {"screen", 320, 200, 20}, {"tiny", 1, 1, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::TracedStream s(c.w, c.h);
        const auto frames = c.w > 20 ? screen_frames(c.w, c.h, c.frames, 5)
                                     : std::vector<std::vector<std::uint8_t>>{
                                           solid_frame(1, 1, 1, 2, 3), solid_frame(1, 1, 1, 2, 3),
                                           solid_frame(1, 1, 200, 100, 50)};
        for (const auto& f : frames) s.add(f, 6);
        const auto bytes = s.finish();
        ASSERT_FALSE(s.intended.frames.empty());

        std::uint32_t sw = 0, sh = 0;
        const auto gl = test::giflib_frames(bytes, &sw, &sh);
        ASSERT_TRUE(gl.has_value());
        EXPECT_EQ(sw, c.w);
        EXPECT_EQ(sh, c.h);
        ASSERT_EQ(gl->size(), s.intended.frames.size());
        for (std::size_t i = 0; i < gl->size(); ++i) {
            EXPECT_TRUE((*gl)[i] == s.intended.frames[i]) << "giflib frame " << i;
        }

        if (!test::have_program("ffmpeg")) {
            ADD_FAILURE() << "ffmpeg is not installed (scripts/setup installs it)";
            continue;
        }
        const auto ff = test::ffmpeg_frames(bytes, c.w, c.h);
        ASSERT_TRUE(ff.has_value());
        ASSERT_EQ(ff->size(), s.intended.frames.size());
        for (std::size_t i = 0; i < ff->size(); ++i) {
            EXPECT_TRUE((*ff)[i] == s.intended.frames[i]) << "ffmpeg frame " << i;
        }
    }
}

TEST(GifDecoders, GiflibReadsRandomFramesWithDictionaryResets) {
    // Random pixels of 255 colours: the index stream runs through many full dictionaries.
    std::mt19937 rng(11);
    std::vector<std::uint32_t> colours(255);
    for (auto& c : colours) c = rng() & 0xF8F8F8;
    test::TracedStream s(160, 120);
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<std::uint8_t> px(160 * 120 * 4, 255);
        for (std::uint32_t i = 0; i < 160 * 120; ++i) {
            const std::uint32_t c = colours[rng() % 255];
            std::memcpy(&px[i * 4], &c, 3);
        }
        s.add(px, 10);
    }
    const auto bytes = s.finish();
    const auto gl = test::giflib_frames(bytes);
    ASSERT_TRUE(gl.has_value());
    ASSERT_EQ(gl->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE((*gl)[i] == s.intended.frames[i]);
}

TEST(GifDelays, RemainderIsCarriedFromFrameToFrame) {
    // 15 frames a second: 66,666,666 ns apart.
    std::int64_t rem = 0;
    std::vector<std::uint32_t> delays;
    std::uint64_t total = 0;
    for (int i = 0; i < 15; ++i) {
        delays.push_back(carried_delay(66'666'666, rem));
        total += delays.back();
    }
    EXPECT_EQ((std::vector<std::uint32_t>(delays.begin(), delays.begin() + 6)),
              (std::vector<std::uint32_t>{7, 6, 7, 7, 6, 7}));
    EXPECT_EQ(total, 100u);  // one second less 10 ns: the nearest hundredth
    rem = 0;
    EXPECT_EQ(carried_delay(0, rem), 2u);
    EXPECT_EQ(carried_delay(-5'000'000, rem), 2u);
    EXPECT_EQ(rem, 0);
    EXPECT_EQ(last_frame_delay(15), 6u);
    EXPECT_EQ(last_frame_delay(30), 3u);
    EXPECT_EQ(last_frame_delay(5), 20u);
    EXPECT_EQ(last_frame_delay(60), 2u);
}

platform::Instant at_ms(std::int64_t ms) {
    return platform::Instant(std::chrono::milliseconds(ms));
}

TEST(GifWorker, NoFramesGivesTheEmptyFile) {
    GifFrameChannel ch;
    ch.close();
    const auto r = gif_encode_thread(ch, 4, 2, 15);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bytes.size(), 33u);
    EXPECT_EQ(r->frames, 0u);
}

TEST(GifWorker, DelaysComeFromTheNextFramesCaptureTime) {
    GifFrameChannel ch(64);
    std::vector<std::int64_t> times = {0, 67, 133, 200, 200, 150, 1000};
    for (std::size_t i = 0; i < times.size(); ++i) {
        auto px = solid_frame(2, 2, static_cast<std::uint8_t>(i * 30), 0, 0);
        ASSERT_EQ(ch.try_send({px, at_ms(times[i])}), GifFrameChannel::SendResult::Queued);
    }
    // An unchanged frame lengthens the one before and is not counted.
    ASSERT_EQ(ch.try_send({solid_frame(2, 2, 180, 0, 0), at_ms(1100)}),
              GifFrameChannel::SendResult::Queued);
    ch.close();
    const auto r = gif_encode_thread(ch, 2, 2, 15);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->frames, 7u);
    const auto g = parse_gif(r->bytes);
    ASSERT_TRUE(g.ok);
    std::vector<std::uint16_t> delays;
    for (const auto& f : g.frames) delays.push_back(f.delay);
    // 67 ms: 7, 3 ms shown ahead; 66 - 3: 6, 3 left over; 67 + 3: 7. The same time and an
    // earlier one: 2 each. 850 ms: 85. The last changed frame: 100 ms, plus the unchanged last
    // frame's 6.
    EXPECT_EQ(delays, (std::vector<std::uint16_t>{7, 6, 7, 2, 2, 85, 16}));
}

TEST(GifWorker, ASingleFrameShowsForOneFrameInterval) {
    for (const auto& [fps, delay] : {std::pair{15u, 6}, std::pair{30u, 3}, std::pair{5u, 20}}) {
        GifFrameChannel ch;
        ch.try_send({solid_frame(2, 2, 1, 2, 3), at_ms(5)});
        ch.close();
        const auto r = gif_encode_thread(ch, 2, 2, fps);
        ASSERT_TRUE(r.has_value());
        const auto g = parse_gif(r->bytes);
        ASSERT_EQ(g.frames.size(), 1u);
        EXPECT_EQ(g.frames[0].delay, delay);
    }
}

TEST(GifWorker, WrongFrameSizeIsAFaultThatClosesTheQueue) {
    GifFrameChannel ch;
    ch.try_send({std::vector<std::uint8_t>(7), at_ms(0)});
    ch.try_send({solid_frame(2, 2, 1, 2, 3), at_ms(50)});
    core::Result<GifFile> r;
    std::thread worker([&] { r = gif_encode_thread(ch, 2, 2, 15); });
    worker.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::CoreError::other("frame size"));
    EXPECT_EQ(ch.try_send({solid_frame(2, 2, 1, 2, 3), at_ms(60)}),
              GifFrameChannel::SendResult::Closed);
}

TEST(GifChannel, BoundedNonBlockingSendAndDrainAfterClose) {
    GifFrameChannel ch;
    for (std::size_t i = 0; i < kGifQueueFrames; ++i) {
        EXPECT_EQ(ch.try_send({{1}, at_ms(static_cast<std::int64_t>(i))}),
                  GifFrameChannel::SendResult::Queued);
    }
    EXPECT_EQ(ch.try_send({{1}, at_ms(9)}), GifFrameChannel::SendResult::Full);
    ch.close();
    EXPECT_EQ(ch.try_send({{1}, at_ms(9)}), GifFrameChannel::SendResult::Closed);
    std::size_t received = 0;
    while (auto m = ch.receive()) {
        EXPECT_EQ(m->at, at_ms(static_cast<std::int64_t>(received)));
        ++received;
    }
    EXPECT_EQ(received, kGifQueueFrames);
}

TEST(GifWorker, FramesQueuedBeforeTheCloseAreAllEncoded) {
    GifFrameChannel ch;
    core::Result<GifFile> r;
    std::thread worker([&] { r = gif_encode_thread(ch, 8, 8, 15); });
    std::size_t sent = 0;
    for (int i = 0; i < 40; ++i) {
        auto px = solid_frame(8, 8, static_cast<std::uint8_t>(i * 5), 0, 0);
        while (ch.try_send({px, at_ms(i * 66)}) == GifFrameChannel::SendResult::Full) {
            std::this_thread::yield();
        }
        ++sent;
    }
    ch.close();
    worker.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->frames, sent);
}

}  // namespace
}  // namespace zv::media
