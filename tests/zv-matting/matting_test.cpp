// The pixel work of background removal: the resampler's taps and planes, the mask from the
// model's logits, the mask applied to alpha, the subject test and the model input's checks.

#include "zv-matting/matting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

using namespace zv::matting;

TEST(ResampleWeights, UpscalingInterpolatesBetweenTheTwoNearestSamples) {
    // 2 -> 4: centres 0.25, 0.75, 1.25, 1.75 on samples at 0.5 and 1.5.
    const auto taps = resample_weights(2, 4);
    ASSERT_EQ(taps.size(), 4u);
    // Target 1 at 0.75 is 0.25 from sample 0 and 0.75 from sample 1, which gives weights 0.75 and
    // 0.25. Targets 0 and 3 lie outside the outermost sample centres, so the edge sample takes the
    // full weight.
    const std::vector<Taps> kWant = {
        {0, {1.0f}}, {0, {0.75f, 0.25f}}, {0, {0.25f, 0.75f}}, {1, {1.0f}}};
    // Leading and trailing zero taps may be present; compare the effective weights per sample.
    for (std::size_t i = 0; i < 4; ++i) {
        // Both sides are summed per source sample, so a different split into taps still compares
        // equal; at() throws if a tap reaches past the two samples.
        std::vector<float> got(2, 0.0f), want(2, 0.0f);
        for (std::size_t k = 0; k < taps[i].weights.size(); ++k)
            got.at(taps[i].first + k) += taps[i].weights[k];
        for (std::size_t k = 0; k < kWant[i].weights.size(); ++k)
            want.at(kWant[i].first + k) += kWant[i].weights[k];
        EXPECT_EQ(got, want) << "target " << i;
    }
}

TEST(ResampleWeights, ReducingAveragesOverTwiceTheFactorWithTentWeights) {
    // 8 -> 2: scale 4, radius 4; the first target's centre 2 reads samples 0..5 with weights
    // 1 - |j + 0.5 - 2| / 4 = 0.625, 0.875, 0.875, 0.625, 0.375, 0.125 (sum 3.5).
    const auto taps = resample_weights(8, 2);
    ASSERT_EQ(taps[0].first, 0u);
    const std::vector<float> kRaw = {0.625f, 0.875f, 0.875f, 0.625f, 0.375f, 0.125f};
    // The tent spans -2 to 6 and is cut at the plane's edge. Sample 6, centred at 6.5, is already
    // outside, and the equal count means no zero taps are stored here.
    ASSERT_EQ(taps[0].weights.size(), kRaw.size());
    // Dividing by the sum that is left, 3.5 instead of the full tent's 4, keeps the edge from
    // darkening.
    for (std::size_t k = 0; k < kRaw.size(); ++k)
        EXPECT_FLOAT_EQ(taps[0].weights[k], kRaw[k] / 3.5f);
    for (const auto& t : taps)
        EXPECT_NEAR(std::accumulate(t.weights.begin(), t.weights.end(), 0.0f), 1.0f, 1e-6f);
}

TEST(ResizePlane, OneSampleFillsTheTargetAndEqualSizesCopy) {
    const std::vector<float> one = {0.3f};
    const auto big = resize_plane(one, 1, 1, 5, 3);
    ASSERT_TRUE(big.has_value());
    for (const float v : *big) EXPECT_EQ(v, 0.3f);
    const std::vector<float> plane = {1, 2, 3, 4, 5, 6};
    // Equal sizes must give back the very same floats, so this compares exactly and not within a
    // tolerance.
    EXPECT_EQ(*resize_plane(plane, 3, 2, 3, 2), plane);
    // 1024 x 1 averaged to 1 x 1 is the tent-weighted mean: a ramp averages to its middle.
    std::vector<float> ramp(1024);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    // The weights are symmetric about the centre, so the ramp 0..1023 gives (0 + 1023) / 2 =
    // 511.5; the tolerance leaves room for float rounding over 1024 terms.
    EXPECT_NEAR((*resize_plane(ramp, 1024, 1, 1, 1))[0], 511.5f, 1e-2f);
}

TEST(ResizePlane, APlaneOfTheWrongLengthIsAFault) {
    const std::vector<float> plane(5);
    // A 3 x 2 plane needs 6 values and gets 5.
    const auto r = resize_plane(plane, 3, 2, 6, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "plane size");
    EXPECT_TRUE(r.error().fault);
}

TEST(MaskToAlpha, LogitsBecomeBytesRoundedHalfAwayFromZero) {
    const struct {
        const char* name;
        float logit;
        std::uint8_t byte;
    } kCases[] = {{"zero-is-half", 0.0f, 128},  // 0.5 x 255 = 127.5
                  {"very-positive", 80.0f, 255},
                  {"very-negative", -80.0f, 0},
                  {"one", 1.0f, 186}};  // 0.7311 x 255 = 186.4
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A constant plane at the model's own side has nothing to interpolate, so the byte shows
        // only the sigmoid, 1 / (1 + e^-x), and the rounding.
        const std::vector<float> logits(kModelPixels, c.logit);
        const auto mask = mask_to_alpha(logits, kModelSide, kModelSide);
        ASSERT_TRUE(mask.has_value());
        EXPECT_EQ((*mask)[0], c.byte);
        EXPECT_EQ((*mask)[kModelPixels - 1], c.byte);
    }
}

TEST(MaskToAlpha, RefusesOtherCountsAndSizes) {
    const std::vector<float> short_out(1000);
    EXPECT_EQ(mask_to_alpha(short_out, 4, 4).error().text, "unexpected output size 1000");
    const std::vector<float> logits(kModelPixels);
    // The logits have the right count here, so the refusal comes from the target size: a zero
    // side, then 10'001 x 10'000 = 100'010'000 pixels.
    EXPECT_EQ(mask_to_alpha(logits, 0, 4).error().text, "bad image size");
    EXPECT_EQ(mask_to_alpha(logits, 10'001, 10'000).error().text, "bad image size");
}

// The new alpha is alpha x mask / 255, rounded: 128 / 255 = 0.502 becomes 1, while 127 / 255 =
// 0.498 becomes 0. A pixel whose alpha reaches 0 loses its colour too, so no hidden colour stays
// behind.
TEST(ApplyMask, ProductsBelow128ClearThePixel) {
    const struct {
        const char* name;
        std::uint8_t alpha, mask;
        std::array<std::uint8_t, 4> want;
    } kCases[] = {
        {"product-127-clears", 127, 1, {0, 0, 0, 0}},
        {"product-128-keeps-colour", 128, 1, {10, 20, 30, 1}},
        {"full-stays-full", 255, 255, {10, 20, 30, 255}},
        {"half-rounds", 255, 128, {10, 20, 30, 128}},
        {"transparent-clears", 0, 255, {0, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> pixel = {10, 20, 30, c.alpha};
        const std::vector<std::uint8_t> mask = {c.mask};
        // The pixels are changed in place; the mask holds one byte for each four-byte pixel.
        ASSERT_TRUE(apply_mask(pixel, mask).has_value());
        EXPECT_EQ(pixel, std::vector<std::uint8_t>(c.want.begin(), c.want.end()));
    }
    std::vector<std::uint8_t> pixels(8);
    const std::vector<std::uint8_t> mask(3);
    // 8 bytes are two pixels, so a mask of 3 does not fit.
    EXPECT_EQ(apply_mask(pixels, mask).error().text, "mask size");
}

TEST(SubjectFound, ExactlyTwoPerThousandPasses) {
    const struct {
        const char* name;
        std::size_t length, subject;
        std::uint8_t value;
        bool found;
    } kCases[] = {{"exactly-0.2-percent", 1000, 2, 128, true},
                  {"below", 1000, 1, 255, false},
                  {"127-is-background", 1000, 500, 127, false},
                  {"one-of-500", 500, 1, 200, true},
                  {"empty", 0, 0, 0, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> mask(c.length, 0);
        for (std::size_t i = 0; i < c.subject; ++i) mask[i] = c.value;
        EXPECT_EQ(subject_found(mask), c.found);
    }
}

TEST(ModelInput, ChecksInOrderThenCompositesOverWhiteAndNormalises) {
    const std::vector<std::uint8_t> none;
    // The same empty buffer goes into all three calls, so the texts show the order of the checks:
    // the 10'001 x 10'000 call also has the wrong length, yet its size is reported first. Only the
    // 2 x 2 call, which needs 16 bytes, gets as far as the length.
    EXPECT_EQ(model_input(none, 0, 5).error().text, "empty image");
    EXPECT_EQ(model_input(none, 10'001, 10'000).error().text, "image too large (10001x10000)");
    EXPECT_EQ(model_input(none, 2, 2).error().text, "bad buffer length");
    // One transparent pixel reads as white; one opaque pixel with red 255, green 0, blue 51.
    const struct {
        const char* name;
        // Bytes come in as blue, green, red, alpha, while the expected values are red, green,
        // blue: blue 51 / 255 = 0.2 ends up last.
        std::array<std::uint8_t, 4> bgra;
        std::array<float, 3> rgb;
    } kCases[] = {{"transparent-is-white", {9, 99, 199, 0}, {1.0f, 1.0f, 1.0f}},
                  {"opaque-keeps-colour", {51, 0, 255, 255}, {1.0f, 0.0f, 0.2f}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> pixel(c.bgra.begin(), c.bgra.end());
        const auto input = model_input(pixel, 1, 1);
        ASSERT_TRUE(input.has_value());
        ASSERT_EQ(input->size(), kModelInputFloats);
        // The output is planar: all of red, then green, then blue, each kModelPixels long. A
        // single source pixel fills the whole input, so the first and last value of each plane
        // must agree.
        for (int ch = 0; ch < 3; ++ch) {
            const float want = (c.rgb[ch] - kMean[ch]) / kStd[ch];
            EXPECT_NEAR((*input)[ch * kModelPixels], want, 1e-5f);
            EXPECT_NEAR((*input)[ch * kModelPixels + kModelPixels - 1], want, 1e-5f);
        }
    }
}

}  // namespace
