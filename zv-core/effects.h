#pragma once
// Window effects: rounded corners and a soft drop shadow for window captures, applied before a
// capture is encoded. Pure arithmetic on one image; no state.

#include <cstdint>

#include "zv-core/image.h"

namespace zv::core {

inline constexpr std::uint32_t kEffectsBaseDpi = 96;
inline constexpr std::uint64_t kEffectsMaxPixels = 0x10000000;
inline constexpr float kShadowOpacity = 0.45f;
inline constexpr float kEffectsAlphaThreshold = 1.0f / 512.0f;
inline constexpr int kShadowBlurPasses = 3;

// The sizes the effects use at a DPI (values below 96 count as 96).
struct EffectSizes {
    std::uint32_t radius = 0;  // corner radius, limited to half of each side
    std::uint32_t shadow = 0;  // shadow size s
    std::uint32_t margin = 0;  // 2s on the left, right and top
    std::uint32_t drop = 0;    // s / 2, downwards
    std::uint32_t blur = 0;    // s / 2, at least 1
    std::uint64_t out_width = 0;
    std::uint64_t out_height = 0;
};
EffectSizes effect_sizes(std::uint32_t width, std::uint32_t height, bool corners, bool shadow,
                         std::uint32_t dpi);

// The DPI for a capture: the reported DPI raised to 96, or 96 when none was found.
std::uint32_t effects_dpi(std::uint32_t reported);

// The image with the effects applied: the same image when nothing applies (both switches off, an
// empty image, radius and shadow both 0, or an output over 0x10000000 pixels), else a new image
// of (w + 4s) x (h + 4s + s/2) pixels with the window at (2s, 2s). Never fails.
Image apply_window_effects(Image image, bool corners, bool shadow, std::uint32_t dpi);

}  // namespace zv::core
