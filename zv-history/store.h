#pragma once
// The image store under the library folder: items/<month>/<day>/<stem>.png and its thumbnail
// <stem>.thumb.png. Files are created exclusively and never overwritten, so two captures can never
// share a file, and deleting one item never removes another's image. Paths read back from the
// database are accepted only in the store's own shape, so a tampered row cannot make the program
// read or delete anything outside the store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-history/db.h"

namespace zv::history {

inline constexpr std::string_view kUndatedDay = "undated";
inline constexpr std::string_view kImageSuffix = ".png";
inline constexpr std::string_view kThumbSuffix = ".thumb.png";
// The digest characters in a stem.
inline constexpr std::size_t kStemDigestChars = 12;
// Identical captures within one millisecond share a stem; further files get "-1" … "-N".
inline constexpr unsigned kMaxStemVariants = 999;

// "YYYYMMDD" from a local time "YYYY-MM-DD …": the digits among its first ten bytes, or "undated"
// when it is shorter, cuts a character at byte ten, or has no digit there.
std::string day_folder_name(std::string_view local_time);
// The first six characters of the day name ("undate" for "undated").
std::string month_folder_name(std::string_view day);
// "<created_ms>_<first 12 digest digits>", with "-<variant>" for variant > 0.
std::string store_stem(std::int64_t created_ms, std::string_view sha256, unsigned variant);

// Whether `rel` is a stored path of the store's own shape:
// "items/<month>/<day>/<stem>.png" or "….thumb.png", with the month and day folder names and the
// stem as this library writes them. Never absolute, never "..", never a back-slash.
bool is_store_relative_path(std::string_view rel);
// The capture time a stored path's stem begins with; nothing for a path of another shape or a
// time that does not fit.
std::optional<std::int64_t> stored_created_ms(std::string_view rel);

// The library folder joined with a stored relative path; nothing for a path of another shape.
std::optional<std::filesystem::path> library_file_path(const HistoryLibrary& library,
                                                       std::string_view rel);
std::optional<std::filesystem::path> library_file_path(const std::filesystem::path& folder,
                                                       std::string_view rel);

// Creates `folder`/`rel` exclusively (never replacing a file) and writes `bytes`. On success the
// full path is appended to `written`. EEXIST is reported as `exists` so the caller can pick the
// next name; any other failure is Io, and a partly written file is removed again.
struct WriteOutcome {
    bool exists = false;
};
HistoryResult<WriteOutcome> write_library_file(const std::filesystem::path& folder,
                                               std::string_view rel,
                                               std::span<const std::uint8_t> bytes,
                                               std::vector<std::filesystem::path>& written);

// Deletes one file of the store; the file system's result (callers ignore failures).
std::error_code remove_library_file(const std::filesystem::path& path);

}  // namespace zv::history
