#pragma once
// Small UTF-8 helpers for the writers that lay out text themselves (PDF titles, clipboard blocks,
// file names). Ill-formed UTF-8 is read as U+FFFD per maximal ill-formed subsequence, so no
// input makes them fail.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::core {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the scalar value starting at text[pos] and advances pos past it.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// UTF-16 code units of the text; characters above U+FFFF become surrogate pairs.
std::u16string utf8_to_utf16(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The number of scalar values in the text.
std::size_t scalar_count(std::string_view text);

// The first n scalar values of the text (the whole text when it has fewer).
std::string_view scalar_prefix(std::string_view text, std::size_t n);

// Unicode White_Space.
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// Whether the text is empty or white space only.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace zv::core
