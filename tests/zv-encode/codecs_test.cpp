/*
 * Checks the picture encoders from option clean-up and resampling through exact header bytes to
 * whole files read back by other programs. Small helpers build BGRA pictures and a fixed
 * timestamp; the early tests feed them straight to the resampling, packing and BMP functions, and
 * later ones go through encode_image or encode_png_bytes. For round trips the encoded bytes are
 * written to a scratch directory, decoded by a command-line tool, libpng, libtiff or a small BMP
 * reader into Decoded, and compared with expected_pixels. Tools such as djpeg, dwebp, avifdec and
 * exiftool must be runnable for those tests to pass. A codec library stays loaded once used, so
 * the test of AVIF's first load runs in a child process.
 */
#include "zv-encode/codecs.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/zv-encode/encode_test_support.h"
#include "zv-core/png.h"
#include "zv-encode/avif_library.h"
#include "zv-encode/tiff_library.h"

namespace zv::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::Image;

// The timestamp is fixed because later tests look for its exact text, such as "2026:03:07
// 09:05:01" in TIFF and EXIF. The one-digit parts show that the writers pad with zeros. A dpi of 0
// means unknown: JPEG then gets density 1:1 without a unit.
ImageMetadata meta(std::uint32_t dpi) {
    ImageMetadata m;
    m.has_time = 1;
    m.time.date.year = 2026;
    m.time.date.month = 3;
    m.time.date.day = 7;
    m.time.hour = 9;
    m.time.minute = 5;
    m.time.second = 1;
    m.dpi = dpi;
    return m;
}

// The colour arguments come in storage order, blue first, so solid(16, 16, 0, 0, 255, 128) is
// half-transparent red, not blue. Rows are packed without padding, at four bytes a pixel.
Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
            std::uint8_t a) {
    Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = b;
        img.data[i + 1] = g;
        img.data[i + 2] = r;
        img.data[i + 3] = a;
    }
    return img;
}

FormatOptions with_format(ImageFormat f) {
    FormatOptions o;
    o.format = f;
    return o;
}

// Reads a little-endian field. The top byte is widened to unsigned before its shift, since a
// promoted int would run into the sign bit for values such as the alpha mask 0xFF000000. There is
// no bounds check, so callers assert the size first or rely on a header being present.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// ---- Sizes and resampling --------------------------------------------------------------------

TEST(Codecs, TargetSizes) {
    // A limit of 0 means no limit on that side. The output keeps the aspect ratio under the
    // tighter of the two limits.
    struct Case {
        const char* name;
        std::uint32_t w, h, max_w, max_h, out_w, out_h;
    };
    // Worked: 4000 x 3000 at height 1000 scales by 1/3, so the width is 1333.3, stored as 1333. In
    // the 1000 x 1000 box the width is tighter (1/4 against 1/3), giving 1000 x 750. For 20000 x
    // 100 the factor is 16384 / 20000 = 0.8192, and 81.92 becomes 82. For 3 x 1 at width 1 the
    // height would round to 0 and is lifted to 1.
    const Case kCases[] = {
        {"height limit", 4000, 3000, 0, 1000, 1333, 1000},
        {"box", 4000, 3000, 1000, 1000, 1000, 750},
        {"limit above 16384 counts as 16384", 4000, 3000, 50000, 0, 4000, 3000},
        {"clamped limit applies", 20000, 100, 50000, 0, 16384, 82},
        {"side rounds up to 1", 3, 1, 1, 0, 1, 1},
        {"never enlarged", 100, 50, 1000, 1000, 100, 50},
        {"no limits", 640, 480, 0, 0, 640, 480},
        {"zero width", 0, 480, 10, 10, 0, 480},
        {"half rounds away from zero", 5, 3, 2, 0, 2, 1},
    };
    for (const Case& c : kCases) {
        FormatOptions o;
        o.max_width = c.max_w;
        o.max_height = c.max_h;
        // The options must be normalised first: that step cuts a limit of 50000 down to 16384, as
        // the next test shows for 70000.
        const TargetSize t = target_size(c.w, c.h, normalize_format_options(o));
        EXPECT_EQ(t.width, c.out_w) << c.name;
        EXPECT_EQ(t.height, c.out_h) << c.name;
    }
}

TEST(Codecs, NormalisesOptions) {
    FormatOptions raw;
    // 9 is no valid format code. Normalising must turn it into PNG rather than pass it on to a
    // switch over formats.
    raw.format = static_cast<ImageFormat>(9);
    raw.jpeg_quality = 0;
    raw.webp_quality = 200;
    raw.avif_quality = 0;
    raw.avif_speed = 0;
    raw.max_width = 70000;
    const FormatOptions o = normalize_format_options(raw);
    EXPECT_EQ(o.format, ImageFormat::Png);
    EXPECT_EQ(o.jpeg_quality, 1);
    EXPECT_EQ(o.webp_quality, 100);
    EXPECT_EQ(o.avif_quality, 1);
    EXPECT_EQ(o.avif_speed, 1);
    // Changes only the raw options. The earlier result is a separate value, so the max_width check
    // below still looks at the first normalisation.
    raw.avif_speed = 99;
    EXPECT_EQ(normalize_format_options(raw).avif_speed, 10);
    EXPECT_EQ(o.max_width, 16384u);
    EXPECT_EQ(image_format_from_code(3), ImageFormat::Avif);
    EXPECT_EQ(image_format_from_code(6), ImageFormat::Png);
}

TEST(Codecs, AreaWeights) {
    // The ratios cover an uneven shrink, equal sizes, a single target pixel, a long row where
    // rounding errors could add up, and a fractional step of 2.5. The first pair is spelled out
    // because the list's element type is deduced from it.
    for (const auto& [src, dst] :
         {std::pair{10u, 3u}, {7u, 7u}, {3u, 1u}, {1000u, 333u}, {5u, 2u}}) {
        const auto w = area_weights(src, dst);
        ASSERT_EQ(w.size(), dst);
        for (std::uint32_t i = 0; i < dst; ++i) {
            // Weights that add up to 1 keep a flat colour flat. The bound on first plus count
            // guards the resampler against reading past the end of the source row.
            float sum = 0;
            for (float f : w[i].weights) sum += f;
            EXPECT_NEAR(sum, 1.0f, 1e-5f) << src << "->" << dst << " at " << i;
            EXPECT_LE(w[i].first + w[i].weights.size(), src);
        }
    }
    const auto third = area_weights(3, 2);  // 1.5 source pixels per target pixel
    // Target 0 covers source 0 to 1.5: all of pixel 0 and half of pixel 1, so the weights are 1 /
    // 1.5 = 2/3 and 0.5 / 1.5 = 1/3. Target 1 covers 1.5 to 3 and so starts in pixel 1 again:
    // neighbouring targets may share a source pixel.
    EXPECT_EQ(third[0].first, 0u);
    ASSERT_EQ(third[0].weights.size(), 2u);
    EXPECT_NEAR(third[0].weights[0], 2.0f / 3, 1e-6f);
    EXPECT_NEAR(third[0].weights[1], 1.0f / 3, 1e-6f);
    EXPECT_EQ(third[1].first, 1u);
}

TEST(Codecs, DownscaleWeightsColourByAlpha) {
    // All transparent: (0, 0, 0, 0), whatever colour hid behind.
    const Image clear = solid(4, 4, 10, 200, 30, 0);
    const Image c = downscale_area(clear.view(), 2, 2);
    // With a total alpha of 0 there is nothing to divide the weighted colour by, so this case
    // needs its own result, and zero is the one fixed here.
    for (std::uint8_t v : c.data) EXPECT_EQ(v, 0);
    // Pure red next to transparent black, 2 -> 1: red at alpha 128, no dark fringe.
    Image pair = solid(2, 1, 0, 0, 0, 0);
    // Alpha averages to (255 + 0) / 2 = 127.5, stored as 128. Red is weighted by alpha, (255 * 255
    // + 0 * 0) / (255 + 0) = 255, where a plain mean would darken it to 128.
    pair.pixel(0, 0)[2] = 255;
    pair.pixel(0, 0)[3] = 255;
    const Image p = downscale_area(pair.view(), 1, 1);
    EXPECT_EQ(p.data, (Bytes{0, 0, 255, 128}));
    // Opaque 2 x 2 block averages.
    Image block = solid(2, 2, 0, 0, 0, 255);
    // With equal alpha the weighting drops out: one blue value of 200 among four pixels gives 200
    // / 4 = 50.
    block.pixel(1, 1)[0] = 200;
    EXPECT_EQ(downscale_area(block.view(), 1, 1).data, (Bytes{50, 0, 0, 255}));
}

TEST(Codecs, PackedRgb) {
    Image img = solid(2, 1, 1, 2, 3, 4);
    // The output swaps the stored B, G, R into R, G, B. The flag decides whether alpha follows as
    // a fourth byte or is dropped; the colour is not multiplied by alpha in either case.
    EXPECT_EQ(to_rgb_bytes(img.view(), false), (Bytes{3, 2, 1, 3, 2, 1}));
    EXPECT_EQ(to_rgb_bytes(img.view(), true), (Bytes{3, 2, 1, 4, 3, 2, 1, 4}));
    // A view with a wider stride reads only its own pixels.
    Image wide = test::test_picture(5, 3, false);
    core::ImageView v = wide.view();
    // Narrows the view but keeps the stride of five pixels. The result is 2 pixels * 3 rows * 3
    // bytes = 18 bytes, and byte 6 is the red of row 1's first pixel. Code that took rows as
    // adjacent would put pixel (2, 0) there.
    v.width = 2;
    const Bytes packed = to_rgb_bytes(v, false);
    ASSERT_EQ(packed.size(), 18u);
    EXPECT_EQ(packed[6], wide.pixel(0, 1)[2]);
}

TEST(Codecs, AlphaTest) {
    Image img = solid(3, 3, 9, 9, 9, 255);
    EXPECT_FALSE(has_alpha(img.view()));
    // The last pixel is the one changed, and by a single step, so neither a scan that stops early
    // nor a test for full transparency alone would pass. An empty view has no pixel to find and
    // counts as opaque.
    img.pixel(2, 2)[3] = 254;
    EXPECT_TRUE(has_alpha(img.view()));
    EXPECT_FALSE(has_alpha(core::ImageView{}));
}

// ---- BMP --------------------------------------------------------------------------------------

TEST(Codecs, BmpHeadersGolden) {
    const Image opaque = solid(1, 1, 1, 2, 3, 255);
    const Bytes o = encode_bmp(opaque.view(), meta(96));
    // An opaque picture uses the 40-byte header with 24-bit pixels. One pixel takes 3 bytes,
    // padded to a row of 4, so the image size is 4 and the file 14 + 40 + 4 = 58. 96 dpi is 96 /
    // 0.0254 = 3779.5 pixels per metre, rounded to 3780 = 0x0EC4 and stored low byte first.
    const Bytes expected_opaque = {
        'B',  'M',  58, 0, 0,    0,    0, 0, 0, 0, 54, 0, 0, 0,  // file header
        40,   0,    0,  0, 1,    0,    0, 0, 1, 0, 0,  0, 1, 0,
        24,   0,                              // size, width, height, planes, bpp
        0,    0,    0,  0, 4,    0,    0, 0,  // no compression, image size
        0xC4, 0x0E, 0,  0, 0xC4, 0x0E, 0, 0,  // 3780 pixels per metre
        0,    0,    0,  0, 0,    0,    0, 0,  // colours
        1,    2,    3,  0,                    // B, G, R and the row's padding
    };
    EXPECT_EQ(o, expected_opaque);

    const Image translucent = solid(1, 1, 1, 2, 3, 128);
    const Bytes a = encode_bmp(translucent.view(), std::nullopt);
    // Alpha needs the 124-byte V5 header: the pixels start at 14 + 124 = 138, and one 32-bit pixel
    // brings the file to 142. Rows of 4-byte pixels need no padding.
    ASSERT_EQ(a.size(), 142u);
    EXPECT_EQ(le32(a, 2), 142u);
    EXPECT_EQ(le32(a, 10), 138u);
    EXPECT_EQ(le32(a, 14), 124u);
    EXPECT_EQ(a[28], 32);
    // Compression 3 is BI_BITFIELDS: the four masks at 54 to 69 tell readers where each channel
    // sits. Read as a little-endian word, a pixel has blue in its lowest byte and alpha in its
    // highest, which matches the B, G, R, A bytes checked at the end.
    EXPECT_EQ(le32(a, 30), 3u);
    EXPECT_EQ(le32(a, 38), 0u) << "no metadata: no resolution";
    EXPECT_EQ(le32(a, 54), 0x00FF0000u);
    EXPECT_EQ(le32(a, 58), 0x0000FF00u);
    EXPECT_EQ(le32(a, 62), 0x000000FFu);
    EXPECT_EQ(le32(a, 66), 0xFF000000u);
    // The colour space tag is the number spelling 'sRGB', so its bytes appear reversed in the
    // file.
    EXPECT_EQ(Bytes(a.begin() + 70, a.begin() + 74), (Bytes{'B', 'G', 'R', 's'}));
    // Endpoints and gammas, 48 bytes, carry no meaning with the sRGB tag and must be zero. The
    // rendering intent follows at 122, then the profile offset, profile size and reserved field,
    // zero as well.
    for (std::size_t i = 74; i < 122; ++i) EXPECT_EQ(a[i], 0) << i;
    EXPECT_EQ(le32(a, 122), 4u);
    for (std::size_t i = 126; i < 138; ++i) EXPECT_EQ(a[i], 0) << i;
    EXPECT_EQ(Bytes(a.begin() + 138, a.end()), (Bytes{1, 2, 3, 128}));
}

TEST(Codecs, BmpRowsBottomUpAndPadded) {
    const Image img = test::test_picture(3, 2, false);
    const Bytes b = encode_bmp(img.view(), std::nullopt);
    // Three 24-bit pixels take 9 bytes, padded to 12 per row. Byte 8 of a row is thus the last
    // pixel's red, byte 9 the first padding byte, and byte 12 the start of the next stored row.
    ASSERT_EQ(b.size(), 54u + 2 * 12);
    // The first stored row is the picture's bottom row.
    EXPECT_EQ(b[54], img.pixel(0, 1)[0]);
    EXPECT_EQ(b[54 + 8], img.pixel(2, 1)[2]);
    EXPECT_EQ(b[54 + 9], 0) << "padding";
    EXPECT_EQ(b[54 + 12], img.pixel(0, 0)[0]);
}

// ---- Encode options and failures -------------------------------------------------------------

TEST(Codecs, SizeLimitsOfFormats) {
    // One pixel above WebP's limit of 16383 per side. The error carries the picture's own size so
    // that the caller can report it.
    const Image wide = solid(16384, 10, 1, 2, 3, 255);
    auto r = encode_image(wide.view(), with_format(ImageFormat::Webp), meta(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::too_large(16384, 10));
    const Image fits = solid(16383, 10, 1, 2, 3, 255);
    EXPECT_TRUE(encode_image(fits.view(), with_format(ImageFormat::Webp), meta(0)));
    // The size limit brings a picture within the format's limit.
    FormatOptions limited = with_format(ImageFormat::Webp);
    // Passes only if the downscale comes before the format's size check: the source is still 16384
    // wide.
    limited.max_width = 16000;
    auto scaled = encode_image(wide.view(), limited, meta(0));
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, 16000u);
    // libwebp's own refusal is reported by its name.
    auto empty = encode_image(core::ImageView{}, with_format(ImageFormat::Webp), meta(0));
    // An empty view is not refused as malformed. It reaches each codec, whose own error comes back
    // under the format's prefix.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, CoreError::Kind::Encode);
    EXPECT_EQ(empty.error().text, "webp: VP8_ENC_ERROR_BAD_DIMENSION");
    auto empty_jpeg = encode_image(core::ImageView{}, with_format(ImageFormat::Jpeg), meta(0));
    // The message after << is evaluated only when the assertion fails, which is when a value
    // exists to be read through the arrow.
    ASSERT_FALSE(empty_jpeg) << empty_jpeg->bytes.size();
    EXPECT_TRUE(empty_jpeg.error().text.starts_with("jpeg: ")) << empty_jpeg.error().text;
    auto empty_tiff = encode_image(core::ImageView{}, with_format(ImageFormat::Tiff), meta(0));
    ASSERT_FALSE(empty_tiff);
    EXPECT_TRUE(empty_tiff.error().text.starts_with("tiff: ")) << empty_tiff.error().text;
    auto empty_avif = encode_image(core::ImageView{}, with_format(ImageFormat::Avif), meta(0));
    ASSERT_FALSE(empty_avif);
    EXPECT_TRUE(empty_avif.error().text.starts_with("avif: ")) << empty_avif.error().text;
    // Codes beyond the known range, negative ones included, map to the last name instead of
    // indexing outside a table.
    EXPECT_EQ(webp_error_name(5), "VP8_ENC_ERROR_BAD_DIMENSION");
    EXPECT_EQ(webp_error_name(0), "VP8_ENC_OK");
    EXPECT_EQ(webp_error_name(11), "VP8_ENC_ERROR_LAST");
    EXPECT_EQ(webp_error_name(-3), "VP8_ENC_ERROR_LAST");
}

TEST(Codecs, MalformedViewRefused) {
    Image img = solid(4, 4, 0, 0, 0, 255);
    core::ImageView v = img.view();
    // A 4 x 4 picture needs 64 bytes; 20 cover the first row and one pixel. The view must be
    // refused before an encoder reads rows past the claimed length.
    v.len = 20;
    auto r = encode_image(v, with_format(ImageFormat::Bmp), meta(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::InvalidImage);
}

TEST(Codecs, AvifQuantizerScale) {
    // Quality and quantizer run in opposite directions, with 0 the finest. The values fit (100 -
    // quality) * 63 / 100 rounded: 80 gives 12.6, so 13, and 1 gives 62.37, so 62.
    EXPECT_EQ(avif_quantizer(100), 0);
    EXPECT_EQ(avif_quantizer(1), 62);
    EXPECT_EQ(avif_quantizer(80), 13);
    EXPECT_EQ(avif_quantizer(0), 62) << "clamped to 1";
}

TEST(Codecs, PngBytesKeptWhenNothingToDo) {
    const Image img = test::test_picture(20, 10, false);
    const Bytes png = core::encode_png(img.view(), true).value();
    FormatOptions o;
    auto kept = encode_png_bytes(png, 20, 10, o, meta(96));
    ASSERT_TRUE(kept);
    // Comparing with the metadata writer's output on the same input shows that the compressed
    // pixels are carried over: only metadata is added, with no decoding and encoding again.
    EXPECT_EQ(kept->bytes, write_png_metadata(png, meta(96)));
    EXPECT_EQ(kept->width, 20u);
    o.strip_metadata = true;
    // With metadata off there is nothing to add either, so the input comes back byte for byte.
    EXPECT_EQ(encode_png_bytes(png, 20, 10, o, meta(96))->bytes, png);
    // A zero size keeps the bytes without looking at the limits.
    o.max_width = 5;
    EXPECT_EQ(encode_png_bytes(png, 0, 10, o, meta(96))->bytes, png);
    // A downscale decodes and re-encodes.
    auto scaled = encode_png_bytes(png, 20, 10, o, meta(96));
    ASSERT_TRUE(scaled);
    // The limit of 5 set above now applies to 20 x 10: the height is 10 * 5 / 20 = 2.5, which
    // rounds up to 3.
    EXPECT_EQ(scaled->width, 5u);
    EXPECT_EQ(scaled->height, 3u);
    // Another format decodes too; bad bytes give the decoder's error.
    auto bmp = encode_png_bytes(png, 20, 10, with_format(ImageFormat::Bmp), meta(0));
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->format, ImageFormat::Bmp);
    // A format change forces a decode, so bytes that are no PNG surface here as an error even
    // though a plausible size was passed alongside.
    const Bytes junk{1, 2, 3};
    EXPECT_FALSE(encode_png_bytes(junk, 20, 10, with_format(ImageFormat::Bmp), meta(0)));
}

TEST(Codecs, DpiFollowsTheDownscale) {
    const Image img = test::test_picture(200, 100, false);
    FormatOptions o = with_format(ImageFormat::Bmp);
    o.max_width = 100;
    auto half = encode_image(img.view(), o, meta(96));
    ASSERT_TRUE(half);
    // Halving the pixels halves the resolution, 96 to 48 dpi, so the picture keeps its physical
    // size. Offset 38 holds the BMP's horizontal pixels per metre.
    EXPECT_EQ(le32(half->bytes, 38), pixels_per_metre(48));
    o.max_width = 0;
    auto same = encode_image(img.view(), o, meta(96));
    EXPECT_EQ(le32(same->bytes, 38), pixels_per_metre(96));
    o.strip_metadata = true;
    // Stripping leaves the header field in place and sets it to 0, since a BMP header has a fixed
    // layout.
    EXPECT_EQ(le32(encode_image(img.view(), o, meta(96))->bytes, 38), 0u);
}

// ---- Round trips through outside tools -------------------------------------------------------

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Top row first, B, G, R, A, without row padding: the layout of Image's data, so the two
    // compare directly.
    Bytes bgra;
};

// Takes 3 or 4 interleaved channels, red first, and fills in alpha 255 when there are 3. The input
// must hold at least w * h * channels bytes; the callers check or allocate that.
Decoded from_rgba(std::uint32_t w, std::uint32_t h, const Bytes& rgba, int channels) {
    Decoded d{w, h, {}};
    d.bgra.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        d.bgra[4 * i] = rgba[channels * i + 2];
        d.bgra[4 * i + 1] = rgba[channels * i + 1];
        d.bgra[4 * i + 2] = rgba[channels * i];
        d.bgra[4 * i + 3] = channels == 4 ? rgba[channels * i + 3] : 255;
    }
    return d;
}

// A PAM or PPM file as written by dwebp and djpeg.
std::optional<Decoded> read_netpbm(const std::filesystem::path& p) {
    const Bytes b = test::read_bytes(p);
    // Only the start of the file is turned into text, enough for the header; the minimum keeps a
    // shorter file from being read past its end.
    std::string head(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 200));
    unsigned w = 0, h = 0, depth = 3;
    std::size_t data_at = 0;
    if (head.starts_with("P7")) {
        std::sscanf(head.c_str() + head.find("WIDTH"), "WIDTH %u", &w);
        std::sscanf(head.c_str() + head.find("HEIGHT"), "HEIGHT %u", &h);
        std::sscanf(head.c_str() + head.find("DEPTH"), "DEPTH %u", &depth);
        // PAM names its fields line by line and ends the header with "ENDHDR" and a newline, 7
        // characters, after which the samples start. DEPTH is 4 with alpha and replaces the
        // default of 3, which serves PPM.
        data_at = head.find("ENDHDR\n") + 7;
    } else if (head.starts_with("P6")) {
        unsigned max = 0;
        int consumed = 0;
        // %n stores how many characters were read so far. Exactly one whitespace byte separates
        // the maximum from the samples, hence the + 1; skipping all whitespace could swallow pixel
        // bytes with values such as 10 or 32.
        std::sscanf(head.c_str(), "P6 %u %u %u%n", &w, &h, &max, &consumed);
        data_at = static_cast<std::size_t>(consumed) + 1;
    } else {
        return std::nullopt;
    }
    // A truncated file gives no result, so from_rgba does not read past the samples.
    if (b.size() < data_at + std::size_t{w} * h * depth) return std::nullopt;
    return from_rgba(w, h, Bytes(b.begin() + static_cast<std::ptrdiff_t>(data_at), b.end()),
                     static_cast<int>(depth));
}

std::optional<Decoded> read_png_file(const std::filesystem::path& p) {
    const auto px = test::libpng_decode(test::read_bytes(p));
    // from_rgba takes one byte per sample, so a 16-bit PNG is refused rather than misread.
    if (!px || px->sixteen) return std::nullopt;
    return from_rgba(px->width, px->height, px->rgba, 4);
}

std::optional<Decoded> read_tiff_file(const std::filesystem::path& p) {
    TIFF* t = TIFFOpen(p.c_str(), "r");
    if (!t) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // One byte per sample and interleaved channels, as the encoder is expected to write them.
    // libtiff undoes the compression and the horizontal differencing while reading each row.
    Bytes rgba(std::size_t{w} * h * spp);
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, rgba.data() + std::size_t{y} * w * spp, y, 0) < 0) {
            // The handle must be closed on this path too, since nothing else owns it.
            TIFFClose(t);
            return std::nullopt;
        }
    }
    TIFFClose(t);
    return from_rgba(w, h, rgba, spp);
}

// The BMP pixel rows as the format lays them out, read by offset and size from its header.
std::optional<Decoded> read_bmp_file(const std::filesystem::path& p) {
    const Bytes b = test::read_bytes(p);
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t off = le32(b, 10), w = le32(b, 18), h = le32(b, 22);
    const int bpp = b[28] / 8;
    // Rounds a row up to a multiple of 4 bytes: 3 pixels of 3 bytes give (9 + 3) / 4 * 4 = 12,
    // while 40 pixels give 120 and need no padding.
    const std::size_t row = (std::size_t{w} * bpp + 3) / 4 * 4;
    Decoded d{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        // Rows are stored from the bottom up, so row 0 of the result is the last one in the file.
        const std::uint8_t* src = b.data() + off + row * (h - 1 - y);
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* dst = d.bgra.data() + (std::size_t{y} * w + x) * 4;
            std::copy(src + x * bpp, src + x * bpp + 3, dst);
            dst[3] = bpp == 4 ? src[x * bpp + 3] : 255;
        }
    }
    return d;
}

// The picture as it should come back: the downscale applied, JPEG flattened onto white.
Bytes expected_pixels(const Image& src, const EncodedImage& enc, bool flatten) {
    Image ref = src;
    // Uses the same resampler as the encoder, so a mismatch points at the encoding or decoding;
    // the resampler's own arithmetic is tested above.
    if (enc.width != src.width) ref = downscale_area(src.view(), enc.width, enc.height);
    if (flatten) {
        for (std::size_t i = 0; i < ref.data.size(); i += 4) {
            const unsigned a = ref.data[i + 3];
            for (int c = 0; c < 3; ++c) {
                // Blends onto white, with 127 added so that the division rounds. At alpha 128 a
                // value of 0 becomes (0 + 255 * 127 + 127) / 255 = 127, and 255 stays 255. Alpha
                // is set to 255 only after the three channels have used it.
                ref.data[i + c] =
                    static_cast<std::uint8_t>((ref.data[i + c] * a + 255 * (255 - a) + 127) / 255);
            }
            ref.data[i + 3] = 255;
        }
    }
    return ref.data;
}

// Whether the colour of every visible pixel and every alpha value match exactly; colour behind
// fully transparent pixels may differ (lossless WebP does not keep it).
bool visible_pixels_equal(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        // Alpha is compared first, so below this line one zero test speaks for both pixels.
        if (a[i + 3] != b[i + 3]) return false;
        if (a[i + 3] != 0 && !std::equal(a.begin() + i, a.begin() + i + 3, b.begin() + i))
            return false;
    }
    return true;
}

// Three -s options print bare values without tag names, and -f prints a placeholder for a missing
// tag instead of leaving it out.
std::string exiftool(const std::filesystem::path& p, const std::string& tags) {
    return test::run_command("exiftool -s -s -s -f " + tags + " " + test::quote(p)).out;
}

struct FormatCase {
    ImageFormat format;
    const char* ext;
    // Whether pixels must come back exactly. WebP counts as lossless but gets the check that
    // ignores colour behind transparent pixels.
    bool lossless;
};

TEST(Codecs, RoundTripsReadByOutsideTools) {
    const FormatCase kFormats[] = {
        {ImageFormat::Png, "png", true},   {ImageFormat::Jpeg, "jpg", false},
        {ImageFormat::Webp, "webp", true}, {ImageFormat::Avif, "avif", false},
        {ImageFormat::Bmp, "bmp", true},   {ImageFormat::Tiff, "tif", true},
    };
    test::ScratchDir dir;
    // One entry per file, in the order written. The metadata pass at the end matches exiftool's
    // output to these entries by index.
    struct Written {
        std::filesystem::path file;
        ImageFormat format;
        bool metadata;
        bool downscale;
    };
    std::vector<Written> written;
    int files = 0;
    for (const FormatCase& f : kFormats) {
        for (const bool alpha : {false, true}) {
            for (const bool downscale : {false, true}) {
                for (const bool metadata : {true, false}) {
                    // The name holds the whole combination, so no file replaces another; they must
                    // all still exist for the exiftool run after the loops.
                    const std::string name = fmt::format(
                        "{}-{}-{}-{}.{}", f.ext, alpha ? "alpha" : "opaque",
                        downscale ? "scaled" : "full", metadata ? "meta" : "strip", f.ext);
                    SCOPED_TRACE(name);
                    const Image src = test::test_picture(64, 48, alpha);
                    FormatOptions o = with_format(f.format);
                    o.jpeg_quality = 95;
                    o.avif_quality = 90;
                    o.avif_speed = 10;
                    o.strip_metadata = !metadata;
                    if (downscale) o.max_width = 40;
                    auto enc = encode_image(src.view(), o, meta(96));
                    ASSERT_TRUE(enc) << core::format_core_error(enc.error());
                    EXPECT_EQ(enc->format, f.format);
                    // 64 x 48 at width 40 scales by 0.625 to 40 x 30. The same factor takes 96 dpi
                    // to the 60 expected below.
                    EXPECT_EQ(enc->width, downscale ? 40u : 64u);
                    EXPECT_EQ(enc->height, downscale ? 30u : 48u);
                    const auto file = dir.write(name, enc->bytes);
                    ++files;

                    std::optional<Decoded> back;
                    const auto out = dir.path() / (name + ".out");
                    switch (f.format) {
                        case ImageFormat::Png: {
                            const auto check = test::run_command("pngcheck " + test::quote(file));
                            EXPECT_EQ(check.status, 0) << check.out;
                            back = read_png_file(file);
                            break;
                        }
                        case ImageFormat::Jpeg: {
                            const auto r = test::run_command("djpeg -outfile " + test::quote(out) +
                                                             " " + test::quote(file));
                            EXPECT_EQ(r.status, 0) << r.out;
                            back = read_netpbm(out);
                            break;
                        }
                        case ImageFormat::Webp: {
                            const auto info = test::run_command("webpinfo " + test::quote(file));
                            EXPECT_EQ(info.status, 0) << info.out;
                            // Compares presence with the flag, so a leftover EXIF chunk in a
                            // stripped file fails just as a missing one does.
                            EXPECT_EQ(info.out.find("EXIF") != std::string::npos, metadata)
                                << info.out;
                            const auto r = test::run_command("dwebp -pam " + test::quote(file) +
                                                             " -o " + test::quote(out));
                            EXPECT_EQ(r.status, 0) << r.out;
                            back = read_netpbm(out);
                            break;
                        }
                        case ImageFormat::Avif: {
                            const auto png_out = dir.path() / (name + ".png");
                            // Depth 8 is requested because the pictures are coded at 10 bits: a
                            // 16-bit PNG would be refused by read_png_file.
                            const auto r =
                                test::run_command("avifdec --depth 8 " + test::quote(file) + " " +
                                                  test::quote(png_out));
                            EXPECT_EQ(r.status, 0) << r.out;
                            back = read_png_file(png_out);
                            break;
                        }
                        case ImageFormat::Bmp:
                            back = read_bmp_file(file);
                            break;
                        case ImageFormat::Tiff: {
                            const auto info = test::run_command("tiffinfo " + test::quote(file));
                            EXPECT_EQ(info.status, 0) << info.out;
                            // Deflate and the predictor do not show in the decoded pixels, so they
                            // are checked from tiffinfo's text.
                            EXPECT_NE(info.out.find("Deflate"), std::string::npos) << info.out;
                            EXPECT_NE(info.out.find("horizontal differencing"), std::string::npos)
                                << info.out;
                            EXPECT_EQ(info.out.find("Extra Samples: 1<unassoc-alpha>") !=
                                          std::string::npos,
                                      alpha)
                                << info.out;
                            EXPECT_EQ(info.out.find("Software: Zarvelle") != std::string::npos,
                                      metadata)
                                << info.out;
                            EXPECT_EQ(
                                info.out.find("DateTime: 2026:03:07 09:05:01") != std::string::npos,
                                metadata)
                                << info.out;
                            // TIFF always shows a resolution here: without metadata it must be 1 x
                            // 1 with no unit, so that no dpi is claimed.
                            const char* res = metadata
                                                  ? (downscale ? "Resolution: 60, 60 pixels/inch"
                                                               : "Resolution: 96, 96 pixels/inch")
                                                  : "Resolution: 1, 1 (unitless)";
                            EXPECT_NE(info.out.find(res), std::string::npos) << info.out;
                            back = read_tiff_file(file);
                            break;
                        }
                    }
                    ASSERT_TRUE(back);
                    ASSERT_EQ(back->width, enc->width);
                    ASSERT_EQ(back->height, enc->height);
                    const bool flatten = f.format == ImageFormat::Jpeg;
                    const Bytes want = expected_pixels(src, *enc, flatten);
                    if (f.format == ImageFormat::Webp) {
                        EXPECT_TRUE(visible_pixels_equal(back->bgra, want));
                    } else if (f.lossless) {
                        EXPECT_EQ(back->bgra, want);
                    } else {
                        // Lossy: close in colour (visible pixels) and, for AVIF, in alpha.
                        Bytes a = back->bgra, b = want;
                        // Works on copies so that colour behind fully transparent pixels can be
                        // cleared on both sides; a lossy codec may put anything there, and it
                        // would distort the mean error. JPEG's reference is already opaque, so
                        // nothing is cleared for it.
                        if (alpha) {
                            for (std::size_t i = 0; i < a.size(); i += 4) {
                                EXPECT_NEAR(a[i + 3], b[i + 3], 3) << "alpha at " << i / 4;
                                if (b[i + 3] == 0)
                                    std::fill(a.begin() + i, a.begin() + i + 3, 0),
                                        std::fill(b.begin() + i, b.begin() + i + 3, 0);
                            }
                        }
                        EXPECT_LT(test::mean_squared_error(a, b), 40.0);
                    }

                    written.push_back({file, f.format, metadata, downscale});
                }
            }
        }
    }
    // 6 formats * 2 alpha * 2 sizes * 2 metadata settings.
    EXPECT_EQ(files, 48);

    // Metadata as exiftool reads it, all files in one run.
    std::string cmd =
        "exiftool -q -j -n -Software -ModifyDate -CreationTime -XResolution "
        "-ResolutionUnit -PixelsPerUnitX -PixelsPerMeterX";
    for (const Written& w : written) cmd += " " + test::quote(w.file);
    const auto run = test::run_command(cmd);
    // Parsing without exceptions turns bad output into a value that is no array, so the next
    // assertion fails and shows what exiftool printed.
    const auto doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_array()) << run.out;
    ASSERT_EQ(doc.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        const Written& w = written[i];
        const nlohmann::json& tags = doc[i];
        SCOPED_TRACE(w.file.filename().string());
        // Confirms that the output kept the command line's order before the tags are judged
        // against the entry of the same index.
        ASSERT_EQ(tags.value("SourceFile", ""), w.file.string());
        const std::uint32_t dpi = w.downscale ? 60 : 96;
        const bool exif_format = w.format != ImageFormat::Png && w.format != ImageFormat::Bmp;
        // BMP has no place for a software name, so it is expected to be empty there even with
        // metadata on.
        EXPECT_EQ(tags.value("Software", ""),
                  w.metadata && w.format != ImageFormat::Bmp ? "Zarvelle" : "");
        EXPECT_EQ(tags.value("ModifyDate", ""),
                  w.metadata && exif_format ? "2026:03:07 09:05:01" : "");
        if (w.format == ImageFormat::Png) {
            // PNG carries the time as text in ISO form, unlike the colon-separated EXIF date
            // checked above.
            EXPECT_EQ(tags.value("CreationTime", ""), w.metadata ? "2026-03-07T09:05:01" : "");
            EXPECT_EQ(tags.value("PixelsPerUnitX", 0u), w.metadata ? pixels_per_metre(dpi) : 0u);
        } else if (w.format == ImageFormat::Bmp) {
            // The fallback is 1, not 0: a stripped BMP must still have the field with value 0, and
            // a missing tag would otherwise pass unnoticed.
            EXPECT_EQ(tags.value("PixelsPerMeterX", 1u), w.metadata ? pixels_per_metre(dpi) : 0u);
        } else if (w.format == ImageFormat::Jpeg || w.format == ImageFormat::Tiff) {
            // JFIF density, or the TIFF fields: 1 and no unit without metadata.
            EXPECT_EQ(tags.value("XResolution", 0u), w.metadata ? dpi : 1u);
            // "No unit" is 0 in JFIF but 1 in TIFF; 2 means inches in the EXIF and TIFF fields.
            const unsigned no_unit = w.format == ImageFormat::Jpeg ? 0u : 1u;
            EXPECT_EQ(tags.value("ResolutionUnit", 0u), w.metadata ? 2u : no_unit);
        } else {
            // WebP and AVIF hold the resolution in EXIF alone, so a stripped file has none and the
            // fallback of 0 is expected.
            EXPECT_EQ(tags.value("XResolution", 0u), w.metadata ? dpi : 0u);
        }
    }
}

// JPEG reads the view's own rows through its stride: a window of a wider picture encodes to the
// same bytes as a packed copy of that window.
TEST(Codecs, JpegReadsRowsThroughTheViewsStride) {
    Image wide = solid(90, 40, 0, 0, 0, 255);
    for (std::size_t i = 0; i < wide.data.size(); ++i) {
        // Varies the colours along and down the picture so that a wrong row or offset changes the
        // output, and leaves alpha at 255 so that flattening plays no part.
        if (i % 4 != 3) wide.data[i] = static_cast<std::uint8_t>(i * 7 + i / 360);
    }
    // Neither side is a multiple of 8 or 16, so JPEG has to fill up its edge blocks. In the window
    // real neighbouring pixels lie to the right, and using them for that filling would make the
    // two files differ.
    const std::uint32_t x0 = 13, y0 = 5, w = 61, h = 30;
    Image packed = solid(w, h, 0, 0, 0, 255);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::memcpy(packed.pixel(0, y), wide.pixel(x0, y0 + y), std::size_t{w} * 4);
    }
    // The length runs from the window's first byte to the end of the wide picture: 14400 - (5 * 90
    // + 13) * 4 = 12548. The window needs 29 * 360 + 61 * 4 = 10684 bytes, so it passes the view
    // check.
    const core::ImageView window{wide.pixel(x0, y0),
                                 wide.data.size() - (std::size_t{y0} * 90 + x0) * 4, wide.stride(),
                                 w, h};
    for (const JpegChroma chroma : {JpegChroma::Yuv444, JpegChroma::Yuv420}) {
        FormatOptions o = with_format(ImageFormat::Jpeg);
        o.jpeg_chroma = chroma;
        auto a = encode_image(window, o, meta(0));
        auto b = encode_image(packed.view(), o, meta(0));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->bytes, b->bytes);
    }
}

TEST(AvifLibrary, MissingLibraryIsAClearErrorNotACrash) {
    // The loader takes the library name as an argument, so a missing library can be tried out
    // while the real one is installed.
    const auto missing = load_avif_library("libzv-no-such-avif.so.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::CoreError::Kind::Encode);
    EXPECT_TRUE(missing.error().text.starts_with("AVIF not available (")) << missing.error().text;
}

TEST(TiffLibrary, MissingLibraryIsAClearErrorNotACrash) {
    const auto missing = load_tiff_library("libzv-no-such-tiff.so.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, core::CoreError::Kind::Encode);
    EXPECT_TRUE(missing.error().text.starts_with("TIFF not available (")) << missing.error().text;
}

// The program does not load libavif until the first AVIF picture is written. Run in a fresh
// process of its own, since other tests here write AVIF files.
TEST(AvifLibrary, LoadedOnFirstUseOnly) {
    // This style runs the test program again for the child, instead of only forking a process in
    // which an earlier test may have loaded the library.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
    // load it.
    const auto loaded = [] { return ::dlopen(kAvifLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr; };
    // The exit code tells which step failed: 2 if the library was loaded before use, 3 if encoding
    // failed, 4 if it was not loaded afterwards. _Exit ends the child at once, without running
    // exit handlers.
    EXPECT_EXIT(
        {
            if (loaded()) std::_Exit(2);
            const Image img = solid(8, 8, 10, 20, 30, 255);
            if (!encode_image(img.view(), with_format(ImageFormat::Avif), meta(0))) {
                std::_Exit(3);
            }
            std::_Exit(loaded() ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Codecs, JpegHeaderAndFlattening) {
    // Blue, green, red = 0, 0, 255 at alpha 128 is 127, 127, 255 on white.
    const Image pink = solid(16, 16, 0, 0, 255, 128);
    FormatOptions o = with_format(ImageFormat::Jpeg);
    // Top quality keeps coding loss small enough for the tolerance of 2 on the decoded pixels.
    o.jpeg_quality = 100;
    test::ScratchDir dir;
    struct Case {
        const char* name;
        std::uint32_t dpi;
        bool strip;
        Bytes app0;  // the JFIF segment after SOI
    };
    // After the version, 1, 2, come the unit and two big-endian 16-bit densities. Unit 1 is dots
    // per inch; 70000 does not fit in 16 bits and is capped at 65535 = FF FF. Unknown and stripped
    // give the same segment: unit 0 and 1:1.
    const Case kCases[] = {
        {"96 dpi",
         96,
         false,
         {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 96, 0, 96, 0, 0}},
        {"dpi capped",
         70000,
         false,
         {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"unknown dpi",
         0,
         false,
         {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}},
        {"stripped",
         96,
         true,
         {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}},
    };
    for (const Case& c : kCases) {
        o.strip_metadata = c.strip;
        auto enc = encode_image(pink.view(), o, meta(c.dpi));
        ASSERT_TRUE(enc) << c.name;
        const Bytes& b = enc->bytes;
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0xFF, 0xD8})) << c.name;
        EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 20), c.app0) << c.name;
        // SOI takes 2 bytes and the JFIF segment 18, so the next marker is at 20. The EXIF
        // segment, FF E1, must come right there, or not at all when stripped.
        const bool app1 = b[20] == 0xFF && b[21] == 0xE1;
        EXPECT_EQ(app1, !c.strip) << c.name;
        if (app1) {
            const Bytes exif = write_exif([&] {
                ImageMetadata m = meta(c.dpi);
                return m;
            }());
            // The segment length is big-endian and counts its own 2 bytes and the 6 of "Exif" with
            // two zeros, hence the + 8.
            EXPECT_EQ(std::size_t(b[22] << 8 | b[23]), exif.size() + 8) << c.name;
            EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 30), (Bytes{'E', 'x', 'i', 'f', 0, 0}))
                << c.name;
            EXPECT_EQ(
                Bytes(b.begin() + 30, b.begin() + 30 + static_cast<std::ptrdiff_t>(exif.size())),
                exif)
                << c.name;
        }
        const auto file = dir.write("pink.jpg", b);
        const auto out = dir.path() / "pink.ppm";
        ASSERT_EQ(test::run_command("djpeg -outfile " + test::quote(out) + " " + test::quote(file))
                      .status,
                  0);
        const auto back = read_netpbm(out);
        ASSERT_TRUE(back);
        // The colour is uniform, so the first pixel stands for the picture.
        EXPECT_NEAR(back->bgra[0], 127, 2) << c.name;
        EXPECT_NEAR(back->bgra[1], 127, 2) << c.name;
        EXPECT_NEAR(back->bgra[2], 255, 2) << c.name;
    }
}

TEST(Codecs, JpegSamplingAndProgressive) {
    const Image img = test::test_picture(32, 32, false);
    test::ScratchDir dir;
    struct Case {
        JpegChroma chroma;
        bool progressive;
        const char* sampling;
        const char* process;
    };
    for (const Case c : {Case{JpegChroma::Yuv444, false, "1 1", "Baseline"},
                         Case{JpegChroma::Yuv420, true, "2 2", "Progressive"}}) {
        FormatOptions o = with_format(ImageFormat::Jpeg);
        o.jpeg_chroma = c.chroma;
        o.jpeg_progressive = c.progressive;
        auto enc = encode_image(img.view(), o, meta(0));
        ASSERT_TRUE(enc);
        const auto file = dir.write("s.jpg", enc->bytes);
        // The # asks for the numeric value: "1 1" is full chroma and "2 2" is chroma halved in
        // both directions. The file name is reused, so each pass must be read before the next is
        // written.
        const std::string out = exiftool(file, "-YCbCrSubSampling# -EncodingProcess");
        EXPECT_NE(out.find(c.sampling), std::string::npos) << out;
        EXPECT_NE(out.find(c.process), std::string::npos) << out;
    }
}

TEST(Codecs, AlphaChangesTheLayouts) {
    // One pixel at 254 is enough.
    Image img = solid(8, 8, 10, 20, 30, 255);
    img.pixel(3, 3)[3] = 254;
    const auto bmp = encode_image(img.view(), with_format(ImageFormat::Bmp), meta(0));
    // Offset 28 is the bits per pixel and 14 the header size: a single translucent pixel switches
    // the file to the 32-bit, 124-byte layout.
    EXPECT_EQ(bmp->bytes[28], 32);
    EXPECT_EQ(le32(bmp->bytes, 14), 124u);
    const auto webp = encode_image(img.view(), with_format(ImageFormat::Webp), meta(0));
    // The RIFF header takes 12 bytes and the first chunk's header 8, so byte 20 holds the VP8X
    // flags.
    EXPECT_TRUE(webp->bytes[20] & 0x10) << "VP8X alpha flag";
    test::ScratchDir dir;
    FormatOptions avif = with_format(ImageFormat::Avif);
    avif.avif_speed = 10;
    const auto a = encode_image(img.view(), avif, meta(0));
    ASSERT_TRUE(a);
    const std::string info =
        test::run_command("avifdec --info " + test::quote(dir.write("a.avif", a->bytes))).out;
    EXPECT_NE(info.find("Alpha          : Not premultiplied"), std::string::npos) << info;
}

TEST(Codecs, LossyWebpAndAvifOptions) {
    const Image img = test::test_picture(64, 64, false);
    FormatOptions o = with_format(ImageFormat::Webp);
    o.webp_lossless = false;
    o.webp_quality = 50;
    auto lossy = encode_image(img.view(), o, meta(0));
    ASSERT_TRUE(lossy);
    test::ScratchDir dir;
    const std::string info =
        test::run_command("webpinfo " + test::quote(dir.write("l.webp", lossy->bytes))).out;
    EXPECT_NE(info.find("Format: Lossy"), std::string::npos) << info;
    FormatOptions av = with_format(ImageFormat::Avif);
    av.avif_speed = 10;
    av.avif_quality = 20;
    const auto low = encode_image(img.view(), av, meta(0));
    av.avif_quality = 100;
    const auto high = encode_image(img.view(), av, meta(0));
    ASSERT_TRUE(low && high);
    // Shows that the quality setting reaches the encoder, without fixing sizes that may vary
    // between library builds.
    EXPECT_LT(low->bytes.size(), high->bytes.size());
    const std::string ai =
        test::run_command("avifdec --info " + test::quote(dir.write("h.avif", high->bytes))).out;
    // Read from the file with quality 100, so 10 bits and full chroma hold at the top setting too.
    // Matrix coefficients 6 stand for BT.601. The spacing must match avifdec's aligned columns
    // exactly.
    EXPECT_NE(ai.find("Bit Depth      : 10"), std::string::npos) << ai;
    EXPECT_NE(ai.find("YUV444"), std::string::npos) << ai;
    EXPECT_NE(ai.find("Matrix Coeffs. : 6"), std::string::npos) << ai;
}

}  // namespace
}  // namespace zv::encode
