#pragma once
// The small pure routines that read and check the settings values kept as free text: cleaned
// texts, fixed capture sizes, colours and folder paths. None of them fails; a text that cannot be
// read gives none or false and the caller decides what takes its place.
//
// Characters are Unicode scalar values and every limit counts them, never bytes. Control
// characters are U+0000 to U+001F and U+007F to U+009F; trimming removes Unicode White_Space.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

// Bounds of a fixed capture size, each side in pixels.
inline constexpr std::int32_t kMinFixedSide = 1;
inline constexpr std::int32_t kMaxFixedSide = 16384;
// The saved colour list keeps at most this many entries.
inline constexpr std::size_t kMaxSavedColors = 20;

bool is_control_char(char32_t c);

// Removes the control characters, keeps the first `max_chars` of the rest, then trims.
std::string clean_text(std::string_view text, std::size_t max_chars);
// The text without its control characters.
std::string remove_control_chars(std::string_view text);

struct FixedSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const FixedSize&) const = default;
};
// One entry "W x H" ("×" and spaces allowed, either letter case of x), each side 1 to 16384.
std::optional<FixedSize> parse_fixed_size(std::string_view entry);
// The sizes of the entries that parse, in list order.
std::vector<FixedSize> parse_fixed_sizes(std::span<const std::string> entries);

// A 24-bit colour: red in bits 16 to 23, green 8 to 15, blue 0 to 7.
using Rgb24 = std::uint32_t;

// "#" and six upper-case hexadecimal digits ("#2B2F36").
std::string canonical_color_text(Rgb24 color);
// Six hexadecimal digits after trimming and one optional "#".
std::optional<Rgb24> parse_hex_color(std::string_view text);
// Exactly "#" and six hexadecimal digits, no trimming.
bool is_hex_color(std::string_view text);
// Hexadecimal (#abc, #aabbcc, 0xaabbcc, abc), rgb()/rgba(), hsl()/hsla() and the CSS declaration
// forms "color: …;" and "--name: …".
std::optional<Rgb24> parse_color(std::string_view text);
// Hue in degrees, saturation and lightness from 0 to 1.
Rgb24 hsl_to_rgb(double hue, double saturation, double lightness);

// An absolute path on this system: a trimmed text that begins with "/" and holds no control
// character. A leading "//" (the form a network path takes elsewhere) counts only when its third
// character is neither "." nor "?" and the text has at least five characters; a text that begins
// with "//." or "//?" (a device path elsewhere) never counts.
bool is_absolute_path(std::string_view text);

// The canonical texts of the entries that parse as colours, without repeats, at most 20.
std::vector<std::string> normalize_saved_colors(std::span<const std::string> entries);

}  // namespace zv::core
