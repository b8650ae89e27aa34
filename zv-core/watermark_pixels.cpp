/*
 * Does the arithmetic beneath the watermarks, with no state between calls. A logo becomes a
 * premultiplied float layer in `resample_logo`, which weights its pixels with the taps of
 * `axis_weights`; `layer_to_rgba8` turns such a layer into straight-alpha bytes, and the two blend
 * functions lay such bytes over a target, differing only in channel order. Image and mask sizes
 * are checked against their buffers first: one that is too short leaves the target or mask
 * unchanged, or the resampled layer all zero.
 */
#include "zv-core/watermark_pixels.h"

#include <algorithm>
#include <cmath>

namespace zv::core::watermark {
namespace {

// Straight-alpha source-over of one pixel; `order` maps source channel i to target byte.
inline void blend_pixel(std::uint8_t* dst, const std::uint8_t* src, const int (&order)[3]) {
    const std::uint32_t a = src[3];
    if (a == 0) return;
    if (a == 255) {
        for (int i = 0; i < 3; ++i) dst[order[i]] = src[i];
        dst[3] = 255;
        return;
    }
    // The weights are scaled by 255 * 255 to stay in integers: `s` for the source, `o` for what
    // shows through, `t` for the resulting alpha. `t` is above 0 because `a` is, and the sums fit
    // in 32 bits. With a = 128 over an opaque target, s = 32640, o = 32385 and t = 65025, so 200
    // over 100 gives 150. Over an empty target o is 0 and the source comes out unchanged.
    const std::uint32_t d = dst[3];
    const std::uint32_t o = (255 - a) * d;
    const std::uint32_t s = 255 * a;
    const std::uint32_t t = o + s;
    std::uint8_t out[3];
    for (int i = 0; i < 3; ++i) {
        out[i] = static_cast<std::uint8_t>((src[i] * s + dst[order[i]] * o + t / 2) / t);
    }
    for (int i = 0; i < 3; ++i) dst[order[i]] = out[i];
    dst[3] = static_cast<std::uint8_t>((t + 127) / 255);
}

void blend_generic(std::span<std::uint8_t> target, std::uint32_t tw, std::uint32_t th,
                   std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                   std::int64_t x, std::int64_t y, const int (&order)[3]) {
    if (target.size() < std::size_t{tw} * th * 4 || source.size() < std::size_t{sw} * sh * 4) {
        return;
    }
    // Clips to the overlap in target coordinates. With x = -3, sw = 10 and tw = 100, columns 0 to
    // 6 are drawn from source columns 3 to 9. Without an overlap the loops do not run.
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + sw, tw);
    const std::int64_t y1 = std::min<std::int64_t>(y + sh, th);
    for (std::int64_t ty = y0; ty < y1; ++ty) {
        const std::size_t sy = static_cast<std::size_t>(ty - y);
        for (std::int64_t tx = x0; tx < x1; ++tx) {
            const std::size_t sx = static_cast<std::size_t>(tx - x);
            blend_pixel(target.data() + (static_cast<std::size_t>(ty) * tw + tx) * 4,
                        source.data() + (sy * sw + sx) * 4, order);
        }
    }
}

// Clamping before the cast keeps the value in byte range; 0.5 becomes 127.5 and rounds to 128.
std::uint8_t round_unit(float v) {
    const float r = std::round(v * 255.0f);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

void box_blur(std::span<float> mask, std::uint32_t width, std::uint32_t height,
              std::uint32_t radius) {
    if (width == 0 || height == 0 || radius == 0) return;
    if (mask.size() < std::size_t{width} * height) return;
    // The divisor is the full window even at the edges, so coverage fades there: with radius 1 the
    // row 1, 1, 1 becomes 2/3, 1, 2/3.
    const float inv = 1.0f / static_cast<float>(2ull * radius + 1);
    // Signed, so that `i - r` can go below zero before it is clamped.
    const std::int64_t r = radius;
    // Results collect here because later sums in the same row or column still need the unblurred
    // values. One buffer of the longer side serves both passes.
    std::vector<float> scratch(std::max(width, height));
    for (std::uint32_t y = 0; y < height; ++y) {
        float* row = mask.data() + std::size_t{y} * width;
        for (std::int64_t i = 0; i < width; ++i) {
            float sum = 0;
            const std::int64_t hi = std::min<std::int64_t>(width - 1, i + r);
            for (std::int64_t k = std::max<std::int64_t>(0, i - r); k <= hi; ++k) sum += row[k];
            scratch[i] = sum * inv;
        }
        std::copy_n(scratch.data(), width, row);
    }
    for (std::uint32_t x = 0; x < width; ++x) {
        for (std::int64_t j = 0; j < height; ++j) {
            float sum = 0;
            const std::int64_t hi = std::min<std::int64_t>(height - 1, j + r);
            for (std::int64_t k = std::max<std::int64_t>(0, j - r); k <= hi; ++k) {
                sum += mask[static_cast<std::size_t>(k) * width + x];
            }
            scratch[j] = sum * inv;
        }
        for (std::uint32_t j = 0; j < height; ++j) mask[std::size_t{j} * width + x] = scratch[j];
    }
}

std::vector<std::vector<Tap>> axis_weights(float scale, std::uint64_t first, std::uint64_t last,
                                           std::uint64_t n) {
    std::vector<std::vector<Tap>> out;
    if (last <= first || n == 0) return out;
    out.reserve(last - first);
    for (std::uint64_t t = first; t < last; ++t) {
        std::vector<Tap> taps;
        // Shrinking: each target index covers [lo, hi) of the source, and a source pixel weighs as
        // much as its share of that span. From 5 to 2 pixels, scale is 2.5 and target 0 takes
        // pixels 0, 1 and 2 with 0.4, 0.4 and 0.2.
        if (scale > 1.0f) {
            const float lo = static_cast<float>(t) * scale;
            const float hi = static_cast<float>(t + 1) * scale;
            for (std::uint64_t k = static_cast<std::uint64_t>(std::floor(lo));
                 k < n && static_cast<float>(k) < hi; ++k) {
                const float kf = static_cast<float>(k);
                const float w = (std::min(kf + 1.0f, hi) - std::max(kf, lo)) / scale;
                if (w != 0.0f) taps.push_back({k, w});
            }
        } else {
            // Aligns pixel centres, then clamps so that the borders repeat the edge pixel. From 2
            // to 4 pixels, scale is 0.5: target 0 lands at -0.25 and takes pixel 0 alone, target 1
            // lands at 0.25 and takes 0.75 of pixel 0 and 0.25 of pixel 1.
            float u = scale * (static_cast<float>(t) + 0.5f) - 0.5f;
            u = std::clamp(u, 0.0f, static_cast<float>(n - 1));
            const std::uint64_t k = static_cast<std::uint64_t>(std::floor(u));
            const float f = u - static_cast<float>(k);
            if (k + 1 < n && f > 0.0f) {
                taps.push_back({k, 1.0f - f});
                taps.push_back({k + 1, f});
            } else {
                taps.push_back({k, 1.0f});
            }
        }
        out.push_back(std::move(taps));
    }
    return out;
}

std::vector<float> resample_logo(const Image& image, std::uint32_t tw, std::uint32_t th) {
    std::vector<float> out(std::size_t{tw} * th * 4, 0.0f);
    if (tw == 0 || th == 0 || image.width == 0 || image.height == 0) return out;
    if (image.data.size() < std::size_t{image.width} * image.height * 4) return out;
    // Both ranges start at 0, so `cols[x]` and `rows[y]` can be indexed by target position
    // directly.
    const auto cols =
        axis_weights(static_cast<float>(image.width) / static_cast<float>(tw), 0, tw, image.width);
    const auto rows = axis_weights(static_cast<float>(image.height) / static_cast<float>(th), 0, th,
                                   image.height);
    for (std::uint32_t y = 0; y < th; ++y) {
        for (std::uint32_t x = 0; x < tw; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (const Tap& ry : rows[y]) {
                for (const Tap& cx : cols[x]) {
                    const std::uint8_t* p = image.pixel(static_cast<std::uint32_t>(cx.index),
                                                        static_cast<std::uint32_t>(ry.index));
                    // Colours are weighted by alpha before they are summed, so the hidden colour
                    // of a transparent pixel does not bleed in. Opaque red averaged equally with a
                    // transparent pixel gives red 0.5 and alpha 0.5, which `layer_to_rgba8` at
                    // factor 1 turns back into red 255 with alpha 128.
                    const float w = ry.weight * cx.weight * (p[3] / 255.0f);
                    acc[0] += w * (p[2] / 255.0f);
                    acc[1] += w * (p[1] / 255.0f);
                    acc[2] += w * (p[0] / 255.0f);
                    acc[3] += w;
                }
            }
            std::copy_n(acc, 4, out.data() + (std::size_t{y} * tw + x) * 4);
        }
    }
    return out;
}

std::vector<std::uint8_t> layer_to_rgba8(std::span<const float> layer, float factor) {
    std::vector<std::uint8_t> out(layer.size() / 4 * 4, 0);
    for (std::size_t i = 0; i + 3 < layer.size(); i += 4) {
        const float a = layer[i + 3];
        const std::uint8_t A = round_unit(std::clamp(factor * a, 0.0f, 1.0f));
        // Skipped pixels stay all zero. This also keeps a zero alpha away from the division below.
        if (A == 0) continue;
        for (int c = 0; c < 3; ++c) {
            // Divides by the layer's own alpha, not the one scaled by `factor`: opacity must thin
            // the colour out, not change it.
            const float q = layer[i + c] / a;
            out[i + c] = q > 1.0f ? 255 : round_unit(std::max(q, 0.0f));
        }
        out[i + 3] = A;
    }
    return out;
}

void blend_over(std::span<std::uint8_t> target, std::uint32_t tw, std::uint32_t th,
                std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                std::int64_t x, std::int64_t y) {
    static constexpr int kSame[3] = {0, 1, 2};
    blend_generic(target, tw, th, source, sw, sh, x, y, kSame);
}

void blend_over_image(Image& image, std::span<const std::uint8_t> source, std::uint32_t sw,
                      std::uint32_t sh, std::int64_t x, std::int64_t y) {
    static constexpr int kSwapped[3] = {2, 1, 0};
    blend_generic(image.data, image.width, image.height, source, sw, sh, x, y, kSwapped);
}

}  // namespace zv::core::watermark
