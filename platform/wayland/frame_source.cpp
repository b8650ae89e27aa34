/*
 * Turns a raw compositor buffer into an opaque BGRA image in the orientation the user sees.
 * convert_frame sizes the destination from shown_width and shown_height, then walks it row by row
 * and looks up the source pixel for each place. An unturned picture takes one of two straight row
 * loops, while a turned or mirrored one asks buffer_point for each pixel. For a wl_shm buffer,
 * order_of_shm_format gives the byte order that goes into the layout.
 */
#include "platform/wayland/frame_source.h"

#include <wayland-client-protocol.h>

#include <cstring>

namespace zv::platform::wayland {

namespace {

// The wl_output transforms with a 90 or 270 degree turn are the odd values (1, 3, 5, 7), mirrored
// or not, so the lowest bit tells whether width and height swap.
bool quarter_turn(std::uint32_t transform) { return (transform & 1u) != 0; }

// The buffer's pixel that shows at (x, y) of the picture the user sees.
struct BufferPoint {
    std::uint32_t x, y;
};
// bw and bh are the buffer's own size, while x and y lie within the shown size. With a 90 turn of
// a 4 by 2 buffer the picture is 2 by 4: its (0, 0) comes from buffer pixel (0, 1) and its (1, 3)
// from (3, 0).
BufferPoint buffer_point(std::uint32_t transform, std::uint32_t x, std::uint32_t y,
                         std::uint32_t bw, std::uint32_t bh) {
    switch (transform & 7u) {
        case WL_OUTPUT_TRANSFORM_90:
            return {y, bh - 1 - x};
        case WL_OUTPUT_TRANSFORM_180:
            return {bw - 1 - x, bh - 1 - y};
        case WL_OUTPUT_TRANSFORM_270:
            return {bw - 1 - y, x};
        case WL_OUTPUT_TRANSFORM_FLIPPED:
            return {bw - 1 - x, y};
        case WL_OUTPUT_TRANSFORM_FLIPPED_90:
            return {y, x};
        case WL_OUTPUT_TRANSFORM_FLIPPED_180:
            return {x, bh - 1 - y};
        case WL_OUTPUT_TRANSFORM_FLIPPED_270:
            return {bw - 1 - y, bh - 1 - x};
        default:
            return {x, y};
    }
}

inline void put(std::uint8_t* out, const std::uint8_t* in, FrameLayout::Order order) {
    if (order == FrameLayout::Order::Bgrx) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
    } else {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
    out[3] = 0xFF;
}

}  // namespace

std::optional<FrameLayout::Order> order_of_shm_format(std::uint32_t format) {
    switch (format) {
        case WL_SHM_FORMAT_XRGB8888:
        case WL_SHM_FORMAT_ARGB8888:
            return FrameLayout::Order::Bgrx;
        case WL_SHM_FORMAT_XBGR8888:
        case WL_SHM_FORMAT_ABGR8888:
            return FrameLayout::Order::Rgbx;
        default:
            return std::nullopt;
    }
}

std::uint32_t shown_width(const FrameLayout& layout) {
    return quarter_turn(layout.transform) ? layout.height : layout.width;
}

std::uint32_t shown_height(const FrameLayout& layout) {
    return quarter_turn(layout.transform) ? layout.width : layout.height;
}

void convert_frame(const std::uint8_t* pixels, const FrameLayout& layout, core::Image& dest) {
    const std::uint32_t w = shown_width(layout), h = shown_height(layout);
    if (dest.width != w || dest.height != h) {
        dest.width = w;
        dest.height = h;
        dest.data.resize(std::size_t{w} * h * core::kBytesPerPixel);
    }
    // The inversion is applied to the buffer row, after any turn: with height 2 and y_invert, row
    // 1 is read from the start of the memory. Multiplying as size_t keeps the offset of a large
    // buffer from wrapping at 32 bits.
    const auto row_of = [&](std::uint32_t by) {
        return pixels + std::size_t{layout.y_invert ? layout.height - 1 - by : by} * layout.stride;
    };
    if ((layout.transform & 7u) == WL_OUTPUT_TRANSFORM_NORMAL &&
        layout.order == FrameLayout::Order::Bgrx) {
        // The common case in one pass of whole pixels (little-endian words: the fourth byte is
        // the top one), which the compiler turns into vector code.
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* out = dest.pixel(0, y);
            const std::uint8_t* in = row_of(y);
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint32_t v;
                // memcpy needs no alignment of either buffer. The bytes 33 22 11 00 read as
                // 0x00112233 and go out as 0xFF112233, so only the fourth byte changes.
                std::memcpy(&v, in + std::size_t{x} * 4, 4);
                v |= 0xFF000000u;
                std::memcpy(out + std::size_t{x} * 4, &v, 4);
            }
        }
        return;
    }
    if ((layout.transform & 7u) == WL_OUTPUT_TRANSFORM_NORMAL) {
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* out = dest.pixel(0, y);
            const std::uint8_t* in = row_of(y);
            for (std::uint32_t x = 0; x < w; ++x)
                put(out + std::size_t{x} * 4, in + std::size_t{x} * 4, layout.order);
        }
        return;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* out = dest.pixel(0, y);
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto b = buffer_point(layout.transform, x, y, layout.width, layout.height);
            put(out + std::size_t{x} * 4, row_of(b.y) + std::size_t{b.x} * 4, layout.order);
        }
    }
}

}  // namespace zv::platform::wayland
