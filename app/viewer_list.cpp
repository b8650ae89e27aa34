/*
 * Builds the viewer's picture list from the folder of an opened file and keeps the position in it.
 * `load` resolves, lists and sorts without a lock, then swaps the finished list in and raises the
 * generation under the list's lock; moving, removing and reading take the same lock. Names are
 * compared and shown through their display text, while files are reached through the stored paths,
 * because the text of a name with invalid UTF-8 no longer leads back to its file.
 */
#include "app/viewer_list.h"

#include <sys/stat.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <system_error>

#include "zv-core/ascii.h"
#include "zv-core/unicode.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The full lowercase mapping of one scalar value (U+0130 lowers to two characters).
std::u32string lower_scalar(char32_t c) {
    // ASCII needs no library call, and the cast to `char` loses nothing below 0x80.
    if (c < 0x80)
        return std::u32string(1, static_cast<char32_t>(core::ascii_lower(static_cast<char>(c))));
    std::u16string in;
    std::string utf8;
    core::append_utf8(utf8, c);
    in = core::utf8_to_utf16(utf8);
    UChar out[16];
    // ICU returns at once when the code passed in already holds a failure, so it has to start as
    // zero error.
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToLower(out, 16, reinterpret_cast<const UChar*>(in.data()),
                                   static_cast<int32_t>(in.size()), "", &err);
    // A character that cannot be mapped stands for itself, so the comparison still has something
    // to order by.
    if (U_FAILURE(err) || n <= 0) return std::u32string(1, c);
    std::u32string lowered;
    for (int32_t i = 0; i < n; ++i) {
        char32_t unit = out[i];
        // Joins a surrogate pair into one scalar, so that names compare by code point: D801 DC28
        // gives 0x10000 + (1 << 10) + 0x28 = 0x10428.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (out[i + 1] - 0xDC00);
            ++i;
        }
        lowered.push_back(unit);
    }
    return lowered;
}

// The digits of a run without its leading zeros.
std::string_view strip_zeros(std::string_view run) {
    // "007" gives "7" and "000" gives an empty view, which is shorter than any other number's
    // digits and so sorts as the smallest.
    const auto first = run.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : run.substr(first);
}

std::string final_component_text(const fs::path& path) {
    return path_display_text(path.filename());
}

struct Metadata {
    std::uint64_t bytes = 0;
    std::int64_t modified_ms = 0;
};

std::optional<Metadata> read_metadata(const fs::path& path) {
    struct stat st {};
    // Follows links, so a link in the list shows the size and time of the file it leads to.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    Metadata m;
    m.bytes = static_cast<std::uint64_t>(st.st_size);
    // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345. An earlier time
    // than 1970 leaves the 0.
    if (st.st_mtim.tv_sec >= 0)
        m.modified_ms =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return m;
}

bool is_regular(const fs::path& path) {
    // The overload with an error code makes an unreadable or vanished entry a plain false, where
    // the other would throw and end the listing.
    std::error_code ec;
    const auto status = fs::status(path, ec);  // links followed
    return !ec && fs::is_regular_file(status);
}

}  // namespace

std::string path_display_text(const fs::path& path) {
    const std::string& bytes = path.native();
    if (core::is_valid_utf8(bytes)) return bytes;
    // Decodes scalar by scalar, with `next_scalar` moving `pos` on. Different broken names can end
    // up as the same text.
    std::string text;
    std::size_t pos = 0;
    while (pos < bytes.size()) core::append_utf8(text, core::next_scalar(bytes, pos));
    return text;
}

std::optional<std::string> lowercase_extension(const fs::path& path) {
    const std::string name = final_component_text(path);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return core::ascii_lowercase(std::string_view(name).substr(dot + 1));
}

bool is_viewer_image(const fs::path& path) {
    const auto ext = lowercase_extension(path);
    return ext && std::ranges::find(kViewerExtensions, *ext) != std::end(kViewerExtensions);
}

// Walks both names in step, a digit run or a character at a time, until something differs. For
// "img2.png" and "img10.png" the letters match, then the runs "2" and "10" differ in length, so
// "img2.png" comes first.
std::strong_ordering compare_file_names(const fs::path& a, const fs::path& b) {
    const std::string ta = final_component_text(a);
    const std::string tb = final_component_text(b);
    std::size_t ia = 0;
    std::size_t ib = 0;
    while (true) {
        if (ia >= ta.size() && ib >= tb.size()) break;
        // A name that is the beginning of the other sorts before it.
        if (ia >= ta.size()) return std::strong_ordering::less;
        if (ib >= tb.size()) return std::strong_ordering::greater;
        std::size_t na = ia;
        std::size_t nb = ib;
        const char32_t ca = core::next_scalar(ta, na);
        const char32_t cb = core::next_scalar(tb, nb);
        if (is_ascii_digit(ca) && is_ascii_digit(cb)) {
            std::size_t ea = ia;
            while (ea < ta.size() && ta[ea] >= '0' && ta[ea] <= '9') ++ea;
            std::size_t eb = ib;
            while (eb < tb.size() && tb[eb] >= '0' && tb[eb] <= '9') ++eb;
            const auto ra = strip_zeros(std::string_view(ta).substr(ia, ea - ia));
            const auto rb = strip_zeros(std::string_view(tb).substr(ib, eb - ib));
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text just as they do as numbers. Nothing is converted to an integer, so a
            // run of any length cannot overflow.
            if (ra.size() != rb.size()) return ra.size() <=> rb.size();
            if (const auto c = ra.compare(rb); c != 0) return c <=> 0;
            // Each side skips its own run, as equal numbers can differ in length: "007" moves on
            // by three bytes and "7" by one.
            ia = ea;
            ib = eb;
            continue;
        }
        // Equal characters need no mapping. "A" and "a" differ here but map alike, so the walk
        // goes on and only the final byte comparison tells them apart.
        if (ca != cb) {
            const auto la = lower_scalar(ca);
            const auto lb = lower_scalar(cb);
            if (const auto c = la.compare(lb); c != 0) return c <=> 0;
        }
        ia = na;
        ib = nb;
    }
    // Equal up to case and leading zeros: the bytes decide.
    return ta.compare(tb) <=> 0;
}

nlohmann::ordered_json viewer_state_json(const ViewerState& s) {
    nlohmann::ordered_json j;
    j["gen"] = s.gen;
    j["index"] = s.index;
    j["count"] = s.count;
    j["name"] = s.name;
    j["path"] = s.path;
    j["bytes"] = s.bytes;
    j["modifiedMs"] = s.modified_ms;
    return j;
}

nlohmann::ordered_json viewer_state_json(const std::optional<ViewerState>& state) {
    return state ? viewer_state_json(*state) : nlohmann::ordered_json(nullptr);
}

KeyResult<void> ViewerFolder::load(const fs::path& path) {
    std::error_code ec;
    // The resolved path decides which folder is listed: a link opened from elsewhere shows the
    // pictures beside its target.
    const fs::path opened = fs::canonical(path, ec);
    if (ec) return fail_key("viewer.notFound");
    if (!is_regular(opened)) return fail_key("viewer.notFound");
    if (!is_viewer_image(opened)) return fail_key("viewer.unsupported");

    std::vector<fs::path> files;
    const fs::path folder = opened.parent_path();
    if (!folder.empty()) {
        fs::directory_iterator it(folder, ec);
        // An error ends the listing without failing the load; what was found so far is kept.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // Built from the resolved folder, so that the entry for the opened file equals
            // `opened` in the searches below.
            fs::path entry = folder / it->path().filename();
            if (is_regular(entry) && is_viewer_image(entry)) files.push_back(std::move(entry));
        }
    }
    // A thumbnail beside its image ("name.thumb.png" by "name.png", as the history's store keeps
    // them) is not a picture of its own.
    std::erase_if(files, [&](const fs::path& f) {
        const std::string name = f.filename().string();
        constexpr std::string_view kThumb = ".thumb.png";
        if (f == opened || name.size() <= kThumb.size() || !name.ends_with(kThumb)) return false;
        const std::string stem = name.substr(0, name.size() - kThumb.size());
        return std::ranges::find(files, folder / (stem + ".png")) != files.end();
    });
    // The listing can miss the opened file, for instance when the folder may not be read. Adding
    // it here means a loaded list has at least one entry.
    if (std::ranges::find(files, opened) == files.end()) files.push_back(opened);
    std::ranges::stable_sort(
        files, [](const fs::path& a, const fs::path& b) { return compare_file_names(a, b) < 0; });
    files.erase(std::unique(files.begin(), files.end()), files.end());
    const auto at = std::ranges::find(files, opened);
    const std::size_t index = at == files.end() ? 0 : static_cast<std::size_t>(at - files.begin());

    // Of two loads running at once, the one that gets the lock last decides the list.
    std::lock_guard guard(m_list_lock);
    m_list = List{std::move(files), index};
    m_generation.fetch_add(1);
    return {};
}

// The caller holds `m_list_lock`. It is not taken here because `page_state` and `snapshot` already
// have it and a `std::mutex` cannot be locked twice by one thread.
std::optional<ViewerState> ViewerFolder::snapshot_locked() const {
    if (!m_list || m_list->index >= m_list->files.size()) return std::nullopt;
    const fs::path& current = m_list->files[m_list->index];
    ViewerState s;
    s.gen = m_generation.load();
    s.index = m_list->index;
    s.count = m_list->files.size();
    s.name = final_component_text(current);
    s.path = path_display_text(current);
    // A file deleted since the listing still gives a state, with size and time left at 0.
    if (const auto meta = read_metadata(current)) {
        s.bytes = meta->bytes;
        s.modified_ms = meta->modified_ms;
    }
    return s;
}

std::optional<ViewerState> ViewerFolder::snapshot() const {
    std::lock_guard guard(m_list_lock);
    return snapshot_locked();
}

KeyResult<fs::path> ViewerFolder::current_file(const std::optional<std::string>& expect) const {
    fs::path current;
    {
        // Only the copy needs the lock; the text is built and compared after its release.
        std::lock_guard guard(m_list_lock);
        if (!m_list || m_list->index >= m_list->files.size()) return fail_key("viewer.notFound");
        current = m_list->files[m_list->index];
    }
    // `expect` is compared with the same display text that `ViewerState::path` carries, so a page
    // can send back the path it was given and is refused if another picture has become current.
    if (expect) {
        const std::string shown = path_display_text(current);
        if (shown.size() != expect->size() || !core::ascii_iequals(shown, *expect))
            return fail_key("viewer.changed");
    }
    return current;
}

bool ViewerFolder::go(std::int64_t delta) {
    std::lock_guard guard(m_list_lock);
    if (!m_list || m_list->files.empty()) return false;
    const auto count = static_cast<std::int64_t>(m_list->files.size());
    // The sum wraps in 64 bits as the pages' deltas never make it do; the remainder is Euclidean.
    const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(m_list->index) +
                                               static_cast<std::uint64_t>(delta));
    // The remainder takes the sign of the sum: with 5 files, index 0 and a delta of -1 it is -1,
    // and adding 5 gives index 4. From index 3 a delta of 4 gives 7, hence 2. The generation
    // stays, since each address still names the same file.
    std::int64_t r = sum % count;
    if (r < 0) r += count;
    m_list->index = static_cast<std::size_t>(r);
    return true;
}

void ViewerFolder::remove(const fs::path& path) {
    std::lock_guard guard(m_list_lock);
    if (m_list) {
        auto& files = m_list->files;
        std::erase(files, path);
        // When the current file is removed, the same index already names the one after it. Only at
        // the end must it step back: removing the last of three files at index 2 leaves two, so
        // the index becomes 1.
        if (m_list->index >= files.size()) m_list->index = files.empty() ? 0 : files.size() - 1;
        // An empty list is dropped, so that "no list" is the one form of having nothing to show.
        if (files.empty()) m_list.reset();
    }
    // The entries behind a removed file have moved up, so addresses made with the old number must
    // stop matching.
    m_generation.fetch_add(1);
}

std::optional<fs::path> ViewerFolder::entry(std::uint64_t generation, std::uint64_t index) const {
    std::lock_guard guard(m_list_lock);
    // The number and the index are checked under one lock: after a new load raises the generation
    // from 4 to 5, an address with 4 gives none even if its index exists in the new list.
    if (m_generation.load() != generation || !m_list || index >= m_list->files.size())
        return std::nullopt;
    return m_list->files[index];
}

void ViewerFolder::set_open_error(std::optional<std::string> key) {
    std::lock_guard guard(m_error_lock);
    m_open_error = std::move(key);
}

KeyResult<std::optional<ViewerState>> ViewerFolder::page_state() const {
    // Kept while the list is read, so that no new failure can be stored between the two looks.
    // `set_open_error` takes only this lock and `load` only the list's, so neither can block this
    // in a circle.
    std::lock_guard error_guard(m_error_lock);
    // A stored failure hides a list that is still loaded from an earlier open.
    if (m_open_error) return fail_key(*m_open_error);
    std::lock_guard list_guard(m_list_lock);
    return snapshot_locked();
}

}  // namespace zv::app
