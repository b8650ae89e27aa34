/*
 * Changes the case of UTF-8 text and classifies code points with ICU. One template, map_case,
 * serves both directions: Lower and Upper plug in a byte rule for pure ASCII text and an ICU call
 * for the rest. Non-ASCII text goes to UTF-16, through ICU and back in from_utf16.
 */
#include "zv-core/case_map.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "zv-core/ascii.h"
#include "zv-core/unicode.h"

namespace zv::core {
namespace {

std::string from_utf16(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair, ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = U+1F600. The extra step of i keeps the low half from being read again as a
            // lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacementChar;
        }
        append_utf8(out, c);
    }
    return out;
}

template <typename Fn>
std::string map_case(std::string_view text, Fn fn) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    // Empty text also counts as ASCII and returns here, without reaching ICU.
    if (ascii) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(fn(static_cast<unsigned char>(c)));
        return out;
    }
    const std::u16string src = utf8_to_utf16(text);
    // The full mappings grow a text by at most three code units per unit.
    std::vector<UChar> dst(src.size() * 3 + 4);
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    len =
        fn.icu(dst.data(), static_cast<int32_t>(dst.size()),
               reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &err);
    // A failure, a too small buffer included, gives the text back unchanged; ICU warnings do not
    // count as failures.
    if (U_FAILURE(err)) return std::string(text);
    return from_utf16(std::u16string(reinterpret_cast<const char16_t*>(dst.data()),
                                     static_cast<std::size_t>(len)));
}

struct Lower {
    int operator()(int c) const {
        return c >= 0 && c < 0x80 ? ascii_lower(static_cast<char>(c)) : c;
    }
    int32_t icu(UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* err) const {
        return u_strToLower(dst, cap, src, len, "", err);
    }
};
struct Upper {
    int operator()(int c) const { return c >= 'a' && c <= 'z' ? c - 32 : c; }
    int32_t icu(UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* err) const {
        return u_strToUpper(dst, cap, src, len, "", err);
    }
};

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case(text, Lower{}); }
std::string to_upper_full(std::string_view text) { return map_case(text, Upper{}); }

bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    // Digits are not Alphabetic in Unicode, so '7' passes only by its category.
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace zv::core
