#include "zv-core/pin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"

namespace zv::core {

namespace {

inline constexpr float kMinZoom = 0.1f;
inline constexpr float kMaxZoom = 8.0f;
inline constexpr std::uint8_t kMinAlpha = 26;
inline constexpr std::size_t kMaxDepth = 16;

// ---- A strict JSON tree -------------------------------------------------------------------

struct Json;
using JsonMembers = std::vector<std::pair<std::string, Json>>;
struct Json {
    enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a number's literal, or a string's value
    std::vector<Json> items;
    JsonMembers members;
};

class Parser {
public:
    explicit Parser(std::string_view s) : m_s(s) {}

    Result<Json> document() {
        Json v;
        ZV_TRY(value(v, 0));
        space();
        if (m_i != m_s.size()) return err("trailing characters");
        return v;
    }

private:
    std::unexpected<CoreError> err(std::string_view what) const {
        return fail(CoreError::config(fmt::format("{} at byte {}", what, m_i)));
    }
    void space() {
        while (m_i < m_s.size() &&
               (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            ++m_i;
    }
    bool literal(std::string_view word) {
        if (m_s.substr(m_i, word.size()) != word) return false;
        m_i += word.size();
        return true;
    }
    Status value(Json& out, std::size_t depth) {
        if (depth > kMaxDepth) return err("nested too deeply");
        space();
        if (m_i >= m_s.size()) return err("unexpected end");
        const char c = m_s[m_i];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.kind = Json::Kind::String;
            return string(out.text);
        }
        if (literal("true")) {
            out.kind = Json::Kind::Bool;
            out.boolean = true;
            return {};
        }
        if (literal("false")) {
            out.kind = Json::Kind::Bool;
            return {};
        }
        if (literal("null")) return {};
        return number(out);
    }
    Status number(Json& out) {
        const std::size_t start = m_i;
        bool is_float = false;
        if (m_i < m_s.size() && m_s[m_i] == '-') ++m_i;
        const auto digits = [&] {
            const std::size_t from = m_i;
            while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
            return m_i - from;
        };
        const std::size_t int_start = m_i;
        const std::size_t n = digits();
        if (n == 0) return err("expected a value");
        if (n > 1 && m_s[int_start] == '0') return err("leading zero");
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            is_float = true;
            if (digits() == 0) return err("expected a digit");
        }
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            ++m_i;
            is_float = true;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
            if (digits() == 0) return err("expected a digit");
        }
        out.kind = is_float ? Json::Kind::Float : Json::Kind::Integer;
        out.text = std::string(m_s.substr(start, m_i - start));
        return {};
    }
    Status hex4(std::uint32_t& v) {
        if (m_i + 4 > m_s.size()) return err("bad escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = m_s[m_i++];
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= std::uint32_t(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= std::uint32_t(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= std::uint32_t(h - 'A' + 10);
            } else {
                return err("bad escape");
            }
        }
        return {};
    }
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    Status string(std::string& out) {
        ++m_i;  // the opening quote
        while (true) {
            if (m_i >= m_s.size()) return err("unterminated string");
            const unsigned char c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                ++m_i;
                return {};
            }
            if (c < 0x20) return err("control character in string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++m_i;
                continue;
            }
            ++m_i;
            if (m_i >= m_s.size()) return err("bad escape");
            const char e = m_s[m_i++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    ZV_TRY(hex4(cp));
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        std::uint32_t lo = 0;
                        if (!literal("\\u")) return err("lone surrogate");
                        ZV_TRY(hex4(lo));
                        if (lo < 0xDC00 || lo >= 0xE000) return err("lone surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        return err("lone surrogate");
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return err("bad escape");
            }
        }
    }
    Status array(Json& out, std::size_t depth) {
        out.kind = Json::Kind::Array;
        ++m_i;
        space();
        if (m_i < m_s.size() && m_s[m_i] == ']') {
            ++m_i;
            return {};
        }
        while (true) {
            Json item;
            ZV_TRY(value(item, depth + 1));
            out.items.push_back(std::move(item));
            space();
            if (m_i >= m_s.size()) return err("unterminated array");
            if (m_s[m_i] == ',') {
                ++m_i;
                continue;
            }
            if (m_s[m_i] == ']') {
                ++m_i;
                return {};
            }
            return err("expected , or ]");
        }
    }
    Status object(Json& out, std::size_t depth) {
        out.kind = Json::Kind::Object;
        ++m_i;
        space();
        if (m_i < m_s.size() && m_s[m_i] == '}') {
            ++m_i;
            return {};
        }
        while (true) {
            space();
            if (m_i >= m_s.size() || m_s[m_i] != '"') return err("expected a key");
            std::string key;
            ZV_TRY(string(key));
            space();
            if (m_i >= m_s.size() || m_s[m_i] != ':') return err("expected :");
            ++m_i;
            Json v;
            ZV_TRY(value(v, depth + 1));
            out.members.emplace_back(std::move(key), std::move(v));
            space();
            if (m_i >= m_s.size()) return err("unterminated object");
            if (m_s[m_i] == ',') {
                ++m_i;
                continue;
            }
            if (m_s[m_i] == '}') {
                ++m_i;
                return {};
            }
            return err("expected , or }");
        }
    }

    std::string_view m_s;
    std::size_t m_i = 0;
};

// ---- Reading the document's fields ----------------------------------------------------------

std::unexpected<CoreError> bad(std::string_view what) {
    return fail(CoreError::config(std::string(what)));
}

// The members of an object under the given keys, refusing a known key given twice.
Result<std::map<std::string_view, const Json*>> known_members(
    const Json& obj, std::initializer_list<std::string_view> keys, std::string_view where) {
    if (obj.kind != Json::Kind::Object) return bad(fmt::format("{}: expected an object", where));
    std::map<std::string_view, const Json*> out;
    for (const auto& [k, v] : obj.members) {
        for (std::string_view known : keys) {
            if (k != known) continue;
            if (out.contains(known)) return bad(fmt::format("{}: duplicate key {}", where, known));
            out[known] = &v;
        }
    }
    return out;
}

template <typename T>
Result<T> integer(const Json& v, std::string_view key) {
    if (v.kind != Json::Kind::Integer) return bad(fmt::format("{}: expected an integer", key));
    T out{};
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc{} || end != v.text.data() + v.text.size())
        return bad(fmt::format("{}: out of range", key));
    return out;
}

Result<bool> boolean(const Json& v, std::string_view key) {
    if (v.kind != Json::Kind::Bool) return bad(fmt::format("{}: expected a boolean", key));
    return v.boolean;
}

Result<float> number32(const Json& v, std::string_view key) {
    if (v.kind != Json::Kind::Integer && v.kind != Json::Kind::Float)
        return bad(fmt::format("{}: expected a number", key));
    double d = 0;
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range reads as the infinity or zero of its sign.
        d = std::strtod(v.text.c_str(), nullptr);
    } else if (ec != std::errc{} || end != v.text.data() + v.text.size()) {
        return bad(fmt::format("{}: not a number", key));
    }
    return static_cast<float>(d);
}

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
    for (std::string_view required : {"file", "x", "y"})
        if (!m->contains(required)) return bad(fmt::format("pin: missing {}", required));
    const Json& file = *m->at("file");
    if (file.kind != Json::Kind::String) return bad("file: expected a string");
    r.file = file.text;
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
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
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

bool session_image_name(std::string_view name) {
    return name.starts_with("pin-") && name.ends_with(".png");
}

Status write_flushed(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(CoreError::from_errno(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(CoreError::from_errno(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The user's pins are on the disk before the new document replaces the old one.
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(CoreError::from_errno(e));
    }
    if (::close(fd) != 0) return fail(CoreError::from_errno(errno));
    return {};
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

Image orient_pixels(const Image& source, PinOrientation o) {
    const bool fh = o.flip_h;
    const bool fv = o.flip_v;
    const unsigned q = o.quarter_turns % 4;
    if (!fh && !fv && q == 0) return source;
    const std::uint32_t w = source.width;
    const std::uint32_t h = source.height;
    Image out;
    out.width = (q % 2 == 1) ? h : w;
    out.height = (q % 2 == 1) ? w : h;
    out.data.resize(std::size_t{out.width} * out.height * 4);
    const std::uint32_t W = out.width;
    const std::uint32_t H = out.height;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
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

PinOrientation normalize_orientation(PinOrientation o) {
    if (o.flip_h && o.flip_v) {
        o.flip_h = false;
        o.flip_v = false;
        o.quarter_turns = static_cast<std::uint8_t>((o.quarter_turns % 4) ^ 2);
    } else {
        o.quarter_turns = static_cast<std::uint8_t>(o.quarter_turns % 4);
    }
    return o;
}

PinState normalize_pin_state(PinState s) {
    s.zoom = std::isfinite(s.zoom) ? std::fmin(std::fmax(s.zoom, kMinZoom), kMaxZoom) : 1.0f;
    s.alpha = std::max(s.alpha, kMinAlpha);
    s.orientation = normalize_orientation(s.orientation);
    return s;
}

std::string write_pin_session(const PinSession& session) {
    std::string out = "{\n";
    out += fmt::format("  \"version\": {},\n", session.version);
    out += "  \"pins\": [";
    for (std::size_t i = 0; i < session.pins.size(); ++i) {
        const PinRecord& r = session.pins[i];
        const PinState& s = r.state;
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
        out += "        \"clickThrough\": false\n";
        out += "      }\n";
        out += "    }";
    }
    out += session.pins.empty() ? "]\n" : "\n  ]\n";
    out += "}";
    return out;
}

Result<PinSession> read_pin_session(std::string_view text) {
    Parser parser(text);
    auto doc = parser.document();
    if (!doc) return std::unexpected(doc.error());
    auto m = known_members(*doc, {"version", "pins"}, "session");
    if (!m) return std::unexpected(m.error());
    PinSession session;
    if (auto it = m->find("version"); it != m->end()) {
        session.version = ZV_TRY((integer<std::uint32_t>(*it->second, "version")));
    }
    if (auto it = m->find("pins"); it != m->end()) {
        const Json& pins = *it->second;
        if (pins.kind != Json::Kind::Array) return bad("pins: expected an array");
        for (const Json& item : pins.items) {
            auto r = read_record(item);
            if (!r) return std::unexpected(r.error());
            session.pins.push_back(std::move(*r));
        }
    }
    return session;
}

bool valid_pin_file_name(std::string_view name) {
    return name.starts_with("pin-") && name.ends_with(".png") &&
           name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

std::string pin_image_name(std::int64_t unix_ms, std::size_t index) {
    return fmt::format("pin-{}-{:02}.png", std::max<std::int64_t>(unix_ms, 0), index);
}

std::filesystem::path pins_folder_of(const std::filesystem::path& library_dir) {
    std::filesystem::path base = library_dir;
    if (!base.has_filename()) base = base.parent_path();
    return base.parent_path() / std::string(kPinsFolder);
}

Status write_pin_session_files(const std::filesystem::path& folder,
                               std::span<const PinSnapshot> pins, std::int64_t unix_ms) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(CoreError::io_error(ec));
    PinSession session;
    session.version = 1;
    std::set<std::string> written;
    const std::size_t n = std::min(pins.size(), kMaxSessionPins);
    for (std::size_t i = 0; i < n; ++i) {
        const PinSnapshot& p = pins[i];
        const std::string name = pin_image_name(unix_ms, i);
        auto png = encode_png(p.image.view(), false);
        if (!png) return std::unexpected(png.error());
        {
            std::ofstream f(folder / name, std::ios::binary | std::ios::trunc);
            if (f)
                f.write(reinterpret_cast<const char*>(png->data()),
                        static_cast<std::streamsize>(png->size()));
            if (f) f.flush();
            if (!f) return fail(CoreError::io_error(std::make_error_code(std::errc::io_error)));
        }
        written.insert(name);
        session.pins.push_back(PinRecord{name, p.x, p.y, p.state});
    }
    const std::filesystem::path temp = folder / std::string(kPinSessionTemp);
    ZV_TRY(write_flushed(temp, write_pin_session(session)));
    std::filesystem::rename(temp, folder / std::string(kPinSessionFile), ec);
    if (ec) return fail(CoreError::io_error(ec));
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

std::vector<PinSnapshot> load_pin_session(const std::filesystem::path& folder,
                                          std::uint64_t max_total_pixels) {
    std::vector<PinSnapshot> out;
    const auto bytes = read_whole(folder / std::string(kPinSessionFile));
    if (!bytes) return out;
    auto session = read_pin_session(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!session) {
        log_warn(log_target::kCorePin, "pins: unreadable session");
        return out;
    }
    std::uint64_t total = 0;
    const std::size_t n = std::min(session->pins.size(), kMaxSessionPins);
    for (std::size_t i = 0; i < n; ++i) {
        const PinRecord& r = session->pins[i];
        if (!valid_pin_file_name(r.file)) continue;
        const auto png = read_whole(folder / r.file);
        if (!png) continue;
        auto image = decode_png(*png, kMaxSessionPinPixels);
        if (!image) {
            log_warn(log_target::kCorePin, "pins: {}: {}", r.file,
                     format_core_error(image.error()));
            continue;
        }
        const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
        if (total + pixels > max_total_pixels) {
            log_warn(log_target::kCorePin, "pins: {}: {}", r.file,
                     "the restored pins' pixel limit is reached");
            continue;
        }
        total += pixels;
        out.push_back(PinSnapshot{std::move(*image), r.x, r.y, normalize_pin_state(r.state)});
    }
    return out;
}

}  // namespace zv::core
