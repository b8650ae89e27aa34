#pragma once
// The application's side of every event the capture service hands over: a still capture goes to
// the post-capture pipeline, a finished GIF or MP4 recording is saved (with a fallback folder),
// put on the clipboard as a file and listed, picked colours join the saved colour list, a cancel
// or a failure is announced to the pages, and the non-capture hotkey actions are carried out. At
// the end of a capture's final outcome the main window comes back if the capture hid it.
//
// Each event runs on its own short-lived thread (`capture_event_callback`), never on the capture
// service thread. The services of other areas are reached through `OutcomeServices`; a hook left
// empty is skipped.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/clock.h"
#include "zv-core/capture.h"
#include "zv-core/error.h"

namespace zv::app {

// The MP4 still kept in the recordings list fits in this.
inline constexpr std::uint32_t kStillMaxWidth = 960;
inline constexpr std::uint32_t kStillMaxHeight = 540;
// The saved colour list keeps this many, newest first.
inline constexpr std::size_t kMaxSavedColors = 20;

struct OutcomeServices {
    platform::Clock* clock = nullptr;  // local time for recording names; required for recordings
    // The post-capture pipeline: stores, saves, copies, announces and opens the capture.
    std::function<core::Status(core::CapturedImage)> postprocess_capture;
    std::function<void()> toggle_steps;
    // The pin actions answer a message key when they fail.
    std::function<std::optional<std::string>()> pin_clipboard_image;
    std::function<void()> start_presentation;
    std::function<std::optional<std::string>()> pin_last_capture;
    std::function<void()> release_pins;
    // The preview window with a query, on a monitor (the primary one when none).
    std::function<void(std::string query, std::optional<std::uint64_t> monitor)> show_preview;
    std::function<void()> show_main_window;
    // Emits an event with a JSON payload text to every page; the emitter's error is dropped.
    std::function<void(std::string_view name, std::string payload)> emit;
    // Puts files on the clipboard as a file list (nothing else).
    std::function<core::Status(const std::vector<std::filesystem::path>&)> copy_files;
    // Rebuilds the capture service's settings from the current settings.
    std::function<void()> refresh_native_texts;
};

// The next recording identifier (the first is 1), from the process-wide counter.
std::uint64_t take_recording_id();

// Handles one event; every failure is reported by event, notice or log line. A fault inside is
// caught: "post-processing panicked" is logged and a main window hidden for the capture is shown
// again.
void handle_capture_outcome(AppState& state, const OutcomeServices& services,
                            core::CaptureEvent event);

// The saved colour list after picking `picked` (0xRRGGBB, in pick order): each as "#RRGGBB" in
// upper case at the front, entries that read as the same colour removed, at most 20 kept.
std::vector<std::string> merge_picked_colors(std::vector<std::string> saved,
                                             const std::vector<std::uint32_t>& picked);

// The preview query of a failed capture: "error={key}&mode={mode json}", both encoded.
std::string failure_preview_query(std::string_view key, const core::CaptureModeValue& mode);
// The message key of a failed capture: "video.failed" for a Video capture failing with Other.
std::string failure_key(const core::CaptureModeValue& mode, const core::CoreError& error);

// A path as the log shows an optional one: None, or Some("...") with \ and " escaped.
std::string debug_optional_path(const std::optional<std::filesystem::path>& path);

}  // namespace zv::app
