#pragma once
// What recognition reports: words with their boxes and the lines that hold them, and the compact
// JSON form in which lines travel to the pages, come back from them and are stored with a
// history item ("ocr_lines").

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"

namespace zv::ocr {

// One recognised word; its box is in pixels of the image given to recognition, origin top-left.
struct OcrWord {
    std::string text;
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const OcrWord&) const = default;
};

// One recognised line: the engine's text of the whole line and its words in the engine's order.
struct OcrLine {
    std::string text;
    std::vector<OcrWord> words;
    bool operator==(const OcrLine&) const = default;
};

// The lines without the words whose boxes lie inside one of `areas` (within a few pixels of
// it): what the engine reads in a code's modules is not text. A line left without words goes;
// one that lost words has the words left, spaced, as its text.
std::vector<OcrLine> without_words_within(std::vector<OcrLine> lines,
                                          std::span<const core::Rect> areas);

// The lines without the words whose box in `image` is a solid block of one colour unlike what
// lies beside it, shaped like a character cell: a terminal's cursor, which the engine reads as a
// glyph. A line left without words goes; one that lost words has the words left as its text.
std::vector<OcrLine> without_cursor_cells(std::vector<OcrLine> lines, core::ImageView image);

// Appends the shortest decimal that reads back as the same 32-bit float.
void write_json_float(std::string& out, float value);

// Appends {"text":..,"words":[{"text":..,"x":..,"y":..,"w":..,"h":..},..]}. A word whose box is
// not finite is left out, so that every written form reads back.
void write_ocr_line(std::string& out, const OcrLine& line);

// The stored form: a compact JSON array of line objects.
std::string serialize_ocr_lines(const std::vector<OcrLine>& lines);

// Reads the stored form back. Any fault (not an array, a missing, doubled or mistyped key,
// trailing bytes) makes the whole text unreadable; keys other than the known ones are skipped.
core::Result<std::vector<OcrLine>> deserialize_ocr_lines(std::string_view text);

}  // namespace zv::ocr
