#pragma once
// PNG bytes to and from `Image`. Written files hold exactly: signature, IHDR (8-bit, colour type
// 2 when every pixel is opaque, else 6), sRGB (perceptual), IDAT, IEND.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/image.h"

namespace zv::core {

// The eight bytes every PNG file starts with.
inline constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                              0x0D, 0x0A, 0x1A, 0x0A};

// Appends one PNG chunk: length, type (its first four characters), data and the CRC-32 of type
// and data.
void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                     std::span<const std::uint8_t> data);

// The largest image encode_png writes, and the limit most callers pass to decode_png.
inline constexpr std::uint64_t kMaxPngPixels = 268'435'456;
// The decoder's own working allocations (chunks, zlib state) are capped at this many bytes.
inline constexpr std::uint64_t kPngDecoderMemoryLimit = 67'108'864;

// The fast mode compresses pictures of at least this many pixels in strips on several threads
// (on at most kPngMaxThreads threads unless asked), each strip taking a kPngStripShare-th per
// thread of the rows left, at least kPngMinStripRows rows and kPngMinStripBytes bytes of pixels.
inline constexpr std::uint64_t kPngParallelMinPixels = 1'000'000;
inline constexpr std::uint32_t kPngMinStripRows = 16;
inline constexpr std::uint64_t kPngMinStripBytes = 256u << 10;
inline constexpr unsigned kPngStripShare = 2;
inline constexpr unsigned kPngMaxThreads = 4;

// One complete PNG file. `fast` picks the fastest DEFLATE mode; false gives DEFLATE level 6.
// `threads` caps the fast mode's threads (0: the machine's cores, at most kPngMaxThreads; 1: one
// pass on the calling thread). Fails with TooLarge above kMaxPngPixels, Encode for a zero size.
Result<std::vector<std::uint8_t>> encode_png(const ImageView& view, bool fast,
                                             unsigned threads = 0);

// The first image of a PNG file, as BGRA. Fails with TooLarge (before any pixel buffer is
// allocated) when width * height exceeds `max_pixels`, with Decode for anything damaged, a file
// too short to hold the pixels its header claims included (also before the buffer exists).
Result<Image> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace zv::core
