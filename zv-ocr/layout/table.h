#pragma once
// Tables in recognised text: cutting one row into the cells of a table's columns, and the test
// for a cell text that is a number or an amount.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zv-ocr/layout/geom.h"

namespace zv::ocr::layout {

// A free band between two columns; n boundaries make n + 1 columns.
struct ColumnBoundary {
    float start = 0;
    float end = 0;
};

// One cell's worth of a row: the columns it occupies (inclusive) and its joined words.
struct CellPiece {
    std::size_t first_col = 0;
    std::size_t last_col = 0;
    std::string text;
    bool operator==(const CellPiece&) const = default;
};

// The row's words cut into pieces, left to right; consecutive pieces never share a column.
// `words` and `boundaries` are not empty.
std::vector<CellPiece> assign_table_cells(const std::vector<LayoutWord>& words,
                                          const std::vector<ColumnBoundary>& boundaries,
                                          float median_height, float column_gap);

// Whether a cell text is a number or an amount ("1,234.50", "€ 1 200", "12 kg", "USD 40").
bool is_numeric_text(std::string_view text);

}  // namespace zv::ocr::layout
