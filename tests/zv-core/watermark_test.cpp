#include "zv-core/watermark_pixels.h"

#include <gtest/gtest.h>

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
            if (x < 2) p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
            else if (y < 2) p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
            else p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
        }
    }
    img.pixel(1, 1)[3] = 51;  // one translucent pixel in the top-left block
    const auto out = resample_logo(img, 2, 2);
    ASSERT_EQ(out.size(), 16u);
    const float a = (3.0f + 0.2f) / 4.0f;
    EXPECT_FLOAT_EQ(out[0], a);  // premultiplied red
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[3], a);
    for (int c = 4; c < 8; ++c) EXPECT_FLOAT_EQ(out[c], 0.0f);  // transparent block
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

}  // namespace
}  // namespace zv::core::watermark
