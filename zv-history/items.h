#pragma once
// Changing and removing recorded captures: favourite flag, tags, OCR text and lines, saved path,
// the pin and copy counters, deleting one item with its collection links and files, and pruning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zv-history/db.h"

namespace zv::history {

inline constexpr std::size_t kMaxTagsChars = 200;
inline constexpr std::size_t kMaxOcrTextChars = 100'000;
inline constexpr std::size_t kMaxOcrLinesBytes = 2'000'000;

// Control characters are U+0000 to U+001F and U+007F to U+009F.
bool is_control_char(char32_t c);

// A user's text for a bounded field: control characters dropped, surrounding Unicode white space
// trimmed, then at most `max_chars` characters kept (and white space the cut leaves at the end
// trimmed too), so leading blanks never use up the room of the text itself.
std::string clean_limited_text(std::string_view text, std::size_t max_chars);

HistoryResult<void> set_favorite(HistoryLibrary& library, std::int64_t id, bool favorite);
HistoryResult<void> set_tags(HistoryLibrary& library, std::int64_t id, std::string_view tags);
HistoryResult<void> set_ocr_text(HistoryLibrary& library, std::int64_t id, std::string_view text);
HistoryResult<void> set_ocr_lines(HistoryLibrary& library, std::int64_t id, std::string_view json);
HistoryResult<void> set_saved_path(HistoryLibrary& library, std::int64_t id,
                                   const std::optional<std::string>& path);

enum class Counter : std::uint8_t { Pinned, Copied };
HistoryResult<void> bump_counter(HistoryLibrary& library, std::int64_t id, Counter counter);

// Deletes the row and its collection links in one transaction, then its two files. A row whose
// stored paths are not of the store's shape is refused (Database) before anything is deleted.
HistoryResult<void> delete_capture(HistoryLibrary& library, std::int64_t id);

// Deletes the oldest items that are neither favourites nor in a collection, keeping `keep` of
// them (0: unlimited). Gives the number deleted. A row whose stored paths lie outside the library
// is skipped with a log line; any other failure ends it.
HistoryResult<std::uint64_t> prune_history(HistoryLibrary& library, std::uint32_t keep);

}  // namespace zv::history
