/*
 * Tests the estimate of an export's size, along with the sample picture it falls back on, its JSON
 * form and the reader of the export options. Without a capture the estimate encodes the sample and
 * reports "sample" as its source; with a PNG capture it works on that picture and reports "last".
 * The options pass through the text reader first in the last test, which feeds a parsed result
 * back into the estimate. Each estimate gets the same fixed metadata, so sizes don't depend on the
 * clock.
 */
#include "zv-encode/estimate.h"

#include <gtest/gtest.h>

#include "tests/zv-encode/encode_test_support.h"
#include "zv-core/png.h"

namespace zv::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

ImageMetadata now_meta() {
    ImageMetadata m;
    m.has_time = 1;
    m.time.date.year = 2026;
    m.time.date.month = 1;
    m.time.date.day = 2;
    m.dpi = 120;  // ignored for the sample
    return m;
}

TEST(Estimate, Formats) {
    // Compares the whole text, so the order of the formats is fixed as well as their names.
    EXPECT_EQ(export_formats().dump(), R"(["png","jpeg","webp","avif","bmp","tiff"])");
}

TEST(Estimate, SamplePicture) {
    const core::Image img = sample_picture();
    ASSERT_EQ(img.width, 1280u);
    ASSERT_EQ(img.height, 800u);
    struct Case {
        std::uint32_t x, y;
        std::uint8_t r, g, b;
    };
    const Case kCases[] = {
        {5, 5, 30, 40, 60},                               // title bar
        {10, 100, 234, 236, 238},                         // side bar
        {40, 56, 0, 0, 0},                                // side-bar text row, filled in below
        {41, 57, 0, 0, 0},         {1000, 200, 0, 0, 0},  // gradient, filled in below
        {900, 600, 247, 247, 247},                        // background
    };
    // The expected values of the pattern pixels follow the rules themselves.
    for (Case c : kCases) {
        // `c` is a copy of the table entry, so the zeros can be replaced here by the expected
        // colour.
        if (c.x == 40 || c.x == 41) {
            // At (40, 56) the sum is 280 + 168 = 448 and 448 % 9 = 7, so the pixel lies between
            // letters and has the side bar's colour. At (41, 57) the remainder is 8, with the same
            // result.
            const bool text = (7 * c.x + 3 * c.y) % 9 <= 4;
            c.r = c.g = c.b = text ? 90 : 234;
            if (!text) c.g = 236, c.b = 238;
        }
        if (c.x == 1000) {
            // At (1000, 200) this gives red 1200 / 5 = 240, green 100 and blue 333 % 256 = 77.
            c.r = static_cast<std::uint8_t>(((c.x + c.y) / 5) % 256);
            c.g = static_cast<std::uint8_t>(c.y / 2);
            c.b = static_cast<std::uint8_t>((c.x / 3) % 256);
        }
        const std::uint8_t* p = img.pixel(c.x, c.y);
        // Pixels are stored as BGRA, so red is at index 2 and blue at index 0.
        EXPECT_EQ(p[2], c.r) << c.x << "," << c.y;
        EXPECT_EQ(p[1], c.g) << c.x << "," << c.y;
        EXPECT_EQ(p[0], c.b) << c.x << "," << c.y;
        EXPECT_EQ(p[3], 255);
    }
    // A text line of the main area: rows where y / 20 is even and y % 20 <= 10.
    int dark = 0;
    // Row 45 is a text line, as 45 / 20 = 2 is even and 45 % 20 = 5. Of its 580 pixels here, more
    // than 200 must have the letter colour 35.
    for (std::uint32_t x = 220; x < 800; ++x) dark += img.pixel(x, 45)[0] == 35;
    EXPECT_GT(dark, 200);
    // Row 55 has 55 % 20 = 15 and so falls in the gap between text lines, where each pixel must be
    // background.
    for (std::uint32_t x = 220; x < 800; ++x) EXPECT_EQ(img.pixel(x, 55)[0], 247) << x;
}

TEST(Estimate, SampleWithDefaults) {
    auto e = export_estimate(FormatOptions{}, std::nullopt, now_meta());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->source, "sample");
    EXPECT_EQ(e->source_width, 1280u);
    EXPECT_EQ(e->source_height, 800u);
    EXPECT_EQ(e->width, 1280u);
    EXPECT_EQ(e->height, 800u);
    FormatOptions plain;
    plain.optimize_png = false;
    auto unoptimised = export_estimate(plain, std::nullopt, now_meta());
    ASSERT_TRUE(unoptimised);
    const core::Image sample = sample_picture();
    // Encodes the same sample with the same options but without the estimate's further step. The
    // estimate must come out smaller, which shows that it counts the bytes left after PNG
    // optimisation.
    const auto fast = encode_image(sample.view(), FormatOptions{}, now_meta());
    EXPECT_LT(e->bytes, fast->bytes.size()) << "the size after optimisation";
    EXPECT_GT(e->ms, 0.0);
    const auto j = export_estimate_json(*e);
    // Keys are gathered in iteration order, which is not alphabetical here, so the comparison
    // fails if the JSON object starts sorting them.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "width", "height", "sourceWidth",
                                              "sourceHeight", "source", "ms"}));
}

TEST(Estimate, DownscaledSample) {
    FormatOptions o;
    // Only the width is limited, and the height follows the aspect ratio: 800 * 640 / 1280 = 400.
    // The source size must still be that of the full sample.
    o.max_width = 640;
    o.format = ImageFormat::Jpeg;
    auto e = export_estimate(o, std::nullopt, now_meta());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->width, 640u);
    EXPECT_EQ(e->height, 400u);
    EXPECT_EQ(e->source_width, 1280u);
}

TEST(Estimate, WideCaptureAndTheWebpLimit) {
    core::Image wide;
    wide.width = 17000;
    wide.height = 4;
    // Opaque white, 4 bytes for each of the 17000 * 4 pixels.
    wide.data.assign(std::size_t{17000} * 4 * 4, 255);
    const Bytes png = core::encode_png(wide.view(), true).value();
    const EstimateCapture capture{png, now_meta()};
    struct Case {
        std::uint32_t max_width;
        bool ok;
    };
    // WebP allows at most 16383 pixels per side. Scaling down to 16000 fits, while a limit of 0 or
    // 20000 doesn't bring the 17000 pixels under that bound, so the estimate must fail.
    for (const Case c : {Case{16000, true}, Case{0, false}, Case{20000, false}}) {
        FormatOptions o;
        o.format = ImageFormat::Webp;
        o.max_width = c.max_width;
        auto e = export_estimate(o, capture, now_meta());
        EXPECT_EQ(e.has_value(), c.ok) << c.max_width;
        if (e) {
            EXPECT_EQ(e->source, "last");
            EXPECT_EQ(e->width, 16000u);
            EXPECT_EQ(e->source_width, 17000u);
        } else {
            EXPECT_EQ(core::error_key(e.error()), "error.tooLarge");
        }
    }
    // Three bytes that are no PNG must be reported as an invalid image, a different key from the
    // one for size.
    const Bytes junk{1, 2, 3};
    auto bad = export_estimate(FormatOptions{}, EstimateCapture{junk, now_meta()}, now_meta());
    ASSERT_FALSE(bad);
    EXPECT_EQ(core::error_key(bad.error()), "error.invalidImage");
}

TEST(Estimate, ReadsOptions) {
    struct Case {
        const char* name;
        const char* json;
        bool ok;
        const char* message;  // part of the reader's message when refused
    };
    // Options may come as an object or as an array in field order. The array with 13 elements is
    // one too long, which is why its message names that length.
    const Case kCases[] = {
        {"empty object: defaults", "{}", true, ""},
        {"unknown keys ignored", R"({"format":"tiff","extra":[1,2]})", true, ""},
        {"gif refused", R"({"format":"gif"})", false, "unknown variant `gif`"},
        {"quality above 8 bits", R"({"jpegQuality":300})", false, "invalid value: integer `300`"},
        {"quality 0 accepted", R"({"jpegQuality":0})", true, ""},
        {"negative", R"({"maxWidth":-1})", false, "invalid value"},
        {"fraction", R"({"avifSpeed":1.5})", false, "invalid type: floating point"},
        {"wrong type", R"({"webpLossless":"yes"})", false, "invalid type: string"},
        {"bad chroma", R"({"jpegChroma":"422"})", false, "unknown variant `422`"},
        {"key twice", R"({"format":"png","format":"bmp"})", false, "duplicate field `format`"},
        {"positional", R"(["webp",80,"420",true,false,50])", true, ""},
        {"positional too long", R"(["png",1,"444",false,true,1,1,1,true,0,0,false,9])", false,
         "invalid length 13"},
        {"not an object", "7", false, "invalid type: integer"},
        {"not JSON", "{", false, "invalid JSON"},
    };
    for (const Case& c : kCases) {
        const auto r = deserialize_export_options_text(c.json);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        // The message is checked only for refused input; for accepted input the empty text is
        // unused, and a wrong outcome is already caught above.
        if (!r) {
            const std::string said = core::format_core_error(r.error());
            EXPECT_NE(said.find(c.message), std::string::npos) << c.name << ": " << said;
        }
    }
    const FormatOptions defaults = deserialize_export_options_text("{}").value();
    EXPECT_EQ(defaults, FormatOptions{});
    // Comparing with FormatOptions{} alone wouldn't notice a default changed in the type itself,
    // so two of the values are spelled out.
    EXPECT_TRUE(defaults.webp_lossless);
    EXPECT_EQ(defaults.avif_speed, 8);
    const FormatOptions pos =
        deserialize_export_options_text(R"(["webp",80,"420",true,false,50])").value();
    // The six elements fill format, JPEG quality, chroma, progressive, WebP lossless and WebP
    // quality in that order, so moving a field would break array input.
    EXPECT_EQ(pos.format, ImageFormat::Webp);
    EXPECT_EQ(pos.jpeg_quality, 80);
    EXPECT_EQ(pos.jpeg_chroma, JpegChroma::Yuv420);
    EXPECT_TRUE(pos.jpeg_progressive);
    EXPECT_FALSE(pos.webp_lossless);
    EXPECT_EQ(pos.webp_quality, 50);
    EXPECT_EQ(pos.avif_quality, 80) << "missing elements keep their defaults";
    // Raw values are not normalised here; the encoder clamps quality 0 to 1.
    const FormatOptions zero =
        deserialize_export_options_text(R"({"format":"jpeg","jpegQuality":0})").value();
    EXPECT_EQ(zero.jpeg_quality, 0);
    // The reader leaves the 0 as it is, and the estimate must still succeed with it.
    EXPECT_TRUE(export_estimate(zero, std::nullopt, now_meta()));
}

}  // namespace
}  // namespace zv::encode
