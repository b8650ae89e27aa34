/*
 * Works out where the camera picture sits in a screen frame and paints it into the frame's pixels
 * in place. place_pip yields the rectangle or nothing; composite_pip tests the pixels of such a
 * rectangle against one rounded shape, which decides both the cut corners and the ring. Nothing is
 * kept between calls.
 */
#include "zv-media/pip.h"

#include <algorithm>

namespace zv::media {

namespace {
constexpr std::uint32_t kMinFrameWidth = 240;
constexpr std::uint32_t kMinFrameHeight = 180;
constexpr std::uint32_t kMinPipWidth = 80;
constexpr std::uint32_t kMaxPipWidth = 360;
constexpr std::uint32_t kMinMargin = 8;
constexpr std::int64_t kRing = 2;

// Measures the distance to the rectangle shrunk by r on each side. For 80 x 60 and r = 7, pixel
// (0, 0) is nearest to (7, 7), and 49 + 49 > 49 puts it outside, while (0, 7) is inside.
bool inside(std::int64_t px, std::int64_t py, std::int64_t w, std::int64_t h, std::int64_t r) {
    // clamp's bounds may cross for tiny rectangles; order them.
    const std::int64_t lo_x = std::min(r, w - 1 - r), hi_x = std::max(r, w - 1 - r);
    const std::int64_t lo_y = std::min(r, h - 1 - r), hi_y = std::max(r, h - 1 - r);
    const std::int64_t dx = px - std::clamp(px, lo_x, hi_x);
    const std::int64_t dy = py - std::clamp(py, lo_y, hi_y);
    return dx * dx + dy * dy <= r * r;
}
}  // namespace

std::optional<PipRect> place_pip(std::uint32_t fw, std::uint32_t fh, std::uint32_t cw,
                                 std::uint32_t ch) {
    if (fw < kMinFrameWidth || fh < kMinFrameHeight || cw == 0 || ch == 0) return std::nullopt;
    // A 1280 x 720 camera in a 1920 x 1080 frame gives width 360, height 202 and margin 27, so x =
    // 1533 and y = 851.
    const std::uint32_t w = std::min(std::max(fw / 4, kMinPipWidth), kMaxPipWidth);
    const std::uint64_t h = std::uint64_t{ch} * w / cw;
    const std::uint32_t margin = std::max(std::min(fw, fh) / 40, kMinMargin);
    if (h + 2 * std::uint64_t{margin} > fh) return std::nullopt;
    return PipRect{fw - w - margin, static_cast<std::uint32_t>(fh - h - margin), w,
                   static_cast<std::uint32_t>(h)};
}

std::uint32_t pip_radius(const PipRect& rect) { return std::min(rect.width, rect.height) / 8; }

void composite_pip(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                   std::span<const std::uint8_t> camera, std::uint32_t cw, std::uint32_t ch,
                   const PipRect& rect) {
    const std::int64_t w = rect.width, h = rect.height;
    if (w == 0 || h == 0) return;
    const std::int64_t r = pip_radius(rect);
    for (std::int64_t t = 0; t < h; ++t) {
        for (std::int64_t i = 0; i < w; ++i) {
            if (!inside(i, t, w, h, r)) continue;
            // Only the buffer's end is checked below, so rect.x + width must stay within
            // frame_width, or pixels land in the next row.
            const std::uint64_t at = ((std::uint64_t(rect.y) + t) * frame_width + rect.x + i) * 4;
            if (at + 4 > frame.size()) continue;
            // A pixel belongs to the ring when two steps left, right, up or down leave the shape.
            const bool ring = !inside(i - kRing, t, w, h, r) || !inside(i + kRing, t, w, h, r) ||
                              !inside(i, t - kRing, w, h, r) || !inside(i, t + kRing, w, h, r);
            if (ring) {
                std::fill_n(frame.begin() + static_cast<std::ptrdiff_t>(at), 4, 0xFF);
                continue;
            }
            const std::uint64_t cx = std::uint64_t(i) * cw / std::uint64_t(w);
            const std::uint64_t cy = std::uint64_t(t) * ch / std::uint64_t(h);
            const std::uint64_t from = (cy * cw + cx) * 4;
            if (from + 4 > camera.size()) continue;
            frame[at] = camera[from];
            frame[at + 1] = camera[from + 1];
            frame[at + 2] = camera[from + 2];
            frame[at + 3] = 0xFF;
        }
    }
}

}  // namespace zv::media
