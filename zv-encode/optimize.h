#pragma once
// Lossless PNG optimisation: the image data re-filtered and re-compressed with libdeflate, in the
// smallest colour type, bit depth and palette that hold exactly the same pixels. `optimize_png`
// keeps an output only when it is strictly smaller and decodes to the same pixels as the input.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv-core/error.h"

namespace zv::encode {

// The decompressed image data of one file may not exceed this: 16,384 rows of one filter byte and
// 16,384 four-byte pixels.
inline constexpr std::uint64_t kMaxOptimiseImageData = 0x40004000;
// optimize_png verifies through decode_png with this pixel limit.
inline constexpr std::uint64_t kMaxOptimiseVerifyPixels = 268'435'456;
// The final compression level (libdeflate's highest is 12).
inline constexpr int kOptimiseDeflateLevel = 11;
inline constexpr int kMaxDeflateLevel = 12;
// The optimiser's trials run on at most this many threads.
inline constexpr unsigned kMaxOptimiserThreads = 4;
// The level at which candidates are compared in fast evaluation. The quicker levels rank row
// filters unlike the final level: on a UI shot's palette rows, level 5 found Entropy 0.6 % smaller
// than None, and level 11 made None 0.8 % smaller; level 9's longer match search ranks them as 11
// does.
inline constexpr int kEvaluationDeflateLevel = 9;

enum class RowFilterStrategy : std::uint8_t { None, Sub, Entropy, Bigrams };

// Which chunks besides the image's own survive.
enum class ChunkPolicy : std::uint8_t {
    KeepAll,  // every chunk except "iDOT" and "caBX"
    Safe,     // only "iCCP", "cICP", "sRGB", "pHYs", "acTL", "fcTL", "fdAT"
};

struct OptimiserSettings {
    std::vector<RowFilterStrategy> filters{RowFilterStrategy::None, RowFilterStrategy::Sub,
                                           RowFilterStrategy::Entropy, RowFilterStrategy::Bigrams};
    bool fast_evaluation = true;
    int deflate_level = kOptimiseDeflateLevel;
    bool bit_depth_reduction = true;
    bool color_type_reduction = true;
    bool palette_reduction = true;
    bool grayscale_reduction = true;
    bool recompress_image_data = true;
    bool scale_16_to_8 = false;              // never: it would lose precision
    bool change_transparent_colors = false;  // never: hidden colours stay
    bool fix_errors = false;                 // damaged input is refused, not repaired
    bool interlace_output = false;           // the output is never interlaced
    ChunkPolicy chunks = ChunkPolicy::KeepAll;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The settings the program runs the optimiser with.
OptimiserSettings optimiser_settings(bool strip_metadata, unsigned time_limit_seconds);

// The optimiser itself: the re-encoded file, which is the input itself when nothing better was
// found, or the reason it refused the input (not a PNG, a damaged chunk, too much image data ...).
core::Result<std::vector<std::uint8_t>> run_png_optimiser(std::span<const std::uint8_t> png,
                                                          const OptimiserSettings& settings);

// The input re-compressed losslessly, or nothing when that is not strictly smaller, fails, or
// does not decode to exactly the same pixels. Writes no file and no log line.
std::optional<std::vector<std::uint8_t>> optimize_png(std::span<const std::uint8_t> png,
                                                      bool strip_metadata,
                                                      unsigned time_limit_seconds);

// The checks optimize_png applies to the optimiser's answer: `output` when it is strictly shorter
// than `input` and both decode (decode_png) to the same size and exactly the same pixel bytes.
std::optional<std::vector<std::uint8_t>> accept_optimised(std::span<const std::uint8_t> input,
                                                          std::vector<std::uint8_t> output);

// DEFLATE in the zlib format through libdeflate; nothing for a level above 12, or when the output
// would exceed `max_output` bytes (0: no limit).
std::optional<std::vector<std::uint8_t>> zlib_compress(std::span<const std::uint8_t> data,
                                                       int level, std::size_t max_output = 0);

}  // namespace zv::encode
