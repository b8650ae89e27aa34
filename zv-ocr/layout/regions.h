#pragma once
// The reading order of a page's regions: a side bar beside a page's content, or two columns of
// prose, are read one after the other, each as a whole, not row by row across the free band
// between them. Columns whose rows go together (a table, a form's labels and values, a menu's
// commands and shortcuts, line numbers beside code) stay one region read row by row.

#include <vector>

#include "zv-ocr/layout/geom.h"
#include "zv-ocr/lines.h"

namespace zv::ocr::layout {

// Rows on either side of a free band are one region each when the line spacing of one side is
// this many times the other's or more: a side bar's links and the text beside it are spaced
// each in their own way, the columns of a table, a form, a menu or code beside its line numbers
// alike. Row boxes are too rough for a finer test (the engine's box of a word can take in a few
// pixels of what lies around it).
inline constexpr float kOwnSpacing = 1.2f;
// ... unless this share of the rows of the side with fewer rows or more begin (their tops)
// within kTopReach median heights of a row across the band: a table whose cells wrap onto
// several lines in one column.
inline constexpr float kCellTops = 0.9f;
inline constexpr float kTopReach = 0.4f;
// Rows of more characters than this on average are prose (as for two-column tables); two sides
// of prose are two regions even when their rows line up.
inline constexpr float kProseRowChars = 28.0f;

// The page's sorted rows cut into regions in reading order: what lies above a stretch of rows
// that a free band divides, the stretch's left side, its right side, what lies below, each cut
// again the same way. A row that the band divides is cut into its two sides. Each region's rows
// are sorted by centre; a page that no band divides is one region holding `rows` as they are.
std::vector<std::vector<LayoutRow>> reading_regions(std::vector<LayoutRow> rows,
                                                    const LayoutStats& stats);

// Where each region of recognised lines lies, in reading order, each box a little larger than
// its words (by a quarter of the median height, never past the middle of the band beside it);
// nothing when the lines make one region. The recogniser reads each again on its own: read as
// one block, a side bar's links beside the text's lines come back misread and in pieces.
struct RegionBox {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};
std::vector<RegionBox> region_boxes(const std::vector<OcrLine>& lines);

}  // namespace zv::ocr::layout
