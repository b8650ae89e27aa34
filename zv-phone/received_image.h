#pragma once
// Turning the bytes a phone sent into upright B, G, R, A pixels: PNG as it is, JPEG decoded with
// libjpeg-turbo and turned by its Exif orientation.

#include <cstdint>
#include <span>

#include "zv-core/error.h"
#include "zv-core/image.h"

namespace zv::phone {

// The most pixels a received image may have on any machine: a 50-megapixel camera's photo at full
// size (8160 x 6120). Decoding one and taking it through the capture pipeline costs at most
// kReceivedBytesPerPixel for each of its pixels at once (bench/phone measures it).
inline constexpr std::uint64_t kMaxReceivedPixels = 50'000'000;
inline constexpr std::uint64_t kReceivedBytesPerPixel = 32;
// A machine gives the receiver at most this share of its memory for the images being decoded at
// once (`count` of them), and never less than a common phone photo's 12 megapixels (4032 x 3024).
inline constexpr std::uint64_t kReceivedMemoryShare = 4;
inline constexpr std::uint64_t kMinReceivedPixels = 12'192'768;

// The pixel bound of a machine with `physical_bytes` of memory that decodes `count` images at
// once: its share of memory over their cost, within kMinReceivedPixels .. kMaxReceivedPixels.
std::uint64_t received_pixel_bound(std::uint64_t physical_bytes, unsigned count);
// The same for this machine's physical memory.
std::uint64_t machine_received_pixel_bound(unsigned count);

// The Exif orientation of a JPEG, 1 to 8; 1 when none is found. Walks the segments after the
// start-of-image marker up to the first scan, takes the first APP1 "Exif\0\0" segment, and looks
// at most at the first 64 entries of its first directory.
std::uint8_t read_exif_orientation(std::span<const std::uint8_t> jpeg);

// A JPEG's pixels as B, G, R, A, not turned. Grey, RGB and CMYK layouts. Refuses more than
// `max_pixels` ("image too large") and a Huffman-coded stream too short to hold the frame
// its header describes ("jpeg: truncated") before any pixel buffer exists, and, while decoding,
// a stream that ends or is cut short before its last row ("jpeg: truncated", however the codec
// pads it) or whose progression refines what no scan began ("jpeg: scans out of order").
core::Result<core::Image> decode_jpeg_pixels(std::span<const std::uint8_t> jpeg,
                                             std::uint64_t max_pixels = kMaxReceivedPixels);

// PNG (never turned) or JPEG (turned upright), at most `max_pixels` ("image too large", before
// any pixel buffer exists); anything else is "unsupported image format".
core::Result<core::Image> decode_received_image(std::span<const std::uint8_t> bytes,
                                                std::uint64_t max_pixels = kMaxReceivedPixels);

}  // namespace zv::phone
