#pragma once
// Scroll stitching: how far content moved between two frames of a scrolling capture, and the
// frames of a finished scrolling capture joined into one image.
//
// Frames are compared through one 64-bit hash per pixel row (the rightmost 24 pixels, where a
// scroll bar usually lies, never take part), so the comparison is exact on rows and cheap. Rows
// that stay put at the top and bottom (a page header, a toolbar, a status bar) are found as fixed
// bands and written once. A frame that cannot be placed with confidence is still appended, and
// the place is reported as a seam. Horizontal captures are stitched as their transposes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv-core/image.h"

namespace zv::core {

// Columns at the right edge of a frame that never take part in the row hashes.
inline constexpr std::uint32_t kScrollBarColumns = 24;
// The fixed bands are each capped at this share of the frame height (2/5).
inline constexpr std::uint32_t kBandCapNumerator = 2;
inline constexpr std::uint32_t kBandCapDenominator = 5;
// A shift is compared over at least a twelfth of the band, and never fewer than 6 rows.
inline constexpr std::uint32_t kMinCompareDivisor = 12;
inline constexpr std::uint32_t kMinCompareRows = 6;
// Ratios closer than this count as equal in the shift search.
inline constexpr float kRatioEpsilon = 0.000001f;
// A step is placed by its content from this confidence on.
inline constexpr float kSoundConfidence = 0.85f;
// The stitched rows before the footer hold at most this many pixels.
inline constexpr std::uint64_t kStitchMaxPixels = 0x10000000;
// The capture run's notice lists at most this many seam rows.
inline constexpr std::size_t kNoticeSeamRows = 20;

// The fingerprint of one frame: a hash and a detail flag (1 when the hashed part of the row is
// not one flat colour) for every row, top to bottom.
struct RowHashes {
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint8_t> detail;
    std::size_t rows() const { return hashes.size(); }
};

// The movement from a first frame to a second one.
struct ScrollOffset {
    std::uint32_t shift = 0;   // rows by which the content moved up; 0 when none was found
    float confidence = 0;      // share of the compared rows that matched at that shift
    std::uint32_t header = 0;  // rows at the top equal in both frames
    std::uint32_t footer = 0;  // rows at the bottom equal in both frames
    bool identical = false;    // every row hash equal
    bool operator==(const ScrollOffset&) const = default;
};

enum class StitchStatus : std::uint8_t {
    Success,  // every step was placed by its content
    Partial,  // at least one doubtful seam, or the size limit ended stitching early
    Failed,   // no step could be placed by its content
};

struct StitchResult {
    Image image;  // the frames' width; as many rows as were written
    // 1-based numbers of the frames appended at a doubtful seam or that did not fit.
    std::vector<std::uint32_t> weak_frames;
    // For every doubtful seam, the row (a column, for horizontal captures) of the stitched image
    // at which that frame's contribution begins.
    std::vector<std::uint32_t> seam_rows;
    StitchStatus status = StitchStatus::Success;
};

RowHashes hash_rows(const ImageView& view);

ScrollOffset find_scroll_offset(const RowHashes& first, const RowHashes& second);

// A mirror over the main diagonal: pixel (x, y) moves to (y, x). Rows packed.
Image transpose_image(const Image& image);

// Joins one or more frames of equal size (the caller guarantees at least one, at least one pixel
// wide). `max_pixels` bounds the stitched rows before the footer.
StitchResult stitch_frames(std::span<const Image> frames,
                           std::uint64_t max_pixels = kStitchMaxPixels);

// The result of a finished scrolling capture, or none when the frames differ in size (the capture
// then fails with "scroll frames differ in size"). Horizontal frames are stitched as their
// transposes and the result is transposed back; seams are then columns.
std::optional<StitchResult> finish_scroll(std::span<const Image> frames, bool horizontal,
                                          std::uint64_t max_pixels = kStitchMaxPixels);

// The capture's notice for a stitch result of `frame_count` frames: "scroll.noMovement" for one
// frame, "scroll.failed", "scroll.partial:{frame};seams={v|h}:{rows}" (at most 20 rows), or none.
std::optional<std::string> scroll_notice(const StitchResult& result, std::size_t frame_count,
                                         bool horizontal);

}  // namespace zv::core
