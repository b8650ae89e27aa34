#pragma once
// Frames as the recording writers take them in the tests (the GIF encoder's and the MP4
// writer's): BGRA, rows top-down, width x 4 bytes each, opaque.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::test {

// A frame of one colour.
inline std::vector<std::uint8_t> solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t r,
                                             std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 255;
    }
    return px;
}

}  // namespace zv::test
