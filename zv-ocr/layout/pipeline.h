#pragma once
// `layout_text`: recognised lines rebuilt into rows, tables, paragraphs, lists and headings, and
// rendered as the seven texts of the layout result.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zv-ocr/layout/table.h"
#include "zv-ocr/lines.h"

namespace zv::ocr::layout {

// A column of the column layout text is never placed further right than this, so boxes far out
// cannot make a line of gigabytes.
inline constexpr std::size_t kMaxLayoutColumn = 4096;
// The column layout text stops growing past this many bytes.
inline constexpr std::size_t kMaxLayoutTextBytes = 16 * 1024 * 1024;

struct LayoutResult {
    std::vector<OcrTable> tables;
    std::string tsv;
    std::string csv;
    std::string table_markdown;
    std::string html;
    std::string layout;
    std::string paragraphs;
    std::string markdown;
};

LayoutResult layout_text(const std::vector<OcrLine>& lines);

// The text of the lines in reading order: the visual rows rebuilt from the word boxes, top to
// bottom, each row's words left to right (columns one space apart), rows joined by `separator`.
// Lines without a usable word give their trimmed texts in their order.
std::string reading_order_text(const std::vector<OcrLine>& lines, std::string_view separator);

// {"tables":[{"cells":[[{"text","colspan","covered"}]],"header","numeric"}],"tsv","csv",
// "tableMarkdown","html","layout","paragraphs","markdown"}, compact.
std::string layout_result_json(const LayoutResult& result);

}  // namespace zv::ocr::layout
