#pragma once
// Tables in recognised text: cutting one row into the cells of a table's columns, and the test
// for a cell text that is a number or an amount.

#include <cstddef>
#include <optional>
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

// One cell of a detected table. A covered cell lies under the span of a cell to its left (empty
// text, colspan 1); the covering cell carries the colspan.
struct OcrCell {
    std::string text;
    std::size_t colspan = 1;
    bool covered = false;
    bool operator==(const OcrCell&) const = default;
};

// A detected table: at least two rows of cells, at least two columns, one numeric flag per
// column; first_row..last_row are the source rows it covers (indexes into the sorted rows of
// its region).
struct OcrTable {
    std::vector<std::vector<OcrCell>> cells;
    std::vector<bool> numeric;
    std::size_t first_row = 0;
    std::size_t last_row = 0;
    bool header = false;
};

// Whether rows first..last of the sorted rows are a table (grown by neighbouring rows that fit
// its columns, never above `min_first_row`); nothing when they are not.
std::optional<OcrTable> detect_tables(const std::vector<LayoutRow>& rows, std::size_t first,
                                      std::size_t last, std::size_t min_first_row,
                                      const LayoutStats& stats);

// Whether a cell text is a number or an amount ("1,234.50", "€ 1 200", "12 kg", "USD 40").
bool is_numeric_text(std::string_view text);

}  // namespace zv::ocr::layout
