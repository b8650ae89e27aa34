#pragma once
// The first video capture device, delivering 32-bit pictures (blue, green, red, unused) with
// their size and row order.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media.h"

namespace zv::platform {

struct CameraPicture {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;  // bytes from one row to the next; 0: width x 4
    bool bottom_up = false;    // the first row in memory is the picture's bottom row
};

class CameraStream {
public:
    virtual ~CameraStream() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual bool bottom_up() const = 0;
    // Blocks until the next picture; none at the end of the stream.
    virtual MediaResult<std::optional<CameraPicture>> read() = 0;
};

class Camera {
public:
    virtual ~Camera() = default;
    virtual MediaResult<std::unique_ptr<CameraStream>> open_first() = 0;
};

}  // namespace zv::platform
