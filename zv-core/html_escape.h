#pragma once
// Text for insertion into HTML: the characters that would end or change the markup around it
// become character references.

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::core {

enum class HtmlEscape : std::uint8_t {
    Text,       // "&", "<" and ">": text between tags
    Attribute,  // also '"' and "'": text or an attribute value in either quotes
};

// "&" to "&amp;", "<" to "&lt;", ">" to "&gt;", and for Attribute '"' to "&quot;" and "'" to
// "&#39;"; nothing else changes.
std::string escape_html(std::string_view text, HtmlEscape set = HtmlEscape::Attribute);

}  // namespace zv::core
