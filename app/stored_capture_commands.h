#pragma once
// Page commands on the recent captures: `get_capture`, `capture_save`, `capture_save_as`,
// `capture_copy`, `capture_copy_file`, `capture_reveal` and `capture_delete_file`. Each names its
// capture by the identifier of its CaptureInfo and works on the StoredCapture the recent-captures
// store still holds; every answer but reveal's is the capture's CaptureInfo as it stands after the
// command.
//
// Saving, saving as, copying and the watermark belong to the post-capture pipeline, the clipboard,
// Explorer and the recycle bin to the platform; they are handed in as hooks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/state.h"
#include "zv-core/capture.h"
#include "zv-core/desktop/window.h"

namespace zv::app {

// The capture's record for the pages, read under its locks.
core::CaptureInfo capture_info(const StoredCapture& capture);

// The metadata written into a file saved under a chosen name.
struct SaveMetadata {
    platform::LocalTime time;
    std::uint32_t dpi = 0;  // 0 when the capture's monitor is not known
};

struct StoredCaptureServices {
    // Makes sure the capture is saved under the configured naming: with `check_file` a saved path
    // whose file is gone is saved anew. Holds the capture's file lock. Answers the path.
    std::function<core::Result<std::filesystem::path>(const core::Config&, StoredCapture&,
                                                      bool check_file)>
        save_capture;
    // Writes one image to a chosen path; answers the final path or a message key.
    std::function<std::expected<std::filesystem::path, std::string>(
        std::string_view path, std::span<const std::uint8_t> png, std::uint32_t width,
        std::uint32_t height, const core::Config&, const SaveMetadata&)>
        save_image_as;
    // The PNG with the watermark for saving (on_copy false) or copying drawn on it, or none.
    std::function<std::optional<std::vector<std::uint8_t>>(const core::Config&, bool on_copy,
                                                           std::span<const std::uint8_t> png)>
        apply_watermark;
    // Puts the capture on the clipboard as the clipboard setting says; sets its copied flag.
    std::function<core::Status(const core::Config&, StoredCapture&)> copy_capture_to_clipboard;
    // Puts files on the clipboard as a file list and nothing else.
    std::function<core::Status(const std::vector<std::filesystem::path>&)> copy_files;
    std::function<core::Status(const std::filesystem::path&)> reveal;
    std::function<core::Status(const std::filesystem::path&)> move_to_recycle_bin;
    std::function<std::vector<desktop::Monitor>()> monitors;
};

using StoredCaptureAnswer = std::expected<nlohmann::json, std::string>;

StoredCaptureAnswer get_capture(AppState& state, std::uint64_t id);
StoredCaptureAnswer capture_save(AppState& state, const StoredCaptureServices& s, std::uint64_t id);
StoredCaptureAnswer capture_save_as(AppState& state, const StoredCaptureServices& s,
                                    std::uint64_t id, std::string_view path);
StoredCaptureAnswer capture_copy(AppState& state, const StoredCaptureServices& s, std::uint64_t id);
StoredCaptureAnswer capture_copy_file(AppState& state, const StoredCaptureServices& s,
                                      std::uint64_t id);
StoredCaptureAnswer capture_reveal(AppState& state, const StoredCaptureServices& s,
                                   std::uint64_t id);
StoredCaptureAnswer capture_delete_file(AppState& state, const StoredCaptureServices& s,
                                        std::uint64_t id);

// Writes the capture's saved path (or NULL) into its history row, when it has one.
void sync_saved_path_to_history(AppState& state, const StoredCapture& capture);

// Adds the seven commands; each finds the state through the calling application.
void add_stored_capture_commands(CommandTable& table,
                                 std::shared_ptr<const StoredCaptureServices> services);

}  // namespace zv::app
