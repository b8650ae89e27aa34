#pragma once
// The capture service of the running program: the handle in `AppRuntime` and what reaches the
// service through it, the capture requests of the tray, the hand-over and the command line
// (`CaptureRequester`), and the page commands `capture` and `capture_delayed`.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/commands.h"
#include "app/runtime.h"
#include "app/services.h"
#include "app/state.h"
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
bool capture_service_running(AppRuntime& runtime);
// A copy of the settings the service reads now; none without a service.
std::optional<desktop::ServiceSettings> capture_service_settings(AppRuntime& runtime);
// Sends one request to the running service under the service lock; false without one.
bool send_to_capture_service(AppRuntime& runtime, desktop::ServiceRequest request);
// Takes the service out of the runtime and stops it, waiting at most `max_seconds` (3 s while no
// recording runs); nothing without a service.
void release_capture_service(AppRuntime& runtime, std::uint32_t max_seconds);
// The service's capture run over the platform: still captures, scrolling and the GIF recording.
// `clean` clears the desktop around captures when the settings ask for it (none: never);
// `recording_changed` is told on the service thread as each recording begins (true) and ends: an
// event handler, none where nobody listens.
// `ahead` runs in each capture where CaptureRunOptions::ahead does.
desktop::CaptureRunner default_capture_runner(
    desktop::CleanDesktop* clean = nullptr,
    std::function<void(bool running)> recording_changed = {}, std::function<void()> ahead = {});

// The capture requests of the tray, the hand-over, the command line and the pages: to the service
// whose handle the runtime keeps, the countdown from the settings of the state, and the main
// window hidden first where asked; one of the program's services. A request that waits for the
// hidden window to leave the screen follows from a thread of its own, within the services' life.
class CaptureRequester {
public:
    CaptureRequester(AppState& state, AppRuntime& runtime, const MainWindow& main,
                     const ServiceLife& life);

    // An immediate capture. With `hide_main` a visible main window is hidden first and the
    // request follows 200 ms later from a thread of its own.
    void request(core::CaptureModeValue mode, bool hide_main = false) const;
    // A capture with a countdown of `countdown` seconds (none: the settings' delay), at most 60.
    void request_delayed(core::CaptureModeValue mode, std::optional<std::uint32_t> countdown) const;

private:
    // The request of a capture whose main window was just hidden, after the 200 ms wait, from a
    // thread of its own.
    void send_later(core::CaptureModeValue mode, std::uint32_t delay_secs) const;
    // A capture request stamped with the service clock's time now, under the service lock.
    void send(core::CaptureModeValue mode, std::uint32_t delay_secs) const;

    AppState& m_state;
    AppRuntime& m_runtime;
    const MainWindow& m_main;
    const ServiceLife& m_life;
};

// The page commands `capture` and `capture_delayed`.
void add_capture_request_commands(CommandTable& table,
                                  std::shared_ptr<const CaptureRequester> requester);

}  // namespace zv::app
