#pragma once
// Turning the bytes a phone sent into upright B, G, R, A pixels: PNG as it is, JPEG decoded with
// libjpeg-turbo and turned by its Exif orientation.

#include <cstdint>
#include <span>

#include "zv-core/error.h"
#include "zv-core/image.h"

namespace zv::phone {

// The most pixels a received image may have (2^28: a 1 GiB buffer).
inline constexpr std::uint64_t kMaxReceivedPixels = 268'435'456;

// The Exif orientation of a JPEG, 1 to 8; 1 when none is found. Walks the segments after the
// start-of-image marker up to the first scan, takes the first APP1 "Exif\0\0" segment, and looks
// at most at the first 64 entries of its first directory.
std::uint8_t read_exif_orientation(std::span<const std::uint8_t> jpeg);

// A JPEG's pixels as B, G, R, A, not turned. Grey, RGB and CMYK layouts. Refuses more than
// kMaxReceivedPixels ("image too large") and a Huffman-coded stream too short to hold the frame
// its header describes ("jpeg: truncated") before any pixel buffer exists, and, while decoding,
// a stream that ends or is cut short before its last row ("jpeg: truncated", however the codec
// pads it) or whose progression refines what no scan began ("jpeg: scans out of order").
core::Result<core::Image> decode_jpeg_pixels(std::span<const std::uint8_t> jpeg);

// PNG (never turned) or JPEG (turned upright); anything else is "unsupported image format".
core::Result<core::Image> decode_received_image(std::span<const std::uint8_t> bytes);

}  // namespace zv::phone
