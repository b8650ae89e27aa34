#pragma once
// The settings document "config.json" as the program holds it: `Config` and its section records,
// their defaults, and the operations that read, repair, load and save it.
//
// Members are declared in the document's key order, which is also the order the writer emits and
// the order of the positional (array) form the reader accepts. A default-constructed record is the
// record's default, so `Config{}` is the default document.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image_types.h"

namespace zv::core {

// The format version this program writes; normalisation sets every document to it.
inline constexpr std::uint32_t kConfigVersion = 1;

// ---- general ------------------------------------------------------------------------------------

struct General {
    std::string language = "system";
    std::string theme = "system";
    bool launch_at_startup = false;
    bool show_in_taskbar = true;
    bool always_on_top = false;
    bool close_to_tray = true;
    std::string tray_click = "open";
    bool toolbar_mode = false;
    bool check_updates = true;
    bool auto_update = true;

    bool operator==(const General&) const = default;
};

// ---- capture ------------------------------------------------------------------------------------

enum class KeysMode : std::uint8_t { All, Shortcuts };
enum class InputVizPosition : std::uint8_t { BottomLeft, BottomRight, TopCenter, BottomCenter };
enum class InputVizSize : std::uint8_t { Small, Large, Medium };

struct InputVizOptions {
    bool clicks = false;
    bool keys = false;
    KeysMode keys_mode = KeysMode::Shortcuts;
    InputVizPosition position = InputVizPosition::BottomCenter;
    InputVizSize size = InputVizSize::Medium;

    bool operator==(const InputVizOptions&) const = default;
};

struct CaptureOptions {
    bool include_cursor = false;
    bool show_magnifier = true;
    bool show_crosshair = true;
    bool detect_windows = true;
    bool detect_elements = false;
    bool confirm_region = false;
    bool show_preview = true;
    std::uint32_t preview_seconds = 6;
    std::uint32_t delay_seconds = 3;
    std::vector<std::string> fixed_sizes{"800x600", "1280x720", "1920x1080", "300x250"};
    bool open_editor = false;
    std::uint32_t gif_fps = 15;
    std::uint32_t gif_max_secs = 30;
    std::uint32_t video_fps = 30;
    bool video_audio = true;
    std::uint32_t video_max_secs = 600;
    bool video_mic = false;
    bool video_webcam = false;
    std::string ocr_language;
    bool ocr_keep_lines = true;
    bool window_corners = false;
    bool window_shadow = false;
    InputVizOptions input_overlay;

    bool operator==(const CaptureOptions&) const = default;
};

// ---- hotkeys ------------------------------------------------------------------------------------

// The fifteen hotkey slots in their fixed order; slot n registers as hotkey identifier n + 1.
enum class HotkeyAction : std::uint8_t {
    Region,
    ActiveWindow,
    Fullscreen,
    AllMonitors,
    LastRegion,
    Scrolling,
    Text,
    Steps,
    Gif,
    PinClipboard,
    Present,
    Video,
    ColorPicker,
    PinLast,
    ReleasePins,
};
inline constexpr std::size_t kHotkeyActionCount = 15;

// One binding text per slot, or none for an unbound slot. Texts are kept exactly as written.
struct Hotkeys {
    std::array<std::optional<std::string>, kHotkeyActionCount> bindings{
        std::optional<std::string>{"PrintScreen"},
        std::optional<std::string>{"Alt+PrintScreen"},
        std::optional<std::string>{"Ctrl+PrintScreen"},
        std::optional<std::string>{"Ctrl+Shift+PrintScreen"},
        std::optional<std::string>{"Shift+PrintScreen"},
        std::optional<std::string>{"Ctrl+Alt+PrintScreen"},
        std::optional<std::string>{"Shift+Win+T"},
        std::optional<std::string>{"Alt+Shift+PrintScreen"},
        std::optional<std::string>{"Ctrl+Alt+Shift+PrintScreen"},
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::nullopt,
    };

    std::optional<std::string>& operator[](HotkeyAction a) {
        return bindings[static_cast<std::size_t>(a)];
    }
    const std::optional<std::string>& operator[](HotkeyAction a) const {
        return bindings[static_cast<std::size_t>(a)];
    }
    bool operator==(const Hotkeys&) const = default;
};

// ---- output -------------------------------------------------------------------------------------

enum class ClipboardMode : std::uint8_t { Image, File, Both, None };
enum class ConflictPolicy : std::uint8_t { Increment, Timestamp };
using ConflictMode = ConflictPolicy;
enum class JpegChroma : std::uint8_t { Yuv444, Yuv420 };

struct FormatOptions {
    ImageFormat format = ImageFormat::Png;
    std::uint8_t jpeg_quality = 90;
    JpegChroma jpeg_chroma = JpegChroma::Yuv444;
    bool jpeg_progressive = false;
    bool webp_lossless = true;
    std::uint8_t webp_quality = 90;
    std::uint8_t avif_quality = 80;
    std::uint8_t avif_speed = 8;
    bool optimize_png = true;
    std::uint32_t max_width = 0;   // 0: no limit
    std::uint32_t max_height = 0;  // 0: no limit
    bool strip_metadata = false;

    bool operator==(const FormatOptions&) const = default;
};

inline constexpr std::string_view kDefaultFilePattern = "Screenshot_{yyyy}{MM}{dd}_{HH}{mm}{ss}";

struct Output {
    bool auto_save = false;
    std::optional<std::string> save_dir;  // none: the default "Screenshots" folder
    ClipboardMode clipboard = ClipboardMode::Image;
    std::string file_pattern{kDefaultFilePattern};
    ConflictPolicy conflict = ConflictPolicy::Increment;
    bool copy_path_after_save = false;
    FormatOptions image;

    bool operator==(const Output&) const = default;
};

// ---- history and privacy ------------------------------------------------------------------------

struct HistoryOptions {
    bool enabled = true;
    std::uint32_t keep = 500;  // 0: no limit

    bool operator==(const HistoryOptions&) const = default;
};

struct PrivacyOptions {
    bool auto_redact_in_editor = false;
    bool store_window_titles = true;
    bool store_text = true;
    std::vector<std::string> excluded_apps;

    bool operator==(const PrivacyOptions&) const = default;
};

// ---- workflows ----------------------------------------------------------------------------------

struct Conditions {
    std::string app;
    std::string title_contains;
    std::string text_contains;
    std::vector<std::string> sources;

    bool operator==(const Conditions&) const = default;
};

enum class StepKind : std::uint8_t {
    Redact,
    Resize,
    Ocr,
    Tag,
    Favorite,
    Collection,
    Save,
    CopyImage,
    CopyPath,
    CopyText,
    Pin,
    Watermark,
};
inline constexpr std::size_t kStepKindCount = 12;

// One workflow step. Only the member of its own kind means anything: `max` for resize, `tag` for
// tag, `name` for collection, `folder` for save (empty: the default save folder), `preset` for
// watermark. Equality looks at the kind and that member only.
struct Step {
    StepKind kind = StepKind::Redact;
    std::uint32_t max = 0;
    std::string tag;
    std::string name;
    std::string folder;
    std::string preset;

    bool operator==(const Step& other) const;
};

struct Workflow {
    std::string id;
    std::string name;
    bool enabled = true;
    Conditions when;
    std::vector<Step> steps;

    bool operator==(const Workflow&) const = default;
};

// ---- colours ------------------------------------------------------------------------------------

enum class ColorFormat : std::uint8_t { Hex, HexBare, Rgb, Hsl, Css };

struct ColorOptions {
    ColorFormat format = ColorFormat::Hex;

    bool operator==(const ColorOptions&) const = default;
};

// ---- state --------------------------------------------------------------------------------------

struct Onboarding {
    bool captured = false;
    bool pinned = false;
    bool opened_history = false;
    bool dismissed = false;

    bool operator==(const Onboarding&) const = default;
};

struct State {
    std::optional<Rect> last_region;
    bool first_run_done = false;
    bool setup_done = false;
    Onboarding onboarding;
    std::vector<std::string> colors;  // saved colours, newest first

    bool operator==(const State&) const = default;
};

// ---- pins, clean desktop, phone -----------------------------------------------------------------

struct PinOptions {
    bool restore = false;

    bool operator==(const PinOptions&) const = default;
};

inline constexpr std::string_view kDefaultWallpaperColor = "#2B2F36";

struct CleanOptions {
    bool hide_icons = false;
    bool solid_wallpaper = false;
    std::string wallpaper_color{kDefaultWallpaperColor};
    bool include_screenshots = false;
    bool dnd_hint = false;

    bool operator==(const CleanOptions&) const = default;
};

inline constexpr std::uint16_t kDefaultPhonePort = 47123;

struct PhoneOptions {
    bool enabled = false;
    std::uint16_t port = kDefaultPhonePort;

    bool operator==(const PhoneOptions&) const = default;
};

// ---- watermark ----------------------------------------------------------------------------------

enum class WatermarkKind : std::uint8_t { Text, Image };
enum class WatermarkFont : std::uint8_t { Sans, Serif, Mono };
enum class WatermarkPosition : std::uint8_t {
    TopLeft,
    Top,
    TopRight,
    Left,
    Center,
    Right,
    BottomLeft,
    Bottom,
    BottomRight,
    Tile,
};

namespace watermark {

struct Spec {
    WatermarkKind kind = WatermarkKind::Text;
    std::string text;
    WatermarkFont font = WatermarkFont::Sans;
    bool bold = true;
    std::uint32_t font_size = 32;
    std::string color = "#FFFFFF";
    bool shadow = true;
    std::string image;  // logo file name in the "watermarks" folder
    std::uint32_t scale = 20;
    std::uint32_t opacity = 70;
    WatermarkPosition position = WatermarkPosition::BottomRight;
    std::uint32_t margin = 24;
    std::int32_t angle = -30;
    std::uint32_t gap = 100;

    bool operator==(const Spec&) const = default;
};

struct Preset {
    std::string id;
    std::string name;
    Spec spec;

    bool operator==(const Preset&) const = default;
};

struct Options {
    std::vector<Preset> presets;
    std::string auto_preset;
    bool on_save = false;
    bool on_copy = false;

    bool operator==(const Options&) const = default;
};

}  // namespace watermark

// ---- the document -------------------------------------------------------------------------------

struct Config {
    std::uint32_t version = kConfigVersion;
    General general;
    CaptureOptions capture;
    Hotkeys hotkeys;
    Output output;
    HistoryOptions history;
    PrivacyOptions privacy;
    std::vector<Workflow> workflows;
    ColorOptions colors;
    State state;
    PinOptions pins;
    CleanOptions clean;
    watermark::Options watermark;
    PhoneOptions phone;

    bool operator==(const Config&) const = default;
};

Config default_config();
General default_general();
CaptureOptions default_capture_options();
Hotkeys default_hotkeys();

// A slot's binding trimmed of white space at both ends; none when unbound or blank.
std::optional<std::string> hotkey_binding(const Hotkeys& hotkeys, HotkeyAction action);

// ---- enumeration words --------------------------------------------------------------------------

// The stored word of each enumeration value, and the value a word names (exact, case-sensitive).
std::string_view keys_mode_name(KeysMode v);
std::string_view input_viz_position_name(InputVizPosition v);
std::string_view input_viz_size_name(InputVizSize v);
std::string_view clipboard_mode_name(ClipboardMode v);
std::string_view conflict_policy_name(ConflictPolicy v);
std::string_view image_format_name(ImageFormat v);
std::string_view jpeg_chroma_name(JpegChroma v);
std::string_view step_kind_name(StepKind v);
std::string_view color_format_name(ColorFormat v);
std::string_view watermark_kind_name(WatermarkKind v);
std::string_view watermark_font_name(WatermarkFont v);
std::string_view watermark_position_name(WatermarkPosition v);
std::string_view hotkey_action_key(HotkeyAction v);

// Strict words: the error is the unknown-variant message listing the accepted words.
Result<ClipboardMode> clipboard_mode_from_str(std::string_view word);
Result<ConflictPolicy> conflict_policy_from_str(std::string_view word);
Result<ImageFormat> image_format_from_str(std::string_view word);
Result<JpegChroma> jpeg_chroma_from_str(std::string_view word);
Result<StepKind> step_kind_from_str(std::string_view word);
Result<WatermarkKind> watermark_kind_from_str(std::string_view word);
Result<WatermarkFont> watermark_font_from_str(std::string_view word);
Result<WatermarkPosition> watermark_position_from_str(std::string_view word);
// Words with a catch-all: any other word gives the last value of the list.
KeysMode keys_mode_from_str(std::string_view word);
InputVizPosition input_viz_position_from_str(std::string_view word);
InputVizSize input_viz_size_from_str(std::string_view word);
// The colour format a word names, or none.
std::optional<ColorFormat> color_format_from_str(std::string_view word);

// ---- reading, repairing, writing, loading -------------------------------------------------------

// Why a settings text is unreadable: the reader's description, and where reading stopped (line
// from 1, column in bytes from the line's start). `message` ends with " at line L column C".
struct ConfigParseError {
    std::string message;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool operator==(const ConfigParseError&) const = default;
};

// Reads a settings text strictly and all or nothing. Never normalises.
std::expected<Config, ConfigParseError> parse_config(std::string_view bytes);

// Repairs every value into its allowed range or set. Never fails.
Config normalize_config(Config config);
watermark::Spec normalize_watermark_spec(watermark::Spec spec);

enum class ConfigLayout : std::uint8_t {
    Pretty,   // "config.json": two-space indentation, no line break after the final "}"
    Compact,  // the same members and value forms without any white space
};
// The document's JSON text, every member present in declaration order.
std::string serialize_config(const Config& config, ConfigLayout layout = ConfigLayout::Pretty);

// Saves the document over `path` through a temporary file beside it, flushed to the disk before
// the rename. Saves of the process are serialised: a document handed in earlier never replaces one
// handed in later. A settings file that loading found unreadable, or corrupt and impossible to move
// aside, is never replaced during the run; such a save fails with kind Config.
[[nodiscard]] Status write_config(const std::filesystem::path& path, const Config& config);

// The settings file at `path` as a document; never fails. A missing file gives the defaults
// silently; an unreadable one gives the defaults with a warning and is left alone; a corrupt one
// is moved aside to "<name>.json.corrupt-N" (first free N from 0 to 99, else ".corrupt") and
// gives the defaults. A readable document is returned normalised.
Config load_config(const std::filesystem::path& path);

// Removes the temporary files that saves of earlier runs left beside the settings file at `path`
// when they were killed: regular files named as the writer names them, written before `started`
// (the start of this process). Answers how many went.
std::size_t sweep_config_temps(const std::filesystem::path& path,
                               std::chrono::system_clock::time_point started);

namespace config_detail {

// write_config in its two halves, so that the order of two saves can be shown: the document
// written and flushed to its temporary file, then renamed over the settings file unless a save
// called later has already replaced it. A save dropped unrenamed removes its temporary file.
class PendingConfigSave {
public:
    PendingConfigSave(std::filesystem::path path, std::filesystem::path temp,
                      std::uint64_t generation)
        : m_path(std::move(path)), m_temp(std::move(temp)), m_generation(generation) {}
    PendingConfigSave(PendingConfigSave&& other) noexcept;
    PendingConfigSave& operator=(PendingConfigSave&&) = delete;
    PendingConfigSave(const PendingConfigSave&) = delete;
    ~PendingConfigSave();

    Status commit();
    const std::filesystem::path& temp_path() const { return m_temp; }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_temp;  // empty once renamed or removed
    std::uint64_t m_generation;
};

Result<PendingConfigSave> prepare_config_save(const std::filesystem::path& path,
                                              const Config& config);

}  // namespace config_detail

// The loader's temporary and backup names: the settings path with its extension replaced.
std::filesystem::path config_temp_path(const std::filesystem::path& path, long pid,
                                       std::uint64_t counter);
std::filesystem::path config_corrupt_path(const std::filesystem::path& path);

inline constexpr int kCorruptBackupSlots = 100;

}  // namespace zv::core
