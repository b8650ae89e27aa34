#pragma once
// Document blocks from the reading-order list of rows and tables: headings, paragraphs of lines,
// lists of items and tables, every decision relative to the page measures.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zv-ocr/layout/geom.h"
#include "zv-ocr/layout/table.h"
#include "zv-ocr/layout/text.h"

namespace zv::ocr::layout {

// One entry of the reading order: a row or a table, by index into the page's lists.
struct LayoutItem {
    enum class Kind : std::uint8_t { Row, Table };
    Kind kind = Kind::Row;
    std::size_t index = 0;
};

struct ListItem {
    std::string text;
    ListMarker marker;
    bool indented = false;
    bool operator==(const ListItem&) const = default;
};

struct HeadingBlock {
    std::string text;
    std::uint8_t level = 1;
    bool operator==(const HeadingBlock&) const = default;
};
struct ParagraphBlock {
    std::vector<std::string> lines;
    bool operator==(const ParagraphBlock&) const = default;
};
struct ListBlock {
    std::vector<ListItem> items;
    bool operator==(const ListBlock&) const = default;
};
struct TableBlock {
    std::string tsv;
    std::string markdown;
    bool operator==(const TableBlock&) const = default;
};
using LayoutBlock = std::variant<HeadingBlock, ParagraphBlock, ListBlock, TableBlock>;

// The text of a row: its segments at the column gap, words joined by `word_separator`, segments
// by one space.
std::string row_text(const LayoutRow& row, const LayoutStats& stats);

// The body text's size: the medians of the rows' heights and letters (each at least 1).
TextSize body_size(const std::vector<LayoutRow>& rows);

// The blocks of one region's reading order; headings are told against `body` (the body text
// of the whole page), or against the body text of `rows` when it is left out.
std::vector<LayoutBlock> build_blocks(const std::vector<LayoutItem>& items,
                                      const std::vector<LayoutRow>& rows,
                                      const std::vector<OcrTable>& tables,
                                      const LayoutStats& stats);
std::vector<LayoutBlock> build_blocks(const std::vector<LayoutItem>& items,
                                      const std::vector<LayoutRow>& rows,
                                      const std::vector<OcrTable>& tables, const LayoutStats& stats,
                                      const TextSize& body);

}  // namespace zv::ocr::layout
