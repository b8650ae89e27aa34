#pragma once
// The pixel operations watermarks are built from: blurring a coverage mask, resampling a logo,
// the resampling taps of one axis, turning a premultiplied float layer into straight-alpha bytes
// with an opacity, and blending straight-alpha bytes over a buffer. All pure functions.

#include <cstdint>
#include <span>
#include <vector>

#include "zv-core/image.h"

namespace zv::core::watermark {

// One resampling tap: a source index and its weight.
struct Tap {
    std::uint64_t index = 0;
    float weight = 0;
    bool operator==(const Tap&) const = default;
};

// Blurs a width x height mask in place: rows, then columns, each value the sum of its
// neighbours within `radius` times 1 / (2 radius + 1), outside counting as 0.
void box_blur(std::span<float> mask, std::uint32_t width, std::uint32_t height,
              std::uint32_t radius);

// The taps of every target index in [first, last) for `scale` = source length / target length:
// an area filter when shrinking, bilinear otherwise.
std::vector<std::vector<Tap>> axis_weights(float scale, std::uint64_t first, std::uint64_t last,
                                           std::uint64_t source_len);

// The image (B, G, R, A) resampled to tw x th as a premultiplied R, G, B, A float layer.
std::vector<float> resample_logo(const Image& image, std::uint32_t tw, std::uint32_t th);

// Straight-alpha R, G, B, A bytes of a premultiplied float layer, every alpha times `factor`.
std::vector<std::uint8_t> layer_to_rgba8(std::span<const float> layer, float factor);

// Blends the straight-alpha source (sw x sh) over the target (tw x th) with the source's top-left
// corner at (x, y); only the overlap is touched.
void blend_over(std::span<std::uint8_t> target, std::uint32_t tw, std::uint32_t th,
                std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                std::int64_t x, std::int64_t y);

// The same blend onto a captured image whose bytes are B, G, R, A: the source's red goes to the
// image's red byte.
void blend_over_image(Image& image, std::span<const std::uint8_t> source, std::uint32_t sw,
                      std::uint32_t sh, std::int64_t x, std::int64_t y);

}  // namespace zv::core::watermark
