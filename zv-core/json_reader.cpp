/*
 * Reads JSON text front to back through one cursor, `m_pos`, and either hands out tokens or builds
 * a tree from them. Reading a value starts with `peek`, which looks at its first byte;
 * `begin_object` and `begin_array` push a frame, then `next_key` and `next_element` handle the
 * commas and pop the frame at the closing bracket. A key leaves its colon pending for the next
 * `peek`. Faults travel up as `std::unexpected`, with line and column worked out from a byte
 * count. `read_json_document` is built on the same public calls and adds the duplicate key check.
 */
#include "zv-core/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "zv-core/error.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string JsonFault::text() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

JsonRead<JsonKind> JsonReader::peek() {
    // After a key the colon is still unread. Taking it here covers scalars, containers and skipped
    // values alike, since they all begin with `peek`. A second `peek` finds the flag cleared and
    // reports the same kind.
    ZV_TRY(take_pending_colon());
    skip_space();
    if (at_end()) return std::unexpected(eof("EOF while parsing a value"));
    switch (m_text[m_pos]) {
        case '{':
            return JsonKind::Object;
        case '[':
            return JsonKind::Array;
        case '"':
            return JsonKind::String;
        case 't':
        case 'f':
            return JsonKind::Bool;
        case 'n':
            return JsonKind::Null;
        default:
            if (m_text[m_pos] == '-' || is_digit(m_text[m_pos])) return JsonKind::Number;
            return std::unexpected(syntax("expected value"));
    }
}

JsonRead<JsonScalar> JsonReader::read_scalar() {
    const JsonKind kind = ZV_TRY(peek());
    JsonScalar s;
    s.kind = kind;
    switch (kind) {
        case JsonKind::Null:
            ZV_TRY(expect_word("null"));
            break;
        case JsonKind::Bool:
            // The first letter settles the value; `expect_word` then checks the whole word, so
            // `trap` fails at its `a`.
            s.boolean = m_text[m_pos] == 't';
            ZV_TRY(expect_word(s.boolean ? "true" : "false"));
            break;
        case JsonKind::String:
            ZV_TRY(read_string(s.text));
            break;
        case JsonKind::Number:
            ZV_TRY(read_number(s));
            break;
        default:
            return std::unexpected(syntax("expected value"));
    }
    return s;
}

JsonRead<void> JsonReader::begin_object() { return begin('{', true); }
JsonRead<void> JsonReader::begin_array() { return begin('[', false); }

// Needs an object entered with `begin_object`, and the previous member's value already read. If
// that value was left unread, the cursor still stands before its colon and the comma test below
// reports a fault.
JsonRead<std::optional<std::string>> JsonReader::next_key() {
    Frame& frame = m_frames.back();
    skip_space();
    if (at_end()) return std::unexpected(eof("EOF while parsing an object"));
    if (m_text[m_pos] == '}') {
        ++m_pos;
        m_frames.pop_back();
        return std::optional<std::string>{};
    }
    // No comma is wanted before the first member. In `{,` the comma therefore falls through to the
    // test for a quotation mark and is refused there.
    if (frame.first) {
        frame.first = false;
    } else {
        if (m_text[m_pos] != ',') return std::unexpected(syntax("expected `,` or `}`"));
        ++m_pos;
        skip_space();
        if (at_end()) return std::unexpected(eof("EOF while parsing an object"));
        // Catches `{"a":1,}`, which would otherwise be reported as a key that is not a string.
        if (m_text[m_pos] == '}') return std::unexpected(syntax("trailing comma"));
    }
    if (m_text[m_pos] != '"') return std::unexpected(syntax("key must be a string"));
    std::string key;
    ZV_TRY(read_string(key));
    // The colon is not checked here, so `{"a" 1}` yields its key first and fails when the value is
    // read.
    m_colon_pending = true;
    return std::optional<std::string>{std::move(key)};
}

// Same scheme as `next_key`, for an array entered with `begin_array`. True promises only that a
// value is due, not that one is there: `[,` returns true and the following `peek` refuses the
// comma.
JsonRead<bool> JsonReader::next_element() {
    Frame& frame = m_frames.back();
    skip_space();
    if (at_end()) return std::unexpected(eof("EOF while parsing a list"));
    if (m_text[m_pos] == ']') {
        ++m_pos;
        m_frames.pop_back();
        return false;
    }
    if (frame.first) {
        frame.first = false;
        return true;
    }
    if (m_text[m_pos] != ',') return std::unexpected(syntax("expected `,` or `]`"));
    ++m_pos;
    skip_space();
    if (at_end()) return std::unexpected(eof("EOF while parsing a list"));
    if (m_text[m_pos] == ']') return std::unexpected(syntax("trailing comma"));
    return true;
}

// Skipped text passes the same grammar, UTF-8 and number checks as text that is kept. The
// recursion ends at the depth limit, because `begin` refuses to open a deeper level. Keys are
// dropped unseen, so repeated ones are not compared here.
JsonRead<void> JsonReader::skip_value() {
    const JsonKind kind = ZV_TRY(peek());
    if (kind == JsonKind::Object) {
        ZV_TRY(begin_object());
        while (ZV_TRY(next_key())) ZV_TRY(skip_value());
        return {};
    }
    if (kind == JsonKind::Array) {
        ZV_TRY(begin_array());
        while (ZV_TRY(next_element())) ZV_TRY(skip_value());
        return {};
    }
    ZV_TRY(read_scalar());
    return {};
}

JsonRead<void> JsonReader::finish() {
    skip_space();
    if (!at_end()) return std::unexpected(syntax("trailing characters"));
    return {};
}

void JsonReader::skip_space() {
    while (!at_end() && is_json_space(m_text[m_pos])) ++m_pos;
}

JsonFault JsonReader::at(std::size_t consumed, std::string message) const {
    std::uint32_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonFault{std::move(message), line, static_cast<std::uint32_t>(consumed - line_start)};
}

// A fault at the byte the reader stands on, which it could not accept.
JsonFault JsonReader::syntax(std::string message) const {
    // The extra 1 counts the refused byte itself, making its column start from 1. The minimum
    // keeps `at` within the text when the reader already stands at the end.
    return at(std::min(m_pos + 1, m_text.size()), std::move(message));
}

JsonRead<void> JsonReader::take_pending_colon() {
    if (!m_colon_pending) return {};
    skip_space();
    if (at_end()) return std::unexpected(eof("EOF while parsing an object"));
    if (m_text[m_pos] != ':') return std::unexpected(syntax("expected `:`"));
    ++m_pos;
    m_colon_pending = false;
    return {};
}

JsonRead<void> JsonReader::begin(char open, bool object) {
    const JsonKind kind = ZV_TRY(peek());
    if (kind != (object ? JsonKind::Object : JsonKind::Array) || m_text[m_pos] != open) {
        return std::unexpected(syntax("expected value"));
    }
    // The frames are the levels already open, so with a limit of 128 the 129th bracket is refused.
    // Testing before the cursor moves makes the fault point at that bracket.
    if (m_frames.size() >= m_max_depth) {
        return std::unexpected(syntax("recursion limit exceeded"));
    }
    ++m_pos;
    m_frames.push_back({object, true});
    return {};
}

// Checks just the letters of the word. In `nullx` the `x` stays unread and is refused by the next
// step, such as `finish` or the comma test.
JsonRead<void> JsonReader::expect_word(std::string_view word) {
    for (char c : word) {
        if (at_end()) return std::unexpected(eof("EOF while parsing a value"));
        if (m_text[m_pos] != c) return std::unexpected(syntax("expected ident"));
        ++m_pos;
    }
    return {};
}

// Four hexadecimal digits of a \u escape.
JsonRead<std::uint32_t> JsonReader::read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return std::unexpected(eof("EOF while parsing a string"));
        const int d = hex_digit(m_text[m_pos]);
        if (d < 0) return std::unexpected(syntax("invalid escape"));
        // Each digit shifts in four bits: `20AC` passes through 0x2, 0x20 and 0x20A to 0x20AC.
        v = (v << 4) | static_cast<std::uint32_t>(d);
        ++m_pos;
    }
    return v;
}

// Expects the cursor just behind the backslash and leaves it behind the whole escape.
JsonRead<void> JsonReader::read_escape(std::string& out) {
    if (at_end()) return std::unexpected(eof("EOF while parsing a string"));
    const char c = m_text[m_pos];
    switch (c) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            ++m_pos;
            const std::uint32_t unit = ZV_TRY(read_hex4());
            // A low surrogate has a meaning only after a high one, so it may not come first. The
            // digits are already consumed, hence `at(m_pos)` rather than `syntax`, which would
            // count one byte more.
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return std::unexpected(at(m_pos, "lone leading surrogate in hex escape"));
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                for (char expected : {'\\', 'u'}) {
                    if (at_end()) return std::unexpected(eof("EOF while parsing a string"));
                    if (m_text[m_pos] != expected) {
                        return std::unexpected(syntax("unexpected end of hex escape"));
                    }
                    ++m_pos;
                }
                const std::uint32_t low = ZV_TRY(read_hex4());
                if (low < 0xDC00 || low > 0xDFFF) {
                    return std::unexpected(at(m_pos, "lone leading surrogate in hex escape"));
                }
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            } else {
                append_utf8(out, unit);
            }
            return {};
        }
        default:
            return std::unexpected(syntax("invalid escape"));
    }
    ++m_pos;
    return {};
}

// One UTF-8 encoded character of at least two bytes, checked and copied.
JsonRead<void> JsonReader::copy_multibyte(std::string& out) {
    const auto lead = static_cast<unsigned char>(m_text[m_pos]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 are missing because they could only start overlong forms of ASCII, which is why
    // two-byte characters need no overlong test below. 80 to BF are continuation bytes, and F5
    // upwards would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07;
    } else {
        return std::unexpected(syntax("invalid unicode code point"));
    }
    const std::size_t start = m_pos;
    for (std::size_t i = 1; i < len; ++i) {
        // The cursor follows the byte under test, so a fault names the byte that broke the
        // sequence and not its lead.
        m_pos = start + i;
        if (at_end()) return std::unexpected(eof("EOF while parsing a string"));
        const auto b = static_cast<unsigned char>(m_text[m_pos]);
        if ((b & 0xC0) != 0x80) return std::unexpected(syntax("invalid unicode code point"));
        cp = (cp << 6) | (b & 0x3F);
    }
    // Well-shaped bytes can still encode a forbidden value: E0 80 AF gives 0x2F, which fits in one
    // byte, and ED A0 80 gives the surrogate 0xD800.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::unexpected(syntax("invalid unicode code point"));
    }
    out.append(m_text.substr(start, len));
    m_pos = start + len;
    return {};
}

JsonRead<void> JsonReader::read_string(std::string& out) {
    ++m_pos;  // the opening quotation mark
    out.clear();
    while (true) {
        const std::size_t run = m_pos;
        while (!at_end()) {
            // The cast matters where `char` is signed: bytes from 0x80 up would be negative and
            // would be taken for control characters.
            const auto b = static_cast<unsigned char>(m_text[m_pos]);
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
            ++m_pos;
        }
        // Plain ASCII is appended as a whole run; only escapes and multibyte characters take the
        // slower paths below. The loop ends at the closing quotation mark or at a fault.
        out.append(m_text.substr(run, m_pos - run));
        if (at_end()) return std::unexpected(eof("EOF while parsing a string"));
        const auto b = static_cast<unsigned char>(m_text[m_pos]);
        if (b == '"') {
            ++m_pos;
            return {};
        }
        if (b == '\\') {
            ++m_pos;
            ZV_TRY(read_escape(out));
        } else if (b < 0x20) {
            return std::unexpected(
                syntax("control character (\\u0000-\\u001F) found while parsing a string"));
        } else {
            ZV_TRY(copy_multibyte(out));
        }
    }
}

// At least one digit is required, which is what refuses `-x`, `1.` and `1e+`.
JsonRead<void> JsonReader::read_digits() {
    if (at_end()) return std::unexpected(eof("EOF while parsing a value"));
    if (!is_digit(m_text[m_pos])) return std::unexpected(syntax("invalid number"));
    while (!at_end() && is_digit(m_text[m_pos])) ++m_pos;
    return {};
}

JsonRead<void> JsonReader::read_number(JsonScalar& s) {
    const std::size_t start = m_pos;
    const bool negative = m_text[m_pos] == '-';
    if (negative) ++m_pos;
    if (at_end()) return std::unexpected(eof("EOF while parsing a value"));
    const std::size_t int_start = m_pos;
    // A leading zero must stand alone: `0`, `0.5` and `0e1` go on, `01` is refused.
    if (m_text[m_pos] == '0') {
        ++m_pos;
        if (!at_end() && is_digit(m_text[m_pos])) return std::unexpected(syntax("invalid number"));
    } else {
        ZV_TRY(read_digits());
    }
    const std::size_t int_end = m_pos;
    bool is_float = false;
    std::int64_t exp_value = 0;
    if (!at_end() && m_text[m_pos] == '.') {
        ++m_pos;
        ZV_TRY(read_digits());
        is_float = true;
    }
    if (!at_end() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        ++m_pos;
        bool exp_negative = false;
        if (!at_end() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) {
            exp_negative = m_text[m_pos] == '-';
            ++m_pos;
        }
        const std::size_t exp_start = m_pos;
        ZV_TRY(read_digits());
        for (std::size_t i = exp_start; i < m_pos; ++i) {
            // Capping at each step keeps the product far below the 64-bit limit however many
            // digits are written; `e99999999999` ends at 1000000.
            exp_value = std::min<std::int64_t>(exp_value * 10 + (m_text[i] - '0'), 1'000'000);
        }
        if (exp_negative) exp_value = -exp_value;
        is_float = true;
    }
    const std::string_view token = m_text.substr(start, m_pos - start);
    s.kind = JsonKind::Number;
    // This view points into the caller's buffer and is valid only as long as that buffer is.
    s.literal = token;

    if (!is_float) {
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (std::size_t i = int_start; i < int_end; ++i) {
            const auto d = static_cast<std::uint64_t>(m_text[i] - '0');
            // Tests before multiplying, as the product itself would wrap. With 1844674407370955161
            // read so far, a 5 still fits and gives the largest 64-bit value, while a 6 sets
            // `overflow` and the number is read as a float.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + d;
        }
        constexpr std::uint64_t kMaxNegative = std::uint64_t{1} << 63;
        if (!overflow && !negative) {
            s.number = JsonScalar::Number::Unsigned;
            s.u = magnitude;
            return {};
        }
        // `-0` comes through here as the signed integer 0, without its sign.
        if (!overflow && magnitude <= kMaxNegative) {
            s.number = JsonScalar::Number::Signed;
            // 2^63 has no positive counterpart in `int64_t`, so the lowest value is named directly
            // instead of being negated.
            s.i = magnitude == kMaxNegative ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
            return {};
        }
    }

    s.number = JsonScalar::Number::Float;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), s.f);
    // `from_chars` reports overflow and underflow with this same code and leaves `s.f` untouched,
    // so the two must be told apart here.
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: which one from the decimal exponent.
        std::size_t first = int_start;
        while (first < int_end && m_text[first] == '0') ++first;
        // The power of ten of the first non-zero digit: 2 for `123e400`, and -3 for `0.001e-400`,
        // where the integer part is all zeros. A zero would not be out of range, so in that second
        // case a fraction must exist.
        std::int64_t magnitude_exp = 0;
        if (first < int_end) {
            magnitude_exp = static_cast<std::int64_t>(int_end - first) - 1;
        } else {
            std::size_t i = int_end + 1;  // after the '.'
            while (i < m_pos && m_text[i] == '0') ++i;
            magnitude_exp = -static_cast<std::int64_t>(i - int_end);
        }
        // The sign of the sum is enough, because a double's range reaches hundreds of powers of
        // ten either way: `1e400` gives 400 and is a fault, `1e-400` gives -400 and becomes zero.
        if (magnitude_exp + exp_value > 0) {
            return std::unexpected(at(m_pos, "number out of range"));
        }
        s.f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || !std::isfinite(s.f)) {
        return std::unexpected(at(m_pos, "number out of range"));
    }
    return {};
}

// ---- The whole document as a tree -----------------------------------------------------------

namespace {

// Returning each field with its own type keeps unsigned, signed and floating numbers distinct in
// the tree. Null falls through to the `nullptr` at the end.
nlohmann::json scalar_value(const JsonScalar& s) {
    switch (s.kind) {
        case JsonKind::Bool:
            return s.boolean;
        case JsonKind::String:
            return s.text;
        case JsonKind::Number:
            switch (s.number) {
                case JsonScalar::Number::Unsigned:
                    return s.u;
                case JsonScalar::Number::Signed:
                    return s.i;
                case JsonScalar::Number::Float:
                    return s.f;
            }
            break;
        default:
            break;
    }
    return nullptr;
}

// Nesting is bounded by the reader's depth limit.
JsonRead<nlohmann::json> tree_value(JsonReader& reader) {
    const JsonKind kind = ZV_TRY(reader.peek());
    if (kind == JsonKind::Object) {
        ZV_TRY(reader.begin_object());
        nlohmann::json object = nlohmann::json::object();
        while (auto key = ZV_TRY(reader.next_key())) {
            // Checked before the value is read, so the fault points just behind the repeated key.
            if (object.contains(*key))
                return std::unexpected(
                    reader.fault_here(fmt::format("duplicate field `{}`", *key)));
            object[*key] = ZV_TRY(tree_value(reader));
        }
        return object;
    }
    if (kind == JsonKind::Array) {
        ZV_TRY(reader.begin_array());
        nlohmann::json array = nlohmann::json::array();
        while (ZV_TRY(reader.next_element())) array.push_back(ZV_TRY(tree_value(reader)));
        return array;
    }
    return scalar_value(ZV_TRY(reader.read_scalar()));
}

}  // namespace

JsonRead<nlohmann::json> read_json_document(std::string_view text, std::size_t max_depth) {
    JsonReader reader(text, max_depth);
    nlohmann::json doc = ZV_TRY(tree_value(reader));
    // A complete first value is not enough: `[1] [2]` is refused here and its tree is dropped.
    ZV_TRY(reader.finish());
    return doc;
}

}  // namespace zv::core
