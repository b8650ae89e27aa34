/*
 * Builds file names from patterns and creates files under them without overwriting an existing
 * entry. expand_file_name fills in the pattern and passes the result to sanitize_file_name, which
 * works on code points so that a cut falls between characters. unique_path sanitises its stem
 * itself, then tries the plain name, an optional millisecond variant and numbered ones through
 * create_new_file, where creating the file is what claims the name. write_unique_file fills, syncs
 * and closes that file and removes it on failure. The path checks further down stand apart: they
 * judge a path given by the caller and create nothing.
 */
#include "zv-core/naming.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "zv-core/ascii.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace fs = std::filesystem;

namespace {

// The loop relies on next_scalar moving pos forward on every call.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(next_scalar(text, pos));
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// The width is a minimum: pad(7, 2) gives "07", while a longer number is written whole.
std::string pad(unsigned value, int width) { return fmt::format("{:0{}}", value, width); }

// The full Unicode upper-case form of one character ('ß' gives "SS").
std::string upper_case_char(char32_t c) {
    // Two units suffice for any character, since one above U+FFFF becomes a surrogate pair; that
    // is why the unchecked append fits.
    std::array<UChar, 2> src{};
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src.data(), src_len, static_cast<UChar32>(c));
    std::array<UChar, 16> dst{};
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so the result does not vary with the user's language,
    // as the Turkish "i" would.
    const int32_t n =
        u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &err);
    // On an error or a result longer than the buffer the character stays as it was.
    if (U_FAILURE(err) || n <= 0 || n > static_cast<int32_t>(dst.size())) return encode({&c, 1});
    std::string out;
    for (int32_t i = 0; i < n;) {
        UChar32 cp = 0;
        U16_NEXT(dst.data(), i, n, cp);
        append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
}

// Windows drops these from the end of a name, so a name that kept them would not survive there
// unchanged.
void trim_trailing_spaces_and_dots(std::u32string& s) {
    while (!s.empty() && (s.back() == U' ' || s.back() == U'.')) s.pop_back();
}

bool all_dots(std::u32string_view s) {
    for (char32_t c : s) {
        if (c != U'.') return false;
    }
    return true;
}

// Windows reserves these names whatever their case and extension, so only the part before the
// first dot counts: "con.tar.gz" is tested as "CON".
bool is_reserved_device_name(std::u32string_view name) {
    std::u32string base(name.substr(0, name.find(U'.')));
    while (!base.empty() && is_unicode_space(base.back())) base.pop_back();
    for (char32_t& c : base) {
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    }
    for (std::u32string_view word : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"}) {
        if (base == word) return true;
    }
    // The size test lets "COM10" pass. Besides the ASCII digits, the superscripts one, two and
    // three count as digits here.
    if (base.size() == 4 && (base.starts_with(U"COM") || base.starts_with(U"LPT"))) {
        const char32_t d = base[3];
        return (d >= U'0' && d <= U'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// Cuts a name to the character and byte limits at a character boundary.
void limit_length(std::u32string& s) {
    if (s.size() > kMaxNameChars) s.resize(kMaxNameChars);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        // The length of the character in UTF-8: "a" adds 1, "é" 2, "€" 3 and an emoji 4. The
        // character that crosses the limit is dropped whole.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes > kMaxNameBytes) {
            s.resize(i);
            break;
        }
    }
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// create_new_file adds the dot itself, so ".png" and "png" must both arrive as "png".
std::string strip_leading_dots(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    return std::string(ext);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at a link itself, so a dangling one still counts as taken. A missing
    // entry can show as an error or as not_found, and both are handled.
    const auto st = fs::symlink_status(p, ec);
    // An unreadable entry counts as taken: we never write over what we cannot see.
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return st.type() != fs::file_type::not_found;
}

}  // namespace

// The characters Windows refuses in names, plus the control characters below 0x20. With both
// slashes among them, a sanitised name cannot reach into another folder.
bool is_forbidden_name_char(char32_t c) {
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            return c < 0x20;
    }
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, and an error from that close is dropped; call
        // close beforehand where it matters.
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// Continues after short writes and interruptions. On failure the file may hold the first part of
// the bytes.
std::error_code NewFile::write_all(std::span<const std::uint8_t> bytes) {
    if (m_fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Forces the data out to the disk, so a late write error surfaces while write_unique_file can
// still remove the file.
std::error_code NewFile::sync() {
    if (m_fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    if (::fsync(m_fd) != 0) return {errno, std::generic_category()};
    return {};
}

std::error_code NewFile::close() {
    if (m_fd < 0) return {};
    // Cleared before closing, so a second close does nothing and cannot hit a number reused for
    // another file.
    const int fd = std::exchange(m_fd, -1);
    // On Linux the descriptor is released even when close reports EINTR, so that counts as success
    // and is not retried.
    if (::close(fd) != 0 && errno != EINTR) return {errno, std::generic_category()};
    return {};
}

// No app gives "Screen" and an empty name gives "App". "C:\Apps\chrome.exe" loses its folder, then
// its suffix, and becomes "Chrome"; letters after the first keep their case.
std::string app_display_name(const std::optional<std::string>& app) {
    if (!app) return "Screen";
    std::string_view name = *app;
    if (const auto cut = name.find_last_of("\\/"); cut != std::string_view::npos) {
        name.remove_prefix(cut + 1);
    }
    if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
    if (name.empty()) return "App";
    std::size_t pos = 0;
    const char32_t first = next_scalar(name, pos);
    std::string out = upper_case_char(first);
    out.append(name.substr(pos));
    return out;
}

// Inserted values go to the output and are not scanned for braces again. With app "chrome.exe" in
// March 2024, "{app}_{yyyy}-{MM}" gives "Chrome_2024-03".
std::string expand_file_name(std::string_view pattern, const NameContext& ctx) {
    std::string out;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t open = pattern.find('{', pos);
        if (open == std::string_view::npos) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, open - pos));
        const std::size_t close = pattern.find('}', open + 1);
        if (close == std::string_view::npos) {
            // A brace that is not closed is ordinary text, along with everything after it.
            out.append(pattern.substr(open));
            break;
        }
        const std::string_view token = pattern.substr(open + 1, close - open - 1);
        // Tokens are case-sensitive: "MM" is the month and "mm" the minute. An unknown token is
        // copied with its braces.
        if (token == "yyyy")
            out += pad(static_cast<unsigned>(ctx.time.date.year), 4);
        else if (token == "yy")
            out += pad(static_cast<unsigned>(ctx.time.date.year % 100), 2);
        else if (token == "MM")
            out += pad(ctx.time.date.month, 2);
        else if (token == "dd")
            out += pad(ctx.time.date.day, 2);
        else if (token == "HH")
            out += pad(ctx.time.hour, 2);
        else if (token == "mm")
            out += pad(ctx.time.minute, 2);
        else if (token == "ss")
            out += pad(ctx.time.second, 2);
        else if (token == "ms")
            out += pad(ctx.time.millisecond, 3);
        else if (token == "w")
            out += std::to_string(ctx.width);
        else if (token == "h")
            out += std::to_string(ctx.height);
        else if (token == "app")
            out += app_display_name(ctx.app);
        else if (token == "mode")
            out += ctx.mode;
        else
            out.append(pattern.substr(open, close - open + 1));
        pos = close + 1;
    }
    // Sanitising comes last so that it also covers the inserted values, such as a slash in the
    // mode.
    return sanitize_file_name(out);
}

// The order matters: characters are replaced first, then the ends trimmed, then the device name
// tested, because trimming can expose one. " a:b. " becomes "a_b", and " con " becomes "_con".
std::string sanitize_file_name(std::string_view name) {
    std::u32string s = decode(name);
    for (char32_t& c : s) {
        if (is_forbidden_name_char(c)) c = U'_';
    }
    trim_trailing_spaces_and_dots(s);
    std::size_t lead = 0;
    while (lead < s.size() && is_unicode_space(s[lead])) ++lead;
    s.erase(0, lead);
    if (s.empty() || all_dots(s)) return std::string(kFallbackName);
    if (is_reserved_device_name(s)) s.insert(s.begin(), U'_');
    // Taken after the underscore went in, so a difference means the cut happened. A cut can leave
    // a space or dot at the new end, hence the second trim.
    const std::size_t before = s.size();
    limit_length(s);
    if (s.size() != before) {
        trim_trailing_spaces_and_dots(s);
        if (s.empty()) return std::string(kFallbackName);
    }
    return encode(s);
}

// Joins name and extension as given; unique_path has already sanitised the stem and stripped the
// extension's leading dots. Success leaves an empty file on disk, open for writing.
std::expected<ReservedFile, std::error_code> create_new_file(const fs::path& folder,
                                                             std::string_view name,
                                                             std::string_view extension) {
    std::string file_name(name);
    if (!extension.empty()) {
        file_name += '.';
        file_name += extension;
    }
    fs::path path = folder / file_name;
    // O_EXCL is the reservation: it fails when any entry of that name exists, a dangling
    // symbolic link included, so no check comes before it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return ReservedFile{std::move(path), NewFile(fd)};
}

// For stem "shot", extension "png" and millisecond 42 it tries "shot.png", "shot_042.png",
// "shot_042_1.png", "shot_042_2.png" and so on; without timestamp, "shot_1.png" follows
// "shot.png".
Result<ReservedFile> unique_path(const fs::path& folder, std::string_view stem,
                                 std::string_view extension, bool timestamp,
                                 std::uint16_t millisecond) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(CoreError::save(fmt::format("{}: {}", folder.string(), error_text(ec))));
    const std::string base_stem = sanitize_file_name(stem);
    const std::string ext = strip_leading_dots(extension);
    // Only a taken name moves on to the next candidate. Any other error, such as missing
    // permission, ends the search at once.
    const auto exists = [](const std::error_code& e) { return e == std::errc::file_exists; };

    auto first = create_new_file(folder, base_stem, ext);
    if (first) return std::move(*first);
    if (!exists(first.error())) {
        return fail(
            CoreError::save(fmt::format("{}: {}", folder.string(), error_text(first.error()))));
    }
    std::string base = base_stem;
    if (timestamp) {
        base = fmt::format("{}_{:03}", base_stem, millisecond);
        auto stamped = create_new_file(folder, base, ext);
        if (stamped) return std::move(*stamped);
        if (!exists(stamped.error())) return fail(CoreError::save(error_text(stamped.error())));
    }
    for (unsigned n = 1; n <= kMaxConflictCounter; ++n) {
        auto next = create_new_file(folder, fmt::format("{}_{}", base, n), ext);
        if (next) return std::move(*next);
        if (!exists(next.error())) return fail(CoreError::save(error_text(next.error())));
    }
    return fail(CoreError::save("too many files with the same name"));
}

Result<fs::path> write_unique_file(const fs::path& folder, std::string_view stem,
                                   std::string_view extension, std::span<const std::uint8_t> bytes,
                                   bool timestamp, std::uint16_t millisecond) {
    ReservedFile reserved = ZV_TRY(unique_path(folder, stem, extension, timestamp, millisecond));
    std::error_code ec = reserved.file.write_all(bytes);
    if (!ec) ec = reserved.file.sync();
    // Closed explicitly because a destructor could not report the error.
    if (!ec) ec = reserved.file.close();
    if (ec) {
        // Needed when writing or syncing failed; if close itself failed, the descriptor is already
        // given up and this does nothing.
        reserved.file.close();
        std::error_code ignored;
        // Removes the partial file. The removal's own error is ignored so that the first one is
        // reported.
        fs::remove(reserved.path, ignored);
        return fail(CoreError::save(fmt::format("{}: {}", reserved.path.string(), error_text(ec))));
    }
    return std::move(reserved.path);
}

// Judges the text alone, without looking at the disk.
bool is_clean_path(std::string_view path) {
    if (path.empty() || !is_valid_utf8(path)) return false;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const char32_t c = next_scalar(path, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    if (path.size() >= 4) {
        // Slashes are unified first, so "//?/" is caught just like the Windows prefix written with
        // backslashes.
        std::string head(path.substr(0, 4));
        for (char& c : head) {
            if (c == '/') c = '\\';
        }
        if (head == "\\\\?\\" || head == "\\\\.\\" || head == "\\??\\") return false;
    }
    // The device namespaces of this platform.
    for (std::string_view dev : {"/dev", "/proc", "/sys"}) {
        // Matches whole components: "/dev" and "/dev/null" are refused, "/devices" is not.
        if (path.starts_with(dev) && (path.size() == dev.size() || path[dev.size()] == '/')) {
            return false;
        }
    }
    // Only the colon of a leading drive letter is allowed: "C:\a" passes, "C:\a:b" and "/home/a:b"
    // do not.
    std::string_view rest = path;
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
        rest.remove_prefix(2);
    }
    return rest.find(':') == std::string_view::npos;
}

std::optional<std::string> checked_local_path(std::string_view path, bool allow_network) {
    if (!is_absolute(path) || !is_clean_path(path)) return std::nullopt;
    const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    // Two leading slashes of either kind mark a network path such as "//server/share".
    if (!allow_network && path.size() >= 2 && is_slash(path[0]) && is_slash(path[1])) {
        return std::nullopt;
    }
    return std::string(path);
}

// A path that already has the extension, in any case, comes back unchanged even if the file
// exists. Otherwise the extension is appended, not swapped: "/a/shot.jpg" with "png" gives
// "/a/shot.jpg.png", or "/a/shot.jpg_1.png" when that is taken. Pass the extension without its
// dot.
std::optional<std::string> ensure_export_path(std::string_view path, std::string_view extension) {
    if (!is_absolute(path) || !is_clean_path(path)) return std::nullopt;
    const fs::path target(path);
    const std::string name = target.filename().string();
    // A path ending in a slash has an empty file name.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // The text after the last dot; a name whose only dot leads it (".profile") has none.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 &&
        ascii_iequals(std::string_view(name).substr(dot + 1), extension)) {
        return std::string(path);
    }
    if (!target.has_parent_path()) return std::nullopt;
    const fs::path parent = target.parent_path();
    std::string base = name;
    while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.pop_back();
    // Reached by names made only of dots and spaces, such as "...".
    if (base.empty()) base = kFallbackName;
    const fs::path plain = parent / fmt::format("{}.{}", base, extension);
    // The name is looked up, not reserved, unlike in unique_path.
    if (!exists_no_follow(plain)) return plain.string();
    for (unsigned n = 1; n <= kMaxConflictCounter; ++n) {
        const fs::path numbered = parent / fmt::format("{}_{}.{}", base, n, extension);
        if (!exists_no_follow(numbered)) return numbered.string();
    }
    return std::nullopt;
}

// Sample values replace the context's own, while its time is kept: "{app}_{w}x{h}" gives
// "Chrome_1280x720.png".
std::string preview_file_name(std::string_view pattern, const NameContext& now) {
    NameContext ctx = now;
    ctx.mode = "region";
    ctx.app = "chrome.exe";
    ctx.width = 1280;
    ctx.height = 720;
    return expand_file_name(pattern, ctx) + ".png";
}

}  // namespace zv::core
