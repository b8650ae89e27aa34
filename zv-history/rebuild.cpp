/*
 * Rebuilds the capture rows of a library from its image files. stored_images walks the items
 * folder and lists the images oldest first; readd_library_images then reads, decodes, hashes and
 * inserts them one by one, making a thumbnail where none exists. A file that cannot be used is
 * counted and passed over, while a failure of the digest or the database ends the whole run. The
 * rows and the meta entry are committed together at the end.
 */
#include "zv-history/rebuild.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>

#include "zv-core/capture.h"
#include "zv-core/image.h"
#include "zv-core/png.h"
#include "zv-history/migrate.h"
#include "zv-history/record.h"
#include "zv-history/store.h"

namespace zv::history {
namespace {

namespace fs = std::filesystem;

struct StoredImage {
    std::int64_t created_ms = 0;
    std::string file_rel;
};

// The capture time a stem starts with ("<created_ms>_…"); the file's change time when the name
// does not say.
std::int64_t created_ms_of(const fs::path& file) {
    const std::string stem = file.stem().string();
    std::int64_t ms = 0;
    const char* end = stem.data() + stem.size();
    const auto [at, ec] = std::from_chars(stem.data(), end, ms);
    // The number must be followed by an underscore: 1700000000000_ab gives 1700000000000, while a
    // stem of digits alone, or a number too large for 64 bits, falls through to the file's change
    // time.
    if (ec == std::errc() && at != stem.data() && at != end && *at == '_') return ms;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Uses the time zone in force when this runs, which may differ from the one at the capture.
// Milliseconds are cut off, and a time localtime_r cannot convert gives an empty text.
std::string local_time_of(std::int64_t created_ms) {
    const std::time_t seconds = static_cast<std::time_t>(created_ms / 1000);
    std::tm t{};
    if (::localtime_r(&seconds, &t) == nullptr) return {};
    return core::format_capture_time(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                     t.tm_sec);
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The store's image files (thumbnails aside), links and other shapes left alone, up to `limit`.
std::vector<StoredImage> stored_images(const fs::path& folder,
                                       std::size_t limit = static_cast<std::size_t>(-1)) {
    std::vector<StoredImage> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder / kItemsFolder, ec), end;
    // A missing items folder sets ec, so the loop does not run and the list is empty. A limit
    // stops the walk before the sort, so a limited call gives the files met first, not the oldest
    // ones.
    for (; !ec && it != end && found.size() < limit; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        if (rel.ends_with(kThumbSuffix) || !is_store_relative_path(rel)) continue;
        found.push_back({created_ms_of(it->path()), rel});
    }
    // Rows are inserted in this order, so the growing ids follow the capture times; the path
    // settles equal times.
    std::sort(found.begin(), found.end(), [](const StoredImage& a, const StoredImage& b) {
        return a.created_ms != b.created_ms ? a.created_ms < b.created_ms : a.file_rel < b.file_rel;
    });
    return found;
}

}  // namespace

bool store_has_images(const fs::path& folder) { return !stored_images(folder, 1).empty(); }

HistoryResult<void> readd_library_images(HistoryLibrary& library, LibraryRebuild& rebuild) {
    const std::vector<StoredImage> images = stored_images(library.folder());
    Transaction tx = ZV_TRY(Transaction::begin(library));
    for (const StoredImage& stored : images) {
        const fs::path file = library.folder() / stored.file_rel;
        const auto png = read_file(file);
        if (!png) {
            ++rebuild.unreadable;
            continue;
        }
        const auto image = core::decode_png(*png, kMaxReaddPixels);
        if (!image) {
            ++rebuild.unreadable;
            continue;
        }
        // Relies on the path ending in kImageSuffix, and gives the same pair of names as
        // insert_capture, which builds both from one stem.
        const std::string thumb_rel =
            stored.file_rel.substr(0, stored.file_rel.size() - kImageSuffix.size()) +
            std::string(kThumbSuffix);
        std::error_code ec;
        if (fs::symlink_status(library.folder() / thumb_rel, ec).type() != fs::file_type::regular) {
            // A thumbnail that is missing is made again; anything else in its place stays.
            if (fs::exists(fs::symlink_status(library.folder() / thumb_rel, ec))) {
                // The image itself could be decoded, but it is left out and counted here because
                // its row would name a thumbnail that is not a regular file.
                ++rebuild.unreadable;
                continue;
            }
            const core::Image thumb = core::scale_to_fit(image->view(), kThumbWidth, kThumbHeight);
            auto thumb_png = core::encode_png(thumb.view(), true);
            // Not read afterwards: nothing in this function deletes a thumbnail it has made, even
            // when the transaction fails later.
            std::vector<fs::path> written;
            if (!thumb_png ||
                !write_library_file(library.folder(), thumb_rel, *thumb_png, written)) {
                ++rebuild.unreadable;
                continue;
            }
        }
        // Unlike an unreadable file, a failed digest is not tied to one image's content, so it
        // stops the rebuild before the commit.
        const auto digest = pixel_digest(image->view());
        if (!digest) {
            return fail(HistoryError::io(
                fmt::format("pixel digest: {}", core::format_core_error(digest.error()))));
        }
        const std::string& sha = *digest;
        const std::string local_time = local_time_of(stored.created_ms);
        // Details not recovered from the file are left blank: source, application and title are
        // empty, monitor and saved_path are NULL. bytes is the size of the PNG file, not of the
        // pixels.
        ZV_TRY(library.execute(
            "INSERT INTO captures (created_ms, local_time, width, height, source, app, title, "
            "monitor, bytes, sha256, saved_path, file_rel, thumb_rel) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
            {stored.created_ms, std::string_view(local_time), std::int64_t{image->width},
             std::int64_t{image->height}, std::string_view(""), std::string_view(""),
             std::string_view(""), SqlValue{}, static_cast<std::int64_t>(png->size()),
             std::string_view(sha), SqlValue{}, std::string_view(stored.file_rel),
             std::string_view(thumb_rel)}));
        ++rebuild.readded;
    }
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    // REPLACE lets the key be set again when it is already there.
    ZV_TRY(library.execute("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)",
                           {kBuiltFromStoreKey, std::string_view(now)}));
    return tx.commit();
}

}  // namespace zv::history
