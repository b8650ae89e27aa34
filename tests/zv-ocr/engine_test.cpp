/*
 * Checks what recognition does around an engine: it prepares the picture, chooses the language,
 * and brings boxes, text and errors back to the caller. A fake engine is set up before each call
 * with its limits, languages and answer, and its seen_ fields tell afterwards which size, pixels,
 * scale and tag it was handed. Narrow pictures are doubled, oversized ones fitted, and the
 * returned boxes are mapped back by the same factors. recognize works with one language, while
 * recognize_any_script may repeat the reading in others and keep a surer one.
 */
#include "zv-ocr/engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/zv-ocr/fake_engine.h"

namespace zv::ocr {
namespace {

using testing::FakeEngine;
using testing::one_word;

// Makes a white, opaque picture whose first colour byte is x * 7 + y * 13, cut to eight bits: at
// (40, 0) the sum 280 becomes 24. Neighbouring pixels therefore differ, which a plain picture
// could not offer to the interpolation test.
core::Image filled(std::uint32_t w, std::uint32_t h) {
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) img.pixel(x, y)[0] = std::uint8_t(x * 7 + y * 13);
    return img;
}

TEST(OcrRecognize, PreparationAtEachEdge) {
    struct Case {
        const char* name;
        std::uint32_t w, h, max;
        std::uint32_t seen_w, seen_h;
        // One number stands for both axes, as the mean of their two factors. A 3 x 2 picture
        // fitted to 1 x 1 has the factors 1/3 and 1/2, which gives about 0.417.
        float scale;  // what the engine is told of the picture's enlargement
    };
    // Doubling applies below a width of 900 and just when both doubled sides fit: 500 x 500 would
    // become 1000 x 1000 against a maximum of 900 and stays as it is, while 450 x 100 becomes 900
    // x 200. Fitting scales by the longer side and rounds: 20001 goes to 10000, so 300 becomes
    // 149.99 and then 150.
    const Case kCases[] = {
        {"899 is doubled", 899, 400, 10000, 1798, 800, 2.0f},
        {"900 is kept", 900, 400, 10000, 900, 400, 1.0f},
        {"doubling that would not fit is skipped", 500, 500, 900, 500, 500, 1.0f},
        {"doubling that just fits", 450, 100, 900, 900, 200, 2.0f},
        {"wider than the engine is fitted", 12000, 3000, 10000, 10000, 2500, 10000.0f / 12000},
        {"taller than the engine is fitted", 300, 20001, 10000, 150, 10000, 0.5f},
        {"a maximum of 0 counts as 1", 3, 2, 0, 1, 1, (1.0f / 3 + 0.5f) / 2},
    };
    for (const Case& c : kCases) {
        FakeEngine engine;
        engine.max_dim = c.max;
        const core::Image img = filled(c.w, c.h);
        ASSERT_TRUE(recognize(engine, img.view(), "en-US")) << c.name;
        EXPECT_EQ(engine.seen_width, c.seen_w) << c.name;
        EXPECT_EQ(engine.seen_height, c.seen_h) << c.name;
        EXPECT_NEAR(engine.seen_scale, c.scale, 1e-3) << c.name;
    }
}

// The doubled picture is the source sampled bilinearly at the centres of the doubled pixels (edges
// repeated), so small text keeps its round shapes instead of turning blocky.
TEST(OcrRecognize, DoublingInterpolatesBetweenNeighbours) {
    core::Image checker{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 255)};
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            for (int b = 0; b < 3; ++b) checker.pixel(x, y)[b] = (x + y) % 2 ? 255 : 0;
    // Both sources are far narrower than 900 pixels, so recognize doubles them, to 8 x 6 and 10 x
    // 6.
    for (const core::Image& src : {checker, filled(5, 3)}) {
        FakeEngine engine;
        ASSERT_TRUE(recognize(engine, src.view(), "en-US"));
        const std::uint32_t w = src.width * 2, h = src.height * 2;
        ASSERT_EQ(engine.seen_pixels.size(), std::size_t{w} * h * 4);
        // Works out the expected byte independently from the source picture, so the engine's
        // pixels are not compared with the code that made them.
        auto sample = [&](std::uint32_t x, std::uint32_t y, int b) {
            auto axis = [](std::uint32_t o, std::uint32_t n, std::uint32_t& a, std::uint32_t& c,
                           float& t) {
                // The centre of output pixel o lies at (o + 0.5) / 2 - 0.5 in the source. Pixel 0
                // gives -0.25 and is held at 0, pixel 1 gives 0.25, and in a row of four source
                // pixels the last output pixel, 7, gives 3.25 and is held at 3.
                const float s = std::clamp((float(o) + 0.5f) / 2 - 0.5f, 0.0f, float(n - 1));
                a = static_cast<std::uint32_t>(s);
                // At the last source pixel there is no right or lower neighbour, so the pixel is
                // paired with itself. This is how the edge is repeated without reading outside the
                // picture.
                c = std::min(a + 1, n - 1);
                t = s - float(a);
            };
            std::uint32_t x0, x1, y0, y1;
            float tx, ty;
            axis(x, src.width, x0, x1, tx);
            axis(y, src.height, y0, y1, ty);
            auto v = [&](std::uint32_t px, std::uint32_t py) {
                return float(src.pixel(px, py)[b]);
            };
            return (1 - ty) * ((1 - tx) * v(x0, y0) + tx * v(x1, y0)) +
                   ty * ((1 - tx) * v(x0, y1) + tx * v(x1, y1));
        };
        // The fourth byte is compared too. The tolerance of 1 leaves room for either way of
        // rounding to a whole byte.
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (int b = 0; b < 4; ++b)
                    ASSERT_NEAR(engine.seen_pixels[(y * w + x) * 4 + b], sample(x, y, b), 1.0)
                        << src.width << "x" << src.height << " at " << x << "," << y;
    }
}

TEST(OcrRecognize, AnEngineThatEnlargesSmallTextItselfGetsSmallPicturesAsTheyAre) {
    FakeEngine engine;
    // The picture below has the size that the first table expects to be doubled to 1798 x 800, so
    // this flag alone makes the difference.
    engine.enlarges = true;
    const core::Image small = filled(899, 400);
    ASSERT_TRUE(recognize(engine, small.view(), "en-US"));
    EXPECT_EQ(engine.seen_width, 899u);
    EXPECT_EQ(engine.seen_height, 400u);
    EXPECT_EQ(engine.seen_scale, 1.0f);
    // Pictures too large for it are still fitted.
    engine.max_dim = 1000;
    const core::Image wide = filled(2000, 100);
    ASSERT_TRUE(recognize(engine, wide.view(), "en-US"));
    EXPECT_EQ(engine.seen_width, 1000u);
    EXPECT_EQ(engine.seen_height, 50u);
}

TEST(OcrRecognize, BoxesComeBackInTheSourcePixels) {
    struct Case {
        const char* name;
        std::uint32_t w, h, max;
        OcrWord engine_box;
        OcrWord source_box;
    };
    // The way back divides by the factor of each axis. In the fitted case the height 333 * 1000 /
    // 1001 = 332.67 rounds to 333, so y keeps the factor 1. Using the x factor for y as well would
    // give 333.33, which the tolerance of 0.01 refuses.
    const Case kCases[] = {
        {"doubled: halved", 899, 400, 10000, {"w", 100, 50, 30, 20}, {"w", 50, 25, 15, 10}},
        {"own size: unchanged",
         900,
         400,
         10000,
         {"w", 100.5f, 50, 30, 20},
         {"w", 100.5f, 50, 30, 20}},
        // 1001 x 333 fits to 1000 x 333 (x factor 1000/1001, y factor 1): y is not shrunk.
        {"fitted: x and y apart",
         1001,
         333,
         1000,
         {"w", 1000, 333, 1000, 333},
         {"w", 1001, 333, 1001, 333}},
    };
    for (const Case& c : kCases) {
        FakeEngine engine;
        engine.max_dim = c.max;
        const OcrWord& e = c.engine_box;
        engine.answer = one_word("w", e.x, e.y, e.w, e.h);
        const core::Image img = filled(c.w, c.h);
        auto out = recognize(engine, img.view(), "en-US");
        ASSERT_TRUE(out) << c.name;
        // Must stop the test when no line came back, since the next statement indexes the first
        // line and its first word.
        ASSERT_EQ(out->lines.size(), 1u);
        const OcrWord& got = out->lines[0].words[0];
        EXPECT_NEAR(got.x, c.source_box.x, 0.01) << c.name;
        EXPECT_NEAR(got.y, c.source_box.y, 0.01) << c.name;
        EXPECT_NEAR(got.w, c.source_box.w, 0.01) << c.name;
        EXPECT_NEAR(got.h, c.source_box.h, 0.01) << c.name;
    }
}

TEST(OcrRecognize, OutputJoinsLinesAndReportsLanguage) {
    FakeEngine engine;
    EngineOutput answer;
    // The middle line holds a single blank. It is kept in the joined text and in the list, so the
    // lines of the text still correspond to the entries of the list.
    answer.lines = {{"one two", {}}, {" ", {}}, {"three", {}}};
    answer.angle = 1.5;
    engine.answer = answer;
    const core::Image img = filled(40, 40);
    auto out = recognize(engine, img.view(), "ko");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "one two\n \nthree");
    EXPECT_EQ(out->lines.size(), 3u);
    EXPECT_EQ(out->language, "ko");
    EXPECT_EQ(out->angle, 1.5);
    // The time is measured and differs from run to run, so nothing more than its sign can be
    // checked.
    EXPECT_GE(out->ms, 0.0f);
}

// The automatic language: a page the engine is unsure of in the asked language is read in the
// other scripts' languages the engine has, and the surest reading (by the margin) is kept.
TEST(OcrRecognize, AnUnsureReadingIsTriedInTheOtherScripts) {
    struct Case {
        const char* name;
        const char* asked;
        std::vector<std::pair<std::string, float>> confidence;  // by tag; none: no words
        const char* used;
        // Lists the exact order of the attempts: the asked language first, then the engine's other
        // languages in the order the engine gives them.
        std::vector<std::string> tried;
    };
    // At 90 the first reading is accepted and "ko" is not tried, though it would reach 99. At 32
    // the others are read and "ko" wins with 92. In the unsure case "ko" leads by 59 to 40, yet
    // the asked language stays, so a higher number alone is not enough. A reading without words
    // ends the search after one attempt.
    const Case kCases[] = {
        {"sure at once", "en-US", {{"en-US", 90}, {"ko", 99}}, "en-US", {"en-US"}},
        {"korean page",
         "en-US",
         {{"en-US", 32}, {"ko", 92}, {"ja", 60}},
         "ko",
         {"en-US", "ko", "ja"}},
        {"japanese page",
         "ko",
         {{"ko", 20}, {"en-US", 15}, {"ja", 94}},
         "ja",
         {"ko", "en-US", "ja"}},
        {"none sure enough",
         "en-US",
         {{"en-US", 40}, {"ko", 59}, {"ja", 45}},
         "en-US",
         {"en-US", "ko", "ja"}},
        {"no words", "en-US", {}, "en-US", {"en-US"}},
    };
    for (const Case& c : kCases) {
        FakeEngine engine;
        engine.languages = {"en-US", "ko", "ja"};
        std::vector<std::string> tried;
        // Replaces the fixed answer with one that depends on the tag and notes each attempt. The
        // word returned is the tag itself, so the text of the result tells whose reading was kept.
        engine.answer_for = [&](std::string_view tag) -> std::expected<EngineOutput, EngineError> {
            tried.emplace_back(tag);
            for (const auto& [t, conf] : c.confidence)
                if (t == tag) {
                    EngineOutput out = one_word(t, 1, 1, 5, 5);
                    out.confidence = conf;
                    return out;
                }
            return EngineOutput{};
        };
        // The temporary picture lives to the end of this statement, which keeps its view valid for
        // the repeated readings inside the call.
        auto out = recognize_any_script(engine, filled(40, 40).view(), c.asked);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->language, c.used) << c.name;
        EXPECT_EQ(tried, c.tried) << c.name;
        // Without words there is no text that could name the language, so that case is judged by
        // the reported language and the attempts.
        if (!c.confidence.empty()) {
            EXPECT_EQ(out->text, c.used) << c.name;
        }
    }
}

TEST(OcrRecognize, EmptyImageAnswersAtOnce) {
    FakeEngine engine;
    // Asking for the maximum size would now fail the call. The successes below thus prove that an
    // empty picture is answered before the engine is asked anything.
    engine.max_dim = std::unexpected(EngineError{"never asked", 1});
    const std::uint8_t none[4] = {};
    for (auto [w, h] : {std::pair{0u, 100u}, std::pair{100u, 0u}}) {
        auto out = recognize(engine, core::ImageView{none, 0, w * 4, w, h}, "en-US");
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->lines.empty());
        EXPECT_EQ(out->ms, 0.0f);
        EXPECT_EQ(out->language, "");
    }
    EXPECT_EQ(engine.calls, 0);
}

TEST(OcrRecognize, LanguageChoiceAndFailureTexts) {
    struct Case {
        const char* name;
        const char* tag;
        // The language to fall back on when the asked tag is empty, malformed or not supported.
        // Without a value there is nothing to fall back on, and recognition ends with the missing
        // language pack error.
        std::optional<std::string> profile;
        std::vector<std::string> languages;
        core::Result<std::string> outcome;  // the tag used, or the error
    };
    const Case kCases[] = {
        {"supported tag", "ko", "en-US", {"en-US", "ko"}, "ko"},
        {"unsupported tag falls back to the profile", "ja", "en-US", {"en-US"}, "en-US"},
        {"malformed tag falls back", "!!", "ko", {"ko"}, "ko"},
        {"empty tag uses the profile", "", "ko", {"ko"}, "ko"},
        {"nothing at all",
         "en-US",
         std::nullopt,
         {},
         core::fail_text(std::string(kNoLanguagePack))},
    };
    for (const Case& c : kCases) {
        FakeEngine engine;
        engine.profile = c.profile;
        engine.languages = c.languages;
        const core::Image img = filled(30, 30);
        auto out = recognize(engine, img.view(), c.tag);
        ASSERT_EQ(out.has_value(), c.outcome.has_value()) << c.name;
        if (out) {
            // The tag given to the engine and the one reported to the caller are both checked,
            // because after a fallback neither is the tag that was asked for.
            EXPECT_EQ(engine.seen_tag, *c.outcome) << c.name;
            EXPECT_EQ(out->language, *c.outcome) << c.name;
        } else {
            EXPECT_EQ(out.error().kind, core::CoreError::Kind::Other) << c.name;
            EXPECT_EQ(out.error(), c.outcome.error()) << c.name;
            EXPECT_TRUE(is_no_language_pack(out.error())) << c.name;
            EXPECT_NE(out.error().text.find("language pack"), std::string::npos);
            // Fixes the length of the whole message, so any rewording that changes its length must
            // change this number as well.
            EXPECT_EQ(out.error().text.size(), 82u);
        }
    }
    FakeEngine failing;
    // An engine error comes out as its text behind "OCR: " with the code as eight hexadecimal
    // digits, padded with zeros. It must not be taken for a missing language pack.
    failing.answer = std::unexpected(EngineError{"busy", 0x8000000a});
    const core::Image img = filled(30, 30);
    const auto busy = recognize(failing, img.view(), "en-US");
    EXPECT_EQ(core::format_core_error(busy.error()), "OCR: busy (0x8000000a)");
    EXPECT_FALSE(is_no_language_pack(busy.error()));
    // The "busy" answer is still set, yet the text below is that of the size query. The maximum
    // size is therefore asked for before the picture is read.
    failing.max_dim = std::unexpected(EngineError{"no class", 0});
    EXPECT_EQ(core::format_core_error(recognize(failing, img.view(), "en-US").error()),
              "OCR: no class (0x00000000)");
}

}  // namespace
}  // namespace zv::ocr
