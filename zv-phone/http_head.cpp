#include "zv-phone/http_head.h"

#include <algorithm>
#include <array>

#include "zv-core/ascii.h"
#include "zv-core/naming.h"
#include "zv-core/unicode.h"

namespace zv::phone {
namespace {

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
    });
}

// A field value's bytes: visible ASCII, obs-text (0x80 and up), space and tab.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// One line of the buffer from `pos`: its content without the line end, and where the next line
// starts; none when no line end has arrived yet. A CR not followed by LF is reported as bad.
struct Line {
    std::string_view text;
    std::size_t next = 0;
    bool bad = false;
};
std::optional<Line> next_line(std::string_view buffer, std::size_t pos) {
    const std::size_t lf = buffer.find('\n', pos);
    const std::size_t cr = buffer.find('\r', pos);
    if (cr != std::string_view::npos && (lf == std::string_view::npos || cr < lf)) {
        // A CR must stand right before the LF that ends its line.
        if (cr + 1 >= buffer.size()) return std::nullopt;
        if (buffer[cr + 1] != '\n') return Line{{}, 0, true};
        return Line{buffer.substr(pos, cr - pos), cr + 2, false};
    }
    if (lf == std::string_view::npos) return std::nullopt;
    return Line{buffer.substr(pos, lf - pos), lf + 1, false};
}

bool parse_request_line(std::string_view line, RequestHead& head) {
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return false;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return false;
    if (!std::all_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u != 0x7F;
        }))
        return false;
    if (!core::is_valid_utf8(target)) return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    head.method = method;
    head.target = target;
    head.version = version;
    return true;
}

bool parse_field(std::string_view line, RequestHead& head) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return false;  // also refuses white space before the colon
    std::string_view value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return is_value_byte(static_cast<unsigned char>(c)); }))
        return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.headers.push_back({std::string(name), to_valid_utf8(value)});
    return true;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_dropped(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // The bidirectional formatting characters: a name shown to the user must not reorder the
    // text around it (an "exe.png" spelled backwards by U+202E).
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
        return true;
    return core::is_forbidden_name_char(c);
}

}  // namespace

HeadParse parse_request_head(std::string_view buffer) {
    HeadParse out;
    std::size_t pos = 0;
    // Empty lines before the request line.
    for (;;) {
        auto line = next_line(buffer, pos);
        if (!line) {
            // Only line ends so far, or a request line still arriving: check what is there.
            const std::string_view rest = buffer.substr(pos);
            if (!rest.empty() && rest != "\r" && !is_tchar(static_cast<unsigned char>(rest[0])))
                out.state = HeadState::Malformed;
            return out;
        }
        if (line->bad) {
            out.state = HeadState::Malformed;
            return out;
        }
        pos = line->next;
        if (line->text.empty()) continue;
        if (!parse_request_line(line->text, out.head)) {
            out.state = HeadState::Malformed;
            return out;
        }
        break;
    }
    for (;;) {
        auto line = next_line(buffer, pos);
        if (!line) return out;  // incomplete
        if (line->bad) {
            out.state = HeadState::Malformed;
            return out;
        }
        pos = line->next;
        if (line->text.empty()) {
            out.state = HeadState::Complete;
            out.head.length = pos;
            return out;
        }
        if (out.head.headers.size() >= kMaxHeaderFields || !parse_field(line->text, out.head)) {
            out.state = HeadState::Malformed;
            return out;
        }
    }
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const Header& h : headers) {
        if (core::ascii_iequals(h.name, lower_name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (core::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) core::append_utf8(out, core::next_scalar(bytes, pos));
    return out;
}

std::string decode_header_text(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const int hi = hex_value(static_cast<unsigned char>(value[i + 1]));
            const int lo = hex_value(static_cast<unsigned char>(value[i + 2]));
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += value[i];
    }
    return to_valid_utf8(bytes);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = core::next_scalar(text, pos);
        if (!is_dropped(c)) core::append_utf8(kept, c);
    }
    return std::string(core::scalar_prefix(core::trim_unicode(kept), n));
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    text = core::trim_unicode(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

ImageType sniff_image_type(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 0x50, 0x4E, 0x47,
                                                         0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() >= 8 && std::equal(kPng.begin(), kPng.end(), bytes.begin()))
        return ImageType::Png;
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return ImageType::Jpeg;
    return ImageType::Unsupported;
}

}  // namespace zv::phone
