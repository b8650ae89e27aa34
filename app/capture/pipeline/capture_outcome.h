#pragma once
// The application's side of every event the capture service hands over: a still capture goes to
// the post-capture pipeline, a finished GIF or MP4 recording is saved (with a fallback folder),
// put on the clipboard as a file and listed, picked colours join the saved colour list, a cancel
// or a failure is announced to the pages, and the non-capture hotkey actions are carried out. At
// the end of a capture's final outcome the main window comes back if the capture hid it.
//
// Each event runs on its own short-lived thread (`capture_event_callback`), never on the capture
// service thread. The services of other areas are reached through `OutcomeServices`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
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

// What the capture events ask of other features: the post-capture pipeline and the actions of
// the hotkeys that are not captures.
class OutcomeActions {
public:
    virtual ~OutcomeActions() = default;
    // The post-capture pipeline: stores, saves, copies, announces and opens the capture.
    virtual core::Status postprocess_capture(core::CapturedImage image) const = 0;
    virtual void toggle_steps() const = 0;
    // The pin actions answer a message key when they fail.
    virtual std::optional<std::string> pin_clipboard_image() const = 0;
    virtual void start_presentation() const = 0;
    virtual std::optional<std::string> pin_last_capture() const = 0;
    virtual void release_pins() const = 0;
    // Rebuilds the capture service's settings from the current settings.
    virtual void refresh_native_texts() const = 0;
};

struct OutcomeServices {
    // The platform clock: local time for recordings' names (none in a run without a platform:
    // the names carry the epoch).
    platform::Clock* clock;
    // The preview card, the main window and the pages' events.
    const PageWindows& windows;
    // A finished recording goes on the clipboard as a file.
    const ClipboardWriter& clipboard;
    const OutcomeActions& actions;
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
