/*
 * Turns a table of cells into tab-separated, comma-separated, Markdown and HTML text. The
 * tab-separated and Markdown forms first flatten breaks inside a cell to spaces, while the
 * comma-separated form keeps them within quotes and HTML turns line feeds into tags. Both
 * spreadsheet forms apply the formula guard before they quote, so the quoting sees the text as it
 * will be written. Nothing is shared between calls.
 */
#include "zv-ocr/layout/format.h"

#include <fmt/format.h>

#include <algorithm>

#include "zv-core/html_escape.h"
#include "zv-core/unicode.h"

namespace zv::ocr::layout {
namespace {

std::size_t char_width(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x300 && c <= 0x36F) ||
        (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F))
        return 0;
    struct Range {
        char32_t from, to;
    };
    // Both ends of a range count as wide. The range from 0xFF00 stops at 0xFF60, so halfwidth
    // katakana, from 0xFF61, keep width 1.
    static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                      {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
                                      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
                                      {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    for (const Range& r : kWide)
        if (c >= r.from && c <= r.to) return 2;
    return 1;
}

bool formula_start(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

// A cell's text as HTML: the markup characters escaped, its line breaks as <br>.
std::string html_escape(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    // The text is cut at its line feeds before escaping, since escaping afterwards would turn the
    // added tags into visible text.
    for (std::size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1)
        out += core::escape_html(text.substr(from, at - from)) + "<br>";
    return out + core::escape_html(text.substr(from));
}

}  // namespace

std::string normalize_cell_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // The last piece ends at the text's size, which moves `start` past it and ends the loop.
    // Breaks in a row give empty pieces that add no space: "a\r\n\tb" becomes "a b".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\n\t\r", start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            if (!out.empty()) out.push_back(' ');
            out += text.substr(start, end - start);
        }
        start = end + 1;
    }
    return out;
}

std::string guard_formula(std::string_view t) {
    if (t.empty()) return {};
    const std::string guarded = "'" + std::string(t);
    // Matters for the comma-separated form, which passes cell text as it is; `normalize_cell_text`
    // has already removed these two for the tab-separated one.
    if (t[0] == '\t' || t[0] == '\r') return guarded;
    // A sign also starts plain numbers, so text that `is_numeric_text` accepts stays without the
    // apostrophe and can still be read as a number.
    if (formula_start(t[0])) return is_numeric_text(t) ? std::string(t) : guarded;
    std::size_t pos = 0;
    // White_Space covers the vertical tab and form feed as well.
    if (core::is_unicode_space(core::next_scalar(t, pos))) {
        // The trimmed copy just finds the first visible character; the text returned keeps its
        // leading space, so " =A1" becomes "' =A1".
        const std::string_view rest = core::trim_unicode(t);
        if (!rest.empty() && formula_start(rest[0]) && !is_numeric_text(t)) return guarded;
    }
    return std::string(t);
}

std::string double_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out;
}

std::string escape_markdown(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The backslash is in the set itself, so one in the text is doubled. Going byte by byte
        // cannot split a UTF-8 character, whose bytes past ASCII never equal these signs.
        if (std::string_view("#*<>[\\]_`|").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (std::size_t pos = 0; pos < text.size();) w += char_width(core::next_scalar(text, pos));
    return w;
}

std::string render_table_tsv(const OcrTable& table) {
    std::string out;
    for (std::size_t r = 0; r < table.cells.size(); ++r) {
        if (r) out.push_back('\n');
        for (std::size_t k = 0; k < table.cells[r].size(); ++k) {
            if (k) out.push_back('\t');
            const std::string f = guard_formula(normalize_cell_text(table.cells[r][k].text));
            // A quote opens a quoted field only at the start of a cell, so quotes further in stay
            // single. The cell "a" b, with its quotes, is written """a"" b".
            out += !f.empty() && f[0] == '"' ? "\"" + double_quotes(f) + "\"" : f;
        }
    }
    return out;
}

std::string render_table_csv(const OcrTable& table) {
    std::string out;
    for (const auto& row : table.cells) {
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (k) out.push_back(',');
            const std::string f = guard_formula(row[k].text);
            // Spaces at either end are quoted too, as some readers trim bare fields. The cell
            // a,"b" is written "a,""b""".
            const bool quote = f.find_first_of(",\"\n\r") != std::string::npos ||
                               (!f.empty() && (f.front() == ' ' || f.back() == ' '));
            out += quote ? "\"" + double_quotes(f) + "\"" : f;
        }
        out += "\r\n";
    }
    return out;
}

// `widths` needs an entry for each cell, but `table.numeric` may be shorter: columns past its end
// are aligned left.
std::string render_markdown_row(const std::vector<std::size_t>& widths, const OcrTable& table,
                                const std::vector<std::string>& cells) {
    std::string line = "| ";
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k) line += " | ";
        const std::size_t w = display_width(cells[k]);
        // Compared before subtracting, because the sizes are unsigned: a cell wider than its
        // column would wrap round to a huge pad.
        const std::string pad(w < widths[k] ? widths[k] - w : 0, ' ');
        const bool numeric = k < table.numeric.size() && table.numeric[k];
        line += numeric ? pad + cells[k] : cells[k] + pad;
    }
    return line + " |";
}

std::string render_table_markdown(const OcrTable& table) {
    if (table.cells.empty()) return {};
    const std::size_t columns = table.cells[0].size();
    std::vector<std::vector<std::string>> escaped;
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : table.cells) {
        escaped.emplace_back();
        for (std::size_t k = 0; k < row.size(); ++k) {
            escaped.back().push_back(escape_markdown(normalize_cell_text(row[k].text)));
            if (k < columns) widths[k] = std::max(widths[k], display_width(escaped.back().back()));
        }
    }
    // At least 3 leaves room for the dashes of the rule below. At most 40 keeps one long cell from
    // padding its whole column; the cell itself is not cut and sticks out.
    for (auto& w : widths) w = std::clamp<std::size_t>(w, 3, 40);
    std::string out = render_markdown_row(widths, table, escaped[0]) + "\n|";
    for (std::size_t k = 0; k < columns; ++k) {
        if (k) out.push_back('|');
        const bool numeric = k < table.numeric.size() && table.numeric[k];
        // Both forms fill the column's width plus the spaces either side of a cell: for width 3,
        // "-----" or, aligned right, "----:".
        out += numeric ? std::string(widths[k] + 1, '-') + ":" : std::string(widths[k] + 2, '-');
    }
    out += "|\n";
    for (std::size_t r = 1; r < escaped.size(); ++r)
        out += render_markdown_row(widths, table, escaped[r]) + "\n";
    return out;
}

std::string render_table_html(const OcrTable& table) {
    std::string out = "<table style=\"border-collapse:collapse\">\n";
    for (std::size_t i = 0; i < table.cells.size(); ++i) {
        const bool header_row = i == 0 && table.header;
        if (i == 0) out += table.header ? "<thead>\n" : "<tbody>\n";
        out += "<tr>";
        for (std::size_t k = 0; k < table.cells[i].size(); ++k) {
            const OcrCell& cell = table.cells[i][k];
            // Writing a covered cell as well would push the rest of the row to the right. `k`
            // still counts it, so the later cells keep their own column's alignment.
            if (cell.covered) continue;
            const char* tag = header_row ? "th" : "td";
            const std::string span =
                cell.colspan >= 2 ? fmt::format(" colspan=\"{}\"", cell.colspan) : std::string();
            const bool numeric = k < table.numeric.size() && table.numeric[k];
            // The header is tested first, so the heading of a numeric column stays aligned left.
            const char* extra = header_row ? ";text-align:left;font-weight:600"
                                : numeric  ? ";text-align:right"
                                           : "";
            // The cell's text goes in as an argument, so braces in it are not read as format
            // fields.
            out += fmt::format(
                "<{}{} style=\"border:1px solid #c8c8c8;padding:3px 8px;vertical-align:top{}\">"
                "{}</{}>",
                tag, span, extra, html_escape(cell.text), tag);
        }
        out += "</tr>\n";
        if (header_row) out += "</thead>\n<tbody>\n";
    }
    return out + "</tbody>\n</table>";
}

std::string join_table_renditions(const std::vector<OcrTable>& tables,
                                  const std::function<std::string(const OcrTable&)>& render,
                                  std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // The separator depends on position, so a table rendered as empty text still gets one.
        if (i) out += separator;
        out += render(tables[i]);
    }
    return out;
}

}  // namespace zv::ocr::layout
