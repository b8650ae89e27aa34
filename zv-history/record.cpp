/*
 * Records a new capture: hashes its pixels, looks for an earlier capture with the same digest,
 * writes the image and thumbnail files and then inserts the row. The files come first so that a
 * committed row names files already written. WrittenFiles holds their paths and removes them on an
 * early return, until release is called after the commit. A duplicate is reported to the caller,
 * not refused.
 */
#include "zv-history/record.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "zv-core/png.h"
#include "zv-core/sha256.h"
#include "zv-history/store.h"

namespace zv::history {

// Hashes pixels, not PNG bytes, so the same picture compressed differently keeps its digest. Only
// width * kBytesPerPixel bytes of each row go in, which leaves out padding at row ends.
core::Result<std::string> pixel_digest(const core::ImageView& image) {
    core::Sha256 sha = ZV_TRY(core::Sha256::begin());
    const std::size_t row_bytes = std::size_t{image.width} * core::kBytesPerPixel;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        if (row == nullptr) break;  // a view whose rows run past its buffer hashes what it has
        sha.update({row, row_bytes});
    }
    return core::finish_sha256_hex(std::move(sha));
}

namespace {

// Deletes the files one recording created unless it is released after success.
class WrittenFiles {
public:
    ~WrittenFiles() {
        for (const auto& p : m_paths) remove_library_file(p);
    }
    std::vector<std::filesystem::path>& list() { return m_paths; }
    void release() { m_paths.clear(); }

private:
    std::vector<std::filesystem::path> m_paths;
};

}  // namespace

// png must be the encoding of image: the dimensions, digest and thumbnail come from image and the
// stored file from png, and nothing here compares the two.
HistoryResult<RecordedCapture> insert_capture(HistoryLibrary& library, const core::ImageView& image,
                                              std::span<const std::uint8_t> png,
                                              const NewCapture& capture) {
    const auto digest = pixel_digest(image);
    if (!digest) {
        return fail(HistoryError::io(
            fmt::format("pixel digest: {}", core::format_core_error(digest.error()))));
    }
    const std::string& sha = *digest;

    // Looked up before the insert, as the new row would otherwise match itself. Of several earlier
    // captures the one with the highest id is given.
    std::optional<std::int64_t> duplicate;
    {
        Statement stmt = ZV_TRY(
            library.prepare("SELECT id FROM captures WHERE sha256 = ?1 ORDER BY id DESC LIMIT 1"));
        ZV_TRY(stmt.bind_all({std::string_view(sha)}));
        if (ZV_TRY(stmt.step())) duplicate = ZV_TRY(stmt.integer(0));
    }

    const std::string day = day_folder_name(capture.local_time);
    const std::string folder_rel =
        fmt::format("{}/{}/{}", kItemsFolder, month_folder_name(day), day);
    std::error_code ec;
    std::filesystem::create_directories(library.folder() / folder_rel, ec);
    if (ec) return fail(HistoryError::io(ec.message()));

    // Declared before the transaction, so on a failure it is destroyed after it, and the files go
    // once the transaction object is gone.
    WrittenFiles written;
    // Identical pixels in one millisecond give one stem: the image file is created exclusively
    // and the next free variant is taken, so neither capture's files are ever shared.
    std::string file_rel;
    std::string stem;
    for (unsigned variant = 0;; ++variant) {
        if (variant > kMaxStemVariants) {
            return fail(HistoryError::io("too many captures with the same name"));
        }
        stem = store_stem(capture.created_ms, sha, variant);
        file_rel = fmt::format("{}/{}{}", folder_rel, stem, kImageSuffix);
        const WriteOutcome out =
            ZV_TRY(write_library_file(library.folder(), file_rel, png, written.list()));
        if (!out.exists) break;
    }
    const std::string thumb_rel = fmt::format("{}/{}{}", folder_rel, stem, kThumbSuffix);

    const core::Image thumb = core::scale_to_fit(image, kThumbWidth, kThumbHeight);
    auto thumb_png = core::encode_png(thumb.view(), true);
    if (!thumb_png) return fail(HistoryError::image(core::format_core_error(thumb_png.error())));
    const WriteOutcome thumb_out =
        ZV_TRY(write_library_file(library.folder(), thumb_rel, *thumb_png, written.list()));
    // The free stem was chosen by the image name alone, so a thumbnail already under it is an
    // error, not a reason to try the next variant; the image file just written is then removed.
    if (thumb_out.exists) return fail(HistoryError::io(std::strerror(EEXIST)));

    Transaction tx = ZV_TRY(Transaction::begin(library));
    ZV_TRY(library.execute(
        "INSERT INTO captures (created_ms, local_time, width, height, source, app, title, "
        "monitor, bytes, sha256, saved_path, file_rel, thumb_rel) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        {capture.created_ms, std::string_view(capture.local_time), std::int64_t{image.width},
         std::int64_t{image.height}, std::string_view(capture.source),
         std::string_view(capture.app), std::string_view(capture.title), sql_opt(capture.monitor),
         static_cast<std::int64_t>(png.size()), std::string_view(sha), sql_opt(capture.saved_path),
         std::string_view(file_rel), std::string_view(thumb_rel)}));
    const std::int64_t id = library.last_insert_id();
    // Read back before the commit, so the item holds what the database stored, column defaults
    // included, and a failed read keeps the row from being committed.
    HistoryItem item = ZV_TRY(read_history_item(library, id));
    ZV_TRY(tx.commit());
    written.release();
    return RecordedCapture{duplicate, std::move(item)};
}

}  // namespace zv::history
