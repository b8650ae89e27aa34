/*
 * Rounds a window capture's corners and lays the capture over a soft shadow on a larger canvas.
 * The DPI is first turned into pixel sizes, then a coverage mask is made from the radius. That
 * mask is used twice, as the shape to blur into a shadow and as the window's own opacity, so both
 * have the same outline. The final loop blends the two into straight, not premultiplied, colour;
 * the alpha it writes comes from mask and shadow, not from the source pixel.
 */
#include "zv-core/effects.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zv::core {
namespace {

std::uint8_t round_byte(float v) {
    // Clamping has to come before the cast, since converting an out-of-range float to a byte is
    // undefined.
    const float r = std::round(v);  // halves away from zero
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// One running-sum box pass over n values spaced `step` apart, radius b, outside counting 0.
void box_pass(float* base, std::size_t n, std::size_t step, std::size_t b,
              std::vector<float>& scratch) {
    scratch.resize(n);
    // The divisor stays 2b + 1 near the ends too, so values fade there as if zeros lay beyond.
    const float inv = 1.0f / static_cast<float>(2 * b + 1);
    float sum = 0;
    // Preloads the first b values, so that adding base[b] at i = 0 completes the first window.
    // With b = 2 and n = 5 the sum starts as v0 + v1, gains v2 at i = 0, and at i = 3 gains
    // nothing and drops v0.
    for (std::size_t i = 0; i < std::min(b, n); ++i) sum += base[i * step];
    for (std::size_t i = 0; i < n; ++i) {
        if (i + b < n) sum += base[(i + b) * step];
        if (i > b) sum -= base[(i - b - 1) * step];
        // Results wait in scratch because the subtraction above still needs the old values behind
        // i.
        scratch[i] = sum * inv;
    }
    for (std::size_t i = 0; i < n; ++i) base[i * step] = scratch[i];
}

}  // namespace

std::uint32_t effects_dpi(std::uint32_t reported) { return std::max(reported, kEffectsBaseDpi); }

EffectSizes effect_sizes(std::uint32_t width, std::uint32_t height, bool corners, bool shadow,
                         std::uint32_t dpi) {
    const std::uint64_t d = effects_dpi(dpi);
    EffectSizes s;
    if (corners) {
        // Adding 48 before dividing by 96 rounds to the nearest pixel: 8 at 96 DPI, 12 at 144. A
        // window 10 pixels wide then limits the radius to 5.
        std::uint64_t r = (8 * d + 48) / 96;
        r = std::min<std::uint64_t>(r, width / 2);
        r = std::min<std::uint64_t>(r, height / 2);
        s.radius = static_cast<std::uint32_t>(r);
    }
    if (shadow) s.shadow = static_cast<std::uint32_t>((24 * d + 48) / 96);
    s.margin = 2 * s.shadow;
    s.drop = s.shadow / 2;
    s.blur = std::max<std::uint32_t>(1, s.shadow / 2);
    // At 96 DPI the shadow is 24, so an 800 x 600 window gives 896 x 708. The sums are 64-bit so
    // that they cannot wrap before the pixel limit is tested.
    s.out_width = std::uint64_t{width} + 4ull * s.shadow;
    s.out_height = std::uint64_t{height} + 4ull * s.shadow + s.shadow / 2;
    return s;
}

Image apply_window_effects(Image image, bool corners, bool shadow, std::uint32_t dpi) {
    const std::uint32_t w = image.width, h = image.height;
    if ((!corners && !shadow) || w == 0 || h == 0) return image;
    // The loops below index by width and height, so a buffer of another size is handed back
    // untouched.
    if (image.data.size() != std::size_t{w} * h * kBytesPerPixel) return image;
    const EffectSizes es = effect_sizes(w, h, corners, shadow, dpi);
    if (es.radius == 0 && es.shadow == 0) return image;
    if (es.out_width * es.out_height > kEffectsMaxPixels) return image;
    const std::size_t W = es.out_width, H = es.out_height;
    const std::size_t m = es.margin;

    // Coverage of the rounded window.
    std::vector<float> cover(std::size_t{w} * h, 1.0f);
    if (es.radius > 0) {
        const float r = static_cast<float>(es.radius);
        const float fw = static_cast<float>(w), fh = static_cast<float>(h);
        for (std::uint32_t y = 0; y < h; ++y) {
            const float py = static_cast<float>(y) + 0.5f;
            float cy;
            if (py < r)
                cy = r;
            else if (py > fh - r)
                cy = fh - r;
            else
                continue;
            for (std::uint32_t x = 0; x < w; ++x) {
                const float px = static_cast<float>(x) + 0.5f;
                float cx;
                if (px < r)
                    cx = r;
                else if (px > fw - r)
                    cx = fw - r;
                else
                    continue;
                const float dx = px - cx, dy = py - cy;
                // A ramp one pixel wide smooths the arc. With radius 8, pixel (0, 0) lies 10.6
                // from the centre and gets 0, while pixel (2, 2) lies 7.8 away and gets about
                // 0.72.
                cover[std::size_t{y} * w + x] =
                    std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
            }
        }
    }

    // The shadow plane: the window's shape, dropped and blurred.
    std::vector<float> plane;
    if (es.shadow > 0) {
        plane.assign(W * H, 0.0f);
        for (std::uint32_t y = 0; y < h; ++y) {
            std::copy_n(cover.data() + std::size_t{y} * w, w,
                        plane.data() + (y + m + es.drop) * W + m);
        }
        std::vector<float> scratch;
        // Repeated box passes come close to a Gaussian blur. Each spreads the shape by es.blur, so
        // at shadow 24 three passes reach 36 pixels, inside the margin of 48, and the canvas edge
        // does not cut the shadow.
        for (int pass = 0; pass < kShadowBlurPasses; ++pass) {
            for (std::size_t y = 0; y < H; ++y)
                box_pass(plane.data() + y * W, W, 1, es.blur, scratch);
            for (std::size_t x = 0; x < W; ++x) box_pass(plane.data() + x, H, W, es.blur, scratch);
        }
    }

    Image out{static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H),
              std::vector<std::uint8_t>(W * H * kBytesPerPixel)};
    for (std::size_t y = 0; y < H; ++y) {
        for (std::size_t x = 0; x < W; ++x) {
            const float sa = plane.empty() ? 0.0f : plane[y * W + x] * kShadowOpacity;
            float c = 0;
            const std::uint8_t* src = nullptr;
            const std::int64_t ix = static_cast<std::int64_t>(x) - static_cast<std::int64_t>(m);
            const std::int64_t iy = static_cast<std::int64_t>(y) - static_cast<std::int64_t>(m);
            if (ix >= 0 && ix < w && iy >= 0 && iy < h) {
                c = cover[static_cast<std::size_t>(iy) * w + static_cast<std::size_t>(ix)];
                src = image.pixel(static_cast<std::uint32_t>(ix), static_cast<std::uint32_t>(iy));
            }
            const float a = sa * (1.0f - c) + c;
            std::uint8_t* dst = out.data.data() + (y * W + x) * kBytesPerPixel;
            // Keeps the division below away from zero; alpha this small would round to 0 anyway.
            if (a <= kEffectsAlphaThreshold) {
                dst[0] = dst[1] = dst[2] = 255;
                dst[3] = 0;
                continue;
            }
            for (int ch = 0; ch < 3; ++ch) {
                const float colour = src ? static_cast<float>(src[ch]) : 0.0f;
                // Black shadow adds no colour, only alpha. With c = 0.5, sa = 0.2 and a colour of
                // 200, a is 0.6, the stored colour 167 and the stored alpha 153.
                dst[ch] = round_byte(c * colour / a);
            }
            dst[3] = round_byte(a * 255.0f);
        }
    }
    return out;
}

}  // namespace zv::core
