/*
 * Keeps a set of pinned images in one folder, as a PNG per pin plus a JSON document that names
 * them with position and state, and reads the set back. A save writes the images first, then the
 * document under a temporary name, then renames it into place and deletes older images, so the
 * document in force names only images that were fully written. A load goes the other way: it
 * parses the document strictly, then checks, reads and decodes each image, dropping those that
 * fail. No state is held in memory between calls; the folder is what save, load, sweep and clear
 * share. Two pure helpers turn or mirror pixels and bring a pin's state into range.
 */
#include "zv-core/pin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "zv-core/file_read.h"
#include "zv-core/json_reader.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"

namespace zv::core {

namespace {

// These bounds are applied by normalize_pin_state and not while parsing, so a PinState straight
// from read_pin_session can lie outside them.
inline constexpr float kMinZoom = 0.1f;
inline constexpr float kMaxZoom = 8.0f;
inline constexpr std::uint8_t kMinAlpha = 26;
// Objects and arrays of the session file nest at most this deep, the document included.
inline constexpr std::size_t kMaxDepth = 17;

using Json = nlohmann::json;

// ---- Reading the document's fields ----------------------------------------------------------

std::unexpected<CoreError> bad(std::string_view what) {
    return fail(CoreError::config(std::string(what)));
}

// The members of an object under the given keys (the reader refused a key given twice).
Result<std::map<std::string_view, const Json*>> known_members(
    const Json& obj, std::initializer_list<std::string_view> keys, std::string_view where) {
    if (!obj.is_object()) return bad(fmt::format("{}: expected an object", where));
    // The values point into `obj`, so the parsed document must outlive the map. Keys that were not
    // asked for are left out without an error.
    std::map<std::string_view, const Json*> out;
    for (std::string_view known : keys) {
        if (const auto it = obj.find(known); it != obj.end()) out[known] = &*it;
    }
    return out;
}

// The stored signedness picks the comparison, so a value above the signed 64-bit range is not
// misread as negative. For std::uint8_t, 255 passes, while 256 and -1 are refused as out of range
// rather than wrapped.
template <typename T>
Result<T> integer(const Json& v, std::string_view key) {
    if (!v.is_number_integer()) return bad(fmt::format("{}: expected an integer", key));
    const bool fits = v.is_number_unsigned() ? std::in_range<T>(v.get<std::uint64_t>())
                                             : std::in_range<T>(v.get<std::int64_t>());
    if (!fits) return bad(fmt::format("{}: out of range", key));
    return v.is_number_unsigned() ? static_cast<T>(v.get<std::uint64_t>())
                                  : static_cast<T>(v.get<std::int64_t>());
}

Result<bool> boolean(const Json& v, std::string_view key) {
    if (!v.is_boolean()) return bad(fmt::format("{}: expected a boolean", key));
    return v.get<bool>();
}

// Beyond the float range reads as the infinity or zero of its sign.
Result<float> number32(const Json& v, std::string_view key) {
    if (!v.is_number()) return bad(fmt::format("{}: expected a number", key));
    return static_cast<float>(v.get<double>());
}

// A missing member keeps the default of PinOrientation, while one of the wrong type fails the
// whole read. Turns are accepted up to 255 here; normalize_orientation later reduces them, for
// example 7 to 3.
Result<PinOrientation> read_orientation(const Json& v) {
    auto m = known_members(v, {"quarterTurns", "flipH", "flipV"}, "orientation");
    if (!m) return std::unexpected(m.error());
    PinOrientation o;
    if (auto it = m->find("quarterTurns"); it != m->end()) {
        o.quarter_turns = ZV_TRY((integer<std::uint8_t>(*it->second, "quarterTurns")));
    }
    if (auto it = m->find("flipH"); it != m->end()) {
        o.flip_h = ZV_TRY(boolean(*it->second, "flipH"));
    }
    if (auto it = m->find("flipV"); it != m->end()) {
        o.flip_v = ZV_TRY(boolean(*it->second, "flipV"));
    }
    return o;
}

// Each member is optional and falls back to the PinState default. Ranges are not enforced here
// beyond what the field types can hold; load_pin_session does that through normalize_pin_state.
Result<PinState> read_state(const Json& v) {
    auto m = known_members(v, {"zoom", "alpha", "orientation", "locked", "clickThrough"}, "state");
    if (!m) return std::unexpected(m.error());
    PinState s;
    if (auto it = m->find("zoom"); it != m->end()) {
        s.zoom = ZV_TRY(number32(*it->second, "zoom"));
    }
    if (auto it = m->find("alpha"); it != m->end()) {
        s.alpha = ZV_TRY((integer<std::uint8_t>(*it->second, "alpha")));
    }
    if (auto it = m->find("orientation"); it != m->end()) {
        s.orientation = ZV_TRY(read_orientation(*it->second));
    }
    if (auto it = m->find("locked"); it != m->end()) {
        s.locked = ZV_TRY(boolean(*it->second, "locked"));
    }
    if (auto it = m->find("clickThrough"); it != m->end()) {
        s.click_through = ZV_TRY(boolean(*it->second, "clickThrough"));
    }
    return s;
}

Result<PinRecord> read_record(const Json& v) {
    auto m = known_members(v, {"file", "x", "y", "state"}, "pin");
    if (!m) return std::unexpected(m.error());
    PinRecord r;
    // This check must come before the `at` calls below, which would throw for a missing key. The
    // file name is only checked to be a string here; load_pin_session must pass it through
    // valid_pin_file_name before using it as a path.
    for (std::string_view required : {"file", "x", "y"})
        if (!m->contains(required)) return bad(fmt::format("pin: missing {}", required));
    const Json& file = *m->at("file");
    if (!file.is_string()) return bad("file: expected a string");
    r.file = file.get<std::string>();
    r.x = ZV_TRY((integer<std::int32_t>(*m->at("x"), "x")));
    r.y = ZV_TRY((integer<std::int32_t>(*m->at("y"), "y")));
    if (auto it = m->find("state"); it != m->end()) {
        r.state = ZV_TRY(read_state(*it->second));
    }
    return r;
}

// The shortest decimal that reads back to the same float, always with a fractional part.
std::string zoom_text(float zoom) {
    std::string s = fmt::format("{}", zoom);
    // A float of 2 formats as "2" and becomes "2.0"; "1.5" and "1e+20" already hold one of the
    // searched characters and stay as they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall into the
        // control character branch below; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::string name_of(const std::filesystem::directory_entry& e) {
    // Unreadable characters are replaced; the pattern only looks at ASCII parts.
    return e.path().filename().string();
}

// Decides what a save, a sweep or a clear may delete, so a file that has to stay in the folder
// must not match this pattern.
bool session_image_name(std::string_view name) {
    return name.starts_with("pin-") && name.ends_with(".png");
}

// Writes a file of the session and flushes it to the disk; a link in its place is not followed.
Status write_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // An existing file is truncated and keeps its permissions; 0600 applies only when the file is
    // created here.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return fail(CoreError::from_errno(errno));
    std::size_t done = 0;
    // One write may take only part of the bytes, so the loop goes on from `done`. A call
    // interrupted by a signal before writing anything is repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return fail(CoreError::from_errno(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The user's pins are on the disk before the new document names them.
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(CoreError::from_errno(e));
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return fail(CoreError::from_errno(errno));
    return {};
}

Status write_flushed(const std::filesystem::path& path, std::string_view text) {
    return write_flushed(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Makes the document's new name durable; the save is complete without it.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// A session file read as it stands: a link, a FIFO, a device or a file past the bound in its place
// reads as no file.
std::optional<std::string> read_session_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes) {
    auto bytes = read_own_file(path, max_bytes);
    if (!bytes) {
        // A missing file is an ordinary case, such as when no session was saved, and is not
        // logged; the other refusals are.
        if (bytes.error() != FileReadRefusal::Missing) {
            log_warn(log_target::kCorePin, "pins: {}: {}", path.filename().string(),
                     file_read_refusal_text(bytes.error()));
        }
        return std::nullopt;
    }
    return std::move(*bytes);
}

}  // namespace

// Turns the image clockwise by quarter turns, then mirrors the result. It walks the output and
// computes for each pixel the source pixel it comes from, so every output pixel is written exactly
// once. With one turn a 3 x 2 source gives a 2 x 3 image: output (1, 0) reads source (0, 0), so
// the top left corner lands at the top right.
Image orient_pixels(const Image& source, PinOrientation o) {
    const bool fh = o.flip_h;
    const bool fv = o.flip_v;
    const unsigned q = o.quarter_turns % 4;
    if (!fh && !fv && q == 0) return source;
    const std::uint32_t w = source.width;
    const std::uint32_t h = source.height;
    Image out;
    // An odd number of quarter turns swaps width and height.
    out.width = (q % 2 == 1) ? h : w;
    out.height = (q % 2 == 1) ? w : h;
    out.data.resize(std::size_t{out.width} * out.height * 4);
    const std::uint32_t W = out.width;
    const std::uint32_t H = out.height;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            // The flips are undone in output coordinates before the turn is undone, which is what
            // makes them act on the turned image. Swapping the two steps would change the result
            // for odd turns with a single flip.
            const std::uint32_t xm = fh ? W - 1 - x : x;
            const std::uint32_t ym = fv ? H - 1 - y : y;
            std::uint32_t sx = 0;
            std::uint32_t sy = 0;
            switch (q) {
                case 0:
                    sx = xm;
                    sy = ym;
                    break;
                case 1:
                    sx = ym;
                    sy = h - 1 - xm;
                    break;
                case 2:
                    sx = w - 1 - xm;
                    sy = h - 1 - ym;
                    break;
                default:
                    sx = w - 1 - ym;
                    sy = xm;
                    break;
            }
            const std::uint8_t* s = source.pixel(sx, sy);
            std::uint8_t* d = out.pixel(x, y);
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = s[3];
        }
    }
    return out;
}

// Gives orientations that look the same one form: turns from 0 to 3 and at most one flip set.
PinOrientation normalize_orientation(PinOrientation o) {
    if (o.flip_h && o.flip_v) {
        o.flip_h = false;
        o.flip_v = false;
        // Mirroring both ways equals a half turn, and the XOR with 2 adds two turns modulo 4: 0
        // becomes 2, 1 becomes 3, 2 becomes 0 and 3 becomes 1.
        o.quarter_turns = static_cast<std::uint8_t>((o.quarter_turns % 4) ^ 2);
    } else {
        o.quarter_turns = static_cast<std::uint8_t>(o.quarter_turns % 4);
    }
    return o;
}

PinState normalize_pin_state(PinState s) {
    // A zoom of 20 becomes 8 and 0 becomes 0.1. NaN and the infinities become 1 instead of being
    // clamped, which also covers a number in the document too large for a float.
    s.zoom = std::isfinite(s.zoom) ? std::fmin(std::fmax(s.zoom, kMinZoom), kMaxZoom) : 1.0f;
    s.alpha = std::max(s.alpha, kMinAlpha);
    s.orientation = normalize_orientation(s.orientation);
    return s;
}

// Builds the JSON by hand with a fixed member order and indentation. The member names must match
// those that read_record, read_state and read_orientation look up, since a renamed optional member
// would be ignored on reading without an error.
std::string write_pin_session(const PinSession& session) {
    std::string out = "{\n";
    out += fmt::format("  \"version\": {},\n", session.version);
    out += "  \"pins\": [";
    for (std::size_t i = 0; i < session.pins.size(); ++i) {
        const PinRecord& r = session.pins[i];
        const PinState& s = r.state;
        // The comma goes before each record but the first, so none trails the last one.
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n";
        out += fmt::format("      \"file\": {},\n", json_quoted(r.file));
        out += fmt::format("      \"x\": {},\n", r.x);
        out += fmt::format("      \"y\": {},\n", r.y);
        out += "      \"state\": {\n";
        out += fmt::format("        \"zoom\": {},\n", zoom_text(s.zoom));
        out += fmt::format("        \"alpha\": {},\n", s.alpha);
        out += "        \"orientation\": {\n";
        out += fmt::format("          \"quarterTurns\": {},\n", s.orientation.quarter_turns);
        out += fmt::format("          \"flipH\": {},\n", s.orientation.flip_h);
        out += fmt::format("          \"flipV\": {}\n", s.orientation.flip_v);
        out += "        },\n";
        out += fmt::format("        \"locked\": {},\n", s.locked);
        // Written as false whatever the state holds, so a session saved here does not bring a pin
        // back with this flag set.
        out += "        \"clickThrough\": false\n";
        out += "      }\n";
        out += "    }";
    }
    out += session.pins.empty() ? "]\n" : "\n  ]\n";
    out += "}";
    return out;
}

// Parses strictly: one malformed pin fails the whole session, not just that pin. Missing "version"
// or "pins" members leave the PinSession defaults.
Result<PinSession> read_pin_session(std::string_view text) {
    auto doc = read_json_document(text, kMaxDepth);
    if (!doc) return fail(CoreError::config(doc.error().text()));
    auto m = known_members(*doc, {"version", "pins"}, "session");
    if (!m) return std::unexpected(m.error());
    PinSession session;
    if (auto it = m->find("version"); it != m->end()) {
        session.version = ZV_TRY((integer<std::uint32_t>(*it->second, "version")));
    }
    if (auto it = m->find("pins"); it != m->end()) {
        const Json& pins = *it->second;
        if (!pins.is_array()) return bad("pins: expected an array");
        for (const Json& item : pins) {
            auto r = read_record(item);
            if (!r) return std::unexpected(r.error());
            session.pins.push_back(std::move(*r));
        }
    }
    return session;
}

// The name comes from the document and is appended to the folder, so it must be a single path
// component. Separators of both kinds are refused, as is ".." at any position, which also rules
// out a name like "pin-a..b.png".
bool valid_pin_file_name(std::string_view name) {
    return name.starts_with("pin-") && name.ends_with(".png") &&
           name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// For 1700000000000 and index 3 the name is "pin-1700000000000-03.png"; a negative time counts as
// 0. The name depends on nothing else, so each save needs a time of its own to avoid overwriting
// the images of the session before it.
std::string pin_image_name(std::int64_t unix_ms, std::size_t index) {
    return fmt::format("pin-{}-{:02}.png", std::max<std::int64_t>(unix_ms, 0), index);
}

std::filesystem::path pins_folder_of(const std::filesystem::path& library_dir) {
    std::filesystem::path base = library_dir;
    // A trailing slash leaves an empty last component: "/a/lib/" is first cut to "/a/lib", so that
    // the pins folder lands beside the library in "/a" and not inside it.
    if (!base.has_filename()) base = base.parent_path();
    return base.parent_path() / std::string(kPinsFolder);
}

// Any failure up to the rename returns with the previous document still in place and its images
// not yet deleted. Files already written by the failed save stay behind until a later save or
// clear, or a sweep that finds no document.
Status write_pin_session_files(const std::filesystem::path& folder,
                               std::span<const PinSnapshot> pins, std::int64_t unix_ms) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(CoreError::io_error(ec));
    PinSession session;
    session.version = 1;
    std::set<std::string> written;
    // Pins past the limit are left out without an error.
    const std::size_t n = std::min(pins.size(), kMaxSessionPins);
    for (std::size_t i = 0; i < n; ++i) {
        const PinSnapshot& p = pins[i];
        const std::string name = pin_image_name(unix_ms, i);
        auto png = encode_png(p.image.view(), true);
        if (!png) return std::unexpected(png.error());
        ZV_TRY(write_flushed(folder / name, *png));
        written.insert(name);
        session.pins.push_back(PinRecord{name, p.x, p.y, p.state});
    }
    const std::filesystem::path temp = folder / std::string(kPinSessionTemp);
    ZV_TRY(write_flushed(temp, write_pin_session(session)));
    // The rename replaces the old document in one step, so a reader finds either the old session
    // or the new one, not a half-written file. Deleting old images has to wait until after it,
    // because until then the old document still names them.
    std::filesystem::rename(temp, folder / std::string(kPinSessionFile), ec);
    if (ec) return fail(CoreError::io_error(ec));
    sync_folder(folder);
    // Images of earlier sessions go; everything else in the folder stays.
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = name_of(*it);
        if (session_image_name(name) && !written.contains(name)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
    return {};
}

// Must not run while a save is under way: it removes the temporary document and, when no session
// document exists yet, the images just written.
void sweep_pin_session_leftovers(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove(folder / std::string(kPinSessionTemp), ignored);
    struct stat st {};
    // Images are deleted only when the document is known to be absent. Any other lstat error, such
    // as a denied permission, leaves them alone, and a link in the document's place counts as
    // present.
    if (::lstat((folder / std::string(kPinSessionFile)).c_str(), &st) == 0 || errno != ENOENT) {
        return;
    }
    // No document names any image: these are a stopped save's or a stopped clear's.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (session_image_name(name_of(*it))) std::filesystem::remove(it->path(), ignored);
    }
}

// The document goes first, so a clear that stops midway leaves images nothing refers to, which
// sweep_pin_session_leftovers can remove, rather than a document naming deleted images. Errors are
// not reported.
void clear_pin_session(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove(folder / std::string(kPinSessionFile), ec);
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (session_image_name(name_of(*it))) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

// Does its best instead of failing: an unreadable document gives an empty list, and a pin whose
// image is refused, broken or too large is skipped while the others load. The result keeps the
// document's order.
std::vector<PinSnapshot> load_pin_session(const std::filesystem::path& folder,
                                          std::uint64_t max_total_pixels) {
    std::vector<PinSnapshot> out;
    const auto text =
        read_session_file(folder / std::string(kPinSessionFile), kMaxSessionFileBytes);
    if (!text) return out;
    auto session = read_pin_session(*text);
    if (!session) {
        log_warn(log_target::kCorePin, "pins: unreadable session");
        return out;
    }
    std::uint64_t total = 0;
    // The limit counts records in the document, so skipped ones are not made up for by later ones.
    const std::size_t n = std::min(session->pins.size(), kMaxSessionPins);
    for (std::size_t i = 0; i < n; ++i) {
        const PinRecord& r = session->pins[i];
        if (!valid_pin_file_name(r.file)) continue;
        const auto png = read_session_file(folder / r.file, kMaxSessionImageBytes);
        if (!png) continue;
        auto image =
            decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()),
                       kMaxSessionPinPixels);
        if (!image) {
            log_warn(log_target::kCorePin, "pins: {}: {}", r.file,
                     format_core_error(image.error()));
            continue;
        }
        // Widened before multiplying, since the product of two 32-bit sizes can exceed 32 bits.
        const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
        // Only this pin is dropped, and a later, smaller one may still fit: with a limit of 10
        // million, pins of 6, 5 and 3 million pixels load as the first and the third.
        if (total + pixels > max_total_pixels) {
            log_warn(log_target::kCorePin, "pins: {}: {}", r.file,
                     "the restored pins' pixel limit is reached");
            continue;
        }
        total += pixels;
        // The parsed state may hold any value its types allow, so it is brought into range before
        // a caller sees it.
        out.push_back(PinSnapshot{std::move(*image), r.x, r.y, normalize_pin_state(r.state)});
    }
    return out;
}

}  // namespace zv::core
