#pragma once
// Unicode case mappings and character classes, shared by the code content rules, the text
// actions, redaction and the workflows' text tests. UTF-8 in and out; ill-formed input is read as
// U+FFFD, so nothing here fails. ASCII-only folding is zv-core/ascii.h.

#include <string>
#include <string_view>

namespace zv::core {

// The full Unicode lower-case and upper-case mappings (root locale; "ß" upper-cases to "SS").
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);

// Alphabetic (Unicode Alphabetic) or numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// U+0000-U+001F and U+007F-U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace zv::core
