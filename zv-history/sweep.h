#pragma once
// Images left in the store without their row: a capture killed between writing its files and
// recording them leaves both files behind for good. At start, files of the store's own shape that
// no row names and that were written before this process started are removed; a later capture
// can never come to name them, because a row only ever names files written for it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

#include "zv-history/db.h"

namespace zv::history {

// Every stored relative path the rows name (images and thumbnails), read under the slot's lock.
HistoryResult<std::set<std::string>> referenced_store_files(HistoryLibrary& library);

struct SweepOutcome {
    std::size_t removed = 0;
    std::size_t orphans = 0;  // found, removed or not
    bool skipped = false;     // nothing removed: the rows name no file at all
};

// Walks `folder`/items without following links and removes the regular files of the store's shape
// that `referenced` does not hold and that were last written before `started`. When `referenced`
// is empty while orphans exist, nothing is removed: an empty or replaced database must not cost
// the user every image.
SweepOutcome sweep_orphan_files(const std::filesystem::path& folder,
                                const std::set<std::string>& referenced,
                                std::chrono::system_clock::time_point started);

}  // namespace zv::history
