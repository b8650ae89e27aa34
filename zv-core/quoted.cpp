/*
 * Walks the text once and appends it, quoted, to the caller's string. Each byte is tried against
 * the short escapes first, then against the numeric escapes of the chosen style, and otherwise
 * goes out unchanged. Json style decodes and re-encodes everything from 0x80 up before that test.
 */
#include "zv-core/quoted.h"

#include <fmt/format.h>

#include "zv-core/unicode.h"

namespace zv::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of one ASCII byte, or empty when it stands as it is.
std::string_view short_escape(unsigned char c, QuoteStyle style) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\b':
            return style == QuoteStyle::Json ? "\\b" : "";
        case '\f':
            return style == QuoteStyle::Json ? "\\f" : "";
        case '\0':
            return style == QuoteStyle::Debug ? "\\0" : "";
        default:
            return "";
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80 && style == QuoteStyle::Json) {
            // next_scalar moves pos past what it read, so the ++pos below must be skipped.
            append_utf8(out, next_scalar(text, pos));
            continue;
        }
        ++pos;
        if (const std::string_view escape = short_escape(c, style); !escape.empty()) {
            out += escape;
        } else if (c < 0x20 && style == QuoteStyle::Json) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if ((c < 0x20 || c == 0x7f) && style == QuoteStyle::Debug) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void append_json_string(std::string& out, std::string_view text) {
    append_quoted(out, text, QuoteStyle::Json);
}

}  // namespace zv::core
