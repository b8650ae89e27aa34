#pragma once
// Images left in the store without their row: a capture killed between writing its files and
// recording them leaves both files behind for good. At start, files of the store's own shape that
// no row names, that were written before this process started and whose capture came after the
// database began to record the store are removed; a later capture can never come to name them,
// because a row only ever names files written for it. A file of an earlier capture is never one:
// the database did not know it, so it is kept (a new, rebuilt or replaced database never costs the
// user an image).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "zv-history/db.h"

namespace zv::history {

// What the sweep goes by, read under the slot's lock: every stored relative path the rows name
// (images and thumbnails), and since when the database has recorded the store's captures (none
// for a database opened read-only by another program's hand, or with a value that is no time).
struct SweepBasis {
    std::set<std::string> referenced;
    std::optional<std::int64_t> known_since_ms;
    bool rebuilt = false;  // this run's open built the library from the image files
};
HistoryResult<SweepBasis> sweep_basis(HistoryLibrary& library);
HistoryResult<std::set<std::string>> referenced_store_files(HistoryLibrary& library);

struct SweepOutcome {
    std::size_t removed = 0;
    std::size_t orphans = 0;  // found, removed or not
    std::size_t earlier = 0;  // files without a row kept because the database never knew them
    bool skipped = false;     // nothing removed: the rows name no file, or the library is new
};

// Walks `folder`/items without following links and removes the regular files of the store's shape
// that `basis.referenced` does not hold, that were last written before `started` and whose stem
// dates the capture at or after `basis.known_since_ms`. Nothing is removed when the rows name no
// file while orphans exist or when the library was just rebuilt; nothing without a known time.
SweepOutcome sweep_orphan_files(const std::filesystem::path& folder, const SweepBasis& basis,
                                std::chrono::system_clock::time_point started);

}  // namespace zv::history
