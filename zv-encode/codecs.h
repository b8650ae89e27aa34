#pragma once
// The image encoder: pictures to the bytes of a PNG, JPEG, WebP, AVIF, BMP or TIFF file, after an
// optional downscale, with the metadata of metadata.h. Keeps no state, starts no threads of its
// own (the AVIF and WebP codecs may use worker threads inside one call) and touches no files.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-encode/metadata.h"

namespace zv::encode {

using core::CoreError;
using core::Image;
using core::ImageView;
using core::Result;

// The output options are the settings' `image` object (`core::FormatOptions`). The numbers may be
// raw: the encoder normalises them itself.
using core::FormatOptions;
using core::image_format_name;
using core::ImageFormat;
using core::JpegChroma;

// Size limits of the formats and the downscale box.
inline constexpr std::uint32_t kMaxSizeLimit = 16384;
inline constexpr std::uint32_t kMaxJpegSide = 65535;
inline constexpr std::uint32_t kMaxWebpSide = 16383;
inline constexpr unsigned kMaxAvifThreads = 8;
// encode_png_bytes decodes pictures up to this many pixels.
inline constexpr std::uint64_t kMaxDecodePixels = 268'435'456;

// The file extension: "png", "jpg", "webp", "avif", "bmp", "tif".
std::string_view image_format_extension(ImageFormat format);
// The format a raw code stands for: codes outside 1..5 are PNG.
ImageFormat image_format_from_code(std::uint8_t code);

// The encoder's result: the file bytes, the size written and the format written.
struct EncodedImage {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ImageFormat format = ImageFormat::Png;
};

// The options with every number clamped: qualities to 1..100, the AVIF speed to 1..10, the size
// limits to 16384, an unknown format code to PNG.
FormatOptions normalize_format_options(FormatOptions options);

// The size the picture is encoded at: fitted inside the box of the size limits, aspect ratio
// kept, never enlarged, at least 1 x 1; the own size when a side is 0 or no limit applies.
struct TargetSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
TargetSize target_size(std::uint32_t width, std::uint32_t height, const FormatOptions& normalized);

// The source span and weights of one target index of an area-average resampling.
struct AreaWeights {
    std::uint32_t first = 0;
    std::vector<float> weights;
};
std::vector<AreaWeights> area_weights(std::uint32_t source_len, std::uint32_t target_len);

// The view downscaled by area averaging, colour weighted by alpha; channel order kept.
Image downscale_area(const ImageView& view, std::uint32_t width, std::uint32_t height);

// Whether any pixel's alpha is below 255; a picture without rows is opaque.
bool has_alpha(const ImageView& view);

// The pixels packed row after row: R, G, B, or R, G, B, A with `with_alpha`.
std::vector<std::uint8_t> to_rgb_bytes(const ImageView& view, bool with_alpha);

// The file in the options' format. Fails with TooLarge or Encode.
Result<EncodedImage> encode_image(const ImageView& view, const FormatOptions& options,
                                  const ImageMetadata& metadata);

// The file in the options' format from a picture held as PNG bytes of the given size; a PNG that
// needs no downscale is kept as it is (metadata added) instead of being decoded and re-encoded.
Result<EncodedImage> encode_png_bytes(std::span<const std::uint8_t> png, std::uint32_t width,
                                      std::uint32_t height, const FormatOptions& options,
                                      const ImageMetadata& metadata);

// The codecs one by one, on a picture already at its final size. `metadata` is absent when it is
// to be left out.
Result<std::vector<std::uint8_t>> encode_jpeg(const ImageView& view, const FormatOptions& options,
                                              const std::optional<ImageMetadata>& metadata);
Result<std::vector<std::uint8_t>> encode_webp(const ImageView& view, const FormatOptions& options,
                                              const std::optional<ImageMetadata>& metadata);
Result<std::vector<std::uint8_t>> encode_avif(const ImageView& view, const FormatOptions& options,
                                              const std::optional<ImageMetadata>& metadata);
std::vector<std::uint8_t> encode_bmp(const ImageView& view,
                                     const std::optional<ImageMetadata>& metadata);
Result<std::vector<std::uint8_t>> encode_tiff(const ImageView& view,
                                              const std::optional<ImageMetadata>& metadata);

// The name of a libwebp encoding error value ("VP8_ENC_ERROR_BAD_DIMENSION").
std::string_view webp_error_name(int code);
// The AV1 quantizer (0 finest .. 63) for a quality on the 1..100 scale.
int avif_quantizer(int quality);

}  // namespace zv::encode
