#pragma once
// Which field of a settings record a member key names. Each matcher compares the key, after its
// JSON escapes are decoded, byte for byte with the record's keys (case matters, no trimming, no
// aliases) and gives none for any other key, whose value the caller then skips. The enumerators
// stand in the record's declaration order.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zv-core/config.h"

namespace zv::core {

enum class GeneralField : std::uint8_t {
    Language,
    Theme,
    LaunchAtStartup,
    ShowInTaskbar,
    AlwaysOnTop,
    CloseToTray,
    TrayClick,
    ToolbarMode,
    CheckUpdates,
    AutoUpdate,
};
enum class CaptureOptionsField : std::uint8_t {
    IncludeCursor,
    ShowMagnifier,
    ShowCrosshair,
    DetectWindows,
    DetectElements,
    ConfirmRegion,
    ShowPreview,
    PreviewSeconds,
    DelaySeconds,
    FixedSizes,
    OpenEditor,
    GifFps,
    GifMaxSecs,
    VideoFps,
    VideoAudio,
    VideoMaxSecs,
    VideoMic,
    VideoWebcam,
    OcrLanguage,
    OcrKeepLines,
    WindowCorners,
    WindowShadow,
    InputOverlay,
};
enum class InputVizOptionsField : std::uint8_t { Clicks, Keys, KeysMode, Position, Size };
enum class OutputField : std::uint8_t {
    AutoSave,
    SaveDir,
    Clipboard,
    FilePattern,
    Conflict,
    CopyPathAfterSave,
    Image,
};
enum class FormatOptionsField : std::uint8_t {
    Format,
    JpegQuality,
    JpegChroma,
    JpegProgressive,
    WebpLossless,
    WebpQuality,
    AvifQuality,
    AvifSpeed,
    OptimizePng,
    MaxWidth,
    MaxHeight,
    StripMetadata,
};
enum class PrivacyOptionsField : std::uint8_t {
    AutoRedactInEditor,
    StoreWindowTitles,
    StoreText,
    ExcludedApps,
};
enum class WorkflowField : std::uint8_t { Id, Name, Enabled, When, Steps };
enum class ConditionsField : std::uint8_t { App, TitleContains, TextContains, Sources };
enum class CleanOptionsField : std::uint8_t {
    HideIcons,
    SolidWallpaper,
    WallpaperColor,
    IncludeScreenshots,
    DndHint,
};
enum class WatermarkSpecField : std::uint8_t {
    Kind,
    Text,
    Font,
    Bold,
    FontSize,
    Color,
    Shadow,
    Image,
    Scale,
    Opacity,
    Position,
    Margin,
    Angle,
    Gap,
};

std::optional<GeneralField> general_field_from_key(std::string_view key);
std::optional<CaptureOptionsField> capture_options_field(std::string_view key);
std::optional<InputVizOptionsField> input_viz_options_field(std::string_view key);
std::optional<HotkeyAction> hotkey_action_from_key(std::string_view key);
std::optional<OutputField> output_field(std::string_view key);
std::optional<FormatOptionsField> format_options_field(std::string_view key);
std::optional<PrivacyOptionsField> privacy_options_field(std::string_view key);
std::optional<WorkflowField> workflow_field(std::string_view key);
std::optional<ConditionsField> conditions_field(std::string_view key);
std::optional<CleanOptionsField> clean_options_field(std::string_view key);
std::optional<WatermarkSpecField> watermark_spec_field(std::string_view key);

}  // namespace zv::core
