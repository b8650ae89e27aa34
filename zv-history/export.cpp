/*
 * Gathers recorded captures for an export and turns their image files into a PDF or into copies in
 * a folder. Items arrive by id list or by collection, and each row is paired with an image path
 * that library_file_path has accepted. The PDF and folder steps then read those files whole, one
 * at a time. Library reads fail with a HistoryError, while the checks and file steps fail with a
 * message key. No function here runs the id check or the byte budget on its own, so a caller has
 * to do both before loading and reading.
 */
#include "zv-history/export.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-encode/pdf.h"
#include "zv-history/store.h"

namespace zv::history {

namespace {

HistoryError outside_library(const HistoryItem& item) {
    return HistoryError::database(
        fmt::format("item {} has a stored path outside the library", item.id));
}

}  // namespace

HistoryResult<std::filesystem::path> item_image_path(const HistoryLibrary& library,
                                                     const HistoryItem& item) {
    auto path = library_file_path(library, item.file_rel);
    if (!path) return fail(outside_library(item));
    return *path;
}

HistoryResult<std::filesystem::path> item_thumb_path(const HistoryLibrary& library,
                                                     const HistoryItem& item) {
    auto path = library_file_path(library, item.thumb_rel);
    if (!path) return fail(outside_library(item));
    return *path;
}

KeyResult<void> check_export_ids(std::size_t count) {
    if (count == 0 || count > kMaxExportIds) return core::fail_key(kErrorUnknown);
    return {};
}

HistoryResult<std::vector<LoadedItem>> load_items(HistoryLibrary& library,
                                                  std::span<const std::int64_t> ids) {
    std::vector<LoadedItem> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
        HistoryItem item = ZV_TRY(read_history_item(library, id));
        // The path has to be worked out before the item is moved on the next line. One missing row
        // or refused path ends the whole load, so the result is never a partial list.
        std::filesystem::path image = ZV_TRY(item_image_path(library, item));
        out.push_back({std::move(item), std::move(image)});
    }
    // Items created at 200 (id 5), 100 (id 9) and 100 (id 7) come out as 7, 9, 5, whatever order
    // the ids were given in.
    std::stable_sort(out.begin(), out.end(), [](const LoadedItem& a, const LoadedItem& b) {
        if (a.item.created_ms != b.item.created_ms) return a.item.created_ms < b.item.created_ms;
        return a.item.id < b.item.id;
    });
    return out;
}

HistoryResult<CollectionExportData> read_collection_export(HistoryLibrary& library,
                                                           std::int64_t collection) {
    CollectionExportData data;
    {
        // The block ends this statement before the page queries start. No row means the collection
        // does not exist, while one without members still gives its title and an empty list.
        Statement stmt = ZV_TRY(library.prepare("SELECT name FROM collections WHERE id = ?1"));
        ZV_TRY(stmt.bind_all({collection}));
        if (!ZV_TRY(stmt.step())) return fail(HistoryError::not_found());
        data.title = ZV_TRY(stmt.text(0));
    }
    std::vector<HistoryItem> items;
    while (true) {
        HistoryQuery page;
        page.collection = collection;
        page.limit = kExportQueryPage;
        // The rows gathered so far are the next offset. With 2500 members the offsets are 0, 1000
        // and 2000, and the last page's 500 rows end the loop; with exactly 2000 members a third,
        // empty page ends it.
        page.offset = static_cast<std::uint32_t>(items.size());
        std::vector<HistoryItem> rows = ZV_TRY(query_captures(library, page));
        const std::size_t got = rows.size();
        std::move(rows.begin(), rows.end(), std::back_inserter(items));
        // The cap is tested only after a page has been added. Twenty full pages land exactly on
        // 20,000 because the cap is a multiple of the page size; keep it so if either constant
        // changes.
        if (got != kExportQueryPage || items.size() >= kCollectionExportMax) break;
    }
    for (HistoryItem& item : items) {
        std::filesystem::path image = ZV_TRY(item_image_path(library, item));
        std::optional<std::string> text = ZV_TRY(read_ocr_text(library, item.id));
        data.items.push_back({{std::move(item), std::move(image)}, std::move(text)});
    }
    return data;
}

KeyResult<void> check_export_budget(std::span<const std::filesystem::path> images,
                                    std::uint64_t limit) {
    std::uint64_t total = 0;
    for (const auto& p : images) {
        std::error_code ec;
        // The error_code overload reports a missing file through ec instead of throwing.
        const std::uintmax_t size = std::filesystem::file_size(p, ec);
        if (ec) return core::fail_key(kErrorHistory);
        total += size;
        // A total equal to the limit passes: with a limit of 100, files of 60 and 40 go through,
        // 60 and 41 do not.
        if (total > limit) return core::fail_key(kErrorTooLarge);
    }
    return {};
}

KeyResult<std::vector<std::uint8_t>> read_store_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail_key(kErrorHistory);
    // The extra parentheses around the first iterator make this a variable; without them it would
    // declare a function.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return core::fail_key(kErrorHistory);
    return bytes;
}

KeyResult<std::vector<std::uint8_t>> build_images_pdf(std::span<const std::filesystem::path> images,
                                                      std::string_view title) {
    // The page count is given before any image is read, so an image that fails cannot be skipped
    // and ends the whole PDF.
    encode::PdfWriter pdf = encode::write_pdf(static_cast<std::uint32_t>(images.size()), title);
    for (const auto& path : images) {
        std::vector<std::uint8_t> bytes = ZV_TRY(read_store_file(path));
        auto image = core::decode_png(bytes, kExportDecodeLimit);
        if (!image) return std::unexpected(core::error_key(image.error()));
        // Gives back the encoded bytes before the page is written. Calling clear alone would keep
        // the capacity.
        bytes.clear();
        bytes.shrink_to_fit();
        if (auto added = encode::write_pdf_pages(pdf, image->view()); !added) {
            return std::unexpected(core::error_key(added.error()));
        }
    }
    auto out = encode::write_pdf_xref(std::move(pdf));
    if (!out) return std::unexpected(core::error_key(out.error()));
    return std::move(out).value();
}

// The suffix is stripped repeatedly and by exact case: "tool.exe.exe" becomes "tool", but
// "TOOL.EXE" stays. With a local time of "2024-03-05 14:07:09" the first gives
// "tool_20240305_140709".
std::string folder_export_stem(const HistoryItem& item) {
    std::string app;
    if (item.app.empty()) {
        app = kProductName;
    } else {
        std::string_view a = item.app;
        while (a.ends_with(".exe")) a.remove_suffix(4);
        app = a;
    }
    std::string time;
    for (char c : item.local_time) {
        if (c == '-' || c == ':') continue;
        time.push_back(c == ' ' ? '_' : c);
    }
    return app + "_" + time;
}

KeyResult<std::uint64_t> export_to_folder(std::span<const LoadedItem> items,
                                          const std::filesystem::path& dir) {
    for (const LoadedItem& loaded : items) {
        const std::string stem = folder_export_stem(loaded.item);
        // Read before a name is reserved, so an unreadable source leaves no empty file in the
        // folder.
        const std::vector<std::uint8_t> bytes = ZV_TRY(read_store_file(loaded.image));
        auto reserved = core::unique_path(dir, stem, "png", false, 0);
        if (!reserved) return std::unexpected(core::error_key(reserved.error()));
        // Both calls give a true value on failure. A failed write skips the close in this
        // condition, so the file is closed below before it is removed.
        if (reserved->file.write_all(bytes) || reserved->file.close()) {
            reserved->file.close();
            std::error_code ec;
            std::filesystem::remove(reserved->path, ec);
            return core::fail_key("error.save");
        }
    }
    return static_cast<std::uint64_t>(items.size());
}

}  // namespace zv::history
