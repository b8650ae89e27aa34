#pragma once
// A picture of many colours (every pixel's own mix of its column and row) for the paint road
// tests to open in the viewer: a page that shows it has far more colours than a blank window.
//
//     const auto picture = zv::test::write_viewer_picture(app.home() / "cwd");  // picture.png

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/image.h"
#include "zv-core/png.h"

namespace zv::test {

// Writes the picture as `dir`/picture.png; that path.
inline std::filesystem::path write_viewer_picture(const std::filesystem::path& dir) {
    core::Image image{320, 200, std::vector<std::uint8_t>(320 * 200 * 4)};
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
    const auto file = dir / "picture.png";
    write_file(file, *core::encode_png(image.view(), true));
    return file;
}

}  // namespace zv::test
