#pragma once
// The platform-free parts of dragging captures out as files: the drag request and its outcome,
// the picture under the cursor, the test of whether a PNG may also be offered as a bitmap, and
// the staging of files that exist only in memory in a private "Zarvelle-drag" folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-core/message_key.h"

namespace zv::core {

// What a drag command hands to the drag machinery.
struct DragRequest {
    std::vector<std::filesystem::path> paths;  // offered in this order
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<Image> drag_image;  // premultiplied, as drag_feedback_image makes it
    bool offer_dib = false;           // also offer the PNG as a bitmap
};

enum class DragOutcome : std::uint8_t { Copied, Cancelled, NotPressed };

// "copied", "cancelled", "notPressed": what the drag commands answer.
std::string_view drag_outcome_name(DragOutcome outcome);

// The drag picture: the image fitted into 200 x 200 as a translucent premultiplied card with a
// grey frame, on a stack of two back cards when `count` is 2 or more.
inline constexpr std::uint32_t kDragImageBox = 200;
inline constexpr std::uint32_t kDragStackOffset = 6;
Image drag_feedback_image(const ImageView& image, std::uint32_t count);

// The drag picture of PNG bytes, or nothing when they do not decode within the limit.
inline constexpr std::uint64_t kDragImageMaxPixels = 100'000'000;
std::optional<Image> drag_image_from_png(std::span<const std::uint8_t> png, std::uint32_t count);

// Where the cursor holds a drag picture of w x h: the middle of its lower edge.
Point drag_image_cursor_offset(std::int32_t w, std::int32_t h);

// Whether PNG bytes may also be offered as a bitmap, judged from the header alone: a PNG
// signature and an IHDR of non-zero size with at most kDragDibMaxPixels pixels.
inline constexpr std::uint64_t kDragDibMaxPixels = 40'000'000;
bool png_offers_dib(std::span<const std::uint8_t> png);

// ---- staging

inline constexpr std::string_view kDragStagingFolderName = "Zarvelle-drag";
// Staging sub-folders last written longer ago than this are removed by the next staging call.
inline constexpr std::int64_t kDragStagingMaxAgeMs = 86'400'000;
inline constexpr std::size_t kDragStemMaxChars = 80;

struct StagedItem {
    std::string stem;  // file name without extension
    std::span<const std::uint8_t> bytes;
};

// The file name of a staged item: the stem cut to 80 characters, characters file systems refuse
// replaced by "_", trailing spaces and dots removed, "Zarvelle" when nothing is left, "_" after a
// reserved device name, then "." and the extension.
std::string drag_file_name(std::string_view stem, std::string_view extension);

// The names of one staging call: repeats (ASCII case-insensitively) become "name (2).ext", ...
std::vector<std::string> drag_file_names(std::span<const StagedItem> items,
                                         std::string_view extension);

// A staging sub-folder's identifier: ((t << 12) | (n & 0xFFF)) ^ (pid << 44) with t the
// milliseconds since 1970 (0 before) and n the call's number; written as 16 hex digits.
std::uint64_t staging_identifier(std::int64_t unix_ms, std::uint64_t counter, std::uint32_t pid);
std::string staging_folder_name(std::uint64_t identifier);

// Removes the sub-folders of the staging folder last written more than 24 hours before
// `now_unix_ms`, with everything in them. Links are never followed: a link is not a sub-folder,
// and removal unlinks entries inside the folder it opened. Errors are ignored.
void clean_staging_folder(const std::filesystem::path& staging, std::int64_t now_unix_ms);

// Writes the items into a new sub-folder of `temp_folder`/Zarvelle-drag and answers their paths
// in order, or "error.save". The staging folder and the sub-folder are private to the user
// (0700) and the sub-folder is created exclusively, files with 0600 and never through a link.
// Old sub-folders are cleaned up first.
KeyResult<std::vector<std::filesystem::path>> write_drag_files(
    const std::filesystem::path& temp_folder, std::string_view extension,
    std::span<const StagedItem> items, std::int64_t now_unix_ms);

// Whether a path names an existing regular file (not a folder, not a link).
bool is_plain_file(const std::filesystem::path& path);

}  // namespace zv::core
