#pragma once
// The metadata saved pictures carry: the monitor's resolution, the creating software and the
// local time of the capture, in the form each file format holds them (PNG chunks, the EXIF block
// of JPEG, WebP and AVIF, the WebP container, the TIFF fields, the BMP resolution).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/civil_time.h"
#include "zv-core/png.h"

namespace zv::encode {

// The product name written as the creating software, without a version.
inline constexpr std::string_view kSoftwareName = "Zarvelle";
// The tEXt keywords this program writes into PNG files.
inline constexpr std::string_view kPngSoftwareKeyword = "Software";
inline constexpr std::string_view kPngCreationTimeKeyword = "Creation Time";

// What a caller offers for embedding in a file.
struct ImageMetadata {
    // The local calendar time of the capture is present when this is 1.
    std::uint8_t has_time = 0;
    core::CivilTime time;  // its millisecond carried, never written
    // Dots per inch of the monitor the picture came from; 0 when unknown.
    std::uint32_t dpi = 0;

    bool time_present() const { return has_time == 1; }
};

// "2026:03:07 09:05:01", the EXIF and TIFF form of the time.
std::string exif_time_text(const ImageMetadata& meta);
// "2026-03-07T09:05:01", the PNG form of the time.
std::string png_time_text(const ImageMetadata& meta);
// round(dpi / 0.0254), rounding half away from zero, clamped to 32 bits.
std::uint32_t pixels_per_metre(std::uint32_t dpi);

// The EXIF block: a little-endian TIFF structure with one directory holding the resolution (when
// dpi is known), Software and DateTime (when the time is present).
std::vector<std::uint8_t> write_exif(const ImageMetadata& meta);

// Appends one PNG chunk (the core's writer, shared with the PNG encoder and the optimiser).
using core::write_png_chunk;

// The PNG with pHYs (when dpi is known) and the "Software" and "Creation Time" tEXt chunks put
// right after IHDR. Chunks of those kinds already in the file are replaced, not repeated, so a
// picture saved again carries one set. Without metadata, or for bytes that do not start with a
// signature and IHDR, the input comes back unchanged.
std::vector<std::uint8_t> write_png_metadata(std::vector<std::uint8_t> png,
                                             const std::optional<ImageMetadata>& meta);

// Appends one RIFF chunk: code, little-endian size, data and a pad byte for an odd size.
void write_riff_chunk(std::vector<std::uint8_t>& out, std::string_view fourcc,
                      std::span<const std::uint8_t> data);

// The WebP file rebuilt as an extended file whose last chunk is "EXIF" holding `exif`; the input
// unchanged when it cannot be parsed.
std::vector<std::uint8_t> add_webp_exif(std::vector<std::uint8_t> webp,
                                        std::span<const std::uint8_t> exif, std::uint32_t width,
                                        std::uint32_t height, bool has_alpha);

}  // namespace zv::encode
