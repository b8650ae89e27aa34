// The settings records: one field table per record (key, reader, writer) that both the decoder
// and the writer go by, so that every key is spelled here once; and the value readers and message
// texts of the decoder.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "zv-core/config/config_decode.h"
#include "zv-core/config/config_names.h"
#include "zv-core/config/json_writer.h"
#include "zv-core/unicode.h"

namespace zv::core::config_detail {

// ---- message texts ------------------------------------------------------------------------------

std::string DecodeError::text() const {
    if (!has_position) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// The words go into fault messages, where an array is called "sequence" and an object "map". The
// switch has no default, and the return after it covers a value outside the enumerators.
std::string describe_kind(JsonKind kind) {
    switch (kind) {
        case JsonKind::Null:
            return "null";
        case JsonKind::Bool:
            return "boolean";
        case JsonKind::Number:
            return "number";
        case JsonKind::String:
            return "string";
        case JsonKind::Array:
            return "sequence";
        case JsonKind::Object:
            return "map";
    }
    return "value";
}

// Takes the shortest digits that read back to the same double from std::to_chars and lays them out
// again, so that a float keeps a ".0" or an exponent and can't be mistaken for an integer. NaN,
// the infinities and both zeros are handled first, because the digit work below expects a finite,
// non-zero number.
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

    // The shortest scientific form of a double takes at most 24 characters, so 64 bytes suffice
    // and the error code of to_chars isn't looked at.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e+03"
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        // Without the point the digits are a plain run, and the value is the first digit, a point,
        // the rest, times ten to the exponent: 1250 arrives as "1.25e+03" and becomes "125" with
        // exponent 3.
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // std::from_chars takes a leading minus but no plus. Left in place, the plus would stop the
    // parse and the exponent would stay 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int n = static_cast<int>(digits.size());
    // Exponents from -5 to 15 are written out in full, the rest in exponent form: 1e15 gives
    // "1000000000000000.0" and 1e16 gives "1e16", while 0.00001 stays as it is and a tenth of it
    // gives "1e-6".
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            // All digits lie left of the point, so zeros fill up to the units place. For 1250 the
            // digits are "125" and the exponent is 3: one zero is added, then ".0", giving
            // "1250.0".
            if (n <= exponent + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: "12345" with exponent 3 splits after four
                // digits into "1234.5".
                out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
                out += '.';
                out += digits.substr(static_cast<std::size_t>(exponent + 1));
            }
        } else {
            out += "0.";
            // A negative exponent needs one zero fewer than its size after the point: 0.00125 has
            // exponent -3 and digits "125", so two zeros go in between.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    // Exponent form puts the point after the first digit and drops it for a single digit. The
    // exponent is printed from the parsed number, so it has no plus sign and no padding:
    // "1.25e20", "1e-6".
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += fmt::format("e{}", exponent);
    return out;
}

namespace {

// Characters a debug quote writes as \u{…}: the control characters and the invisible format and
// separator characters.
bool is_unprintable(char32_t c) {
    // The C0 controls, then DEL with the C1 controls. An ordinary space is 0x20 and therefore
    // passes as printable.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0xAD:
        case 0x61C:
        case 0x180E:
        case 0xFEFF:
            return true;
        default:
            break;
    }
    // These ranges hold zero-width characters, direction marks and line separators, which would be
    // invisible in a message or reorder the text around them.
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xFFFE && c <= 0xFFFF);
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_scalar(text, pos);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

// Names both the type and the value for a fault message, for instance "integer `300`" or "string
// \"abc\"". Strings go through debug_quote, so control characters in the input can't break up the
// message.
std::string describe_scalar(const Scalar& s) {
    switch (s.kind) {
        case JsonKind::Null:
            return "null";
        case JsonKind::Bool:
            return fmt::format("boolean `{}`", s.boolean);
        case JsonKind::Number:
            switch (s.number) {
                case Scalar::Number::Unsigned:
                    return fmt::format("integer `{}`", s.u);
                case Scalar::Number::Signed:
                    return fmt::format("integer `{}`", s.i);
                // format_float keeps the fraction visible: a 3.0 given where an integer belongs is
                // reported as `3.0`, which shows why it was refused.
                case Scalar::Number::Float:
                    return fmt::format("floating point `{}`", format_float(s.f));
            }
            break;
        case JsonKind::String:
            return "string " + debug_quote(s.text);
        // A Scalar can carry a container's kind without its contents, as buffer_value makes them,
        // so the kind is all there is to describe.
        case JsonKind::Array:
        case JsonKind::Object:
            return describe_kind(s.kind);
    }
    return "value";
}

// The wording depends on the count: one name stands alone, two are joined by "or", and three or
// more give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return "there are no variants";
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default:
            break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// For the word "x" and the names "a" and "b" this gives "unknown variant `x`, expected `a` or
// `b`". The word is inserted as it stands, without the escapes of debug_quote.
std::string unknown_variant_message(std::string_view word,
                                    std::span<const std::string_view> names) {
    return fmt::format("unknown variant `{}`, expected {}", word, one_of(names));
}

namespace {

// ---- primitives ---------------------------------------------------------------------------------

std::unexpected<DecodeError> fault(ValueSource& src, std::string message) {
    // Wraps the source's fault as std::unexpected, so that it can be returned from functions of
    // differing Decoded types. The source adds its own position, which for the text source is
    // where reading stopped.
    return std::unexpected(src.fault(std::move(message)));
}

// The invalid-type fault for the value that comes next.
std::unexpected<DecodeError> invalid_type(ValueSource& src, std::string_view expecting) {
    // Must be called while the offending value is still unread. A container is reported by its
    // kind at the place where it starts. A scalar is read first so that the message can quote it,
    // and if that read fails, the source's own fault is returned instead of the type fault.
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind).error());
    if (*kind == JsonKind::Array || *kind == JsonKind::Object) {
        return std::unexpected(src.fault_at_value(
            fmt::format("invalid type: {}, expected {}", describe_kind(*kind), expecting)));
    }
    auto s = src.read_scalar();
    if (!s) return std::unexpected(std::move(s).error());
    return fault(src, fmt::format("invalid type: {}, expected {}", describe_scalar(*s), expecting));
}

// Whether a scalar that was read is an integer that fits T; the fault otherwise.
template <typename T>
DecodeStatus to_integer(ValueSource& src, const Scalar& s, T& out, std::string_view type_name) {
    // A number classed as Float is refused even when its value is whole; nothing is rounded or cut
    // off to make it fit.
    if (s.kind != JsonKind::Number || s.number == Scalar::Number::Float) {
        return fault(src,
                     fmt::format("invalid type: {}, expected {}", describe_scalar(s), type_name));
    }
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (s.number == Scalar::Number::Unsigned) {
        // The comparison is made in 64 bits before the cast, so a number that is too large is
        // refused and doesn't wrap around: 256 for a u8 is above 255 and gives "invalid value:
        // integer `256`, expected u8".
        if (s.u > static_cast<std::uint64_t>(hi)) {
            return fault(
                src, fmt::format("invalid value: {}, expected {}", describe_scalar(s), type_name));
        }
        out = static_cast<T>(s.u);
        return {};
    }
    // The Signed branch tests the lower bound alone, so it counts on sources handing over
    // non-negative integers as Unsigned. For the unsigned types the bound is 0 and -1 is refused;
    // for an i32, -2147483648 still fits.
    if (s.i < static_cast<std::int64_t>(lo)) {
        return fault(src,
                     fmt::format("invalid value: {}, expected {}", describe_scalar(s), type_name));
    }
    out = static_cast<T>(s.i);
    return {};
}

template <typename T>
DecodeStatus read_integer(ValueSource& src, T& out, std::string_view type_name) {
    // The kind is looked at before the value is read, because invalid_type needs the wrong value
    // to be still ahead. The other value readers below keep to the same order.
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::Number) return invalid_type(src, type_name);
    const Scalar s = ZV_TRY(src.read_scalar());
    return to_integer(src, s, out, type_name);
}

// The type name is the text shown after "expected" in messages. ZV_FIELD builds function names by
// pasting its codec word after read_ and write_, so a new codec needs a pair of functions
// following this naming and these parameters.
DecodeStatus read_u8(ValueSource& src, std::uint8_t& out) { return read_integer(src, out, "u8"); }
DecodeStatus read_u16(ValueSource& src, std::uint16_t& out) {
    return read_integer(src, out, "u16");
}
DecodeStatus read_u32(ValueSource& src, std::uint32_t& out) {
    return read_integer(src, out, "u32");
}
DecodeStatus read_i32(ValueSource& src, std::int32_t& out) { return read_integer(src, out, "i32"); }

// There is no conversion from other kinds: 0, 1 and "true" are type faults.
DecodeStatus read_bool(ValueSource& src, bool& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::Bool) return invalid_type(src, "a boolean");
    out = ZV_TRY(src.read_scalar()).boolean;
    return {};
}

DecodeStatus read_string(ValueSource& src, std::string& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::String) return invalid_type(src, "a string");
    out = ZV_TRY(src.read_scalar()).text;
    return {};
}

// Null and an absent key differ: null clears the member, while a record leaves the member of an
// absent key at its default.
DecodeStatus read_optional_string(ValueSource& src, std::optional<std::string>& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Null) {
        // The null carries nothing to keep but must still be read, or the source would stand
        // before it when the record asks for the next key.
        ZV_TRY(src.read_scalar());
        out.reset();
        return {};
    }
    std::string text;
    ZV_TRY(read_string(src, text));
    out = std::move(text);
    return {};
}

// A list: a JSON array whose elements each read by `read_element`.
template <typename T, typename ReadElement>
DecodeStatus read_list(ValueSource& src, std::vector<T>& out, ReadElement read_element) {
    // Reads into a local list and swaps it in at the end. A fault in one element therefore leaves
    // out as it was, and a good list replaces the defaults instead of adding to them; an empty
    // array gives an empty list.
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::Array) return invalid_type(src, "a sequence");
    ZV_TRY(src.begin_array());
    std::vector<T> items;
    while (ZV_TRY(src.next_element())) {
        // Each element starts from a fresh T, so keys absent from one record fall back to the
        // defaults of T and not to the values of the element before.
        T item{};
        ZV_TRY(read_element(src, item));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

DecodeStatus read_string_list(ValueSource& src, std::vector<std::string>& out) {
    return read_list(src, out, read_string);
}

// The written forms of the same values.
void write_bool(JsonWriter& w, bool v) { w.boolean(v); }
void write_u8(JsonWriter& w, std::uint8_t v) { w.number(v); }
void write_u16(JsonWriter& w, std::uint16_t v) { w.number(v); }
void write_u32(JsonWriter& w, std::uint32_t v) { w.number(v); }
void write_i32(JsonWriter& w, std::int32_t v) { w.number(v); }
void write_string(JsonWriter& w, const std::string& v) { w.string(v); }

// An empty optional is written as null, not left out, so that reading it back clears the member
// through read_optional_string.
void write_optional_string(JsonWriter& w, const std::optional<std::string>& v) {
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

// The counterpart of read_list: an empty vector still writes an empty array.
template <typename T, typename WriteElement>
void write_list(JsonWriter& w, const std::vector<T>& items, WriteElement write_element) {
    w.begin_array();
    for (const T& item : items) write_element(w, item);
    w.end_array();
}

void write_string_list(JsonWriter& w, const std::vector<std::string>& v) {
    write_list(w, v, write_string);
}

// ---- choices ------------------------------------------------------------------------------------

constexpr std::string_view kSingleKeyMap = "invalid value: map, expected map with a single key";

// A choice: a string naming the value, or an object with exactly one key naming it and null as
// its value. A name outside the list is the unknown-variant fault, or, for a choice with a
// catch-all, gives the catch-all (the last name).
template <typename E, std::size_t N>
DecodeStatus read_choice(ValueSource& src, E& out, const std::array<std::string_view, N>& names,
                         bool lenient) {
    auto choose = [&](std::string_view word) -> Decoded<E> {
        // The position in names is cast straight to the enum, so the list must follow the
        // enumerators' order, counted from 0. Reordering one without the other would silently
        // change the meaning of stored words.
        if (auto i = index_of(names, word)) return static_cast<E>(*i);
        // The catch-all must be the last enumerator and the last name. Leniency covers unknown
        // words alone: a number or an array in this place is still a fault.
        if (lenient) return static_cast<E>(N - 1);
        return fault(src, unknown_variant_message(word, names));
    };
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::String) {
        const Scalar s = ZV_TRY(src.read_scalar());
        out = ZV_TRY(choose(s.text));
        return {};
    }
    // The source words this fault itself; the text source reports "expected value" at the place of
    // the value.
    if (kind != JsonKind::Object) return std::unexpected(src.choice_type_fault());
    // A source that knows the member count refuses a wrong one before the object is opened. The
    // text source returns no size, so for it the two next_key calls below find an empty object or
    // a second key.
    if (auto size = src.object_size(); size && *size != 1) {
        return std::unexpected(src.fault_at_value(std::string(kSingleKeyMap)));
    }
    ZV_TRY(src.begin_object());
    const auto key = ZV_TRY(src.next_key());
    if (!key) return fault(src, std::string(kSingleKeyMap));
    // The name is settled before its value is looked at, so an unknown name is reported ahead of a
    // value that isn't null.
    const E chosen = ZV_TRY(choose(*key));
    const JsonKind value_kind = ZV_TRY(src.peek());
    if (value_kind != JsonKind::Null) return invalid_type(src, "unit");
    ZV_TRY(src.read_scalar());
    // This call does two jobs: it finds a surplus key, as in {"a": null, "b": null}, and it takes
    // the source past the end of the object. The result is stored after it, so a fault leaves out
    // unchanged.
    if (ZV_TRY(src.next_key())) return fault(src, std::string(kSingleKeyMap));
    out = chosen;
    return {};
}

// The word of a choice; an empty string for a value outside the list.
template <typename E, std::size_t N>
void write_choice(JsonWriter& w, E value, const std::array<std::string_view, N>& names) {
    // The reverse of the cast in read_choice. A value from a negative enumerator would turn into a
    // huge index and so also fall outside N.
    const auto i = static_cast<std::size_t>(value);
    w.string(i < N ? names[i] : std::string_view{});
}

// The colour format never fails on a well-formed value: whatever names no format gives hex.
DecodeStatus read_color_format(ValueSource& src, ColorFormat& out) {
    // Set first, so that each path below that finds no usable name can simply return. Malformed
    // input still comes back as a fault from the source.
    out = ColorFormat::Hex;
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::String) {
        const Scalar s = ZV_TRY(src.read_scalar());
        out = color_format_from_str(s.text).value_or(ColorFormat::Hex);
        return {};
    }
    // Numbers, booleans, null and arrays are passed over as a whole, so that the source stands
    // behind the value when the record goes on.
    if (kind != JsonKind::Object) return src.skip_value();
    ZV_TRY(src.begin_object());
    std::size_t members = 0;
    std::optional<ColorFormat> named;
    bool null_value = false;
    while (auto key = ZV_TRY(src.next_key())) {
        ++members;
        // A name counts only when the first member's value is null. The member count is tested
        // first, so later members go straight to skip_value, and the loop runs on to the end of
        // the object.
        if (members == 1 && ZV_TRY(src.peek()) == JsonKind::Null) {
            ZV_TRY(src.read_scalar());
            named = color_format_from_str(*key);
            null_value = true;
        } else {
            ZV_TRY(src.skip_value());
        }
    }
    // One known key with null picks the format. With a second member, as in {"a": null, "b": 1},
    // the count is 2 and hex stays, where read_choice would report a fault.
    if (members == 1 && null_value && named) out = *named;
    return {};
}

// Writes the plain word, whichever of the accepted forms the value was read from.
void write_color_format(JsonWriter& w, ColorFormat v) { write_choice(w, v, kColorFormatNames); }

// ---- records ------------------------------------------------------------------------------------

// One member of a record: its key, how its value is read and how it is written. Each record has
// one table of these, in declaration order, and the decoder and the writer both go by it.
template <typename R>
struct Field {
    std::string_view key;
    // Plain function pointers are enough because the lambdas in the macros capture nothing, and
    // that lets the tables be constexpr.
    DecodeStatus (*read)(ValueSource&, R&);
    void (*write)(JsonWriter&, const R&);
};

// Decides what happens to absent members: None leaves them at the defaults, All makes a missing
// key or a short array a fault. Of the records here, Rect asks for All.
enum class Required : std::uint8_t { None, All };

// A record: an object whose known keys are read by their fields (unknown keys skipped, a repeated
// known key a fault, absent keys left at the record's defaults), or an array of the fields' values
// in declaration order.
template <typename R, std::size_t N>
DecodeStatus read_record(ValueSource& src, R& out, const std::array<Field<R>, N>& fields,
                         std::string_view expecting, Required required = Required::None) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Object) {
        ZV_TRY(src.begin_object());
        // One flag per table row, used both to catch a repeated key and to find missing ones at
        // the end.
        std::array<bool, N> seen{};
        while (auto key = ZV_TRY(src.next_key())) {
            std::size_t i = 0;
            while (i < N && fields[i].key != *key) ++i;
            if (i == N) {
                // The value of an unknown key has to be passed over before next_key is called
                // again. This is what lets a document with additional keys load.
                ZV_TRY(src.skip_value());
                continue;
            }
            // Tested before the second value is read, so the fault is raised at the repeated key.
            // The first value is already in out by then: a record is filled in place and may be
            // partly changed when a fault comes back.
            if (seen[i]) return fault(src, fmt::format("duplicate field `{}`", *key));
            seen[i] = true;
            ZV_TRY(fields[i].read(src, out));
        }
        if (required == Required::All) {
            // Goes through the table in order, so the first absent key in the table is reported: a
            // Rect given as {"x": 1, "h": 2} yields "missing field `y`".
            for (std::size_t i = 0; i < N; ++i) {
                if (!seen[i]) return fault(src, fmt::format("missing field `{}`", fields[i].key));
            }
        }
        return {};
    }
    if (kind == JsonKind::Array) {
        ZV_TRY(src.begin_array());
        std::size_t n = 0;
        while (ZV_TRY(src.next_element())) {
            if (n == N) {
                // Counts the surplus elements to the end so that the message gives the full
                // length. Six values for a record of four: total starts at 4, the fifth and sixth
                // are skipped, and the fault says "invalid length 6".
                std::size_t total = n;
                do {
                    ZV_TRY(src.skip_value());
                    ++total;
                } while (ZV_TRY(src.next_element()));
                return fault(
                    src, fmt::format("invalid length {}, expected fewer elements in array", total));
            }
            // Values are matched to fields by position, so inserting or moving a table row changes
            // what an array means, although objects still read the same.
            ZV_TRY(fields[n].read(src, out));
            ++n;
        }
        // A short array is accepted when nothing is required, and the remaining fields keep their
        // defaults. For a Rect, [1, 2] gives "invalid length 2, expected struct Rect with 4
        // elements".
        if (required == Required::All && n < N) {
            return fault(src, fmt::format("invalid length {}, expected {} with {} elements", n,
                                          expecting, N));
        }
        return {};
    }
    return invalid_type(src, expecting);
}

// Every member, in the table's order.
template <typename R, std::size_t N>
void write_record(JsonWriter& w, const R& record, const std::array<Field<R>, N>& fields) {
    // Members equal to their defaults are written too, so the output spells out the whole record.
    w.begin_object();
    for (const Field<R>& field : fields) {
        w.key(field.key);
        field.write(w, record);
    }
    w.end_object();
}

// A member whose value is read by read_<codec> and written by write_<codec>.
#define ZV_FIELD(Record, key, codec, member)                                      \
    Field<Record> {                                                               \
        key, [](ValueSource& s, Record& r) { return read_##codec(s, r.member); }, \
            [](JsonWriter& w, const Record& r) { write_##codec(w, r.member); }    \
    }

// A member holding one of the words of `names`.
#define ZV_CHOICE(Record, key, names, lenient, member)                                           \
    Field<Record> {                                                                              \
        key, [](ValueSource& s, Record& r) { return read_choice(s, r.member, names, lenient); }, \
            [](JsonWriter& w, const Record& r) { write_choice(w, r.member, names); }             \
    }

// read_<codec> and write_<codec> of a record, by its field table.
#define ZV_RECORD(codec, Record, fields, ...)                  \
    DecodeStatus read_##codec(ValueSource& src, Record& out) { \
        return read_record(src, out, fields, __VA_ARGS__);     \
    }                                                          \
    void write_##codec(JsonWriter& w, const Record& record) { write_record(w, record, fields); }

// ---- sections -----------------------------------------------------------------------------------

constexpr std::array<Field<General>, 10> kGeneralFields{
    ZV_FIELD(General, "language", string, language),
    ZV_FIELD(General, "theme", string, theme),
    ZV_FIELD(General, "launchAtStartup", bool, launch_at_startup),
    ZV_FIELD(General, "showInTaskbar", bool, show_in_taskbar),
    ZV_FIELD(General, "alwaysOnTop", bool, always_on_top),
    ZV_FIELD(General, "closeToTray", bool, close_to_tray),
    ZV_FIELD(General, "trayClick", string, tray_click),
    ZV_FIELD(General, "toolbarMode", bool, toolbar_mode),
    ZV_FIELD(General, "checkUpdates", bool, check_updates),
    ZV_FIELD(General, "autoUpdate", bool, auto_update),
};
// Defines read_general and write_general, which the row with codec general in kConfigFields refers
// to, so a record must be defined above the table that nests it. The array sizes are spelled out
// by hand: a size larger than the number of rows would leave empty fields with null function
// pointers, so change both together.
ZV_RECORD(general, General, kGeneralFields, "struct General")

constexpr std::array<Field<InputVizOptions>, 5> kInputVizFields{
    ZV_FIELD(InputVizOptions, "clicks", bool, clicks),
    ZV_FIELD(InputVizOptions, "keys", bool, keys),
    ZV_CHOICE(InputVizOptions, "keysMode", kKeysModeNames, true, keys_mode),
    ZV_CHOICE(InputVizOptions, "position", kInputVizPositionNames, true, position),
    ZV_CHOICE(InputVizOptions, "size", kInputVizSizeNames, true, size),
};
// The three choices are lenient, so an unknown word becomes the last name of its list and the
// document still loads. The two booleans remain strict.
ZV_RECORD(input_viz_options, InputVizOptions, kInputVizFields, "struct InputVizOptions")

constexpr std::array<Field<CaptureOptions>, 23> kCaptureFields{
    ZV_FIELD(CaptureOptions, "includeCursor", bool, include_cursor),
    ZV_FIELD(CaptureOptions, "showMagnifier", bool, show_magnifier),
    ZV_FIELD(CaptureOptions, "showCrosshair", bool, show_crosshair),
    ZV_FIELD(CaptureOptions, "detectWindows", bool, detect_windows),
    ZV_FIELD(CaptureOptions, "detectElements", bool, detect_elements),
    ZV_FIELD(CaptureOptions, "confirmRegion", bool, confirm_region),
    ZV_FIELD(CaptureOptions, "showPreview", bool, show_preview),
    ZV_FIELD(CaptureOptions, "previewSeconds", u32, preview_seconds),
    ZV_FIELD(CaptureOptions, "delaySeconds", u32, delay_seconds),
    ZV_FIELD(CaptureOptions, "fixedSizes", string_list, fixed_sizes),
    ZV_FIELD(CaptureOptions, "openEditor", bool, open_editor),
    ZV_FIELD(CaptureOptions, "gifFps", u32, gif_fps),
    ZV_FIELD(CaptureOptions, "gifMaxSecs", u32, gif_max_secs),
    ZV_FIELD(CaptureOptions, "videoFps", u32, video_fps),
    ZV_FIELD(CaptureOptions, "videoAudio", bool, video_audio),
    ZV_FIELD(CaptureOptions, "videoMaxSecs", u32, video_max_secs),
    ZV_FIELD(CaptureOptions, "videoMic", bool, video_mic),
    ZV_FIELD(CaptureOptions, "videoWebcam", bool, video_webcam),
    ZV_FIELD(CaptureOptions, "ocrLanguage", string, ocr_language),
    ZV_FIELD(CaptureOptions, "ocrKeepLines", bool, ocr_keep_lines),
    ZV_FIELD(CaptureOptions, "windowCorners", bool, window_corners),
    ZV_FIELD(CaptureOptions, "windowShadow", bool, window_shadow),
    ZV_FIELD(CaptureOptions, "inputOverlay", input_viz_options, input_overlay),
};
// Reading checks the kind of a value and the width of its integer type, not whether it makes sense
// as a setting: a gifFps of 0 decodes like any other u32, and fixedSizes takes strings of whatever
// form.
ZV_RECORD(capture_options, CaptureOptions, kCaptureFields, "struct CaptureOptions")

// The hotkey slots are keyed by the actions' keys, in the actions' order.
template <std::size_t Slot>
DecodeStatus read_hotkey_slot(ValueSource& src, Hotkeys& out) {
    // The slot is a template parameter because a Field holds a plain function pointer, which has
    // no room for a captured index.
    return read_optional_string(src, out.bindings[Slot]);
}
template <std::size_t Slot>
void write_hotkey_slot(JsonWriter& w, const Hotkeys& hotkeys) {
    write_optional_string(w, hotkeys.bindings[Slot]);
}
// Expands to one row per action, pairing kHotkeyKeys[I] with bindings[I]. The table grows with
// kHotkeyActionCount, and the keys must stay in the order of the bindings, or a key would be
// stored under another action.
constexpr auto kHotkeyFields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Field<Hotkeys>, sizeof...(I)>{
        Field<Hotkeys>{kHotkeyKeys[I], &read_hotkey_slot<I>, &write_hotkey_slot<I>}...};
}
(std::make_index_sequence<kHotkeyActionCount>{});
ZV_RECORD(hotkeys, Hotkeys, kHotkeyFields, "struct Hotkeys")

constexpr std::array<Field<FormatOptions>, 12> kFormatFields{
    ZV_CHOICE(FormatOptions, "format", kImageFormatNames, false, format),
    ZV_FIELD(FormatOptions, "jpegQuality", u8, jpeg_quality),
    ZV_CHOICE(FormatOptions, "jpegChroma", kJpegChromaNames, false, jpeg_chroma),
    ZV_FIELD(FormatOptions, "jpegProgressive", bool, jpeg_progressive),
    ZV_FIELD(FormatOptions, "webpLossless", bool, webp_lossless),
    ZV_FIELD(FormatOptions, "webpQuality", u8, webp_quality),
    ZV_FIELD(FormatOptions, "avifQuality", u8, avif_quality),
    ZV_FIELD(FormatOptions, "avifSpeed", u8, avif_speed),
    ZV_FIELD(FormatOptions, "optimizePng", bool, optimize_png),
    ZV_FIELD(FormatOptions, "maxWidth", u32, max_width),
    ZV_FIELD(FormatOptions, "maxHeight", u32, max_height),
    ZV_FIELD(FormatOptions, "stripMetadata", bool, strip_metadata),
};
// The choices here are strict: an unknown image format or chroma word is a fault and stops the
// decoding. The u8 members take 0 to 255, so a quality of 200 passes here and 256 does not.
ZV_RECORD(format_options, FormatOptions, kFormatFields, "struct FormatOptions")

constexpr std::array<Field<Output>, 7> kOutputFields{
    ZV_FIELD(Output, "autoSave", bool, auto_save),
    ZV_FIELD(Output, "saveDir", optional_string, save_dir),
    ZV_CHOICE(Output, "clipboard", kClipboardModeNames, false, clipboard),
    ZV_FIELD(Output, "filePattern", string, file_pattern),
    ZV_CHOICE(Output, "conflict", kConflictPolicyNames, false, conflict),
    ZV_FIELD(Output, "copyPathAfterSave", bool, copy_path_after_save),
    ZV_FIELD(Output, "image", format_options, image),
};
// saveDir may be null, which leaves it without a value. The nested image record is filled in
// place, so its absent keys keep the defaults that Output gives it.
ZV_RECORD(output, Output, kOutputFields, "struct Output")

constexpr std::array<Field<HistoryOptions>, 2> kHistoryFields{
    ZV_FIELD(HistoryOptions, "enabled", bool, enabled),
    ZV_FIELD(HistoryOptions, "keep", u32, keep),
};
ZV_RECORD(history, HistoryOptions, kHistoryFields, "struct HistoryOptions")

constexpr std::array<Field<PrivacyOptions>, 4> kPrivacyFields{
    ZV_FIELD(PrivacyOptions, "autoRedactInEditor", bool, auto_redact_in_editor),
    ZV_FIELD(PrivacyOptions, "storeWindowTitles", bool, store_window_titles),
    ZV_FIELD(PrivacyOptions, "storeText", bool, store_text),
    ZV_FIELD(PrivacyOptions, "excludedApps", string_list, excluded_apps),
};
// A given excludedApps list replaces the default list as a whole, even when it is empty.
ZV_RECORD(privacy, PrivacyOptions, kPrivacyFields, "struct PrivacyOptions")

// ---- workflows ----------------------------------------------------------------------------------

constexpr std::array<Field<Conditions>, 4> kConditionsFields{
    ZV_FIELD(Conditions, "app", string, app),
    ZV_FIELD(Conditions, "titleContains", string, title_contains),
    ZV_FIELD(Conditions, "textContains", string, text_contains),
    ZV_FIELD(Conditions, "sources", string_list, sources),
};
// The entries of sources are kept as plain strings and aren't compared with a list of known words,
// so an unknown one is no fault here.
ZV_RECORD(conditions, Conditions, kConditionsFields, "struct Conditions")

// A member of a step other than "kind", kept until the kind is known.
struct Buffered {
    std::string key;
    Scalar value;  // containers keep only their kind
};

// Drops a container's contents, since a step's own member is a number or a string and a container
// there can only end in a type fault, for which the kind is enough. The contents still have to get
// through the source's skip_value.
Decoded<Scalar> buffer_value(ValueSource& src) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Array || kind == JsonKind::Object) {
        ZV_TRY(src.skip_value());
        Scalar s;
        s.kind = kind;
        return s;
    }
    return src.read_scalar();
}

// Stricter than read_choice: the kind must be a string, the object form with a null value isn't
// taken, and an unknown word is a fault that fails the whole step list.
Decoded<StepKind> read_step_kind(ValueSource& src) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::String) return invalid_type(src, "variant identifier");
    const Scalar s = ZV_TRY(src.read_scalar());
    if (auto i = index_of(kStepKindNames, s.text)) return static_cast<StepKind>(*i);
    return fault(src, unknown_variant_message(s.text, kStepKindNames));
}

// The member of a kind that carries one: its key, the variant's name in length messages, and the
// step's text member that holds it (none for the number of a resize).
struct Payload {
    std::string_view key;
    std::string_view variant;
    std::string Step::*text = nullptr;
};

// The one place that ties a kind to its member, used by both input forms and by write_step. A new
// kind that carries a value needs a case here; without one it falls to the default, and its value
// is neither stored nor written.
std::optional<Payload> payload_of(StepKind kind) {
    switch (kind) {
        case StepKind::Resize:
            return Payload{"max", "Resize"};
        case StepKind::Tag:
            return Payload{"tag", "Tag", &Step::tag};
        case StepKind::Collection:
            return Payload{"name", "Collection", &Step::name};
        case StepKind::Save:
            return Payload{"folder", "Save", &Step::folder};
        case StepKind::Watermark:
            return Payload{"preset", "Watermark", &Step::preset};
        default:
            return std::nullopt;
    }
}

// Converts a buffered payload value into the step's member.
DecodeStatus fill_payload(ValueSource& src, Step& step, const Payload& payload,
                          const Scalar& value) {
    // Without a text member the value is the number of a resize and goes through the same range
    // check as other integers. The value has already left the source, so faults raised from here
    // on carry the source's present position, not the place of the value.
    if (payload.text == nullptr) return to_integer(src, value, step.max, "u32");
    if (value.kind != JsonKind::String) {
        return fault(src,
                     fmt::format("invalid type: {}, expected a string", describe_scalar(value)));
    }
    // The dot binds tighter than the pointer-to-member operator, so payload.text is looked up
    // first and then applied to step.
    step.*payload.text = value.text;
    return {};
}

// Accepts an object with its keys in whatever order, or an array that starts with the kind. Both
// forms build a local Step and assign it at the end, so a fault leaves out untouched.
DecodeStatus read_step(ValueSource& src, Step& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Object) {
        ZV_TRY(src.begin_object());
        std::optional<StepKind> step_kind;
        // The kind may come after its value, so the members wait here until the loop ends. In
        // {"max": 800, "kind": K}, with K naming the resize kind, 800 is buffered first and put
        // into step.max once the kind has named "max" as its key.
        std::vector<Buffered> members;
        while (auto key = ZV_TRY(src.next_key())) {
            if (*key == kStepKindKey) {
                if (step_kind) return fault(src, fmt::format("duplicate field `{}`", kStepKindKey));
                step_kind = ZV_TRY(read_step_kind(src));
            } else {
                Scalar value = ZV_TRY(buffer_value(src));
                members.push_back({std::move(*key), std::move(value)});
            }
        }
        if (!step_kind) return fault(src, fmt::format("missing field `{}`", kStepKindKey));
        Step step{.kind = *step_kind};
        if (const auto payload = payload_of(step.kind)) {
            const Scalar* found = nullptr;
            for (const auto& m : members) {
                // Members that don't belong to the kind are passed over, repeated or not, so a
                // "tag" on a resize step is ignored. A repeat of the kind's own key is a fault.
                if (m.key != payload->key) continue;
                if (found) return fault(src, fmt::format("duplicate field `{}`", payload->key));
                found = &m.value;
            }
            if (!found) return fault(src, fmt::format("missing field `{}`", payload->key));
            ZV_TRY(fill_payload(src, step, *payload, *found));
        }
        out = std::move(step);
        return {};
    }
    if (kind == JsonKind::Array) {
        ZV_TRY(src.begin_array());
        // The kind is the first element and can't be left out, so an empty array is reported as a
        // missing key, just like an object without it.
        if (!ZV_TRY(src.next_element())) {
            return fault(src, fmt::format("missing field `{}`", kStepKindKey));
        }
        Step step{.kind = ZV_TRY(read_step_kind(src))};
        // The remaining elements are all read before their number is judged, so that the messages
        // can state it. The kind isn't counted.
        std::vector<Scalar> rest;
        while (ZV_TRY(src.next_element())) rest.push_back(ZV_TRY(buffer_value(src)));
        const auto payload = payload_of(step.kind);
        if (!payload) {
            // A kind without a member of its own allows no further elements: [K, 1, 2] gives
            // "invalid length 2, expected 0 elements in sequence".
            if (!rest.empty()) {
                return fault(src, fmt::format("invalid length {}, expected 0 elements in sequence",
                                              rest.size()));
            }
        } else {
            if (rest.empty()) {
                return fault(src,
                             fmt::format("invalid length 0, expected struct variant Step::{} with "
                                         "1 element",
                                         payload->variant));
            }
            // The first value is converted before the surplus is checked, so with a wrong type and
            // too many elements it is the type that is reported.
            ZV_TRY(fill_payload(src, step, *payload, rest.front()));
            if (rest.size() > 1) {
                return fault(src, fmt::format("invalid length {}, expected 1 element in sequence",
                                              rest.size()));
            }
        }
        out = std::move(step);
        return {};
    }
    return invalid_type(src, "internally tagged enum Step");
}

// The kind, then its own member when it has one.
void write_step(JsonWriter& w, const Step& step) {
    // Writes the object form whichever form was read. Besides the kind, just the member that
    // payload_of names goes out, so text or numbers left in the step's other members are not
    // stored.
    w.begin_object();
    w.key(kStepKindKey);
    write_choice(w, step.kind, kStepKindNames);
    if (const auto payload = payload_of(step.kind)) {
        w.key(payload->key);
        if (payload->text == nullptr) {
            write_u32(w, step.max);
        } else {
            write_string(w, step.*payload->text);
        }
    }
    w.end_object();
}

DecodeStatus read_steps(ValueSource& src, std::vector<Step>& out) {
    return read_list(src, out, read_step);
}
void write_steps(JsonWriter& w, const std::vector<Step>& steps) {
    write_list(w, steps, write_step);
}

// No key is required, so a workflow without an "id" or "steps" decodes with the defaults of
// Workflow. The steps and when rows rely on the readers and writers defined above.
constexpr std::array<Field<Workflow>, 5> kWorkflowFields{
    ZV_FIELD(Workflow, "id", string, id),         ZV_FIELD(Workflow, "name", string, name),
    ZV_FIELD(Workflow, "enabled", bool, enabled), ZV_FIELD(Workflow, "when", conditions, when),
    ZV_FIELD(Workflow, "steps", steps, steps),
};
ZV_RECORD(workflow, Workflow, kWorkflowFields, "struct Workflow")

DecodeStatus read_workflows(ValueSource& src, std::vector<Workflow>& out) {
    // Elements are read by the function that ZV_RECORD made for Workflow. One bad workflow fails
    // the whole list, and no partial list is kept.
    return read_list(src, out, read_workflow);
}
void write_workflows(JsonWriter& w, const std::vector<Workflow>& workflows) {
    write_list(w, workflows, write_workflow);
}

// ---- colours, state, small sections -------------------------------------------------------------

constexpr std::array<Field<ColorOptions>, 1> kColorFields{
    ZV_FIELD(ColorOptions, "format", color_format, format),
};
// Its single member is read by read_color_format, so an unknown format word gives hex here, where
// the strict choices would stop the decoding.
ZV_RECORD(color_options, ColorOptions, kColorFields, "struct ColorOptions")

constexpr std::array<Field<Rect>, 4> kRectFields{
    ZV_FIELD(Rect, "x", i32, x),
    ZV_FIELD(Rect, "y", i32, y),
    ZV_FIELD(Rect, "w", i32, w),
    ZV_FIELD(Rect, "h", i32, h),
};
// All four numbers must be given: {"x": 0, "y": 0} fails with "missing field `w`". As an array the
// order is x, y, w, h, so [0, 0, 100, 50] is 100 wide and 50 high. Negative sizes are within i32
// and pass.
ZV_RECORD(rect, Rect, kRectFields, "struct Rect", Required::All)

DecodeStatus read_optional_rect(ValueSource& src, std::optional<Rect>& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Null) {
        ZV_TRY(src.read_scalar());
        out.reset();
        return {};
    }
    // Required::All makes sure that x, y, w and h have all been read before r is copied, and the
    // local keeps a faulty rectangle out of the state.
    Rect r;
    ZV_TRY(read_rect(src, r));
    out = r;
    return {};
}
// The empty case is written as null, which read_optional_rect turns back into no rectangle.
void write_optional_rect(JsonWriter& w, const std::optional<Rect>& rect) {
    if (rect) {
        write_rect(w, *rect);
    } else {
        w.null();
    }
}

constexpr std::array<Field<Onboarding>, 4> kOnboardingFields{
    ZV_FIELD(Onboarding, "captured", bool, captured),
    ZV_FIELD(Onboarding, "pinned", bool, pinned),
    ZV_FIELD(Onboarding, "openedHistory", bool, opened_history),
    ZV_FIELD(Onboarding, "dismissed", bool, dismissed),
};
ZV_RECORD(onboarding, Onboarding, kOnboardingFields, "struct Onboarding")

constexpr std::array<Field<State>, 5> kStateFields{
    ZV_FIELD(State, "lastRegion", optional_rect, last_region),
    ZV_FIELD(State, "firstRunDone", bool, first_run_done),
    ZV_FIELD(State, "setupDone", bool, setup_done),
    ZV_FIELD(State, "onboarding", onboarding, onboarding),
    ZV_FIELD(State, "colors", string_list, colors),
};
// lastRegion may be null, but when it is given it must be complete, and a partial rectangle fails
// the whole document. The colors are kept as plain strings without a look at their form.
ZV_RECORD(state, State, kStateFields, "struct State")

constexpr std::array<Field<PinOptions>, 1> kPinFields{
    ZV_FIELD(PinOptions, "restore", bool, restore),
};
ZV_RECORD(pins, PinOptions, kPinFields, "struct PinOptions")

constexpr std::array<Field<CleanOptions>, 5> kCleanFields{
    ZV_FIELD(CleanOptions, "hideIcons", bool, hide_icons),
    ZV_FIELD(CleanOptions, "solidWallpaper", bool, solid_wallpaper),
    ZV_FIELD(CleanOptions, "wallpaperColor", string, wallpaper_color),
    ZV_FIELD(CleanOptions, "includeScreenshots", bool, include_screenshots),
    ZV_FIELD(CleanOptions, "dndHint", bool, dnd_hint),
};
// wallpaperColor is read as plain text, so a string that is no colour decodes without a fault.
ZV_RECORD(clean, CleanOptions, kCleanFields, "struct CleanOptions")

constexpr std::array<Field<PhoneOptions>, 2> kPhoneFields{
    ZV_FIELD(PhoneOptions, "enabled", bool, enabled),
    ZV_FIELD(PhoneOptions, "port", u16, port),
};
// The type of the port sets its range: 65536 gives "invalid value: integer `65536`, expected u16",
// while 0 is accepted.
ZV_RECORD(phone, PhoneOptions, kPhoneFields, "struct PhoneOptions")

// ---- watermark ----------------------------------------------------------------------------------

using watermark::Preset;
using watermark::Spec;

// The angle is signed and the sizes are not, so -30 is accepted for "angle" but refused for
// "margin". Upper limits aren't checked: an opacity of 500 decodes. The table serves the presets
// as well as decode_watermark_spec.
constexpr std::array<Field<Spec>, 14> kSpecFields{
    ZV_CHOICE(Spec, "kind", kWatermarkKindNames, false, kind),
    ZV_FIELD(Spec, "text", string, text),
    ZV_CHOICE(Spec, "font", kWatermarkFontNames, false, font),
    ZV_FIELD(Spec, "bold", bool, bold),
    ZV_FIELD(Spec, "fontSize", u32, font_size),
    ZV_FIELD(Spec, "color", string, color),
    ZV_FIELD(Spec, "shadow", bool, shadow),
    ZV_FIELD(Spec, "image", string, image),
    ZV_FIELD(Spec, "scale", u32, scale),
    ZV_FIELD(Spec, "opacity", u32, opacity),
    ZV_CHOICE(Spec, "position", kWatermarkPositionNames, false, position),
    ZV_FIELD(Spec, "margin", u32, margin),
    ZV_FIELD(Spec, "angle", i32, angle),
    ZV_FIELD(Spec, "gap", u32, gap),
};
ZV_RECORD(spec, Spec, kSpecFields, "struct Spec")

constexpr std::array<Field<Preset>, 3> kPresetFields{
    ZV_FIELD(Preset, "id", string, id),
    ZV_FIELD(Preset, "name", string, name),
    ZV_FIELD(Preset, "spec", spec, spec),
};
ZV_RECORD(preset, Preset, kPresetFields, "struct Preset")

DecodeStatus read_presets(ValueSource& src, std::vector<Preset>& out) {
    // A preset's id isn't compared with those of the others, so two presets with the same id both
    // stay in the list.
    return read_list(src, out, read_preset);
}
void write_presets(JsonWriter& w, const std::vector<Preset>& presets) {
    write_list(w, presets, write_preset);
}

constexpr std::array<Field<watermark::Options>, 4> kWatermarkFields{
    ZV_FIELD(watermark::Options, "presets", presets, presets),
    ZV_FIELD(watermark::Options, "autoPreset", string, auto_preset),
    ZV_FIELD(watermark::Options, "onSave", bool, on_save),
    ZV_FIELD(watermark::Options, "onCopy", bool, on_copy),
};
// autoPreset is stored as given and isn't looked up among the presets, so it may name one that
// isn't there.
ZV_RECORD(watermark, watermark::Options, kWatermarkFields, "struct Options")

// ---- the document -------------------------------------------------------------------------------

constexpr std::array<Field<Config>, 14> kConfigFields{
    ZV_FIELD(Config, "version", u32, version),
    ZV_FIELD(Config, "general", general, general),
    ZV_FIELD(Config, "capture", capture_options, capture),
    ZV_FIELD(Config, "hotkeys", hotkeys, hotkeys),
    ZV_FIELD(Config, "output", output, output),
    ZV_FIELD(Config, "history", history, history),
    ZV_FIELD(Config, "privacy", privacy, privacy),
    ZV_FIELD(Config, "workflows", workflows, workflows),
    ZV_FIELD(Config, "colors", color_options, colors),
    ZV_FIELD(Config, "state", state, state),
    ZV_FIELD(Config, "pins", pins, pins),
    ZV_FIELD(Config, "clean", clean, clean),
    ZV_FIELD(Config, "watermark", watermark, watermark),
    ZV_FIELD(Config, "phone", phone, phone),
};
// The rows set the order of the sections in the written document. The version is read like other
// numbers, with no value refused and no conversion of the sections based on it.
ZV_RECORD(document, Config, kConfigFields, "struct Config")

#undef ZV_FIELD
#undef ZV_CHOICE
#undef ZV_RECORD

}  // namespace

// Starts from a default Config and lets the document overwrite what it mentions, so an empty
// object gives the defaults. A fault returns no Config at all. Text after the document isn't
// looked at here; parse_config calls finish on its source for that.
Decoded<Config> decode_config(ValueSource& src) {
    Config config;
    ZV_TRY(read_document(src, config));
    return config;
}

// Reads the same record that sits under "image" in the output section, but on its own, with absent
// keys taken from a default FormatOptions.
Decoded<FormatOptions> decode_format_options(ValueSource& src) {
    FormatOptions options;
    ZV_TRY(read_format_options(src, options));
    return options;
}

Decoded<Step> decode_step(ValueSource& src) {
    Step step;
    ZV_TRY(read_step(src, step));
    return step;
}

// Reads a single top-level section into an existing Config. Keys absent from the section keep the
// values that config holds now, not the defaults, while lists are replaced whole. For an unknown
// key it returns false without touching the source, so the value is still unread. After a fault
// the section may be partly changed.
Decoded<bool> decode_config_member(ValueSource& src, std::string_view key, Config& config) {
    for (const Field<Config>& field : kConfigFields) {
        if (field.key != key) continue;
        ZV_TRY(field.read(src, config));
        return true;
    }
    return false;
}

// Goes by the decoder's own table, so a field added there is recognised here without further
// change. The comparison is exact, including upper and lower case.
bool is_format_options_key(std::string_view key) {
    for (const Field<FormatOptions>& field : kFormatFields) {
        if (field.key == key) return true;
    }
    return false;
}

// Decodes a spec without the id and name of a preset around it. Its choices are strict, so an
// unknown word fails the call.
Decoded<watermark::Spec> decode_watermark_spec(ValueSource& src) {
    watermark::Spec spec;
    ZV_TRY(read_spec(src, spec));
    return spec;
}

// write_document comes from the ZV_RECORD for Config and goes through the nested tables, so a
// field added to a table is both read and written without a change here.
void write_config(JsonWriter& w, const Config& config) { write_document(w, config); }

}  // namespace zv::core::config_detail
