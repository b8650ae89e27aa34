#pragma once
// Joining the lines of one text (a table cell over several rows, a paragraph, a list item) and
// the list markers that open an item.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zv::ocr::layout {

enum class LineJoin : std::uint8_t { Space, Nothing, DropHyphen };

// What goes between the text so far and the next line's text.
LineJoin line_separator(std::string_view so_far, std::string_view next);

// Appends `next` to `text` as `line_separator` says.
void join_line(std::string& text, std::string_view next);

struct BulletMarker {
    bool operator==(const BulletMarker&) const = default;
};
struct NumberMarker {
    std::uint32_t n = 0;
    bool operator==(const NumberMarker&) const = default;
};
struct TextMarker {
    std::string text;
    bool operator==(const TextMarker&) const = default;
};
using ListMarker = std::variant<BulletMarker, NumberMarker, TextMarker>;

// The marker at the start of a line and the item's text after it (leading white space removed,
// never empty, a view into `text`); none when the line opens no item.
std::optional<std::pair<ListMarker, std::string_view>> detect_list_marker(std::string_view text);

// A marker the engine read run together with the item's first word ("1.Press", "*Close",
// "a)Choose"): a number of one to three digits with its full stop or parenthesis, a dash bullet,
// or a letter with its parenthesis, directly followed by a capital letter (or a letter of a
// script without capitals). Such a line opens an item only beside another item (the block
// builder asks): alone, "-Mode" or "3.Release" may be just what it says.
std::optional<std::pair<ListMarker, std::string_view>> detect_joined_marker(std::string_view text);

// Whether the text, trimmed, is a list marker and nothing else.
bool is_bare_list_marker(std::string_view text);

}  // namespace zv::ocr::layout
