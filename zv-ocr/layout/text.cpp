/*
 * Joins lines of recognised text by the characters on both sides of the seam, and finds list
 * markers at the start of a line. join_line carries out what line_separator decides. The two
 * marker detectors try one kind of marker after another and share digits_marker, which is handed
 * the rule for what may follow the marker. They return the rest of the line as a view, so the
 * caller's text must outlive the result. Nothing is kept between calls.
 */
#include "zv-ocr/layout/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <functional>

#include "zv-core/unicode.h"
#include "zv-ocr/layout/geom.h"

namespace zv::ocr::layout {
namespace {

bool is_ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_lowercase(char32_t c) {
    return (c >= 'a' && c <= 'z') || u_isULowercase(static_cast<UChar32>(c));
}
bool is_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           u_isUAlphabetic(static_cast<UChar32>(c));
}

// The start of the last scalar value of a non-empty text.
std::size_t last_start(std::string_view s) {
    // Needs a non-empty text, since the size minus one would wrap round. UTF-8 continuation bytes
    // have the top bits 10, so for "é" (C3 A9) the loop steps from A9 back to C3.
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}
// `at` is a copy, so the step that next_scalar makes is dropped and the caller's position stays.
char32_t scalar_at(std::string_view s, std::size_t at) { return core::next_scalar(s, at); }

}  // namespace

LineJoin line_separator(std::string_view so_far, std::string_view next) {
    if (so_far.empty() || next.empty()) return LineJoin::Nothing;
    const std::size_t a_at = last_start(so_far);
    const char32_t a = scalar_at(so_far, a_at);
    const char32_t c = scalar_at(next, 0);
    // A hyphen goes only between a letter and a lowercase letter: "exam-" and "ple" give
    // "example", while "10-" and "a" keep it and get a space. The test a_at > 0 also keeps
    // last_start from being given an empty text. CJK and Hangul need their own exclusion because
    // Unicode counts them as alphabetic too.
    if (a == U'-' && is_lowercase(c) && a_at > 0) {
        const char32_t before = scalar_at(so_far, last_start(so_far.substr(0, a_at)));
        if (is_letter(before) && !is_cjk(before) && !is_hangul(before)) return LineJoin::DropHyphen;
    }
    const bool cjk_a = is_cjk(a);
    const bool cjk_c = is_cjk(c);
    // Two CJK sides join directly. With one CJK side, a space is put only against an ASCII letter
    // or digit, so a bracket or other punctuation is joined without one.
    if (cjk_a && cjk_c) return LineJoin::Nothing;
    if (cjk_a) return is_ascii_alnum(c) ? LineJoin::Space : LineJoin::Nothing;
    if (cjk_c) return is_ascii_alnum(a) ? LineJoin::Space : LineJoin::Nothing;
    return LineJoin::Space;
}

// Removing one byte is enough for DropHyphen, which is returned only when the text ends in the
// one-byte "-". An empty `text` simply becomes `next`. `next` must not be a view into `text`,
// whose buffer may move as it grows.
void join_line(std::string& text, std::string_view next) {
    switch (line_separator(text, next)) {
        case LineJoin::Space:
            text.push_back(' ');
            break;
        case LineJoin::DropHyphen:
            text.pop_back();
            break;
        case LineJoin::Nothing:
            break;
    }
    text += next;
}

namespace {

// These glyphs mark an item even without white space after them, unlike the dash bullets below,
// which also open ordinary text such as "-5".
constexpr std::u32string_view kBulletGlyphs =
    U"\u2022\u00b7\u25cf\u25aa\u25e6\u2023\u30fb\u25a0\u25a1\u25c6\u25c7\u25b6\u25ba\u25b8\u2713"
    U"\u2714\u2610\u2611\u25cb\u25ce";
constexpr std::u32string_view kDashBullets = U"*+-\u2013\u2014";
constexpr std::u32string_view kHangulEnumerators = U"가나다라마바사아자차카타파하";

bool is_space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    return core::is_unicode_space(scalar_at(text, at));
}

// The text from `at` on without its leading white space.
std::string_view trim_rest(std::string_view text, std::size_t at) {
    // `next` runs ahead and `at` follows only past white space, so the view starts at the first
    // other character. The min keeps substr from throwing when `at` lies beyond the end.
    while (at < text.size()) {
        std::size_t next = at;
        if (!core::is_unicode_space(core::next_scalar(text, next))) break;
        at = next;
    }
    return text.substr(std::min(at, text.size()));
}

// The rest after a marker ending at `at`, which must be followed by white space.
std::optional<std::string_view> marker_rest(std::string_view text, std::size_t at) {
    if (!is_space_at(text, at)) return std::nullopt;
    const std::string_view rest = trim_rest(text, at);
    if (rest.empty()) return std::nullopt;
    return rest;
}

bool is_enumerator_punct(char32_t c) { return c == U'.' || c == U')'; }

// Takes all code points from 가 to 하, not just the fourteen enumerators, so "(각)" passes too.
// Capitals do not.
bool is_inner_char(char32_t c) {
    return (c >= 0xAC00 && c <= 0xD558) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The marker of a text's first `digits` digits (one to three) and the full stop or parenthesis
// after them, with the rest that a rule found after it: a `Number` for a full stop, else the
// digits with the parenthesis as written. Nothing when no such punctuation follows or the rule
// found no rest.
std::optional<std::pair<ListMarker, std::string_view>> digits_marker(
    std::string_view text, std::size_t digits,
    const std::function<std::optional<std::string_view>(std::size_t)>& rest_after) {
    // Comparing a single byte is enough: the bytes of a multi-byte character are 0x80 or above and
    // match neither sign.
    if (digits >= text.size() || !is_enumerator_punct(static_cast<unsigned char>(text[digits])))
        return std::nullopt;
    auto rest = rest_after(digits + 1);
    if (!rest) return std::nullopt;
    if (text[digits] == ')')
        return std::pair{ListMarker{TextMarker{std::string(text.substr(0, digits + 1))}}, *rest};
    // Three digits at most cannot overflow, and leading zeros are lost: "007." gives 7.
    std::uint32_t n = 0;
    std::from_chars(text.data(), text.data() + digits, n);
    return std::pair{ListMarker{NumberMarker{n}}, *rest};
}

}  // namespace

std::optional<std::pair<ListMarker, std::string_view>> detect_list_marker(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t after = 0;
    const char32_t c = core::next_scalar(text, after);
    // A dash bullet without white space and a text after it ends the search here; no later kind is
    // tried.
    if (kDashBullets.find(c) != std::u32string_view::npos) {
        auto rest = marker_rest(text, after);
        if (!rest) return std::nullopt;
        return std::pair{ListMarker{BulletMarker{}}, *rest};
    }
    if (kBulletGlyphs.find(c) != std::u32string_view::npos) {
        const std::string_view rest = trim_rest(text, after);
        if (rest.empty()) return std::nullopt;
        return std::pair{ListMarker{BulletMarker{}}, rest};
    }
    // The circled numbers ① to ⑳ and ❶ to ❿ need no white space and stay as written: "①Open" gives
    // "①" and "Open".
    if ((c >= 0x2460 && c <= 0x2473) || (c >= 0x2776 && c <= 0x277F)) {
        const std::string_view rest = trim_rest(text, after);
        if (rest.empty()) return std::nullopt;
        return std::pair{ListMarker{TextMarker{std::string(text.substr(0, after))}}, rest};
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Four digits or more fall through and match none of the kinds below, so "2024. Report" opens
    // no item.
    if (digits >= 1 && digits <= 3)
        return digits_marker(text, digits, [&](std::size_t at) { return marker_rest(text, at); });
    // Opening and closing brackets must be of the same width, hence the pairs.
    for (auto [open, close] : {std::pair{U'(', U')'}, std::pair{U'\uFF08', U'\uFF09'}}) {
        if (c != open) continue;
        std::size_t at = after;
        std::size_t count = 0;
        bool closed = false;
        // The bound lets a fourth round run so that the bracket after three characters is seen:
        // "(abc)" closes with count 3. In "(abcd)" the fourth character raises count to 4 and the
        // loop ends unclosed.
        while (at < text.size() && count <= 3) {
            std::size_t next = at;
            const char32_t inner = core::next_scalar(text, next);
            if (inner == close) {
                closed = true;
                at = next;
                break;
            }
            if (!is_inner_char(inner)) break;
            ++count;
            at = next;
        }
        if (!closed || count < 1 || count > 3) continue;
        const std::string_view rest = trim_rest(text, at);
        if (rest.empty()) return std::nullopt;
        return std::pair{ListMarker{TextMarker{std::string(text.substr(0, at))}}, rest};
    }
    // One enumerator syllable, a consonant from ㄱ to ㅎ or a small Latin letter. The white space
    // that marker_rest asks for keeps "e.g." from being read as the marker "e.".
    const bool letter = kHangulEnumerators.find(c) != std::u32string_view::npos ||
                        (c >= 0x3131 && c <= 0x314E) || (c >= 'a' && c <= 'z');
    if (!letter || after >= text.size()) return std::nullopt;
    std::size_t punct_end = after;
    if (!is_enumerator_punct(core::next_scalar(text, punct_end))) return std::nullopt;
    auto rest = marker_rest(text, punct_end);
    if (!rest) return std::nullopt;
    return std::pair{ListMarker{TextMarker{std::string(text.substr(0, punct_end))}}, *rest};
}

// Bullet glyphs, circled numbers and bracketed markers are not tried here, as detect_list_marker
// already takes them without white space.
std::optional<std::pair<ListMarker, std::string_view>> detect_joined_marker(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Where the marker ends: the rest must start with a capital or a caseless letter.
    auto rest_from = [&](std::size_t at) -> std::optional<std::string_view> {
        if (at >= text.size()) return std::nullopt;
        std::size_t next = at;
        const auto c = static_cast<UChar32>(core::next_scalar(text, next));
        const bool capital = u_isupper(c) != 0;
        // A letter that is neither lower, upper nor title case belongs to a script without
        // capitals, such as Hangul. Digits fail both tests, so "3.5" is not split, and neither is
        // "-mode".
        const bool caseless = u_isalpha(c) && !u_islower(c) && !u_isupper(c) && !u_istitle(c);
        if (!capital && !caseless) return std::nullopt;
        return text.substr(at);
    };
    std::size_t after = 0;
    const char32_t c = core::next_scalar(text, after);
    if (kDashBullets.find(c) != std::u32string_view::npos) {
        auto rest = rest_from(after);
        if (!rest) return std::nullopt;
        return std::pair{ListMarker{BulletMarker{}}, *rest};
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits >= 1 && digits <= 3) return digits_marker(text, digits, rest_from);
    if (digits > 0) return std::nullopt;
    const bool letter = kHangulEnumerators.find(c) != std::u32string_view::npos ||
                        (c >= 0x3131 && c <= 0x314E) || (c >= 'a' && c <= 'z');
    // Only a parenthesis will do after a letter, where detect_list_marker also takes a full stop:
    // "a)Choose" gives "a)" and "Choose", "a.Choose" gives nothing.
    if (!letter || after >= text.size() || text[after] != ')') return std::nullopt;
    auto rest = rest_from(after + 1);
    if (!rest) return std::nullopt;
    return std::pair{ListMarker{TextMarker{std::string(text.substr(0, after + 1))}}, *rest};
}

bool is_bare_list_marker(std::string_view text) {
    const std::string probe = std::string(core::trim_unicode(text)) + " x";
    const auto found = detect_list_marker(probe);
    return found && found->second == "x";
}

}  // namespace zv::ocr::layout
