#pragma once
// What the exports read from the library and the store: history items with their image files in
// capture order, a collection in its own order, the byte budget, the PDF of a list of images and
// the PNG copies of a folder export. Failures of the file steps are the pages' message keys.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-history/db.h"
#include "zv-history/query.h"

namespace zv::history {

inline constexpr std::size_t kMaxExportIds = 500;
inline constexpr std::uint64_t kExportBytesLimit = 1'610'612'736;  // 1.5 GiB
inline constexpr std::uint64_t kExportDecodeLimit = 268'435'456;
inline constexpr std::uint32_t kExportQueryPage = 1000;
inline constexpr std::size_t kCollectionExportMax = 20'000;
inline constexpr std::string_view kProductName = "Zarvelle";

using core::KeyResult;

// One item and the full path of its stored image (never its saved path).
struct LoadedItem {
    HistoryItem item;
    std::filesystem::path image;
};

// The image path of an item; Database when its stored path is not of the store's shape.
HistoryResult<std::filesystem::path> item_image_path(const HistoryLibrary& library,
                                                     const HistoryItem& item);
HistoryResult<std::filesystem::path> item_thumb_path(const HistoryLibrary& library,
                                                     const HistoryItem& item);

// "error.unknown" for no ids or more than kMaxExportIds; checked before the library is touched.
KeyResult<void> check_export_ids(std::size_t count);

// Reads every id (NotFound for a missing row), then sorts by capture time and id, stably. A
// repeated id gives two entries.
HistoryResult<std::vector<LoadedItem>> load_items(HistoryLibrary& library,
                                                  std::span<const std::int64_t> ids);

struct CollectionExportItem {
    LoadedItem loaded;
    std::optional<std::string> ocr_text;
};
struct CollectionExportData {
    std::string title;
    std::vector<CollectionExportItem> items;  // in the collection's order
};
// The collection's name and members (at most kCollectionExportMax, read in pages of
// kExportQueryPage) with their stored text. NotFound for a collection that is not listed.
HistoryResult<CollectionExportData> read_collection_export(HistoryLibrary& library,
                                                           std::int64_t collection);

// Adds up the image files' sizes: "error.history" for a size that cannot be read,
// "error.tooLarge" once the total passes kExportBytesLimit.
KeyResult<void> check_export_budget(std::span<const std::filesystem::path> images,
                                    std::uint64_t limit = kExportBytesLimit);

// The whole file; "error.history" when it cannot be read.
KeyResult<std::vector<std::uint8_t>> read_store_file(const std::filesystem::path& path);

// A PDF with one page per image file, in order: "error.history" for an unreadable file, the core
// error's key for one that does not decode or is over kExportDecodeLimit.
KeyResult<std::vector<std::uint8_t>> build_images_pdf(std::span<const std::filesystem::path> images,
                                                      std::string_view title);

// "<app without trailing .exe>_<local time without - and :, spaces as _>", "Zarvelle" for no app.
std::string folder_export_stem(const HistoryItem& item);

// Copies each item's image, byte for byte, into `dir` under its stem (first free "_n" variant,
// created exclusively). Gives the number of items; a failure leaves the earlier files.
KeyResult<std::uint64_t> export_to_folder(std::span<const LoadedItem> items,
                                          const std::filesystem::path& dir);

}  // namespace zv::history
