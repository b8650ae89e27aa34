/*
 * Translates settings enumerations to their stored words and back, compares workflow steps and
 * reads hotkey bindings. A word table is indexed by the numeric value of its enumeration, so the
 * two must keep the same order. name_of goes from value to word; strict_from, lenient_from and
 * field_of look the word up with index_of and differ in what an unlisted one gives: an error, the
 * last value or nothing.
 */
#include "zv-core/config/config.h"

#include <string>

#include "zv-core/config/config_decode.h"
#include "zv-core/config/config_names.h"
#include "zv-core/unicode.h"

namespace zv::core {

using namespace config_detail;

namespace {

template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
    const auto i = static_cast<std::size_t>(value);
    // A value past the end of the table gives an empty view instead of an out-of-range read.
    return i < N ? names[i] : std::string_view{};
}

// E appears only in the result, so callers name it, while N is deduced from the table.
template <typename E, std::size_t N>
Result<E> strict_from(const std::array<std::string_view, N>& names, std::string_view word) {
    if (auto i = index_of(names, word)) return static_cast<E>(*i);
    return fail_text(unknown_variant_message(word, names));
}

// The catch-all is the last word of the list.
template <typename E, std::size_t N>
E lenient_from(const std::array<std::string_view, N>& names, std::string_view word) {
    // In a two-word table an unlisted word gives index 1, which is Shortcuts for KeysMode. A value
    // appended to such an enumeration and its table becomes the new fallback.
    return static_cast<E>(index_of(names, word).value_or(N - 1));
}

template <typename E, std::size_t N>
std::optional<E> field_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    if (auto i = index_of(keys, key)) return static_cast<E>(*i);
    return std::nullopt;
}

}  // namespace

// The defaulted equality of Workflow and Config reaches each step through this. Two Resize steps
// with max 800 are equal whatever their tag or folder holds. A new kind with a member of its own
// needs a case here; under default, two steps that differ in it would count as equal.
bool Step::operator==(const Step& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case StepKind::Resize:
            return max == other.max;
        case StepKind::Tag:
            return tag == other.tag;
        case StepKind::Collection:
            return name == other.name;
        case StepKind::Save:
            return folder == other.folder;
        case StepKind::Watermark:
            return preset == other.preset;
        default:
            return true;
    }
}

// The values come from the member initialisers in config.h, so a default is changed there.
Config default_config() { return Config{}; }
General default_general() { return General{}; }
CaptureOptions default_capture_options() { return CaptureOptions{}; }
Hotkeys default_hotkeys() { return Hotkeys{}; }

std::optional<std::string> hotkey_binding(const Hotkeys& hotkeys, HotkeyAction action) {
    const auto& slot = hotkeys[action];
    if (!slot) return std::nullopt;
    // A slot of blanks counts as unbound, and " Alt+F1 " gives "Alt+F1". The result is a copy, so
    // it stays valid after the hotkeys change.
    const std::string_view trimmed = trim_unicode(*slot);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string_view keys_mode_name(KeysMode v) { return name_of(kKeysModeNames, v); }
std::string_view input_viz_position_name(InputVizPosition v) {
    return name_of(kInputVizPositionNames, v);
}
std::string_view input_viz_size_name(InputVizSize v) { return name_of(kInputVizSizeNames, v); }
std::string_view clipboard_mode_name(ClipboardMode v) { return name_of(kClipboardModeNames, v); }
std::string_view conflict_policy_name(ConflictPolicy v) { return name_of(kConflictPolicyNames, v); }
std::string_view image_format_name(ImageFormat v) { return name_of(kImageFormatNames, v); }
std::string_view jpeg_chroma_name(JpegChroma v) { return name_of(kJpegChromaNames, v); }
std::string_view step_kind_name(StepKind v) { return name_of(kStepKindNames, v); }
std::string_view color_format_name(ColorFormat v) { return name_of(kColorFormatNames, v); }
std::string_view watermark_kind_name(WatermarkKind v) { return name_of(kWatermarkKindNames, v); }
std::string_view watermark_font_name(WatermarkFont v) { return name_of(kWatermarkFontNames, v); }
std::string_view watermark_position_name(WatermarkPosition v) {
    return name_of(kWatermarkPositionNames, v);
}
std::string_view hotkey_action_key(HotkeyAction v) { return name_of(kHotkeyKeys, v); }

Result<ClipboardMode> clipboard_mode_from_str(std::string_view word) {
    return strict_from<ClipboardMode>(kClipboardModeNames, word);
}
Result<ConflictPolicy> conflict_policy_from_str(std::string_view word) {
    return strict_from<ConflictPolicy>(kConflictPolicyNames, word);
}
Result<ImageFormat> image_format_from_str(std::string_view word) {
    return strict_from<ImageFormat>(kImageFormatNames, word);
}
Result<JpegChroma> jpeg_chroma_from_str(std::string_view word) {
    return strict_from<JpegChroma>(kJpegChromaNames, word);
}
Result<StepKind> step_kind_from_str(std::string_view word) {
    return strict_from<StepKind>(kStepKindNames, word);
}
Result<WatermarkKind> watermark_kind_from_str(std::string_view word) {
    return strict_from<WatermarkKind>(kWatermarkKindNames, word);
}
Result<WatermarkFont> watermark_font_from_str(std::string_view word) {
    return strict_from<WatermarkFont>(kWatermarkFontNames, word);
}
Result<WatermarkPosition> watermark_position_from_str(std::string_view word) {
    return strict_from<WatermarkPosition>(kWatermarkPositionNames, word);
}
KeysMode keys_mode_from_str(std::string_view word) {
    return lenient_from<KeysMode>(kKeysModeNames, word);
}
InputVizPosition input_viz_position_from_str(std::string_view word) {
    return lenient_from<InputVizPosition>(kInputVizPositionNames, word);
}
// Medium is declared after Large, which makes it the size an unlisted word falls back to.
InputVizSize input_viz_size_from_str(std::string_view word) {
    return lenient_from<InputVizSize>(kInputVizSizeNames, word);
}
// An unlisted word builds no error message; the caller decides what a missing format means.
std::optional<ColorFormat> color_format_from_str(std::string_view word) {
    return field_of<ColorFormat>(kColorFormatNames, word);
}

}  // namespace zv::core
