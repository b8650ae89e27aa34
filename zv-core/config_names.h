/*
 * Maps the text in a settings document to small numbers and back through constexpr arrays.
 * index_of turns a word into its place in one array, and indexing that array with the number gives
 * the word again. The arrays hold views of string literals, so a view taken from them stays valid
 * for the whole run, and there is no state to set up or lock. Order is therefore part of the data:
 * moving or inserting an entry renumbers those after it, and the matching enumeration has to
 * change in step.
 */
#pragma once
// The stored words of the settings enumerations and the member keys of the settings records, in
// declaration order. The value of an enumeration is its word's position in its list.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zv::core::config_detail {

// The size is written out by hand, here and below. Too small a count fails to compile, but too
// large a one compiles and leaves empty views at the end, which index_of would then match for an
// empty word.
inline constexpr std::array<std::string_view, 2> kKeysModeNames{"all", "shortcuts"};
inline constexpr std::array<std::string_view, 4> kInputVizPositionNames{
    "bottomLeft", "bottomRight", "topCenter", "bottomCenter"};
inline constexpr std::array<std::string_view, 3> kInputVizSizeNames{"small", "large", "medium"};
// "none" is an ordinary word with position 3, distinct from the nullopt that index_of gives for an
// unknown word.
inline constexpr std::array<std::string_view, 4> kClipboardModeNames{"image", "file", "both",
                                                                     "none"};
inline constexpr std::array<std::string_view, 2> kConflictPolicyNames{"increment", "timestamp"};
inline constexpr std::array<std::string_view, 6> kImageFormatNames{"png",  "jpeg", "webp",
                                                                   "avif", "bmp",  "tiff"};
// The digits are text, not numbers: "420" is found at position 1.
inline constexpr std::array<std::string_view, 2> kJpegChromaNames{"444", "420"};
inline constexpr std::array<std::string_view, 12> kStepKindNames{
    "redact", "resize",    "ocr",      "tag",      "favorite", "collection",
    "save",   "copyImage", "copyPath", "copyText", "pin",      "watermark"};
// Whole words are compared, so "hex" gives 0 and "hexBare" gives 1 although one begins with the
// other.
inline constexpr std::array<std::string_view, 5> kColorFormatNames{"hex", "hexBare", "rgb", "hsl",
                                                                   "css"};
inline constexpr std::array<std::string_view, 2> kWatermarkKindNames{"text", "image"};
inline constexpr std::array<std::string_view, 3> kWatermarkFontNames{"sans", "serif", "mono"};
// The first nine run row by row through a three by three grid, so position = row * 3 + column:
// "center" is 1 * 3 + 1 = 4 and "bottomRight" is 8. "tile" at 9 lies outside the grid and has to
// stay after it for this to hold.
inline constexpr std::array<std::string_view, 10> kWatermarkPositionNames{
    "topLeft", "top",        "topRight", "left",        "center",
    "right",   "bottomLeft", "bottom",   "bottomRight", "tile"};

inline constexpr std::array<std::string_view, 14> kConfigKeys{
    "version",   "general", "capture", "hotkeys", "output", "history",   "privacy",
    "workflows", "colors",  "state",   "pins",    "clean",  "watermark", "phone"};
inline constexpr std::array<std::string_view, 10> kGeneralKeys{
    "language",    "theme",     "launchAtStartup", "showInTaskbar", "alwaysOnTop",
    "closeToTray", "trayClick", "toolbarMode",     "checkUpdates",  "autoUpdate"};
// Same order as CaptureOptionsField; for example "gifFps" is at 11, as is GifFps. A new key needs
// the same place in both.
inline constexpr std::array<std::string_view, 23> kCaptureOptionsKeys{
    "includeCursor", "showMagnifier", "showCrosshair",  "detectWindows", "detectElements",
    "confirmRegion", "showPreview",   "previewSeconds", "delaySeconds",  "fixedSizes",
    "openEditor",    "gifFps",        "gifMaxSecs",     "videoFps",      "videoAudio",
    "videoMaxSecs",  "videoMic",      "videoWebcam",    "ocrLanguage",   "ocrKeepLines",
    "windowCorners", "windowShadow",  "inputOverlay"};
inline constexpr std::array<std::string_view, 5> kInputVizOptionsKeys{"clicks", "keys", "keysMode",
                                                                      "position", "size"};
inline constexpr std::array<std::string_view, 15> kHotkeyKeys{
    "region",    "activeWindow", "fullscreen",  "allMonitors", "lastRegion",
    "scrolling", "text",         "steps",       "gif",         "pinClipboard",
    "present",   "video",        "colorPicker", "pinLast",     "releasePins"};
inline constexpr std::array<std::string_view, 7> kOutputKeys{
    "autoSave", "saveDir", "clipboard", "filePattern", "conflict", "copyPathAfterSave", "image"};
inline constexpr std::array<std::string_view, 12> kFormatOptionsKeys{
    "format",       "jpegQuality", "jpegChroma",  "jpegProgressive",
    "webpLossless", "webpQuality", "avifQuality", "avifSpeed",
    "optimizePng",  "maxWidth",    "maxHeight",   "stripMetadata"};
// Positions mean something only within their own list: "enabled" is 0 here but 2 in kWorkflowKeys.
inline constexpr std::array<std::string_view, 2> kHistoryOptionsKeys{"enabled", "keep"};
inline constexpr std::array<std::string_view, 4> kPrivacyOptionsKeys{
    "autoRedactInEditor", "storeWindowTitles", "storeText", "excludedApps"};
inline constexpr std::array<std::string_view, 5> kWorkflowKeys{"id", "name", "enabled", "when",
                                                               "steps"};
inline constexpr std::array<std::string_view, 4> kConditionsKeys{"app", "titleContains",
                                                                 "textContains", "sources"};
inline constexpr std::array<std::string_view, 1> kColorOptionsKeys{"format"};
inline constexpr std::array<std::string_view, 5> kStateKeys{"lastRegion", "firstRunDone",
                                                            "setupDone", "onboarding", "colors"};
inline constexpr std::array<std::string_view, 4> kRectKeys{"x", "y", "w", "h"};
inline constexpr std::array<std::string_view, 4> kOnboardingKeys{"captured", "pinned",
                                                                 "openedHistory", "dismissed"};
inline constexpr std::array<std::string_view, 1> kPinOptionsKeys{"restore"};
inline constexpr std::array<std::string_view, 5> kCleanOptionsKeys{
    "hideIcons", "solidWallpaper", "wallpaperColor", "includeScreenshots", "dndHint"};
inline constexpr std::array<std::string_view, 2> kPhoneOptionsKeys{"enabled", "port"};
inline constexpr std::array<std::string_view, 4> kWatermarkOptionsKeys{"presets", "autoPreset",
                                                                       "onSave", "onCopy"};
inline constexpr std::array<std::string_view, 3> kPresetKeys{"id", "name", "spec"};
// Runs parallel to WatermarkSpecField, from "kind" at 0 to "gap" at 13.
inline constexpr std::array<std::string_view, 14> kSpecKeys{
    "kind",  "text",  "font",    "bold",     "fontSize", "color", "shadow",
    "image", "scale", "opacity", "position", "margin",   "angle", "gap"};

// The position of `word` in `names`, compared byte for byte.
template <std::size_t N>
constexpr std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                              std::string_view word) {
    // A linear scan in which the first match wins, so a word entered twice in a list would never
    // yield its later position.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == word) return i;
    }
    // Reached for any word not in the list, including one that differs only in case, such as "PNG"
    // against "png".
    return std::nullopt;
}

}  // namespace zv::core::config_detail
