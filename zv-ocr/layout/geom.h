#pragma once
// The geometry of layout reconstruction: usable words, visual rows rebuilt from the word boxes
// alone (lines the engine reported on one visual row merged), the page measures every later
// threshold derives from, the cutting of rows into column segments, and the rule that joins the
// words of a segment. Coordinates are 32-bit floats in the pixels of the recognised image.

#include <compare>
#include <cstddef>
#include <cstdint>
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
    float letters = 0;    // the size of its letters (measure_letters); its height until measured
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

// How far a word's letters reach up and down, from its characters: to the x-height only
// ("measures"), to the capitals' height ("ONE", "1,204", "tree"), to the ascenders' ("Title",
// "old"), to the height of CJK and Hangul characters; and below the baseline not at all, a
// little (a comma, a parenthesis) or by a descender ("g", "p"). Words whose characters say
// nothing (punctuation alone, scripts this does not know) have an unknown top.
enum class LetterTop : std::uint8_t { Unknown, X, Capital, Ascender, Cjk };
enum class LetterBottom : std::uint8_t { Baseline, Little, Descender };
struct LetterShape {
    LetterTop top = LetterTop::Unknown;
    LetterBottom bottom = LetterBottom::Baseline;
    bool operator==(const LetterShape&) const = default;
};
LetterShape letter_shape(std::string_view text);

// The size of each row's letters, as the height of a capital letter: a word box hugs the word's
// ink, so "summer" stands lower than "North" and "Spring" taller, in the same font; each word's
// box height is divided by the share of a capital's height its letters span, and the row takes
// the median. The shares are those of common sans fonts (x-height 0.75, ascenders 1.04,
// descenders 0.32 of a capital). Unless the page shows that its boxes follow the letters (words
// with descenders taller than the words of capitals and ascenders beside them, or words of
// x-height letters lower), and for a row without a word of a known shape, a row's size is its
// `height`.
std::vector<float> row_letter_sizes(const std::vector<LayoutRow>& rows);
// Sets each row's `letters` to its size by `row_letter_sizes`.
void measure_letters(std::vector<LayoutRow>& rows);

// Letters this many times the size of the body text's make a heading (and keep a title out of
// the table under it).
inline constexpr float kHeadingRatio = 1.25f;
// Word boxes kHeadingRatio times as tall make a heading too when the letters are at least this
// many times as large: at small sizes a pixel more or less in a box moves the letters' measure
// by a tenth (a title 1.4 times the body's size in 17 px text measures 1.24), while boxes taller
// by descenders alone come with letters no larger than the body's.
inline constexpr float kLargerLetters = 1.1f;

// The size of a text: its word boxes' height and its letters' size (those of a row, or the
// medians of a page's rows).
struct TextSize {
    float height = 0;
    float letters = 0;
};
// Whether `a` is set in larger type than `b`, by the two rules above. Not when a measure is NaN.
bool larger_type(const TextSize& a, const TextSize& b);

// Ideographs, kana, CJK punctuation and full-width forms (not Hangul).
bool is_cjk(char32_t c);

// Whether a character is Hangul (jamo, compatibility jamo or a syllable).
bool is_hangul(char32_t c);

// "" or " " between the text so far and the next word of a segment.
std::string_view word_separator(std::string_view so_far, std::string_view next, float gap,
                                float median_height);

}  // namespace zv::ocr::layout
