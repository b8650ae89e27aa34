#pragma once
// The drag commands of the pages: a recent capture (`drag_capture`), a recording
// (`drag_recording`), history items (`drag_history`) and the viewer's picture (`drag_viewer`)
// are dragged out as files. Saved files are dragged in place; what exists only in memory is
// staged in the private "Zarvelle-drag" folder first. Each answers "copied", "cancelled" or
// "notPressed", or a message key. The bodies reach the rest of the application through
// `DragEnv`, which the application fills at start-up and tests fill with fakes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/commands.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/drag_source.h"
#include "zv-core/capture.h"
#include "zv-core/dragout.h"
#include "zv-desktop/dragout.h"
#include "zv-history/db.h"

namespace zv::app {

inline constexpr std::size_t kDragHistoryMaxIds = 500;
// The viewer's thumbnail body: 1 to 8,388,607 bytes, at most 4,000,000 pixels.
inline constexpr std::size_t kDragViewerBodyMaxBytes = 0x7FFFFF;
inline constexpr std::uint64_t kDragViewerThumbMaxPixels = 4'000'000;
// The viewer never offers a file larger than this.
inline constexpr std::uint64_t kDragViewerMaxFileBytes = 268'435'456;

// A recent capture as `drag_capture` reads it, under the capture record's lock.
struct DragCaptureView {
    std::optional<std::filesystem::path> saved_path;
    std::span<const std::uint8_t> png;
    core::CaptureSource source;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    platform::LocalTime time;
};

// A recording as `drag_recording` reads it, under the recording record's lock.
struct DragRecordingView {
    std::optional<std::filesystem::path> saved_path;
    bool video = false;
    // What is kept in memory: the GIF file itself, or a PNG still of a video.
    std::span<const std::uint8_t> preview;
};

struct DragEnv {
    // Runs `use` under the lock of the recent capture `id`; false when there is none.
    std::function<bool(std::uint64_t id, const std::function<void(const DragCaptureView&)>& use)>
        with_capture;
    // Runs `use` under the lock of the recent recording `id`; false when there is none.
    std::function<bool(std::uint64_t id, const std::function<void(const DragRecordingView&)>& use)>
        with_recording;
    // The history slot of the application state (null: "error.history").
    history::HistorySlot* history = nullptr;
    // The viewer's current file, copied under the lock of its folder list; none when no folder
    // is loaded or its index lies outside the list.
    std::function<std::optional<std::filesystem::path>()> viewer_file;
    // The settings' file-name template (`output`.`filePattern`).
    std::function<std::string()> file_pattern;
    // The private temporary folder the staging folder lives in; none when it cannot be made.
    std::function<std::optional<std::filesystem::path>()> temp_folder;

    // The drag itself: the main thread's task queue and the platform.
    desktop::MainThreadRunner run_on_main;
    platform::DragSource* drag = nullptr;
    platform::Clipboard* formats = nullptr;
    platform::Clock* clock = nullptr;
};

// The history's name parts: every trailing ".exe" removed; every "-" and ":" removed.
std::string strip_exe_suffix(std::string_view text);
std::string sanitize_name_part(std::string_view text);

// The stem of a staged history item: "{app}_{time}", app without ".exe" ("Zarvelle" when
// empty), the local time without "-" and ":" and with "_" for spaces.
std::string history_drag_stem(std::string_view app, std::string_view local_time);

using DragAnswer = std::expected<core::DragOutcome, std::string>;

DragAnswer drag_capture(const DragEnv& env, std::uint64_t id);
DragAnswer drag_recording(const DragEnv& env, std::uint64_t id);
DragAnswer drag_history(const DragEnv& env, std::span<const std::int64_t> ids);
// `body` is the raw request body, null when the page sent none.
DragAnswer drag_viewer(const DragEnv& env, const std::string* body);

// The page's answer: the outcome's name, or the message key as the failure.
CommandResult drag_outcome_response(const DragAnswer& answer);

// Adds the four drag commands to the table.
void add_dragout_commands(CommandTable& table, std::shared_ptr<const DragEnv> env);

}  // namespace zv::app
