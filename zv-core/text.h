#pragma once
// Text for the native windows: fonts that turn code points into coverage masks, and the drawing
// and measuring of UTF-8 text on a `Canvas`. Two fonts stand behind one interface: FreeType
// rendering of the DejaVu faces (standing in for the system UI faces the windows ask for by
// name), and a block font whose every glyph is a filled box of known size, for tests that check
// where text lands.
//
// A font caches its glyphs and is not safe to share between threads; open one per thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/gfx.h"

namespace zv::core {

// Vertical metrics in whole pixels. A line box is `ascent` above the baseline and `descent`
// below it; lines follow each other `line_height` apart.
struct FontMetrics {
    std::int32_t ascent = 0;
    std::int32_t descent = 0;
    std::int32_t line_height = 0;
};

// One rendered glyph: a coverage mask whose top-left corner lies `left` pixels right of the pen
// and `top` pixels above the baseline; the pen then moves `advance` pixels (fractional).
struct Glyph {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> coverage;  // width * height bytes, rows top-down
    float advance = 0;
};

class Font {
public:
    virtual ~Font() = default;
    virtual FontMetrics metrics() const = 0;
    // The glyph of a code point (the font's missing-glyph form when it has none). The reference
    // stays valid for the font's lifetime.
    virtual const Glyph& glyph(char32_t code_point) = 0;
};

// What a window asks for: a face name, a weight (400 normal, 600 semibold, 700 bold) and the
// character height in pixels (the em size).
struct FontSpec {
    std::string face = "Segoe UI";
    std::uint32_t weight = 400;
    float pixel_height = 13.0f;
};

// The DejaVu file that stands in for a face: monospaced faces map to DejaVu Sans Mono, serif
// faces to DejaVu Serif, every other face (the UI faces among them) to DejaVu Sans; weights from
// 600 up take the bold file.
std::filesystem::path font_file_for(std::string_view face, std::uint32_t weight);

// A FreeType font for the given FontSpec. Fails with Other when the font file cannot be loaded.
Result<std::unique_ptr<Font>> open_font(const FontSpec& spec);
Result<std::unique_ptr<Font>> open_font_file(const std::filesystem::path& file, float pixel_height);

// The block font: every glyph other than white space is a box of `box_width` x `box_height`
// fully covered pixels, `box_left` right of the pen, its bottom on the baseline; every glyph,
// white space included, advances `advance` pixels.
struct BlockFontMetrics {
    std::int32_t advance = 8;
    std::int32_t box_left = 1;
    std::int32_t box_width = 6;
    std::int32_t box_height = 9;
    std::int32_t ascent = 10;
    std::int32_t descent = 3;
};
std::unique_ptr<Font> make_block_font(const BlockFontMetrics& metrics = {});

// Code points of UTF-8 text; malformed sequences become U+FFFD.
std::u32string decode_utf8(std::string_view text);

struct TextSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const TextSize&) const = default;
};

// The extent of the text: the widest line's advance and line_height per line ("\n" starts a
// new line). Empty text has width 0 and one line's height.
TextSize measure_text(Font& font, std::string_view text);

// Draws the text with the top of its first line box at `top_left` (the baseline lies `ascent`
// lower); glyph masks are blended in `color`.
void draw_text(Canvas& canvas, Font& font, Point top_left, std::string_view text, Color color);

// The text cut to fit `max_width` on one line, ending in "…" when it had to be cut; the whole
// text when it fits, "" when not even the ellipsis fits.
std::string ellipsize(Font& font, std::string_view text, std::int32_t max_width);

}  // namespace zv::core
