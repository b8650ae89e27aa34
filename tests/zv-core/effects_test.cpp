#include "zv-core/effects.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::core {
namespace {

// Pixel (x, y) is (x % 256, y % 256, 77, 255) in B, G, R, A.
Image pattern(std::uint32_t w, std::uint32_t h) {
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = 77, p[3] = 255;
        }
    }
    return img;
}

void expect_transparent_white(const Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    EXPECT_EQ(p[0], 255) << x << "," << y;
    EXPECT_EQ(p[1], 255) << x << "," << y;
    EXPECT_EQ(p[2], 255) << x << "," << y;
    EXPECT_EQ(p[3], 0) << x << "," << y;
}

void expect_source(const Image& out, std::uint32_t ox, std::uint32_t oy, const Image& src,
                   std::uint32_t x, std::uint32_t y, std::uint8_t alpha) {
    const std::uint8_t* p = out.pixel(ox, oy);
    const std::uint8_t* s = src.pixel(x, y);
    EXPECT_EQ(p[0], s[0]) << x << "," << y;
    EXPECT_EQ(p[1], s[1]) << x << "," << y;
    EXPECT_EQ(p[2], s[2]) << x << "," << y;
    EXPECT_EQ(p[3], alpha) << x << "," << y;
}

TEST(WindowEffects, SizesByDpi) {
    struct Case {
        std::uint32_t dpi, radius, shadow;
    };
    for (const Case c : {Case{96, 8, 24}, Case{120, 10, 30}, Case{144, 12, 36}, Case{192, 16, 48},
                         Case{72, 8, 24}, Case{0, 8, 24}}) {
        const EffectSizes s = effect_sizes(200, 100, true, true, c.dpi);
        EXPECT_EQ(s.radius, c.radius) << c.dpi;
        EXPECT_EQ(s.shadow, c.shadow) << c.dpi;
        EXPECT_EQ(s.margin, 2 * c.shadow);
        EXPECT_EQ(s.drop, c.shadow / 2);
        EXPECT_EQ(s.out_width, 200 + 4 * c.shadow);
        EXPECT_EQ(s.out_height, 100 + 4 * c.shadow + c.shadow / 2);
    }
    // The radius is limited to half of each side; the shadow switch off gives no shadow.
    EXPECT_EQ(effect_sizes(10, 30, true, false, 192).radius, 5u);
    EXPECT_EQ(effect_sizes(1, 30, true, false, 96).radius, 0u);
    EXPECT_EQ(effect_sizes(200, 100, false, false, 96).shadow, 0u);
    EXPECT_EQ(effect_sizes(200, 100, false, true, 96).blur, 12u);
}

TEST(WindowEffects, CornersAt96Dpi) {
    const Image src = pattern(200, 100);
    const Image out = apply_window_effects(src, true, false, 96);
    ASSERT_EQ(out.width, 200u);
    ASSERT_EQ(out.height, 100u);
    // Each corner square is shaped the same way, mirrored.
    for (auto [x, y] : {std::pair{0u, 0u}, {199u, 0u}, {0u, 99u}, {199u, 99u}}) {
        expect_transparent_white(out, x, y);
    }
    expect_transparent_white(out, 1, 1);
    expect_transparent_white(out, 198, 98);
    // (2, 2): coverage 8 - sqrt(2 * 5.5^2) + 0.5 = 0.7218, alpha 184, colours kept.
    expect_source(out, 2, 2, src, 2, 2, 184);
    expect_source(out, 197, 97, src, 197, 97, 184);
    expect_source(out, 3, 3, src, 3, 3, 255);
    // Outside the corner squares every pixel is the source's, opaque.
    for (std::uint32_t y = 0; y < 100; ++y) {
        for (std::uint32_t x = 8; x < 192; ++x) expect_source(out, x, y, src, x, y, 255);
    }
    for (std::uint32_t y = 8; y < 92; ++y) expect_source(out, 0, y, src, 0, y, 255);
}

TEST(WindowEffects, ShadowAt96Dpi) {
    const Image src = pattern(200, 100);
    const Image out = apply_window_effects(src, false, true, 96);
    ASSERT_EQ(out.width, 296u);
    ASSERT_EQ(out.height, 208u);
    // The window sits at (48, 48) unchanged and opaque.
    for (std::uint32_t y = 0; y < 100; y += 7) {
        for (std::uint32_t x = 0; x < 200; x += 3)
            expect_source(out, x + 48, y + 48, src, x, y, 255);
    }
    expect_source(out, 48, 48, src, 0, 0, 255);
    expect_source(out, 247, 147, src, 199, 99, 255);
    // Far margins are transparent white.
    expect_transparent_white(out, 0, 0);
    expect_transparent_white(out, 295, 207);
    expect_transparent_white(out, 148, 2);
    // The shadow is black and lies 12 pixels lower: rows 60..159 hold the dropped shape, so
    // its alpha is mirrored about row 109.5 and column 147.5.
    const std::uint8_t* below = out.pixel(148, 165);
    EXPECT_EQ(below[0], 0);
    EXPECT_EQ(below[1], 0);
    EXPECT_EQ(below[2], 0);
    EXPECT_GT(below[3], 0);
    EXPECT_LT(below[3], 115);  // at most 45 % opacity
    for (std::uint32_t k : {13u, 16u, 20u, 26u}) {
        const int top = out.pixel(148, 60 - k)[3];
        const int bottom = out.pixel(148, 159 + k)[3];
        EXPECT_LE(std::abs(top - bottom), 1) << k;
        const int left = out.pixel(48 - k + 12, 109)[3];
        const int right = out.pixel(247 + k - 12, 109)[3];
        EXPECT_LE(std::abs(left - right), 1) << k;
    }
    // The shadow fades with distance from the dropped shape.
    EXPECT_GE(out.pixel(148, 170)[3], out.pixel(148, 180)[3]);
    EXPECT_GT(out.pixel(148, 148)[3], out.pixel(148, 47)[3]);  // dropped: more below than above
}

TEST(WindowEffects, BothAt144Dpi) {
    const Image src = pattern(120, 80);
    const Image out = apply_window_effects(src, true, true, 144);
    ASSERT_EQ(out.width, 120u + 144);
    ASSERT_EQ(out.height, 80u + 162);
    // The window's corner pixel has no coverage: only the shadow's black remains under it.
    const std::uint8_t* corner = out.pixel(72, 72);
    EXPECT_EQ(corner[0], 0);
    EXPECT_EQ(corner[2], 0);
    EXPECT_GT(corner[3], 0);
    EXPECT_LT(corner[3], 115);
    // (72 + 3, 72 + 3) at r = 12: coverage 12 - sqrt(2 * 8.5^2) + 0.5 = 0.479 over the shadow.
    const std::uint8_t* edge = out.pixel(75, 75);
    EXPECT_GT(edge[3], 122);
    EXPECT_LT(edge[3], 255);
    // Inside the window: unchanged and opaque.
    expect_source(out, 72 + 60, 72 + 40, src, 60, 40, 255);
    expect_source(out, 72 + 12, 72, src, 12, 0, 255);
    expect_transparent_white(out, 0, 0);
}

TEST(WindowEffects, NothingApplies) {
    const Image src = pattern(1, 40);
    EXPECT_EQ(apply_window_effects(src, true, false, 96), src);  // radius becomes 0
    const Image wide = pattern(30, 20);
    EXPECT_EQ(apply_window_effects(wide, false, false, 144), wide);
    EXPECT_EQ(apply_window_effects(Image{}, true, true, 96), Image{});
    // A one-pixel window still gets a shadow.
    EXPECT_EQ(apply_window_effects(src, true, true, 96).width, 1u + 96);
}

}  // namespace
}  // namespace zv::core
