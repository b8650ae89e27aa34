#pragma once
// Building a new library from the image store: after a damaged database was kept aside, every
// image file of the store's own shape still in the library folder is recorded again, with its
// digest, size and time read back from the file and its name, and its thumbnail (kept when it
// is there, made again when not).

#include "zv-history/db.h"

namespace zv::history {

// The largest stored image read back (pixels); a larger one is left out as unreadable.
inline constexpr std::uint64_t kMaxReaddPixels = 268'435'456;

// Records every stored image of the library's folder in its (new, empty) database, oldest
// first, in one transaction; counts what it re-added and what it left out in `rebuild`.
HistoryResult<void> readd_library_images(HistoryLibrary& library, LibraryRebuild& rebuild);

// Whether the library's folder holds at least one stored image (thumbnails aside).
bool store_has_images(const std::filesystem::path& folder);

}  // namespace zv::history
