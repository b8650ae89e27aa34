#pragma once
// Unicode text operations shared by the code content rules, the text actions and redaction:
// full case mappings, character classes and ASCII-insensitive prefix tests. UTF-8 in and out;
// ill-formed input is read as U+FFFD, so nothing here fails.

#include <string>
#include <string_view>

namespace zv::qr {

// The full Unicode lower-case and upper-case mappings (root locale; "ß" upper-cases to "SS").
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);

// ASCII letters A-Z lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Alphabetic (Unicode Alphabetic) or numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// U+0000-U+001F and U+007F-U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace zv::qr
