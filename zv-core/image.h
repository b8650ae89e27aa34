#pragma once
// Pictures in memory: 8-bit blue, green, red, alpha pixels, rows top-down. `Image` owns its
// bytes with no gap between rows; `ImageView` borrows rows that may be further apart (a grabbed
// bitmap, a window into a wider image). Images are encoded only at the edges (see png.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/geometry.h"

namespace zv::core {

inline constexpr std::size_t kBytesPerPixel = 4;

// Borrowed pixels. Pixel (x, y) starts at byte y * stride + x * 4 of `data`; `len` bytes may be
// read from `data`. A view never outlives the buffer it points into.
struct ImageView {
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::size_t stride = 0;  // at least width * 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool empty() const { return width == 0 || height == 0; }
    // Row y, width * 4 bytes, or nullptr when that row does not lie wholly inside `len`.
    const std::uint8_t* row(std::uint32_t y) const {
        const std::uint64_t start = std::uint64_t{y} * stride;
        const std::uint64_t bytes = std::uint64_t{width} * kBytesPerPixel;
        if (data == nullptr || y >= height || start + bytes > len) return nullptr;
        return data + start;
    }
    // True when every row lies inside `len` and rows do not overlap.
    bool well_formed() const {
        if (data == nullptr || empty()) return false;
        if (stride < std::uint64_t{width} * kBytesPerPixel) return false;
        return row(height - 1) != nullptr;
    }
};

// Owned pixels: width >= 1, height >= 1, data.size() == width * height * 4, pixel (x, y) at byte
// (y * width + x) * 4 holding B, G, R, A. Plain data: movable across threads, copied by value.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;

    std::size_t stride() const { return std::size_t{width} * kBytesPerPixel; }
    ImageView view() const { return ImageView{data.data(), data.size(), stride(), width, height}; }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
        return data.data() + (std::size_t{y} * width + x) * kBytesPerPixel;
    }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return data.data() + (std::size_t{y} * width + x) * kBytesPerPixel;
    }
    bool operator==(const Image&) const = default;
};

// The image over `bytes` (taken over). Fails with InvalidImage "{w}x{h} len {n}" when a side is 0
// or the byte count is not w * h * 4; the buffer is released then.
Result<Image> image_from_raw(std::uint32_t width, std::uint32_t height,
                             std::vector<std::uint8_t> bytes);

// A packed copy of the part of `view` inside `rect` (relative to the view's top-left corner).
// Fails with EmptySelection when that part is empty, without allocating.
Result<Image> crop_view(const ImageView& view, const Rect& rect);

// The view scaled down by box averaging to fit max_w x max_h; never enlarges, at least 1 x 1,
// always opaque. A view that already fits comes back as a packed copy.
Image scale_to_fit(const ImageView& view, std::uint32_t max_w, std::uint32_t max_h);

// A packed 24-bit bottom-up device-independent bitmap (40-byte header, then rows), translucent
// pixels composited over white. The clipboard's bitmap form.
std::vector<std::uint8_t> encode_dib(const ImageView& view);

// Sets byte 3 of every whole group of `bytes_per_pixel` bytes (at least 4) to 255.
void set_alpha_opaque(std::span<std::uint8_t> buffer, std::size_t bytes_per_pixel);

// Draws an anti-aliased ring of the given radius and stroke width centred on (cx, cy), colour
// 0xRRGGBB; `fill` (0 for none) is the coverage given to the inside. Alpha is left unchanged.
void draw_ring(Image& image, float cx, float cy, float radius, float stroke, std::uint32_t color,
               float fill);

// The darkened backdrop of the selection overlay: each colour byte c becomes c/2 + c/8 and alpha
// 255. Runs on up to eight threads for buffers of 2 MiB and more. Same lengths expected; only the
// shorter length is processed.
void dim_pixels(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);
// The same pass as if the machine reported `processors` processors.
void dim_pixels_with_processors(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                unsigned processors);
inline constexpr std::size_t kDimParallelMinBytes = 2 * 1024 * 1024;
inline constexpr unsigned kDimMaxThreads = 8;

// Runs `part(first, last)` over the units [0, count): when the units' bytes reach
// kDimParallelMinBytes, in contiguous pieces of about 512 KiB that up to kDimMaxThreads threads
// (and no more than the processors) take one after another, the calling thread among them; else
// once on the calling thread. Every unit is in exactly one piece. Returns when every piece is
// done. For passes over whole frames, which one core cannot take at the memory's full speed.
void for_each_part(std::size_t count, std::size_t unit_bytes,
                   const std::function<void(std::size_t first, std::size_t last)>& part);

// "png", "jpg" or "webp" from the first bytes of a file, or nothing.
std::optional<std::string_view> sniff_image_extension(std::span<const std::uint8_t> bytes);

// The error for a clipboard bitmap that cannot be converted: Encode "unsupported bitmap".
CoreError unsupported_bitmap_error();

}  // namespace zv::core
