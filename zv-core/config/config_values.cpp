/*
 * Turns free text from settings into cleaned strings, sizes, colours and yes-or-no path checks.
 * Scans that must see whole characters step through the text with next_scalar, which moves the
 * position forward. Colour text goes through parse_color, which unwraps a declaration, then either
 * splits a function form into numbers or reads hexadecimal digits; saved colours pass through it
 * and come back in one canonical spelling. No state is kept between calls, and the internal
 * helpers pass views into the caller's text, so that text must outlive them.
 */
#include "zv-core/config/config_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "zv-core/ascii.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character must already have passed is_hex_digit, as anything else falls through to the last
// line and gives a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// True for an empty text as well, so callers check the length themselves.
bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex_digit); }

// Each digit shifts the earlier ones up four bits: "2b" gives 2, then 0x2B. Callers pass exactly
// six checked digits, which fill the 24 bits.
Rgb24 hex_value_of(std::string_view digits) {
    Rgb24 v = 0;
    for (char c : digits) v = (v << 4) | static_cast<Rgb24>(hex_value(c));
    return v;
}

std::string_view trim_start_unicode(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_space(next_scalar(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

// A decimal integer that fits in 32 signed bits: one optional sign, then ASCII digits only.
std::optional<std::int32_t> parse_i32_strict(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    // Rejects an empty text and a sign with no digits after it.
    if (i >= s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        // One above the maximum is let through so that "-2147483648" can still be negated below.
        // Stopping here also keeps a long run of digits from overflowing the 64-bit value.
        if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    // Catches 2147483648 without a minus sign, which the loop lets pass.
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// One component of an rgb()/hsl() form: trailing "%" then trailing "deg" removed, the rest a
// finite decimal floating-point number.
std::optional<double> parse_component(std::string_view piece) {
    while (!piece.empty() && piece.back() == '%') piece.remove_suffix(1);
    while (piece.ends_with("deg")) piece.remove_suffix(3);
    // std::from_chars does not accept a leading plus, so it is removed here. The second sign check
    // is needed because "+-5" would otherwise be read as -5.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) return std::nullopt;
    }
    if (piece.empty()) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    // std::from_chars also reads "inf" and "nan", which must not reach the range checks and colour
    // arithmetic.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Splits at spaces, commas, slashes and any other white space; empty pieces are skipped.
std::optional<std::vector<double>> parse_components(std::string_view inner) {
    std::vector<double> out;
    std::size_t pos = 0;
    std::size_t start = 0;
    // Parses the piece from start up to end. An empty piece counts as success, so ", " between two
    // numbers adds nothing; a malformed piece makes the whole list fail.
    auto flush = [&](std::size_t end) -> bool {
        if (end > start) {
            auto v = parse_component(inner.substr(start, end - start));
            if (!v) return false;
            out.push_back(*v);
        }
        return true;
    };
    while (pos < inner.size()) {
        const std::size_t at = pos;
        const char32_t c = next_scalar(inner, pos);
        if (c == U',' || c == U'/' || is_unicode_space(c)) {
            if (!flush(at)) return std::nullopt;
            // pos is already past the separator, which may be several bytes long.
            start = pos;
        }
    }
    // The last piece has no separator after it to trigger the flush.
    if (!flush(inner.size())) return std::nullopt;
    return out;
}

// The text between the parentheses of "<word>(…)", white space allowed before "(".
std::optional<std::string_view> function_body(std::string_view text, std::string_view word) {
    // The text must begin with word; callers check that first.
    std::string_view rest = trim_start_unicode(text.substr(word.size()));
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
    return rest.substr(1, rest.size() - 2);
}

// Halves round away from zero, so 127.5 becomes 128. The clamp comes before the cast because
// converting an out-of-range double to an integer is undefined; NaN would slip through it, so
// callers keep NaN out.
std::uint32_t round_channel(double v) {
    const double r = std::round(v);
    return static_cast<std::uint32_t>(std::clamp(r, 0.0, 255.0));
}

}  // namespace

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string remove_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_scalar(text, pos);
        if (!is_control_char(c)) append_utf8(out, c);
    }
    return out;
}

std::string clean_text(std::string_view text, std::size_t max_chars) {
    std::string kept;
    kept.reserve(std::min(text.size(), max_chars * 4));
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < max_chars) {
        const char32_t c = next_scalar(text, pos);
        // Skipped characters do not use up the limit.
        if (is_control_char(c)) continue;
        append_utf8(kept, c);
        ++count;
    }
    // Trimming comes after the limit, so the result can be shorter than the limit allows: " ab"
    // with a limit of 2 keeps " a" and returns "a".
    return std::string(trim_unicode(kept));
}

std::optional<FixedSize> parse_fixed_size(std::string_view entry) {
    std::string s;
    s.reserve(entry.size());
    std::size_t pos = 0;
    while (pos < entry.size()) {
        const char32_t c = next_scalar(entry, pos);
        // Spaces go even from between digits, so "1 920 x 1080" reads as 1920 by 1080. Other white
        // space stays and makes the number parse fail.
        if (c == U' ') continue;
        append_utf8(s, c == U'\u00D7' ? U'x' : c);
    }
    // Only the first x splits; a second one stays in the height and fails there, so "1x2x3" gives
    // none.
    const std::size_t sep = s.find_first_of("xX");
    if (sep == std::string::npos) return std::nullopt;
    const auto w = parse_i32_strict(std::string_view(s).substr(0, sep));
    const auto h = parse_i32_strict(std::string_view(s).substr(sep + 1));
    if (!w || !h) return std::nullopt;
    if (*w < kMinFixedSide || *w > kMaxFixedSide || *h < kMinFixedSide || *h > kMaxFixedSide)
        return std::nullopt;
    return FixedSize{*w, *h};
}

std::vector<FixedSize> parse_fixed_sizes(std::span<const std::string> entries) {
    std::vector<FixedSize> out;
    for (const auto& e : entries) {
        if (auto size = parse_fixed_size(e)) out.push_back(*size);
    }
    return out;
}

// The mask drops bits above 23, which would otherwise lengthen the text past six digits.
std::string canonical_color_text(Rgb24 color) { return fmt::format("#{:06X}", color & 0xFFFFFFu); }

std::optional<Rgb24> parse_hex_color(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.starts_with('#')) s.remove_prefix(1);
    if (s.size() != 6 || !all_hex(s)) return std::nullopt;
    return hex_value_of(s);
}

bool is_hex_color(std::string_view text) {
    return text.size() == 7 && text[0] == '#' && all_hex(text.substr(1));
}

Rgb24 hsl_to_rgb(double hue, double saturation, double lightness) {
    // fmod of an infinite hue is NaN, so it is replaced first. Infinite saturation or lightness
    // needs no such step, as the clamps below handle it.
    if (!std::isfinite(hue)) hue = 0;
    if (std::isnan(saturation)) saturation = 0;
    if (std::isnan(lightness)) lightness = 0;
    double h = std::fmod(hue, 360.0);
    // fmod keeps the sign of its input: a hue of -30 becomes 330, then 5.5 after the division,
    // which is sector 5.
    if (h < 0) h += 360.0;
    h /= 60.0;
    const double s = std::clamp(saturation, 0.0, 1.0);
    const double l = std::clamp(lightness, 0.0, 1.0);
    // c is the spread between the strongest and weakest channel, x the middle channel and m the
    // amount added to all three. Hue 210, saturation 0.5, lightness 0.4 give h 3.5, c 0.4, x 0.2
    // and m 0.2; sector 3 then yields 0.2, 0.4, 0.6, or 0x336699.
    const double c = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
    const double x = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
    const double m = l - c / 2.0;
    int sector = static_cast<int>(h);
    if (sector >= 6) sector = 0;  // a hue just below 0 can round up to 360
    double r = 0, g = 0, b = 0;
    switch (sector) {
        case 0:
            r = c, g = x, b = 0;
            break;
        case 1:
            r = x, g = c, b = 0;
            break;
        case 2:
            r = 0, g = c, b = x;
            break;
        case 3:
            r = 0, g = x, b = c;
            break;
        case 4:
            r = x, g = 0, b = c;
            break;
        default:
            r = c, g = 0, b = x;
            break;
    }
    return (round_channel((r + m) * 255.0) << 16) | (round_channel((g + m) * 255.0) << 8) |
           round_channel((b + m) * 255.0);
}

std::optional<Rgb24> parse_color(std::string_view input) {
    std::string_view t = trim_unicode(input);
    while (!t.empty() && t.back() == ';') t.remove_suffix(1);
    // Removing the semicolons can expose white space that stood before them.
    t = trim_unicode(t);

    if (const std::size_t colon = t.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trim_unicode(t.substr(0, colon));
        // Under another property name the text stays whole, and its colon later fails the
        // hexadecimal check.
        if (name.starts_with("--") || ascii_iequals(name, "color")) {
            t = trim_unicode(t.substr(colon + 1));
        }
    }
    // Lower case lets the prefixes, "deg" and "0x" match in either case. The string owns the
    // characters that the views below point to.
    const std::string s = ascii_lowercase(t);
    const std::string_view sv = s;

    const bool is_rgb = sv.starts_with("rgb");
    const bool is_hsl = !is_rgb && sv.starts_with("hsl");
    if (is_rgb || is_hsl) {
        const std::string_view word = is_rgb ? (sv.starts_with("rgba") ? "rgba" : "rgb")
                                             : (sv.starts_with("hsla") ? "hsla" : "hsl");
        if (auto body = function_body(sv, word)) {
            const auto comps = parse_components(*body);
            // A fourth component must be a valid number, but its value is not used.
            if (!comps || comps->size() < 3 || comps->size() > 4) return std::nullopt;
            const auto& v = *comps;
            if (is_rgb) {
                for (int i = 0; i < 3; ++i) {
                    if (v[i] < 0 || v[i] > 255) return std::nullopt;
                }
                return (round_channel(v[0]) << 16) | (round_channel(v[1]) << 8) |
                       round_channel(v[2]);
            }
            // Hue has no range check because hsl_to_rgb wraps it.
            if (v[1] < 0 || v[1] > 100 || v[2] < 0 || v[2] > 100) return std::nullopt;
            return hsl_to_rgb(v[0], v[1] / 100.0, v[2] / 100.0);
        }
    }

    std::string_view hex = sv;
    if (hex.starts_with('#')) {
        hex.remove_prefix(1);
    } else if (hex.starts_with("0x")) {
        hex.remove_prefix(2);
    }
    if (!all_hex(hex)) return std::nullopt;
    if (hex.size() == 6) return hex_value_of(hex);
    if (hex.size() == 3) {
        // The short form repeats each digit: "2bf" becomes "22bbff".
        const char doubled[6] = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
        return hex_value_of(std::string_view(doubled, 6));
    }
    return std::nullopt;
}

bool is_absolute_path(std::string_view text) {
    const std::string_view t = trim_unicode(text);
    if (t.empty() || t[0] != '/') return false;
    if (t.size() >= 2 && t[1] == '/') {
        // The network-path form: "//" and at least three more characters, not a device path.
        if (scalar_count(t) < 5) return false;
        // The count above guarantees that a third character exists.
        if (t[2] == '.' || t[2] == '?') return false;
    }
    std::size_t pos = 0;
    while (pos < t.size()) {
        // Trimming has already removed a newline or tab at either end, so only those inside the
        // path cause a rejection here.
        if (is_control_char(next_scalar(t, pos))) return false;
    }
    return true;
}

std::vector<std::string> normalize_saved_colors(std::span<const std::string> entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        // The limit counts colours kept, so unreadable entries and repeats do not use it up.
        if (out.size() >= kMaxSavedColors) break;
        const auto color = parse_color(e);
        if (!color) continue;
        std::string text = canonical_color_text(*color);
        // Comparing canonical texts catches different spellings of one colour: "#abc" and
        // "rgb(170, 187, 204)" both become "#AABBCC", and the first keeps its place.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace zv::core
