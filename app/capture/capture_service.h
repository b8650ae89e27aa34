#pragma once
// The capture service of the running program: the handle in `AppRuntime` and what reaches the
// service through it, the capture requests of the tray, the hand-over and the command line, and
// the page commands `capture` and `capture_delayed`.

#include <cstdint>
#include <optional>

#include "app/commands.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "zv-core/capture.h"
#include "zv-desktop/capture_run.h"
#include "zv-desktop/service.h"

namespace zv::app {

// The longest countdown a delayed capture counts.
inline constexpr std::uint32_t kMaxCountdownSeconds = desktop::kMaxCaptureDelaySecs;
// A capture request that hid the main window is sent this much later, once it is off the screen.
inline constexpr platform::Duration kHideBeforeCaptureWait = std::chrono::milliseconds(200);

// Whether a capture service runs.
bool capture_service_running(const shell::AppHandle& app);
// A copy of the settings the service reads now; none without a service.
std::optional<desktop::ServiceSettings> capture_service_settings(const shell::AppHandle& app);
// Sends one request to the running service under the service lock; false without one.
bool send_to_capture_service(const shell::AppHandle& app, desktop::ServiceRequest request);
// Takes the service out of the runtime and stops it, waiting at most `max_seconds` (3 s while no
// recording runs); nothing without a service.
void release_capture_service(const shell::AppHandle& app, std::uint32_t max_seconds);
// The service's capture run over the platform: still captures, scrolling and the GIF recording.
// `clean` clears the desktop around captures when the settings ask for it (none: never);
// `recording_changed` is told on the service thread as each recording begins (true) and ends: an
// event handler, none where nobody listens.
// `ahead` runs in each capture where CaptureRunOptions::ahead does.
desktop::CaptureRunner default_capture_runner(
    desktop::CleanDesktop* clean = nullptr,
    std::function<void(bool running)> recording_changed = {}, std::function<void()> ahead = {});

// An immediate capture. With `hide_main` a visible main window is hidden first and the request
// follows 200 ms later from a thread of its own.
void request_capture(const shell::AppHandle& app, core::CaptureModeValue mode,
                     bool hide_main = false);
// The request of a capture whose main window was just hidden: sent after the 200 ms wait.
void send_capture_request_later(const shell::AppHandle& app, core::CaptureModeValue mode,
                                std::uint32_t delay_secs = 0);
// A capture with a countdown of `countdown` seconds (none: the settings' delay), at most 60.
void request_delayed_capture(const shell::AppHandle& app, core::CaptureModeValue mode,
                             std::optional<std::uint32_t> countdown);
// The page commands `capture` and `capture_delayed`.
void add_capture_request_commands(CommandTable& table);

}  // namespace zv::app
