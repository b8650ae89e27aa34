/*
 * Prepares pictures for being dragged into another program: it draws the small preview that
 * follows the cursor, builds portable file names and writes the files to be dropped.
 * write_drag_files is the main path: it clears out old staging folders, settles the names, creates
 * a fresh private folder and writes each file into it. The drawing and naming functions keep no
 * state; the only thing shared between calls is an atomic counter that feeds the folder names.
 * File system work goes mostly through open folder descriptors and does not follow links at the
 * names it opens there.
 */
#include "zv-core/dragout.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "zv-core/ascii.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

constexpr std::string_view kFallbackStem = "Zarvelle";
constexpr std::string_view kSaveError = "error.save";
// A fresh identifier is tried this many times when a sub-folder of that name already exists.
constexpr int kStagingFolderAttempts = 16;
// Staging folders hold files only; deeper trees are not followed further.
constexpr int kRemoveMaxDepth = 32;

// The process-wide number of staging calls, so that concurrent calls get different folders.
std::atomic<std::uint64_t> g_staging_counter{0};

struct Bgra {
    std::uint8_t b, g, r, a;
};

// Overwrites the pixels without blending, so cards must be painted from back to front. The
// rectangle has to lie inside the canvas.
void fill_card(Image& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
               Bgra border, Bgra inside) {
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool edge = x == 0 || y == 0 || x + 1 == w || y + 1 == h;
            const Bgra c = edge ? border : inside;
            std::uint8_t* p = canvas.pixel(x0 + x, y0 + y);
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = c.a;
        }
    }
}

// Reads a big-endian number. The caller must have checked that four bytes exist from that
// position.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Refuses control characters and the characters that Windows does not allow in file names. The
// slash among them also keeps a stem from naming another folder.
bool is_refused_char(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

// Windows reserves these names in upper and lower case alike, so the test is made on an upper-case
// copy: "com1" matches, "com10" does not.
bool is_reserved_device_name(std::string_view base) {
    std::string upper(base);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

std::int64_t mtime_ms(const struct stat& st) {
    return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Removes the folder `name` inside the open folder `parent_fd` with everything in it. Every entry
// is examined without following links, and a link is unlinked itself.
void remove_tree_at(int parent_fd, const char* name, int depth) {
    // A tree deeper than the limit is left in place, and its parent folders then stay too, because
    // a folder that is not empty cannot be removed.
    if (depth > kRemoveMaxDepth) return;
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // The names are gathered first and removed afterwards, since deleting entries while a folder
    // is being read can disturb the listing.
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") entries.emplace_back(n);
    }
    for (const auto& entry : entries) {
        struct stat st {};
        if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            remove_tree_at(fd, entry.c_str(), depth + 1);
        } else {
            ::unlinkat(fd, entry.c_str(), 0);
        }
    }
    ::closedir(dir);  // closes fd
    ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// The staging folder itself: created private when missing; an existing one must be a real
// folder of ours, and is closed to everybody else.
bool ensure_staging_folder(const std::filesystem::path& staging) {
    // An existing entry is not a failure yet: the lstat below decides, and because it looks at a
    // link itself, a link to a folder is refused.
    if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    return (st.st_mode & 0777) == 0700 || ::chmod(staging.c_str(), 0700) == 0;
}

// A write may take only part of the bytes, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other error gives up.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string_view drag_outcome_name(DragOutcome outcome) {
    switch (outcome) {
        case DragOutcome::Copied:
            return "copied";
        case DragOutcome::Cancelled:
            return "cancelled";
        case DragOutcome::NotPressed:
            return "notPressed";
    }
    return "cancelled";
}

// Draws the scaled picture on a framed card, with two more cards peeping out behind it when
// several files are dragged. The canvas then grows by kDragStackOffset, which must be at least 6
// for the rearmost card to fit.
Image drag_feedback_image(const ImageView& image, std::uint32_t count) {
    const Image fitted = scale_to_fit(image, kDragImageBox, kDragImageBox);
    const std::uint32_t w = fitted.width;
    const std::uint32_t h = fitted.height;
    const std::uint32_t off = count >= 2 ? kDragStackOffset : 0;
    Image canvas{w + off, h + off, std::vector<std::uint8_t>(std::size_t{w + off} * (h + off) * 4)};
    if (count >= 2) {
        constexpr Bgra kBackBorder{70, 70, 70, 200};
        constexpr Bgra kBackInside{192, 192, 192, 200};
        fill_card(canvas, 6, 6, w, h, kBackBorder, kBackInside);
        fill_card(canvas, 3, 3, w, h, kBackBorder, kBackInside);
    }
    constexpr Bgra kFrontBorder{96, 96, 96, 255};
    fill_card(canvas, 0, 0, w, h, kFrontBorder, kFrontBorder);
    // Leaves the outermost pixels as the frame. Writing the test as y + 1 < h also holds for a
    // height of 0, where h - 1 would wrap round.
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
            const std::uint8_t* s = fitted.pixel(x, y);
            std::uint8_t* d = canvas.pixel(x, y);
            // Makes the picture slightly see-through and multiplies the colours by the alpha. An
            // opaque pixel gets alpha 217, and its colour value 200 becomes 200 * 217 / 255 = 170.
            const unsigned a = unsigned{s[3]} * 217 / 255;
            d[0] = static_cast<std::uint8_t>(s[0] * a / 255);
            d[1] = static_cast<std::uint8_t>(s[1] * a / 255);
            d[2] = static_cast<std::uint8_t>(s[2] * a / 255);
            d[3] = static_cast<std::uint8_t>(a);
        }
    }
    return canvas;
}

std::optional<Image> drag_image_from_png(std::span<const std::uint8_t> png, std::uint32_t count) {
    auto decoded = decode_png(png, kDragImageMaxPixels);
    if (!decoded) return std::nullopt;
    return drag_feedback_image(decoded->view(), count);
}

// Puts the cursor at the middle, a sixth of the height above the bottom but at least 4 pixels:
// height 96 gives 80, height 12 gives 8, and height 3 is held at 0.
Point drag_image_cursor_offset(std::int32_t w, std::int32_t h) {
    return Point{w / 2, std::max(h - std::max(h / 6, 4), 0)};
}

// Decides from the header alone, without decoding: after the 8-byte signature and a 4-byte length
// come the chunk type at 12, the width at 16 and the height at 20, so 24 bytes are enough.
bool png_offers_dib(std::span<const std::uint8_t> png) {
    if (png.size() < 24) return false;
    if (!std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin())) return false;
    if (png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return false;
    const std::uint64_t w = be32(png, 16);
    const std::uint64_t h = be32(png, 20);
    return w != 0 && h != 0 && w * h <= kDragDibMaxPixels;
}

// The order matters: trailing spaces and dots go only after replacement, and the fallback is
// applied once nothing is left. With "png", the stem "a:b. " gives "a_b.png", "nul" gives
// "nul_.png", and ".." ends up as the fallback stem.
std::string drag_file_name(std::string_view stem, std::string_view extension) {
    std::string name;
    std::size_t pos = 0;
    const std::string_view kept = scalar_prefix(stem, kDragStemMaxChars);
    while (pos < kept.size()) {
        const char32_t c = next_scalar(kept, pos);
        append_utf8(name, is_refused_char(c) ? U'_' : c);
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    if (name.empty()) name = kFallbackStem;
    if (is_reserved_device_name(std::string_view(name).substr(0, name.find('.')))) name += '_';
    return fmt::format("{}.{}", name, extension);
}

// Returns one name per item, in the same order. Names are compared without ASCII case, so that
// they stay apart on file systems that ignore it: the stems "a", "A", "a" give "a.png", "A
// (2).png", "a (3).png".
std::vector<std::string> drag_file_names(std::span<const StagedItem> items,
                                         std::string_view extension) {
    std::vector<std::string> names;
    std::vector<std::string> folded;
    for (const auto& item : items) {
        const std::string first = drag_file_name(item.stem, extension);
        std::string name = first;
        const auto taken = [&](const std::string& n) {
            return std::find(folded.begin(), folded.end(), ascii_lowercase(n)) != folded.end();
        };
        if (taken(name)) {
            const std::string base = first.substr(0, first.size() - extension.size() - 1);
            for (std::uint64_t n = 2; taken(name); ++n) {
                name = fmt::format("{} ({}).{}", base, n, extension);
            }
        }
        folded.push_back(ascii_lowercase(name));
        names.push_back(std::move(name));
    }
    return names;
}

// Puts the time above the low 12 bits of the counter, then mixes the process id into the top 20
// bits. Time 1 and counter 2 with process id 0 give 4098. The counter part repeats after 4096
// calls, so the caller still has to handle a name that exists.
std::uint64_t staging_identifier(std::int64_t unix_ms, std::uint64_t counter, std::uint32_t pid) {
    const std::uint64_t t = unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms);
    return ((t << 12) | (counter & 0xFFF)) ^ (std::uint64_t{pid} << 44);
}

std::string staging_folder_name(std::uint64_t identifier) {
    return fmt::format("{:016x}", identifier);
}

void clean_staging_folder(const std::filesystem::path& staging, std::int64_t now_unix_ms) {
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // closedir closes the descriptor it was given, so the listing runs on a copy and fd stays open
    // for the removals.
    const int list_fd = ::dup(fd);
    DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (dir == nullptr) {
        if (list_fd >= 0) ::close(list_fd);
        ::close(fd);
        return;
    }
    std::vector<std::string> old;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only real folders strictly older than the limit are removed; files and links are left
        // alone.
        if (S_ISDIR(st.st_mode) && now_unix_ms - mtime_ms(st) > kDragStagingMaxAgeMs) {
            old.emplace_back(n);
        }
    }
    ::closedir(dir);
    for (const auto& name : old) remove_tree_at(fd, name.c_str(), 0);
    ::close(fd);
}

KeyResult<std::vector<std::filesystem::path>> write_drag_files(
    const std::filesystem::path& temp_folder, std::string_view extension,
    std::span<const StagedItem> items, std::int64_t now_unix_ms) {
    const auto fail = [] { return fail_key(kSaveError); };
    const std::filesystem::path staging = temp_folder / kDragStagingFolderName;
    clean_staging_folder(staging, now_unix_ms);
    std::uint64_t identifier =
        staging_identifier(now_unix_ms, g_staging_counter.fetch_add(1), ::getpid());
    // An empty list is a success with no files, but old folders have been cleaned by then.
    if (items.empty()) return std::vector<std::filesystem::path>{};

    const std::vector<std::string> names = drag_file_names(items, extension);
    if (!ensure_staging_folder(staging)) return fail();
    std::filesystem::path folder;
    // mkdir both tests and claims the name in one step, so two processes cannot share a folder.
    // Only an existing name is tried again, with a new counter value.
    for (int attempt = 0;; ++attempt) {
        folder = staging / staging_folder_name(identifier);
        if (::mkdir(folder.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt + 1 >= kStagingFolderAttempts) return fail();
        identifier = staging_identifier(now_unix_ms, g_staging_counter.fetch_add(1), ::getpid());
    }
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return fail();

    std::vector<std::filesystem::path> written;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Creating relative to the open folder keeps the files in it even if its path is changed
        // meanwhile. O_EXCL refuses a name that already exists.
        const int fd = ::openat(dir_fd, names[i].c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) break;
        // The data must have reached the disk before the path is given out, and close is called
        // whatever the write returned, so the descriptor is not leaked.
        const bool ok = write_all(fd, items[i].bytes) && ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        if (!ok || !closed) break;
        written.push_back(folder / names[i]);
    }
    ::close(dir_fd);
    // All or nothing: one failed file fails the call. Files already written stay until a later
    // clean-up finds their folder old enough.
    if (written.size() != items.size()) return fail();
    return written;
}

// The link itself is examined, so a link to a file is not plain. A missing path or an error also
// gives false, without an exception.
bool is_plain_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

}  // namespace zv::core
