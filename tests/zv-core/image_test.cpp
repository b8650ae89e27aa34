/*
 * Checks the operations on 32-bit B, G, R, A images: building from raw bytes, cropping, scaling
 * down, encoding as a DIB, forcing alpha, drawing a ring, dimming and recognising file signatures.
 * Sources come mostly from two helpers, one whose bytes tell the position of a pixel and one of a
 * single colour, so expected bytes can be worked out by hand. Functions that read pixels take a
 * view with its own stride and length, which lets tests pass windows into larger images. Where
 * work may be split over threads, the result is compared with a simple serial calculation or with
 * runs using other processor counts.
 */
#include "zv-core/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace zv::core {
namespace {

// An image whose pixel (x, y) is (x, y, x + y, 255) in B, G, R, A, truncated to bytes.
Image gradient(std::uint32_t w, std::uint32_t h) {
    // Widening the first factor makes the whole product 64 bits wide on a 64-bit system, instead
    // of wrapping at 32.
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x + y), p[3] = 255;
        }
    }
    return img;
}

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
            std::uint8_t a) {
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = b, img.data[i + 1] = g, img.data[i + 2] = r, img.data[i + 3] = a;
    }
    return img;
}

// The one accepted length is width * height * 4, here 3 * 2 * 4 = 24.
TEST(ImageFromRaw, AcceptsExactSizeAndRefusesTheRest) {
    auto ok = image_from_raw(3, 2, std::vector<std::uint8_t>(24, 7));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width, 3u);
    EXPECT_EQ(ok->height, 2u);
    EXPECT_EQ(ok->data.size(), 24u);

    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::size_t len;
        const char* text;
    };
    // In the last case 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so an empty buffer
    // would seem to fit unless the size is computed more widely.
    const Case kCases[] = {
        {"zero width", 0, 2, 0, "0x2 len 0"},
        {"zero height", 2, 0, 0, "2x0 len 0"},
        {"short buffer", 3, 2, 23, "3x2 len 23"},
        {"long buffer", 3, 2, 25, "3x2 len 25"},
        {"sides whose product overflows 32 bits", 65536, 65536, 0, "65536x65536 len 0"},
    };
    for (const Case& c : kCases) {
        auto r = image_from_raw(c.w, c.h, std::vector<std::uint8_t>(c.len));
        // ASSERT leaves the test here, so the error is not read from a result that holds an image.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), CoreError::invalid_image(c.text)) << c.name;
    }
}

TEST(CropView, IntersectsWithTheView) {
    const Image src = gradient(100, 100);
    struct Case {
        const char* name;
        Rect rect;
        bool ok;
        Rect expect;  // the part of the source copied
    };
    // clang-format off
    const Case kCases[] = {
        {"overhanging top-left corner", {-10, -10, 20, 20}, true, {0, 0, 10, 10}},
        {"inside", {5, 7, 3, 4}, true, {5, 7, 3, 4}},
        {"overhanging bottom-right", {95, 98, 50, 50}, true, {95, 98, 5, 2}},
        {"whole view", {0, 0, 100, 100}, true, {0, 0, 100, 100}},
        {"right of the view", {100, 0, 5, 5}, false, {}},
        {"zero width", {10, 10, 0, 5}, false, {}},
        {"negative height", {10, 10, 5, -5}, false, {}},
        {"far edges that overflow 32 bits", {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, false,
         {}},
        {"huge rectangle from far left", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, false, {}},
    };
    // clang-format on
    for (const Case& c : kCases) {
        // From the far left, INT32_MIN + INT32_MAX = -1, so even that huge rectangle ends before
        // column 0 and is refused as empty.
        auto r = crop_view(src.view(), c.rect);
        if (!c.ok) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, CoreError::Kind::EmptySelection) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        // The size is settled before the pixel loop, which takes its bounds from the result and
        // would pass over missing rows.
        ASSERT_EQ(r->width, std::uint32_t(c.expect.w)) << c.name;
        ASSERT_EQ(r->height, std::uint32_t(c.expect.h)) << c.name;
        for (std::uint32_t y = 0; y < r->height; ++y) {
            for (std::uint32_t x = 0; x < r->width; ++x) {
                ASSERT_EQ(0,
                          std::memcmp(r->pixel(x, y), src.pixel(x + c.expect.x, y + c.expect.y), 4))
                    << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(CropView, ReadsThroughTheStrideAndRefusesRowsBeyondTheBuffer) {
    const Image wide = gradient(10, 4);
    // A 4x3 window starting at (2, 1) of the wide image.
    ImageView win{wide.pixel(2, 1), wide.data.size() - (10 + 2) * 4, wide.stride(), 4, 3};
    auto r = crop_view(win, {1, 1, 2, 2});
    ASSERT_TRUE(r);
    EXPECT_EQ(0, std::memcmp(r->pixel(0, 0), wide.pixel(3, 2), 4));
    EXPECT_EQ(0, std::memcmp(r->pixel(1, 1), wide.pixel(4, 3), 4));

    ImageView short_view = win;
    // With 80 bytes the third row would start right at the end. Two rows need 40 + 16 = 56 and
    // still pass, so what counts is the rows the crop reads.
    short_view.len = wide.stride() * 2;  // the third row is not there
    EXPECT_FALSE(crop_view(short_view, {0, 0, 4, 3}));
    EXPECT_TRUE(crop_view(short_view, {0, 0, 4, 2}));
}

TEST(ScaleToFit, SizesFollowTheBoxAndNeverEnlarge) {
    struct Case {
        const char* name;
        std::uint32_t w, h, max_w, max_h, expect_w, expect_h;
    };
    const Case kCases[] = {
        {"already fits", 100, 50, 1000, 1000, 100, 50},
        {"halved to the narrower side", 100, 50, 10, 10, 10, 5},
        {"width rounds to zero and is raised to one", 3, 1000, 100, 100, 1, 100},
        {"zero box gives one pixel", 20, 20, 0, 0, 1, 1},
        {"halves round away from zero", 5, 5, 3, 3, 3, 3},
    };
    for (const Case& c : kCases) {
        const Image src = gradient(c.w, c.h);
        // Both sides shrink by the same factor, the smaller of the two ratios: 3x1000 into 100x100
        // uses 0.1, so the width of 0.3 rounds to 0 and is raised to 1.
        const Image out = scale_to_fit(src.view(), c.max_w, c.max_h);
        EXPECT_EQ(out.width, c.expect_w) << c.name;
        EXPECT_EQ(out.height, c.expect_h) << c.name;
        EXPECT_EQ(out.data.size(), std::size_t{out.width} * out.height * 4) << c.name;
    }
    const Image src = gradient(100, 50);
    // A source that fits comes back with identical pixels; the gradient is opaque, so this says
    // nothing about a translucent one.
    EXPECT_EQ(scale_to_fit(src.view(), 1000, 1000), src);
}

TEST(ScaleToFit, AveragesBoxesAndComesOutOpaque) {
    // 4x2 source: left 2x2 block of (10, 20, 30), right block of (0, 0, 200), half transparent.
    Image src = solid(4, 2, 10, 20, 30, 128);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 2; x < 4; ++x) {
            std::uint8_t* p = src.pixel(x, y);
            p[0] = 0, p[1] = 0, p[2] = 200;
        }
    }
    src.pixel(0, 0)[0] = 13;  // block average (13 + 10 + 10 + 10) / 4 = 10 (truncated)
    // Alpha 128 in the source does not weigh or darken the colours; it is dropped and the output
    // gets 255.
    const Image out = scale_to_fit(src.view(), 2, 1);
    ASSERT_EQ(out.width, 2u);
    ASSERT_EQ(out.height, 1u);
    const std::uint8_t expect[] = {10, 20, 30, 255, 0, 0, 200, 255};
    EXPECT_EQ(0, std::memcmp(out.data.data(), expect, 8));

    // Uneven boxes: 3 columns into 2 overlap on the middle column.
    Image row = solid(3, 1, 0, 0, 0, 255);
    row.pixel(0, 0)[0] = 30, row.pixel(1, 0)[0] = 60, row.pixel(2, 0)[0] = 90;
    // Each box is 1.5 columns wide but takes whole pixels with equal weight: (30 + 60) / 2 = 45
    // and (60 + 90) / 2 = 75. Weighing the middle column by half would give 40 and 80.
    const Image two = scale_to_fit(row.view(), 2, 1);
    ASSERT_EQ(two.width, 2u);
    EXPECT_EQ(two.pixel(0, 0)[0], 45);  // columns 0..1
    EXPECT_EQ(two.pixel(1, 0)[0], 75);  // columns 1..2
}

TEST(EncodeDib, HeaderRowsAndTransparency) {
    const Image one = solid(1, 1, 0, 0, 0, 0);
    const auto dib = encode_dib(one.view());
    // The 40 byte header plus one row of 3 colour bytes padded to 4.
    ASSERT_EQ(dib.size(), 44u);
    const std::uint8_t header[40] = {40,   0,    0, 0, 1, 0, 0, 0, 1, 0, 0,    0,    1, 0,
                                     24,   0,    0, 0, 0, 0, 4, 0, 0, 0, 0xC4, 0x0E, 0, 0,
                                     0xC4, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0};
    EXPECT_EQ(0, std::memcmp(dib.data(), header, 40));
    // Clear pixels come out as the white they are composited on, whatever their stored colour; the
    // fourth byte is padding.
    const std::uint8_t white[4] = {255, 255, 255, 0};
    EXPECT_EQ(0, std::memcmp(dib.data() + 40, white, 4));

    const Image half = solid(1, 1, 0, 0, 0, 128);
    // Black at alpha 128 lets 255 - 128 = 127 of the white through.
    EXPECT_EQ(encode_dib(half.view())[40], 127);

    // Opaque 2x2: rows bottom-up, 6 bytes padded to 8.
    Image sq = gradient(2, 2);
    const auto d = encode_dib(sq.view());
    ASSERT_EQ(d.size(), 40u + 16u);
    // The bottom row comes first, with its pixels (0, 1, 1) and (1, 1, 2), then two padding bytes,
    // then the top row.
    const std::uint8_t rows[16] = {0, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(d.data() + 40, rows, 16));

    // One translucent pixel anywhere switches every pixel to compositing, opaque ones unchanged.
    sq.pixel(1, 1)[3] = 0;
    const auto t = encode_dib(sq.view());
    const std::uint8_t trows[16] = {0, 1, 1, 255, 255, 255, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(t.data() + 40, trows, 16));
}

TEST(SetAlphaOpaque, WholeGroupsOnly) {
    std::vector<std::uint8_t> buf(11, 0);
    set_alpha_opaque(buf, 4);
    // Eleven bytes hold two whole groups; the last three are left as they were.
    const std::vector<std::uint8_t> expect4 = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
    EXPECT_EQ(buf, expect4);

    std::vector<std::uint8_t> five(10, 0);
    // With groups of five the alpha is still the fourth byte of each, at 3 and 8, not the last
    // one.
    set_alpha_opaque(five, 5);
    const std::vector<std::uint8_t> expect5 = {0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
    EXPECT_EQ(five, expect5);

    std::vector<std::uint8_t> tiny(3, 0);
    set_alpha_opaque(tiny, 4);
    EXPECT_EQ(tiny, std::vector<std::uint8_t>(3, 0));

    // A whole frame is done in parts on several threads: every fourth byte and nothing else,
    // up to the last whole pixel.
    std::vector<std::uint8_t> frame(kDimParallelMinBytes * 3 + 7);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> want = frame;
    for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 255;
    set_alpha_opaque(frame, 4);
    EXPECT_EQ(frame, want);
}

TEST(DrawRing, CoverageStrokeAndFill) {
    // Nothing changes when the whole box lies outside.
    Image img = solid(20, 20, 1, 2, 3, 77);
    const Image before = img;
    // The ring reaches radius plus half the stroke, so 6 from its centre, and ends at -44, well
    // outside the image.
    draw_ring(img, -50.0f, -50.0f, 5.0f, 2.0f, 0xFF0000, 1.0f);
    draw_ring(img, 100.0f, 5.0f, 5.0f, 2.0f, 0xFF0000, 1.0f);
    EXPECT_EQ(img, before);

    // Centre (10.5, 5.5), radius 5: pixel (10, 0) has its centre exactly on the radius.
    draw_ring(img, 10.5f, 5.5f, 5.0f, 2.0f, 0x112233, 0.0f);
    // The colour is given as 0xRRGGBB but stored blue first; 77 is the alpha the image had before.
    const std::uint8_t full[4] = {0x33, 0x22, 0x11, 77};
    EXPECT_EQ(0, std::memcmp(img.pixel(10, 0), full, 4));
    // fill 0 leaves the centre untouched; alpha is never changed.
    EXPECT_EQ(0, std::memcmp(img.pixel(10, 5), before.pixel(10, 5), 4));

    // Along a row through the centre (0.5, 0.5), radius 5, stroke 2: pixel x lies at distance x.
    // The band covers 4 .. 6 fully only at 5 and half at 4 and 6; fill adds 0.25 inside.
    struct Case {
        float fill;
        std::uint8_t expect[8];  // blue of pixels 0 .. 7 after painting 200 over 0
    };
    const Case kCases[] = {
        {0.0f, {0, 0, 0, 0, 100, 200, 100, 0}},
        {0.25f, {50, 50, 50, 50, 100, 200, 100, 0}},
    };
    // Half coverage of 200 gives 100 and a fill of 0.25 gives 50. Pixel 4 stays at 100 in both
    // cases: the fill is not added on top of the stroke's soft edge.
    for (const Case& c : kCases) {
        Image row = solid(8, 1, 0, 0, 0, 255);
        draw_ring(row, 0.5f, 0.5f, 5.0f, 2.0f, 0x0000C8, c.fill);
        for (std::uint32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(row.pixel(x, 0)[0], c.expect[x]) << "fill " << c.fill << " x " << x;
            EXPECT_EQ(row.pixel(x, 0)[2], 0) << "red stays 0";
        }
    }
}

TEST(DimPixels, KernelAndParallelPassAgree) {
    const std::vector<std::uint8_t> src = {255, 8, 7, 0, 0, 255, 16, 100, 255, 8};
    std::vector<std::uint8_t> dst(src.size(), 1);
    dim_pixels(src, dst);
    // Each colour byte becomes v / 2 + v / 8 with both parts truncated: 255 gives 127 + 31 = 158
    // and 7 gives 3 + 0 = 3. The fourth byte of a pixel becomes 255, and the two bytes after the
    // last whole pixel are dimmed as colours.
    const std::vector<std::uint8_t> expect = {158, 5, 3, 255, 0, 158, 10, 255, 158, 5};
    EXPECT_EQ(dst, expect);

    // Above the parallel threshold, with a length that is not a multiple of 4 or of 8 chunks.
    std::vector<std::uint8_t> big(kDimParallelMinBytes * 3 + 7);
    std::mt19937 rng(42);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> one(big.size()), eight(big.size()), three(big.size());
    // The processor count may change how the work is split but not the result; the run with one is
    // the reference for the others.
    dim_pixels_with_processors(big, one, 1);
    dim_pixels_with_processors(big, eight, 8);
    dim_pixels_with_processors(big, three, 3);
    EXPECT_EQ(one, eight);
    EXPECT_EQ(one, three);
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint8_t want = i % 4 == 3 ? 255 : std::uint8_t(big[i] / 2 + big[i] / 8);
        ASSERT_EQ(one[i], want) << i;
    }
    // The tail is checked on its own. This holds while the length is no multiple of 4, or the last
    // byte would be an alpha of 255.
    EXPECT_EQ(one.back(), std::uint8_t(big.back() / 2 + big.back() / 8));
}

TEST(SniffImageExtension, Signatures) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string_view> expect;
    };
    const auto str = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // The RIFF strings carry an explicit length because they contain zero bytes, at which a
    // constructor taking just the pointer would stop. The tag ends at byte 12, so eleven bytes
    // cannot be enough.
    const Case kCases[] = {
        {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "png"},
        {"png signature cut short", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, std::nullopt},
        {"jpeg", {0xFF, 0xD8, 0xFF}, "jpg"},
        {"two jpeg bytes", {0xFF, 0xD8}, std::nullopt},
        {"webp", str(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "webp"},
        {"riff with another tag", str(std::string("RIFF\x10\0\0\0WAVE", 12)), std::nullopt},
        {"eleven riff bytes", str(std::string("RIFF\0\0\0\0WEB", 11)), std::nullopt},
        {"empty", {}, std::nullopt},
        {"text", str("hello world!"), std::nullopt},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(sniff_image_extension(c.bytes), c.expect) << c.name;
    }
}

TEST(UnsupportedBitmapError, IsAnEncodeError) {
    EXPECT_EQ(unsupported_bitmap_error(), CoreError::encode("unsupported bitmap"));
}

}  // namespace
}  // namespace zv::core
