#pragma once
// A detected table as text: tab-separated and comma-separated values (with the spreadsheet
// formula guard), a Markdown pipe table and an HTML table with inline styles; and the text
// helpers they share.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-ocr/layout/table.h"

namespace zv::ocr::layout {

// Line feeds, tabs and carriage returns cut the text; the non-empty pieces joined by one space.
std::string normalize_cell_text(std::string_view text);
// The text with an apostrophe in front when a spreadsheet would read it as a formula.
std::string guard_formula(std::string_view text);
std::string double_quotes(std::string_view text);
// A backslash before each of # * < > [ \ ] _ ` |.
std::string escape_markdown(std::string_view text);
// Columns the text takes in a monospaced font (wide characters 2, combining marks 0).
std::size_t display_width(std::string_view text);

std::string render_table_tsv(const OcrTable& table);
std::string render_table_csv(const OcrTable& table);
std::string render_table_markdown(const OcrTable& table);
std::string render_markdown_row(const std::vector<std::size_t>& widths, const OcrTable& table,
                                const std::vector<std::string>& cells);
std::string render_table_html(const OcrTable& table);

std::string join_table_renditions(const std::vector<OcrTable>& tables,
                                  const std::function<std::string(const OcrTable&)>& render,
                                  std::string_view separator);

}  // namespace zv::ocr::layout
