/*
 * Reads each input character once, so the ampersands it inserts are not escaped again, while text
 * that was already escaped gets escaped a second time.
 */
#include "zv-core/html_escape.h"

namespace zv::core {

std::string escape_html(std::string_view text, HtmlEscape set) {
    const bool attribute = set == HtmlEscape::Attribute;
    std::string out;
    // A lower bound only: replacements make the result longer than the input.
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\'':
                out += attribute ? "&#39;" : "'";
                break;
            default:
                out.push_back(ch);
        }
    }
    return out;
}

}  // namespace zv::core
