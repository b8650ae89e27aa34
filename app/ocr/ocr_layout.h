#pragma once
// The page command `ocr_structure`: recognised lines sent back by a page, rebuilt into their
// layout (tables, paragraphs, lists, headings) and its renditions.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.h"
#include "zv-ocr/lines.h"

namespace zv::app {

// Words and lines together that one call may send.
inline constexpr std::size_t kMaxLayoutItems = 200'000;
// The texts of one call together, in bytes.
inline constexpr std::size_t kMaxLayoutTextBytes = 8 * 1024 * 1024;
// Coordinates are clamped to this magnitude before the layout sees them.
inline constexpr float kMaxLayoutCoordinate = 1'000'000.0f;

// The `lines` argument: lines as objects {"text","words"} or arrays [text, words], words as
// objects {"text","x","y","w","h"} or arrays [text, x, y, w, h]; the reader's message otherwise.
ArgRead<std::vector<ocr::OcrLine>> read_layout_lines(const nlohmann::json& v);

void add_ocr_layout_commands(CommandTable& table);

}  // namespace zv::app
