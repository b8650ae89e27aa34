#pragma once
// The webcam picture inside a screen frame: a rounded window in the bottom-right corner with a
// white ring two pixels wide along its edge.

#include <cstdint>
#include <optional>
#include <span>

namespace zv::media {

struct PipRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PipRect&) const = default;
};

// Where the camera picture goes in a frame, keeping the camera's aspect ratio; none when the
// frame is too small for it.
std::optional<PipRect> place_pip(std::uint32_t frame_width, std::uint32_t frame_height,
                                 std::uint32_t camera_width, std::uint32_t camera_height);
// The corner radius: min(width, height) / 8.
std::uint32_t pip_radius(const PipRect& rect);
// Draws the camera picture (BGRA, nearest neighbour) into the frame's BGRA pixels.
void composite_pip(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                   std::span<const std::uint8_t> camera, std::uint32_t camera_width,
                   std::uint32_t camera_height, const PipRect& rect);

}  // namespace zv::media
