#pragma once
// The annotation editor's export: `editor_export` takes the finished picture from the editor or
// viewer page as a raw PNG body and copies it, pins it, saves it under the file-name template or
// saves it to a path the user chose, optionally recording it in the history. `save_image_as`, the
// writer of a chosen path, is shared with the capture and history "save as" commands. Opening
// the editor (`editor_open`) belongs to the windows (app/windows.h).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture_files.h"
#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "shell/ipc.h"
#include "shell/shell.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-desktop/window.h"
#include "zv-encode/metadata.h"
#include "zv-history/db.h"

namespace zv::app {

// Limits of an export request: the body's bytes (that size itself passes) and the picture's
// pixels before decoding.
inline constexpr std::uint64_t kMaxExportBodyBytes = 0x10000000;
inline constexpr std::uint64_t kMaxExportPixels = 100'000'000;

// The answer of `editor_export`.
struct EditorExportResult {
    std::optional<std::string> saved_path;
    std::optional<std::string> saved_name;
    std::optional<std::int64_t> history_id;
    bool operator==(const EditorExportResult&) const = default;
};
// {"savedPath", "savedName", "historyId"}, null where absent.
nlohmann::ordered_json editor_export_json(const EditorExportResult& result);

// What the editor commands use of the rest of the application.
struct EditorEnv {
    // The platform clock.
    platform::Clock& clock;
    // Copies a bitmap with the PNG bytes.
    const ClipboardWriter& clipboard;
    // The cursor, the monitors and the virtual screen, for placing a pin.
    const DisplayLayout& display;
    // The settings, the history slot, the default save folder (while `saveDir` is none) and the
    // onboarding step "pinned".
    AppState& state;
    // A pin of the picture opens there, the pin service started when none runs.
    const PinWindows& pins;
};

// A header's percent-encoded path: "%" and two hexadecimal digits become that byte, everything
// else is kept ("+" too); the bytes are then read as UTF-8 with invalid sequences replaced.
std::string decode_path_header(std::string_view text);

// The extension of a path's last component: none when the component has no ".", when its only
// "." leads it, or when it is ".."; empty after a trailing ".".
std::optional<std::string> path_extension(std::string_view path);
// The format an extension names (ASCII case ignored), or none.
std::optional<core::ImageFormat> format_for_extension(std::string_view extension);
// "Png", "Jpeg", "Webp", "Avif", "Bmp", "Tiff".
std::string_view format_log_name(core::ImageFormat format);

// Writes a picture held as PNG bytes to a path the user chose, in the format its extension names
// (else the settings' format, with that format's extension appended), through the atomic writer,
// and hands the file to the PNG optimiser. Answers the final path or a message key.
KeyResult<std::filesystem::path> save_image_as(std::string_view path,
                                               std::span<const std::uint8_t> png,
                                               std::uint32_t width, std::uint32_t height,
                                               const core::Config& settings,
                                               const encode::ImageMetadata& metadata);

// `editor_export` on the raw body and its headers (null: the page sent JSON).
KeyResult<EditorExportResult> editor_export(const EditorEnv& env, const shell::RawBody* body);

// Adds `editor_export`.
void add_editor_export_commands(CommandTable& table, std::shared_ptr<const EditorEnv> env);

}  // namespace zv::app
