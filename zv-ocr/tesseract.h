#pragma once
// The running program's recognition engine: Tesseract over the trained data of one folder. Each
// recognition has a Tesseract instance of its own, so calls on different threads never share one;
// an instance that has recognised is kept loaded for the next recognition in its language.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zv-ocr/engine.h"

namespace zv::ocr {

// Tesseract's own limit is far larger; larger images are fitted first so recognition stays
// bounded in time and memory.
inline constexpr std::uint32_t kTesseractMaxDimension = 10000;

// Rows of text shorter than this many pixels (from the tallest glyph's top to the lowest
// descender) are read at twice the size: the engine misreads small glyphs far more often ("l" as
// "i", a space dropped, a column split). Text of about 20 px and more is read as it is; doubling it
// gains nothing and costs time.
inline constexpr float kSmallTextRowHeight = 21;
// Runs of ink rows shorter than this are rules and borders, not text.
inline constexpr std::uint32_t kMinTextRowHeight = 4;
// How far from the background a grey value must be to count as ink.
inline constexpr int kInkContrast = 96;

// The commonest value of a grey plane: the picture's background.
std::uint8_t background_grey(const std::vector<std::uint8_t>& grey);

// The typical height of the rows of text in a grey picture: the rows of pixels holding ink (at
// least two pixels far from the background) form runs, one per line of text or row of a table;
// the median run height, or 0 when there is none.
float text_row_height(const std::vector<std::uint8_t>& grey, std::uint32_t width,
                      std::uint32_t height);

// Thin ruling lines (a table's grid, a frame, a field's border, an underline) are no text: the
// engine reads them as letters ("|", "[", "_") or, where they cross rows of text, loses the rows
// altogether, a dark page's grid most of all. A rule is a run of at least kMinRuleLength pixels
// along a row or a column that stands kRuleContrast or more from the grey on both its sides, in a
// band at most kMaxRuleThickness pixels across; strokes of large letters, bars and pictures are
// thicker and stay. `scale` multiplies both lengths (2 for a doubled picture). Each rule is painted
// over with the nearest grey beside its band, so a shaded header row keeps its own shade.
inline constexpr std::uint32_t kMinRuleLength = 40;
inline constexpr std::uint32_t kMaxRuleThickness = 3;
inline constexpr int kRuleContrast = 24;
void erase_rules(std::vector<std::uint8_t>& grey, std::uint32_t width, std::uint32_t height,
                 std::uint32_t scale = 1);

// The grey plane the engine reads: the luma of the picture without its ruling lines, doubled
// (smoothly) when its text rows are small and the doubled picture still fits the engine, and turned
// to dark text on a light background when the background is dark (the engine reads light-on-dark
// text far worse).
struct EngineGrey {
    std::vector<std::uint8_t> grey;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float enlarged = 1;  // 2 when doubled: the engine's boxes are divided by it
};
EngineGrey grey_for_engine(const core::ImageView& image);

// The engine now and then takes a period inside a word (a file name, an address, a version
// number) for the end of a sentence and splits the word after it ("report. pdf"); the box it
// cuts for the second part misses the ink at the cut, so the gap is measured on the ink. After
// a sentence's period, the space and the period's own right side leave at least half the line's
// word height blank in the fonts of screens; a period inside a word leaves about what stands
// between two letters, a third of it. Where the engine's line splits after a period between
// letters or digits and the ink gap is below this share of the line's median word height, the
// two words are one again (in the line's text as well). `grey` is the plane the engine read, the
// lines' boxes in the picture's pixels.
inline constexpr float kSplitPeriodGap = 0.45f;
void mend_split_periods(std::vector<OcrLine>& lines, const EngineGrey& grey);

// The trained-data folder: $TESSDATA_PREFIX when set, else the system's folder.
std::filesystem::path default_tessdata_dir();

// The user's languages as BCP-47 tags, most wanted first, from $LANGUAGE, $LC_ALL,
// $LC_MESSAGES and $LANG ("ko_KR.UTF-8" gives "ko-KR"; "C" and "POSIX" give nothing).
std::vector<std::string> profile_language_tags();

// The engine over the trained data in `data_dir`; `profile` lists the user's languages.
std::unique_ptr<OcrEngine> make_tesseract_engine(std::filesystem::path data_dir,
                                                 std::vector<std::string> profile);

}  // namespace zv::ocr
