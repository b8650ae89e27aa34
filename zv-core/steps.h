#pragma once
// The recorded step guide's texts and its bundles: the caption of a step made from the phrase
// templates, the cleaning of titles and captions the user types, and the ZIP bundle with its web
// page, Markdown file or numbered list beside the step images.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/zip.h"

namespace zv::core {

// The eight caption templates of the interface language ("steps.say.<name>").
struct StepPhrases {
    std::string click_label;         // "Click '{label}'"
    std::string click_window;        // "Click in {window}"
    std::string click;               // "Click"
    std::string right_click_label;   // "Right-click '{label}'"
    std::string right_click;         // "Right-click"
    std::string double_click_label;  // "Double-click '{label}'"
    std::string key;                 // "Press {combo}"
    std::string window;              // "Switch to {window}"
};
// The phrase names in the order of StepPhrases.
// clang-format off
inline constexpr std::string_view kStepPhraseNames[] = {
    "clickLabel", "clickWindow", "click", "rightClickLabel",
    "rightClick", "doubleClickLabel", "key", "window"};
// clang-format on

// What the user did in a step.
struct StepAction {
    enum class Kind : std::uint8_t { Click, Key, Window };
    Kind kind = Kind::Click;
    std::uint8_t button = 0;  // Click: 0 left, 1 right, 2 middle
    bool dbl = false;         // Click: the first press of a double click
    std::string combo;        // Key
    bool operator==(const StepAction&) const = default;
};

// A step's caption: the phrase for its action, filled with the label, the window text (the
// trimmed title, else the app without ".exe"), the app and the key combination.
std::string format_step_caption(const StepPhrases& phrases, const StepAction& action,
                                const std::optional<std::string>& label, std::string_view title,
                                std::string_view app);

// The longest document title and step caption kept, in characters.
inline constexpr std::size_t kMaxStepTitleChars = 120;
inline constexpr std::size_t kMaxStepTextChars = 500;
// A title as the user typed it: control characters left out, the first 120 characters kept,
// trimmed.
std::string clean_step_title(std::string_view text);
// A caption likewise, keeping line feeds, the first 500 characters kept, trimmed.
std::string clean_step_text(std::string_view text);

// ---- the bundles ------------------------------------------------------------------------------

enum class StepsBundleKind : std::uint8_t { Html = 0, Markdown = 1, Images = 2 };

struct StepExportItem {
    std::vector<std::uint8_t> png;  // the marked screenshot
    std::string text;               // the caption
    std::string time;               // HH:MM:SS
    std::string app;
    std::string title;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// "images/step-07.png": the number with at least two digits.
std::string step_image_name(std::size_t n);
// The caption heading of step n: the trimmed text, else "steps.stepN" with the number.
std::string step_heading(std::string_view text, std::string_view step_n, std::size_t n);
// Time, app and title, those not blank, trimmed and joined with " · ".
std::string step_meta(const StepExportItem& item);

// The ZIP bundle: the document of its kind ("index.html", "steps.md" or "steps.txt") first, then
// every step image under its name, all stored and stamped with `timestamp`.
ZipResult<std::vector<std::uint8_t>> write_steps_export(
    std::string_view title, const std::vector<StepExportItem>& items, StepsBundleKind kind,
    std::string_view started, std::string_view language, std::string_view step_n,
    std::string_view recorded_at, const ZipTimestamp& timestamp);

// The documents alone, as the bundle holds them.
std::string steps_html(std::string_view title, const std::vector<StepExportItem>& items,
                       std::string_view started, std::string_view language, std::string_view step_n,
                       std::string_view recorded_at);
std::string steps_markdown(std::string_view title, const std::vector<StepExportItem>& items,
                           std::string_view started, std::string_view step_n,
                           std::string_view recorded_at);
std::string steps_text(const std::vector<StepExportItem>& items);

}  // namespace zv::core
