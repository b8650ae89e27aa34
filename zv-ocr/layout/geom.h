#pragma once
// The geometry of layout reconstruction: usable words, visual rows rebuilt from the word boxes
// alone (lines the engine reported on one visual row merged), the page measures every later
// threshold derives from, the cutting of rows into column segments, and the rule that joins the
// words of a segment. Coordinates are 32-bit floats in the pixels of the recognised image.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zv-ocr/lines.h"

namespace zv::ocr::layout {

struct LayoutWord {
    std::string text;  // trimmed, never empty
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
    bool operator==(const LayoutWord&) const = default;
};

struct LayoutRow {
    std::vector<LayoutWord> words;  // by left, at least one
    float top = 0;
    float bottom = 0;
    float left = 0;
    float right = 0;
    float height = 0;     // median word height
    float max_width = 0;  // the widest word, for searching the words by left
    float centre() const { return (top + bottom) / 2; }
    float box_height() const { return bottom - top; }
};

// A run of consecutive words of one row.
struct RowSegment {
    std::size_t first = 0;
    std::size_t count = 0;
    bool operator==(const RowSegment&) const = default;
};

struct LayoutStats {
    float median_height = 1;  // H, at least 1
    float word_gap = 0;
    float column_gap = 0;
    float row_pitch = 0;  // always > 0
    float row_gap = 0;    // never negative
};

// Floats ordered by IEEE total order.
inline bool total_less(float a, float b) { return std::strong_order(a, b) < 0; }

// Sorted by total order; the middle value, or the mean of the two middle values; 0 when empty.
float median(std::vector<float> values);

// Sorts the words by left and takes the row's box and median height. `words` is not empty.
LayoutRow build_row(std::vector<LayoutWord> words);

// How many accepted rows a row is compared with at most when it looks for the row to merge into.
// The look-back ends anyway four line heights up; only lines stacked on one another (hundreds of
// rows that stay apart within four line heights, where a page has a handful) reach the bound, and
// without it they would make the merge quadratic.
inline constexpr std::size_t kMaxMergeLookBack = 32;

// The usable words of each line made into rows, sorted by centre, rows on one visual row merged
// and sorted again.
std::vector<LayoutRow> build_rows(const std::vector<OcrLine>& lines);

// The page measures over the sorted rows.
LayoutStats page_stats(const std::vector<LayoutRow>& rows);

// A new segment before every word whose gap to the previous one is at least `gap` (a NaN gap
// never cuts).
std::vector<RowSegment> split_row_segments(const std::vector<LayoutWord>& words, float gap);

// For each row, whether it has more than one segment at the column gap.
std::vector<bool> column_flags(const std::vector<LayoutRow>& rows, const LayoutStats& stats);

// Ideographs, kana, CJK punctuation and full-width forms (not Hangul).
bool is_cjk(char32_t c);

// Whether a character is Hangul (jamo, compatibility jamo or a syllable).
bool is_hangul(char32_t c);

// "" or " " between the text so far and the next word of a segment.
std::string_view word_separator(std::string_view so_far, std::string_view next, float gap,
                                float median_height);

}  // namespace zv::ocr::layout
