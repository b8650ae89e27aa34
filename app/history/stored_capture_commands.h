#pragma once
// Page commands on the recent captures: `get_capture`, `capture_save`, `capture_save_as`,
// `capture_copy`, `capture_copy_file`, `capture_reveal` and `capture_delete_file`. Each names its
// capture by the identifier of its CaptureInfo and works on the StoredCapture the recent-captures
// store still holds; every answer but reveal's is the capture's CaptureInfo as it stands after the
// command.
//
// Saving, saving as, copying and the watermark belong to the post-capture pipeline, the clipboard,
// the file manager and the trash to the platform; they are handed in as services.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "zv-core/capture.h"
#include "zv-desktop/window.h"

namespace zv::app {

struct StoredCaptureServices {
    const CaptureSaving& saving;
    // Save as… writes through the editor's export writer.
    const ImageFileWriter& writer;
    // Copy file puts the saved file on the clipboard as a file list.
    const ClipboardWriter& clipboard;
    // Show in folder and delete file (to the trash).
    const FileManager& files;
    // The DPI written into a file saved as.
    const DisplayLayout& monitors;
};

using StoredCaptureAnswer = KeyResult<nlohmann::json>;

StoredCaptureAnswer get_capture(AppState& state, std::uint64_t id);
StoredCaptureAnswer capture_save(AppState& state, const StoredCaptureServices& s, std::uint64_t id);
// What a save dialog for the capture suggests: {"folder": the save folder, "name": the file-name
// pattern expanded with the capture's facts, with the configured format's extension}.
StoredCaptureAnswer capture_save_name(AppState& state, std::uint64_t id);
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

// Adds the eight commands over the state's recent captures.
void add_stored_capture_commands(CommandTable& table, std::shared_ptr<AppState> state,
                                 std::shared_ptr<const StoredCaptureServices> services);

}  // namespace zv::app
