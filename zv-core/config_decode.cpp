/*
 * Decodes the settings document, or one of three parts of it, from a ValueSource into the settings
 * structs, and words the faults on the way. A decode function starts from a default-constructed
 * struct, the section's reader hands a table of fields to read_record, and that calls each field's
 * reader, which may itself read a record, a list or a choice. The readers share the source and its
 * place in the input, so each one peeks before it reads and on success has consumed exactly one
 * value. The first fault ends the whole decode, and the half-filled struct is dropped.
 */
#include "zv-core/config_decode.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "zv-core/config_names.h"
#include "zv-core/unicode.h"

namespace zv::core::config_detail {

// ---- message texts ------------------------------------------------------------------------------

std::string DecodeError::text() const {
    if (!has_position) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// The kind's word as fault texts use it: an array is a "sequence" and an object a "map", as in
// "invalid type: map, expected a string".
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
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "value";
}

// Takes the shortest digits that read back as the same double and places the point itself: plain
// notation for decimal exponents -5 to 15, scientific beyond. The result has either a point or an
// exponent, except for NaN and the infinities, so it can't be mistaken for an integer: 5 gives
// "5.0".
std::string format_float(double v) {
    // These have no exponent in the output of to_chars, so they must be gone before the search for
    // 'e' below.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

    // The shortest scientific form of a double takes at most 24 characters, so the buffer can't
    // run out and res.ec needs no check.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e+03"
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Splits the text into bare digits and an exponent: "1.25e+03" gives the digits "125" and the
    // exponent 3, with the point understood after the first digit.
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars accepts a leading minus but not a plus.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int n = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            // All digits lie before the point; zeros fill up to it. 1500 has the digits "15" and
            // the exponent 3, so 3 + 1 - 2 = 2 zeros follow, then ".0".
            if (n <= exponent + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: "12345" with the exponent 2 splits after
                // three digits into "123.45".
                out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
                out += '.';
                out += digits.substr(static_cast<std::size_t>(exponent + 1));
            }
        } else {
            out += "0.";
            // One zero fewer than the exponent's size, as the first digit itself takes a place:
            // 0.0025 is 2.5e-03, so two zeros and then "25" follow "0.".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    // Scientific notation without plus sign or leading zeros in the exponent: "1.5e+20" becomes
    // "1.5e20" and "1e-07" becomes "1e-7".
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
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xFFFE && c <= 0xFFFF);
}

}  // namespace

// Puts the text in double quotes with escapes, so that a fault message stays on one line and shows
// characters that would otherwise be invisible. next_scalar moves pos forward, which is what ends
// the loop.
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

// Names the value together with its content, such as "integer `300`" or "boolean `true`", for
// faults that show what was found.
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
                case Scalar::Number::Float:
                    return fmt::format("floating point `{}`", format_float(s.f));
            }
            break;
        case JsonKind::String:
            return "string " + debug_quote(s.text);
        // Containers get here from buffer_value, which keeps nothing of them but the kind.
        case JsonKind::Array:
        case JsonKind::Object:
            return describe_kind(s.kind);
    }
    return "value";
}

// One and two names have phrases of their own, "`a`" and "`a` or `b`"; from three on it is "one of
// `a`, `b`, `c`".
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

std::string unknown_variant_message(std::string_view word,
                                    std::span<const std::string_view> names) {
    return fmt::format("unknown variant `{}`, expected {}", word, one_of(names));
}

namespace {

// ---- primitives ---------------------------------------------------------------------------------

std::unexpected<DecodeError> fault(ValueSource& src, std::string message) {
    // The source makes the error, so callers pass only the text. std::unexpected converts to
    // DecodeStatus and to any Decoded<T>, which lets one helper serve both kinds of function.
    return std::unexpected(src.fault(std::move(message)));
}

// The invalid-type fault for the value that comes next.
std::unexpected<DecodeError> invalid_type(ValueSource& src, std::string_view expecting) {
    // Must be called while the offending value is still unread, as it looks at that value itself.
    // A scalar is read so that its content can be shown, as in "invalid type: string \"yes\",
    // expected a boolean"; a container is named by its kind alone. If reading fails, that error is
    // returned instead.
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
    // A float is refused even when it is whole: 5.0 gives "invalid type: floating point `5.0`,
    // expected u32". Numbers of the right type but out of range are an "invalid value" instead.
    if (s.kind != JsonKind::Number || s.number == Scalar::Number::Float) {
        return fault(src,
                     fmt::format("invalid type: {}, expected {}", describe_scalar(s), type_name));
    }
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (s.number == Scalar::Number::Unsigned) {
        // Compares in 64 bits before narrowing, so nothing wraps: 300 for a u8 is a fault and does
        // not become 44. The cast of hi loses nothing, because a maximum is never negative.
        if (s.u > static_cast<std::uint64_t>(hi)) {
            return fault(
                src, fmt::format("invalid value: {}, expected {}", describe_scalar(s), type_name));
        }
        out = static_cast<T>(s.u);
        return {};
    }
    // For the unsigned types lo is 0, so every negative number is refused here; for i32 the limit
    // is -2147483648.
    if (s.i < static_cast<std::int64_t>(lo)) {
        return fault(src,
                     fmt::format("invalid value: {}, expected {}", describe_scalar(s), type_name));
    }
    out = static_cast<T>(s.i);
    return {};
}

template <typename T>
DecodeStatus read_integer(ValueSource& src, T& out, std::string_view type_name) {
    // The kind is only peeked at, because invalid_type has to find the value unread. The other
    // readers below begin the same way for the same reason.
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::Number) return invalid_type(src, type_name);
    const Scalar s = ZV_TRY(src.read_scalar());
    return to_integer(src, s, out, type_name);
}

// The readers share the shape (source, target), which is what ZV_FIELD and read_list call. The
// type's name passed along goes into the fault text.
DecodeStatus read_u8(ValueSource& src, std::uint8_t& out) { return read_integer(src, out, "u8"); }
DecodeStatus read_u16(ValueSource& src, std::uint16_t& out) {
    return read_integer(src, out, "u16");
}
DecodeStatus read_u32(ValueSource& src, std::uint32_t& out) {
    return read_integer(src, out, "u32");
}
DecodeStatus read_i32(ValueSource& src, std::int32_t& out) { return read_integer(src, out, "i32"); }

DecodeStatus read_bool(ValueSource& src, bool& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::Bool) return invalid_type(src, "a boolean");
    // The target is assigned only after a successful read, so a fault leaves the earlier value in
    // place.
    out = ZV_TRY(src.read_scalar()).boolean;
    return {};
}

DecodeStatus read_string(ValueSource& src, std::string& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::String) return invalid_type(src, "a string");
    out = ZV_TRY(src.read_scalar()).text;
    return {};
}

// Null clears the value, which differs from an absent key: for that the reader is never called and
// the default stays.
DecodeStatus read_optional_string(ValueSource& src, std::optional<std::string>& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Null) {
        // The null must be consumed although its content is not needed, or the source would still
        // stand before it when the next key is asked for.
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
    // Gathers the elements aside and replaces the target once the list is complete. A list in the
    // document therefore takes the place of the default entries and is not added to them, and an
    // empty array leaves an empty list.
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::Array) return invalid_type(src, "a sequence");
    ZV_TRY(src.begin_array());
    std::vector<T> items;
    while (ZV_TRY(src.next_element())) {
        // A fresh item per pass: keys absent from one element fall back to the defaults, not to
        // the values of the element before.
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

// ---- choices ------------------------------------------------------------------------------------

constexpr std::string_view kSingleKeyMap = "invalid value: map, expected map with a single key";

// A choice: a string naming the value, or an object with exactly one key naming it and null as
// its value. A name outside the list is the unknown-variant fault, or, for a choice with a
// catch-all, gives the catch-all (the last name).
template <typename E, std::size_t N>
DecodeStatus read_choice(ValueSource& src, E& out, const std::array<std::string_view, N>& names,
                         bool lenient) {
    // The position in names is cast straight to the enum, so the names must stand in the order of
    // the enumerators, counted from 0. A lenient choice also relies on its catch-all being the
    // last name, at N - 1.
    auto choose = [&](std::string_view word) -> Decoded<E> {
        if (auto i = index_of(names, word)) return static_cast<E>(*i);
        if (lenient) return static_cast<E>(N - 1);
        return fault(src, unknown_variant_message(word, names));
    };
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::String) {
        const Scalar s = ZV_TRY(src.read_scalar());
        out = ZV_TRY(choose(s.text));
        return {};
    }
    if (kind != JsonKind::Object) return std::unexpected(src.choice_type_fault());
    // A source that knows the object's size gets the fault before the object is entered. For one
    // that doesn't, the two next_key calls below find the empty object and the second key.
    if (auto size = src.object_size(); size && *size != 1) {
        return std::unexpected(src.fault_at_value(std::string(kSingleKeyMap)));
    }
    ZV_TRY(src.begin_object());
    const auto key = ZV_TRY(src.next_key());
    if (!key) return fault(src, std::string(kSingleKeyMap));
    // The name is judged before its value is looked at, so an unknown name is reported even if the
    // value is wrong as well.
    const E chosen = ZV_TRY(choose(*key));
    const JsonKind value_kind = ZV_TRY(src.peek());
    if (value_kind != JsonKind::Null) return invalid_type(src, "unit");
    ZV_TRY(src.read_scalar());
    if (ZV_TRY(src.next_key())) return fault(src, std::string(kSingleKeyMap));
    // Set last: a second key or a value other than null leaves the target as it was.
    out = chosen;
    return {};
}

// The colour format never fails on a well-formed value: whatever names no format gives hex.
DecodeStatus read_color_format(ValueSource& src, ColorFormat& out) {
    // Set first, so that each path below that finds no format can simply return. Only errors from
    // the source itself are passed on.
    out = ColorFormat::Hex;
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::String) {
        const Scalar s = ZV_TRY(src.read_scalar());
        out = color_format_from_str(s.text).value_or(ColorFormat::Hex);
        return {};
    }
    // A number, a boolean, null or an array is passed over and leaves hex.
    if (kind != JsonKind::Object) return src.skip_value();
    ZV_TRY(src.begin_object());
    std::size_t members = 0;
    std::optional<ColorFormat> named;
    bool null_value = false;
    while (auto key = ZV_TRY(src.next_key())) {
        ++members;
        // Only the first member can name the format, and only with null as its value. That null is
        // consumed here; the values of all other members are skipped, so the object is still read
        // to its end.
        if (members == 1 && ZV_TRY(src.peek()) == JsonKind::Null) {
            ZV_TRY(src.read_scalar());
            named = color_format_from_str(*key);
            null_value = true;
        } else {
            ZV_TRY(src.skip_value());
        }
    }
    // Can be decided only after the loop, when the number of members is known: one known name with
    // null counts, while the same member followed by a second one gives hex.
    if (members == 1 && null_value && named) out = *named;
    return {};
}

// ---- records ------------------------------------------------------------------------------------

template <typename R>
struct Field {
    // Matched exactly, upper and lower case included.
    std::string_view key;
    // A plain function pointer, so a table can be constexpr. A reader therefore can't carry data
    // of its own; what it needs must be a template argument or a constant.
    DecodeStatus (*read)(ValueSource&, R&);
};

// None leaves absent fields at their defaults. All makes each missing field a fault, in the object
// form and in the array form; read_rect is the one user.
enum class Required : std::uint8_t { None, All };

// A record: an object whose known keys are read by their fields (unknown keys skipped, a repeated
// known key a fault, absent keys left at the record's defaults), or an array of the fields' values
// in declaration order.
template <typename R, std::size_t N>
DecodeStatus read_record(ValueSource& src, R& out, const std::array<Field<R>, N>& fields,
                         std::string_view expecting, Required required = Required::None) {
    // Fills the record in place, so after a fault some fields may already be overwritten. The
    // expecting text appears in the type fault and, with Required::All, in the fault for a short
    // array.
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Object) {
        ZV_TRY(src.begin_object());
        std::array<bool, N> seen{};
        while (auto key = ZV_TRY(src.next_key())) {
            std::size_t i = 0;
            while (i < N && fields[i].key != *key) ++i;
            if (i == N) {
                // The value has to be passed over as well, or the next call for a key would meet
                // it.
                ZV_TRY(src.skip_value());
                continue;
            }
            // Checked before the reader runs, so a repeated key never overwrites the first value.
            if (seen[i]) return fault(src, fmt::format("duplicate field `{}`", *key));
            seen[i] = true;
            ZV_TRY(fields[i].read(src, out));
        }
        if (required == Required::All) {
            for (std::size_t i = 0; i < N; ++i) {
                if (!seen[i]) return fault(src, fmt::format("missing field `{}`", fields[i].key));
            }
        }
        return {};
    }
    if (kind == JsonKind::Array) {
        // Position alone decides here, so the order of a field table is part of the format:
        // [false, 200] read as HistoryOptions sets enabled to false and keep to 200. Reordering a
        // table changes what such arrays mean.
        ZV_TRY(src.begin_array());
        std::size_t n = 0;
        while (ZV_TRY(src.next_element())) {
            if (n == N) {
                // One element too many is already waiting. The rest is read to the end just to
                // give the full length: a Rect with six values starts at 4, counts two more and
                // reports "invalid length 6".
                std::size_t total = n;
                do {
                    ZV_TRY(src.skip_value());
                    ++total;
                } while (ZV_TRY(src.next_element()));
                return fault(
                    src, fmt::format("invalid length {}, expected fewer elements in array", total));
            }
            ZV_TRY(fields[n].read(src, out));
            ++n;
        }
        // Without Required::All a short array is accepted and the remaining fields keep their
        // defaults. A Rect of three values gives "invalid length 3, expected struct Rect with 4
        // elements".
        if (required == Required::All && n < N) {
            return fault(src, fmt::format("invalid length {}, expected {} with {} elements", n,
                                          expecting, N));
        }
        return {};
    }
    return invalid_type(src, expecting);
}

// Binds a key to a reader and a member. The lambda captures nothing, which is what lets it turn
// into the function pointer of Field.
#define ZV_FIELD(Record, key, reader, member)                              \
    Field<Record> {                                                        \
        key, [](ValueSource& s, Record& r) { return reader(s, r.member); } \
    }

// The same for a choice, whose reader also needs the names and the lenient flag. Both are written
// into the lambda's body, so they must be constants.
#define ZV_CHOICE(Record, key, names, lenient, member)                                          \
    Field<Record> {                                                                             \
        key, [](ValueSource& s, Record& r) { return read_choice(s, r.member, names, lenient); } \
    }

// ---- sections -----------------------------------------------------------------------------------

DecodeStatus read_general(ValueSource& src, General& out) {
    // The count in a table's type must grow with its list. Too many entries don't compile, but too
    // few would leave a field with an empty key and a null reader at the end. Words such as the
    // theme are taken here as any text.
    static constexpr std::array<Field<General>, 10> kFields{
        ZV_FIELD(General, "language", read_string, language),
        ZV_FIELD(General, "theme", read_string, theme),
        ZV_FIELD(General, "launchAtStartup", read_bool, launch_at_startup),
        ZV_FIELD(General, "showInTaskbar", read_bool, show_in_taskbar),
        ZV_FIELD(General, "alwaysOnTop", read_bool, always_on_top),
        ZV_FIELD(General, "closeToTray", read_bool, close_to_tray),
        ZV_FIELD(General, "trayClick", read_string, tray_click),
        ZV_FIELD(General, "toolbarMode", read_bool, toolbar_mode),
        ZV_FIELD(General, "checkUpdates", read_bool, check_updates),
        ZV_FIELD(General, "autoUpdate", read_bool, auto_update),
    };
    return read_record(src, out, kFields, "struct General");
}

DecodeStatus read_input_viz_options(ValueSource& src, InputVizOptions& out) {
    // The three choices are lenient: a word that is not in the list becomes the last name of the
    // list, where the strict choices of other sections raise a fault.
    static constexpr std::array<Field<InputVizOptions>, 5> kFields{
        ZV_FIELD(InputVizOptions, "clicks", read_bool, clicks),
        ZV_FIELD(InputVizOptions, "keys", read_bool, keys),
        ZV_CHOICE(InputVizOptions, "keysMode", kKeysModeNames, true, keys_mode),
        ZV_CHOICE(InputVizOptions, "position", kInputVizPositionNames, true, position),
        ZV_CHOICE(InputVizOptions, "size", kInputVizSizeNames, true, size),
    };
    return read_record(src, out, kFields, "struct InputVizOptions");
}

DecodeStatus read_capture_options(ValueSource& src, CaptureOptions& out) {
    // The numbers are held only to the range of u32 here. The overlay is a record within the
    // record, so an object that gives just some of its keys keeps the defaults of the others.
    static constexpr std::array<Field<CaptureOptions>, 23> kFields{
        ZV_FIELD(CaptureOptions, "includeCursor", read_bool, include_cursor),
        ZV_FIELD(CaptureOptions, "showMagnifier", read_bool, show_magnifier),
        ZV_FIELD(CaptureOptions, "showCrosshair", read_bool, show_crosshair),
        ZV_FIELD(CaptureOptions, "detectWindows", read_bool, detect_windows),
        ZV_FIELD(CaptureOptions, "detectElements", read_bool, detect_elements),
        ZV_FIELD(CaptureOptions, "confirmRegion", read_bool, confirm_region),
        ZV_FIELD(CaptureOptions, "showPreview", read_bool, show_preview),
        ZV_FIELD(CaptureOptions, "previewSeconds", read_u32, preview_seconds),
        ZV_FIELD(CaptureOptions, "delaySeconds", read_u32, delay_seconds),
        ZV_FIELD(CaptureOptions, "fixedSizes", read_string_list, fixed_sizes),
        ZV_FIELD(CaptureOptions, "openEditor", read_bool, open_editor),
        ZV_FIELD(CaptureOptions, "gifFps", read_u32, gif_fps),
        ZV_FIELD(CaptureOptions, "gifMaxSecs", read_u32, gif_max_secs),
        ZV_FIELD(CaptureOptions, "videoFps", read_u32, video_fps),
        ZV_FIELD(CaptureOptions, "videoAudio", read_bool, video_audio),
        ZV_FIELD(CaptureOptions, "videoMaxSecs", read_u32, video_max_secs),
        ZV_FIELD(CaptureOptions, "videoMic", read_bool, video_mic),
        ZV_FIELD(CaptureOptions, "videoWebcam", read_bool, video_webcam),
        ZV_FIELD(CaptureOptions, "ocrLanguage", read_string, ocr_language),
        ZV_FIELD(CaptureOptions, "ocrKeepLines", read_bool, ocr_keep_lines),
        ZV_FIELD(CaptureOptions, "windowCorners", read_bool, window_corners),
        ZV_FIELD(CaptureOptions, "windowShadow", read_bool, window_shadow),
        ZV_FIELD(CaptureOptions, "inputOverlay", read_input_viz_options, input_overlay),
    };
    return read_record(src, out, kFields, "struct CaptureOptions");
}

// The slot is a template argument because a field's reader is a plain function pointer and can't
// be given an index at run time.
template <std::size_t Slot>
DecodeStatus read_hotkey_slot(ValueSource& src, Hotkeys& out) {
    return read_optional_string(src, out.bindings[Slot]);
}

DecodeStatus read_hotkeys(ValueSource& src, Hotkeys& out) {
    // Builds the table at compile time, one field per action, pairing kHotkeyKeys[I] with
    // bindings[I]. The keys must therefore stand in the order of the bindings. Null clears a
    // binding, and an absent key keeps the default one.
    static constexpr auto kFields = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Field<Hotkeys>, sizeof...(I)>{
            Field<Hotkeys>{kHotkeyKeys[I], &read_hotkey_slot<I>}...};
    }
    (std::make_index_sequence<kHotkeyActionCount>{});
    return read_record(src, out, kFields, "struct Hotkeys");
}

DecodeStatus read_format_options(ValueSource& src, FormatOptions& out) {
    // The u8 fields accept 0 to 255 and fault from 256 on; no narrower range is applied here. The
    // choices are strict, so an unknown format name ends the decode.
    static constexpr std::array<Field<FormatOptions>, 12> kFields{
        ZV_CHOICE(FormatOptions, "format", kImageFormatNames, false, format),
        ZV_FIELD(FormatOptions, "jpegQuality", read_u8, jpeg_quality),
        ZV_CHOICE(FormatOptions, "jpegChroma", kJpegChromaNames, false, jpeg_chroma),
        ZV_FIELD(FormatOptions, "jpegProgressive", read_bool, jpeg_progressive),
        ZV_FIELD(FormatOptions, "webpLossless", read_bool, webp_lossless),
        ZV_FIELD(FormatOptions, "webpQuality", read_u8, webp_quality),
        ZV_FIELD(FormatOptions, "avifQuality", read_u8, avif_quality),
        ZV_FIELD(FormatOptions, "avifSpeed", read_u8, avif_speed),
        ZV_FIELD(FormatOptions, "optimizePng", read_bool, optimize_png),
        ZV_FIELD(FormatOptions, "maxWidth", read_u32, max_width),
        ZV_FIELD(FormatOptions, "maxHeight", read_u32, max_height),
        ZV_FIELD(FormatOptions, "stripMetadata", read_bool, strip_metadata),
    };
    return read_record(src, out, kFields, "struct FormatOptions");
}

DecodeStatus read_output(ValueSource& src, Output& out) {
    // A null saveDir clears the folder, while an absent one keeps the default. The nested image
    // record goes through the same reader as decode_format_options, so a change there affects
    // both.
    static constexpr std::array<Field<Output>, 7> kFields{
        ZV_FIELD(Output, "autoSave", read_bool, auto_save),
        ZV_FIELD(Output, "saveDir", read_optional_string, save_dir),
        ZV_CHOICE(Output, "clipboard", kClipboardModeNames, false, clipboard),
        ZV_FIELD(Output, "filePattern", read_string, file_pattern),
        ZV_CHOICE(Output, "conflict", kConflictPolicyNames, false, conflict),
        ZV_FIELD(Output, "copyPathAfterSave", read_bool, copy_path_after_save),
        ZV_FIELD(Output, "image", read_format_options, image),
    };
    return read_record(src, out, kFields, "struct Output");
}

DecodeStatus read_history(ValueSource& src, HistoryOptions& out) {
    static constexpr std::array<Field<HistoryOptions>, 2> kFields{
        ZV_FIELD(HistoryOptions, "enabled", read_bool, enabled),
        ZV_FIELD(HistoryOptions, "keep", read_u32, keep),
    };
    return read_record(src, out, kFields, "struct HistoryOptions");
}

DecodeStatus read_privacy(ValueSource& src, PrivacyOptions& out) {
    // A given excludedApps list replaces the default list as a whole; the entries are not merged.
    static constexpr std::array<Field<PrivacyOptions>, 4> kFields{
        ZV_FIELD(PrivacyOptions, "autoRedactInEditor", read_bool, auto_redact_in_editor),
        ZV_FIELD(PrivacyOptions, "storeWindowTitles", read_bool, store_window_titles),
        ZV_FIELD(PrivacyOptions, "storeText", read_bool, store_text),
        ZV_FIELD(PrivacyOptions, "excludedApps", read_string_list, excluded_apps),
    };
    return read_record(src, out, kFields, "struct PrivacyOptions");
}

// ---- workflows ----------------------------------------------------------------------------------

DecodeStatus read_conditions(ValueSource& src, Conditions& out) {
    // The sources are read as plain strings and not matched against a list of names here.
    static constexpr std::array<Field<Conditions>, 4> kFields{
        ZV_FIELD(Conditions, "app", read_string, app),
        ZV_FIELD(Conditions, "titleContains", read_string, title_contains),
        ZV_FIELD(Conditions, "textContains", read_string, text_contains),
        ZV_FIELD(Conditions, "sources", read_string_list, sources),
    };
    return read_record(src, out, kFields, "struct Conditions");
}

// A member of a step other than "kind", kept until the kind is known.
struct Buffered {
    std::string key;
    // Enough for every payload, as each one is a number or a string; a container here can only
    // lead to a type fault.
    Scalar value;  // containers keep only their kind
};

// Takes one value off the source whatever its type. Judging it has to wait, because the step's
// kind, which decides whether the member matters, may come later in the object.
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

// Stricter than read_choice: just a string will do, not an object with a single key. The position
// is cast to StepKind, so kStepKindNames has to follow the order of the enumerators.
Decoded<StepKind> read_step_kind(ValueSource& src) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind != JsonKind::String) return invalid_type(src, "variant identifier");
    const Scalar s = ZV_TRY(src.read_scalar());
    if (auto i = index_of(kStepKindNames, s.text)) return static_cast<StepKind>(*i);
    return fault(src, unknown_variant_message(s.text, kStepKindNames));
}

// The member key of a kind that carries one, and the variant's name in length messages.
struct Payload {
    std::string_view key;
    std::string_view variant;
};

// A kind not listed carries no payload. A new kind with one needs its entry here and a branch in
// fill_payload, whose default would otherwise put the text into preset.
std::optional<Payload> payload_of(StepKind kind) {
    switch (kind) {
        case StepKind::Resize:
            return Payload{"max", "Resize"};
        case StepKind::Tag:
            return Payload{"tag", "Tag"};
        case StepKind::Collection:
            return Payload{"name", "Collection"};
        case StepKind::Save:
            return Payload{"folder", "Save"};
        case StepKind::Watermark:
            return Payload{"preset", "Watermark"};
        default:
            return std::nullopt;
    }
}

// Converts a buffered payload value into the step's member.
DecodeStatus fill_payload(ValueSource& src, Step& step, const Scalar& value) {
    // Resize is the one kind with a number; the others below take a string. The value was read
    // earlier, so the source serves here only to make the fault.
    if (step.kind == StepKind::Resize) return to_integer(src, value, step.max, "u32");
    if (value.kind != JsonKind::String) {
        return fault(src,
                     fmt::format("invalid type: {}, expected a string", describe_scalar(value)));
    }
    switch (step.kind) {
        case StepKind::Tag:
            step.tag = value.text;
            break;
        case StepKind::Collection:
            step.name = value.text;
            break;
        case StepKind::Save:
            step.folder = value.text;
            break;
        // Stands for Watermark, the only kind of payload_of left at this point. Kinds without a
        // payload don't arrive, since read_step calls this only when payload_of gave one.
        default:
            step.preset = value.text;
            break;
    }
    return {};
}

// Accepts an object with "kind" at any place among its members, or an array that starts with the
// kind. The target is assigned only when the step is complete.
DecodeStatus read_step(ValueSource& src, Step& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Object) {
        ZV_TRY(src.begin_object());
        std::optional<StepKind> step_kind;
        std::vector<Buffered> members;
        while (auto key = ZV_TRY(src.next_key())) {
            if (*key == "kind") {
                if (step_kind) return fault(src, "duplicate field `kind`");
                step_kind = ZV_TRY(read_step_kind(src));
            } else {
                // Kept even if the kind is already known, so both orders of the members take the
                // same path.
                Scalar value = ZV_TRY(buffer_value(src));
                members.push_back({std::move(*key), std::move(value)});
            }
        }
        if (!step_kind) return fault(src, "missing field `kind`");
        Step step{.kind = *step_kind};
        // Members other than the payload are ignored, repeated ones included. For a kind without a
        // payload that holds for all the buffered members.
        if (const auto payload = payload_of(step.kind)) {
            const Scalar* found = nullptr;
            for (const auto& m : members) {
                if (m.key != payload->key) continue;
                if (found) return fault(src, fmt::format("duplicate field `{}`", payload->key));
                // Points into members, which no longer grows at this stage, so the pointer stays
                // valid until fill_payload has used it.
                found = &m.value;
            }
            if (!found) return fault(src, fmt::format("missing field `{}`", payload->key));
            ZV_TRY(fill_payload(src, step, *found));
        }
        out = std::move(step);
        return {};
    }
    if (kind == JsonKind::Array) {
        ZV_TRY(src.begin_array());
        // An empty array has no kind and gets the same fault as an object without one.
        if (!ZV_TRY(src.next_element())) return fault(src, "missing field `kind`");
        Step step{.kind = ZV_TRY(read_step_kind(src))};
        std::vector<Scalar> rest;
        while (ZV_TRY(src.next_element())) rest.push_back(ZV_TRY(buffer_value(src)));
        const auto payload = payload_of(step.kind);
        if (!payload) {
            // Unlike the object form, which ignores extra members, the array form refuses any
            // element after the kind.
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
            // The payload is converted before the length is checked, so a payload of the wrong
            // type is reported ahead of surplus elements.
            ZV_TRY(fill_payload(src, step, rest.front()));
            // The length leaves out the kind itself: a kind followed by two values gives "invalid
            // length 2, expected 1 element in sequence".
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

DecodeStatus read_steps(ValueSource& src, std::vector<Step>& out) {
    return read_list(src, out, read_step);
}

DecodeStatus read_workflow(ValueSource& src, Workflow& out) {
    // Steps and conditions are decoded in full even when enabled is false, so a faulty step in a
    // disabled workflow still fails the document.
    static constexpr std::array<Field<Workflow>, 5> kFields{
        ZV_FIELD(Workflow, "id", read_string, id),
        ZV_FIELD(Workflow, "name", read_string, name),
        ZV_FIELD(Workflow, "enabled", read_bool, enabled),
        ZV_FIELD(Workflow, "when", read_conditions, when),
        ZV_FIELD(Workflow, "steps", read_steps, steps),
    };
    return read_record(src, out, kFields, "struct Workflow");
}

DecodeStatus read_workflows(ValueSource& src, std::vector<Workflow>& out) {
    return read_list(src, out, read_workflow);
}

// ---- colours, state, small sections -------------------------------------------------------------

DecodeStatus read_color_options(ValueSource& src, ColorOptions& out) {
    // Wrong words for the format don't fail here, because read_color_format falls back to hex.
    static constexpr std::array<Field<ColorOptions>, 1> kFields{
        ZV_FIELD(ColorOptions, "format", read_color_format, format),
    };
    return read_record(src, out, kFields, "struct ColorOptions");
}

DecodeStatus read_rect(ValueSource& src, Rect& out) {
    // The only record that must be complete: {"x":1,"y":2} is a fault for the missing "w". As an
    // array, [10, 20, 300, 200] gives x 10, y 20, w 300 and h 200. Negative numbers pass for all
    // four.
    static constexpr std::array<Field<Rect>, 4> kFields{
        ZV_FIELD(Rect, "x", read_i32, x),
        ZV_FIELD(Rect, "y", read_i32, y),
        ZV_FIELD(Rect, "w", read_i32, w),
        ZV_FIELD(Rect, "h", read_i32, h),
    };
    return read_record(src, out, kFields, "struct Rect", Required::All);
}

DecodeStatus read_optional_rect(ValueSource& src, std::optional<Rect>& out) {
    const JsonKind kind = ZV_TRY(src.peek());
    if (kind == JsonKind::Null) {
        ZV_TRY(src.read_scalar());
        out.reset();
        return {};
    }
    Rect r;
    ZV_TRY(read_rect(src, r));
    // Required::All guarantees that all four members were read before the copy, and a fault on the
    // way leaves the earlier value untouched.
    out = r;
    return {};
}

DecodeStatus read_onboarding(ValueSource& src, Onboarding& out) {
    static constexpr std::array<Field<Onboarding>, 4> kFields{
        ZV_FIELD(Onboarding, "captured", read_bool, captured),
        ZV_FIELD(Onboarding, "pinned", read_bool, pinned),
        ZV_FIELD(Onboarding, "openedHistory", read_bool, opened_history),
        ZV_FIELD(Onboarding, "dismissed", read_bool, dismissed),
    };
    return read_record(src, out, kFields, "struct Onboarding");
}

DecodeStatus read_state(ValueSource& src, State& out) {
    // A null lastRegion means no region, but one that is given has to be whole: a partial
    // rectangle here fails the entire document.
    static constexpr std::array<Field<State>, 5> kFields{
        ZV_FIELD(State, "lastRegion", read_optional_rect, last_region),
        ZV_FIELD(State, "firstRunDone", read_bool, first_run_done),
        ZV_FIELD(State, "setupDone", read_bool, setup_done),
        ZV_FIELD(State, "onboarding", read_onboarding, onboarding),
        ZV_FIELD(State, "colors", read_string_list, colors),
    };
    return read_record(src, out, kFields, "struct State");
}

DecodeStatus read_pins(ValueSource& src, PinOptions& out) {
    static constexpr std::array<Field<PinOptions>, 1> kFields{
        ZV_FIELD(PinOptions, "restore", read_bool, restore),
    };
    return read_record(src, out, kFields, "struct PinOptions");
}

DecodeStatus read_clean(ValueSource& src, CleanOptions& out) {
    // The wallpaper colour is taken as any text; its form is not checked here.
    static constexpr std::array<Field<CleanOptions>, 5> kFields{
        ZV_FIELD(CleanOptions, "hideIcons", read_bool, hide_icons),
        ZV_FIELD(CleanOptions, "solidWallpaper", read_bool, solid_wallpaper),
        ZV_FIELD(CleanOptions, "wallpaperColor", read_string, wallpaper_color),
        ZV_FIELD(CleanOptions, "includeScreenshots", read_bool, include_screenshots),
        ZV_FIELD(CleanOptions, "dndHint", read_bool, dnd_hint),
    };
    return read_record(src, out, kFields, "struct CleanOptions");
}

DecodeStatus read_phone(ValueSource& src, PhoneOptions& out) {
    // The port has to fit u16: 65535 is accepted and 65536 is an "invalid value" fault.
    static constexpr std::array<Field<PhoneOptions>, 2> kFields{
        ZV_FIELD(PhoneOptions, "enabled", read_bool, enabled),
        ZV_FIELD(PhoneOptions, "port", read_u16, port),
    };
    return read_record(src, out, kFields, "struct PhoneOptions");
}

// ---- watermark ----------------------------------------------------------------------------------

DecodeStatus read_spec(ValueSource& src, watermark::Spec& out) {
    using watermark::Spec;
    // The angle is the one signed number, so -30 is fine there but a fault for margin or gap. The
    // choices are strict, and one unknown word fails the whole preset list it stands in.
    static constexpr std::array<Field<Spec>, 14> kFields{
        ZV_CHOICE(Spec, "kind", kWatermarkKindNames, false, kind),
        ZV_FIELD(Spec, "text", read_string, text),
        ZV_CHOICE(Spec, "font", kWatermarkFontNames, false, font),
        ZV_FIELD(Spec, "bold", read_bool, bold),
        ZV_FIELD(Spec, "fontSize", read_u32, font_size),
        ZV_FIELD(Spec, "color", read_string, color),
        ZV_FIELD(Spec, "shadow", read_bool, shadow),
        ZV_FIELD(Spec, "image", read_string, image),
        ZV_FIELD(Spec, "scale", read_u32, scale),
        ZV_FIELD(Spec, "opacity", read_u32, opacity),
        ZV_CHOICE(Spec, "position", kWatermarkPositionNames, false, position),
        ZV_FIELD(Spec, "margin", read_u32, margin),
        ZV_FIELD(Spec, "angle", read_i32, angle),
        ZV_FIELD(Spec, "gap", read_u32, gap),
    };
    return read_record(src, out, kFields, "struct Spec");
}

DecodeStatus read_preset(ValueSource& src, watermark::Preset& out) {
    using watermark::Preset;
    // Neither the id nor the name is required, and two presets with the same id are not noticed
    // here.
    static constexpr std::array<Field<Preset>, 3> kFields{
        ZV_FIELD(Preset, "id", read_string, id),
        ZV_FIELD(Preset, "name", read_string, name),
        ZV_FIELD(Preset, "spec", read_spec, spec),
    };
    return read_record(src, out, kFields, "struct Preset");
}

DecodeStatus read_presets(ValueSource& src, std::vector<watermark::Preset>& out) {
    return read_list(src, out, read_preset);
}

DecodeStatus read_watermark(ValueSource& src, watermark::Options& out) {
    using watermark::Options;
    // Whether autoPreset names one of the presets is not checked while decoding.
    static constexpr std::array<Field<Options>, 4> kFields{
        ZV_FIELD(Options, "presets", read_presets, presets),
        ZV_FIELD(Options, "autoPreset", read_string, auto_preset),
        ZV_FIELD(Options, "onSave", read_bool, on_save),
        ZV_FIELD(Options, "onCopy", read_bool, on_copy),
    };
    return read_record(src, out, kFields, "struct Options");
}

// ---- the document -------------------------------------------------------------------------------

DecodeStatus read_config(ValueSource& src, Config& out) {
    // The version is read like any other number and does not steer how the sections are decoded.
    // Keys outside this table are skipped, so a document with additional sections still loads.
    static constexpr std::array<Field<Config>, 14> kFields{
        ZV_FIELD(Config, "version", read_u32, version),
        ZV_FIELD(Config, "general", read_general, general),
        ZV_FIELD(Config, "capture", read_capture_options, capture),
        ZV_FIELD(Config, "hotkeys", read_hotkeys, hotkeys),
        ZV_FIELD(Config, "output", read_output, output),
        ZV_FIELD(Config, "history", read_history, history),
        ZV_FIELD(Config, "privacy", read_privacy, privacy),
        ZV_FIELD(Config, "workflows", read_workflows, workflows),
        ZV_FIELD(Config, "colors", read_color_options, colors),
        ZV_FIELD(Config, "state", read_state, state),
        ZV_FIELD(Config, "pins", read_pins, pins),
        ZV_FIELD(Config, "clean", read_clean, clean),
        ZV_FIELD(Config, "watermark", read_watermark, watermark),
        ZV_FIELD(Config, "phone", read_phone, phone),
    };
    return read_record(src, out, kFields, "struct Config");
}

#undef ZV_FIELD
#undef ZV_CHOICE

}  // namespace

Decoded<Config> decode_config(ValueSource& src) {
    // Starts from the defaults of Config, which is where the values of absent keys and sections
    // come from. On a fault the caller gets the error alone, never a partly filled Config.
    Config config;
    ZV_TRY(read_config(src, config));
    return config;
}

Decoded<FormatOptions> decode_format_options(ValueSource& src) {
    // For image options that stand alone, with the same rules and defaults as within the document.
    FormatOptions options;
    ZV_TRY(read_format_options(src, options));
    return options;
}

Decoded<Step> decode_step(ValueSource& src) {
    // The default step is only a target: read_step replaces it entirely on success.
    Step step;
    ZV_TRY(read_step(src, step));
    return step;
}

Decoded<watermark::Spec> decode_watermark_spec(ValueSource& src) {
    // Absent keys keep the defaults of Spec, so an empty object gives a default watermark.
    watermark::Spec spec;
    ZV_TRY(read_spec(src, spec));
    return spec;
}

}  // namespace zv::core::config_detail
