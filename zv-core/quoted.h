#pragma once
// Text inside double quotes, with the quote, the backslash and the control characters escaped.
// Two spellings share the one escaper:
//   Json   "\b" "\f" "\n" "\r" "\t", other control characters "\u00xx"; bytes that are not UTF-8
//          become U+FFFD, so the result is always valid JSON.
//   Debug  "\n" "\r" "\t" "\0", other control characters and DEL "\u{x}" (lower-case hex, no
//          padding); every other byte passes as it is. The log and diagnostics lines use it.

#include <string>
#include <string_view>

namespace zv::core {

enum class QuoteStyle { Json, Debug };

void append_quoted(std::string& out, std::string_view text, QuoteStyle style);

// A JSON string with standard escaping; bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zv::core
