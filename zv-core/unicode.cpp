/*
 * Decodes UTF-8 one scalar at a time and builds conversion, validation, counting, cutting and
 * trimming on that step. Those functions walk a byte position through the text with next_scalar,
 * which moves it forward by at least one byte on each call, so their loops end on malformed input
 * too. The views handed back point into the caller's text.
 */
#include "zv-core/unicode.h"

#include <cstdint>

namespace zv::core {

// Needs pos < text.size(), since the first byte is read without a check; the callers here test
// that in their loop conditions.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    // Limits for the second byte only. The lead bytes E0 and F0 raise the lower one to shut out
    // overlong forms, and F4 lowers the upper one so nothing passes U+10FFFF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes and the leads C0, C1 and F5 to FF can start nothing, so one
        // byte is consumed.
        ++pos;
        return kReplacementChar;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 1; k < len; ++k, ++i) {
        if (i >= text.size()) {
            pos = i;
            return kReplacementChar;
        }
        const std::uint8_t b = byte(i);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // Stops at the offending byte, not past it, because it may start the next character:
            // E2 82 41 gives U+FFFD and then "A".
            pos = i;
            return kReplacementChar;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    return c;
}

// Picks the length from the value alone, so c must already be a scalar value.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes: four bytes give two units, shorter
    // sequences one.
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_scalar(text, pos);
        if (c >= 0x10000) {
            // U+1F600 leaves v = 0xF600, which splits into D83D and DE00.
            const char32_t v = c - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (next_scalar(text, pos) == kReplacementChar) {
            // A genuine U+FFFD is three bytes EF BF BD.
            if (pos - start != 3 || text.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t pos = 0;
    std::size_t n = 0;
    while (pos < text.size()) {
        next_scalar(text, pos);
        ++n;
    }
    return n;
}

std::string_view scalar_prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    // Whole scalars are stepped over, so the cut never splits a well-formed character.
    for (std::size_t k = 0; k < n && pos < text.size(); ++k) next_scalar(text, pos);
    return text.substr(0, pos);
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t pos = 0;
    // The text's size stands for "no visible character yet"; a real start is always smaller.
    std::size_t start = text.size();
    std::size_t end = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        if (!is_unicode_space(c)) {
            if (start == text.size()) start = at;
            // Moves on after each visible character, so inner spaces stay: " a b " ends with start
            // 1 and end 4.
            end = pos;
        }
    }
    if (start == text.size()) return {};
    return text.substr(start, end - start);
}

}  // namespace zv::core
