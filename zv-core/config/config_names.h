#pragma once
// The stored words of the settings enumerations, in declaration order: the value of an
// enumeration is its word's position in its list. The records' member keys are in their field
// tables (config_records.cpp).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "zv-core/image_types.h"

namespace zv::core::config_detail {

inline constexpr std::array<std::string_view, 2> kKeysModeNames{"all", "shortcuts"};
inline constexpr std::array<std::string_view, 4> kInputVizPositionNames{
    "bottomLeft", "bottomRight", "topCenter", "bottomCenter"};
inline constexpr std::array<std::string_view, 3> kInputVizSizeNames{"small", "large", "medium"};
inline constexpr std::array<std::string_view, 4> kClipboardModeNames{"image", "file", "both",
                                                                     "none"};
inline constexpr std::array<std::string_view, 2> kConflictPolicyNames{"increment", "timestamp"};
inline constexpr const auto& kImageFormatNames = kImageFormatWords;
inline constexpr std::array<std::string_view, 2> kJpegChromaNames{"444", "420"};
inline constexpr std::array<std::string_view, 12> kStepKindNames{
    "redact", "resize",    "ocr",      "tag",      "favorite", "collection",
    "save",   "copyImage", "copyPath", "copyText", "pin",      "watermark"};
inline constexpr std::array<std::string_view, 5> kColorFormatNames{"hex", "hexBare", "rgb", "hsl",
                                                                   "css"};
inline constexpr std::array<std::string_view, 2> kWatermarkKindNames{"text", "image"};
inline constexpr std::array<std::string_view, 3> kWatermarkFontNames{"sans", "serif", "mono"};
inline constexpr std::array<std::string_view, 10> kWatermarkPositionNames{
    "topLeft", "top",        "topRight", "left",        "center",
    "right",   "bottomLeft", "bottom",   "bottomRight", "tile"};

// A workflow step names its kind under this key.
inline constexpr std::string_view kStepKindKey = "kind";

// The hotkey actions' keys in the hotkeys record, in the actions' order.
inline constexpr std::array<std::string_view, 15> kHotkeyKeys{
    "region",    "activeWindow", "fullscreen",  "allMonitors", "lastRegion",
    "scrolling", "text",         "steps",       "gif",         "pinClipboard",
    "present",   "video",        "colorPicker", "pinLast",     "releasePins"};

// The position of `word` in `names`, compared byte for byte.
template <std::size_t N>
constexpr std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                              std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == word) return i;
    }
    return std::nullopt;
}

}  // namespace zv::core::config_detail
