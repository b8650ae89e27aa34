#pragma once
// What the export settings would produce, without saving anything: the list of formats, and the
// size, dimensions and encoding time of a picture encoded with given options (the newest capture,
// or a built-in sample picture when there is none).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-encode/codecs.h"

namespace zv::encode {

// The sample picture's size.
inline constexpr std::uint32_t kSampleWidth = 1280;
inline constexpr std::uint32_t kSampleHeight = 800;
// The PNG optimisation of an estimate gets this many seconds.
inline constexpr unsigned kEstimateOptimiseSeconds = 10;

// ["png","jpeg","webp","avif","bmp","tiff"]: the format names in code order.
nlohmann::json export_formats();

// Reads the `options` argument: an object with the settings' keys (missing keys take their
// defaults, unknown keys are ignored) or an array of the values in key order. A value of the wrong
// type, a number out of range or an unknown name is refused with the reader's message. The values
// are not normalised: the encoder clamps them.
core::Result<FormatOptions> deserialize_export_options(const nlohmann::json& value);
// The same from JSON text, which also refuses a key given twice.
core::Result<FormatOptions> deserialize_export_options_text(std::string_view text);

// The built-in 1280 x 800 opaque sample: a title bar, a side bar with text, text lines and a
// colour gradient.
core::Image sample_picture();

// The picture an estimate encodes when there is a capture: its PNG bytes and the metadata it
// would be saved with (its local time and its monitor's dpi, or 0).
struct EstimateCapture {
    std::span<const std::uint8_t> png;
    ImageMetadata metadata;
};

struct ExportEstimate {
    std::uint64_t bytes = 0;  // after PNG optimisation when it applies
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::string source;  // "last" or "sample"
    double ms = 0;       // encoding and optimisation, not decoding
};

// Encodes the capture (or, without one, the sample with `now` as its metadata: the current local
// time, dpi 0) and measures the result. Fails with the decoder's or encoder's CoreError, whose
// message key the command answers.
Result<ExportEstimate> export_estimate(const FormatOptions& options,
                                       const std::optional<EstimateCapture>& capture,
                                       const ImageMetadata& now);

// {"bytes","width","height","sourceWidth","sourceHeight","source","ms"} in that order.
nlohmann::ordered_json export_estimate_json(const ExportEstimate& estimate);

}  // namespace zv::encode
