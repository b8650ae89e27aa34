/*
 * Passes capture requests from the tray, the command line and the pages to the capture service,
 * and stops that service. The handle in the runtime is shared between threads, so it is looked up
 * and used under `service_lock`. A request hides the main window first where asked, then either
 * goes out at once or follows from a helper thread after a short wait. The runner built here is
 * what turns a request into a capture, with recordings routed to their own function.
 */
#include "app/capture/capture_service.h"

#include <mutex>
#include <thread>

#include "app/capture/recording_run.h"
#include "app/runtime.h"
#include "app/state.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"

namespace zv::app {

bool capture_service_running(AppRuntime& rt) {
    std::lock_guard guard(rt.service_lock);
    return rt.service.has_value();
}

// The lock is held across the copy, so a concurrent release cannot take the handle away midway.
std::optional<desktop::ServiceSettings> capture_service_settings(AppRuntime& rt) {
    std::lock_guard guard(rt.service_lock);
    if (!rt.service) return std::nullopt;
    return rt.service->settings()->snapshot();
}

bool send_to_capture_service(AppRuntime& rt, desktop::ServiceRequest request) {
    std::lock_guard guard(rt.service_lock);
    if (!rt.service) return false;
    desktop::send_service_request(*rt.service, std::move(request));
    return true;
}

// The handle is moved out under the lock but stopped outside it. Other callers find no service at
// once instead of blocking for up to `max_seconds`.
void release_capture_service(AppRuntime& rt, std::uint32_t max_seconds) {
    std::optional<desktop::CaptureServiceHandle> taken;
    {
        std::lock_guard guard(rt.service_lock);
        taken = std::move(rt.service);
        // A moved-from optional still holds a value, so without this reset the service would go on
        // counting as running.
        rt.service.reset();
    }
    if (!taken) return;
    if (!desktop::stop_capture_service(*taken, max_seconds)) rt.service_left_running = true;
    // Releasing the handle sends one more stop, which returns at once: the thread is gone.
    taken.reset();
}

// The runner keeps the raw `clean` pointer, so that object must outlive it; the two callbacks are
// copied in.
desktop::CaptureRunner default_capture_runner(desktop::CleanDesktop* clean,
                                              std::function<void(bool running)> recording_changed,
                                              std::function<void()> ahead) {
    return [clean, recording_changed, ahead](const desktop::CaptureRequest& request,
                                             const desktop::CaptureRunContext& context) {
        desktop::CaptureRunOptions options;
        options.clean = clean;
        options.ahead = ahead;
        // The references reach into the current call's context and the runner's own callback, so
        // this handler must not be kept beyond the run.
        options.recording = [&context, clean, &recording_changed](
                                core::CaptureModeValue mode, platform::Instant,
                                const desktop::ServiceSettings& snapshot) {
            if (recording_changed) recording_changed(true);
            auto event =
                run_recording_capture(context.platform, context.queue, mode, snapshot, clean);
            if (recording_changed) recording_changed(false);
            return event;
        };
        desktop::run_capture(request, context, options);
    };
}

// ---- operations ---------------------------------------------------------------------------------

CaptureRequester::CaptureRequester(AppState& state, AppRuntime& runtime, const MainWindow& main,
                                   const ServiceLife& life)
    : m_state(state), m_runtime(runtime), m_main(main), m_life(life) {}

// Without a service the request is dropped silently.
void CaptureRequester::send(core::CaptureModeValue mode, std::uint32_t delay_secs) const {
    std::lock_guard guard(m_runtime.service_lock);
    if (m_runtime.service) desktop::send_capture_request(*m_runtime.service, mode, delay_secs);
}

void CaptureRequester::send_later(core::CaptureModeValue mode, std::uint32_t delay_secs) const {
    core::start_helper_thread(core::log_target::kApp,
                              [this, life = m_life.weak(), mode, delay_secs] {
                                  // The weak reference is locked before `this` is touched, and the
                                  // strong one is held through the wait and the send. If the
                                  // services have already ended, the request is dropped.
                                  const auto alive = life.lock();
                                  if (!alive) return;
                                  if (m_runtime.platform) {
                                      m_runtime.platform->clock.sleep_for(kHideBeforeCaptureWait);
                                  } else {
                                      std::this_thread::sleep_for(kHideBeforeCaptureWait);
                                  }
                                  send(mode, delay_secs);
                              });
}

// When `hide` returns false there is nothing to wait for, so the request goes out immediately.
void CaptureRequester::request(core::CaptureModeValue mode, bool hide_main) const {
    if (hide_main && m_main.hide()) {
        m_state.main_hidden = true;
        send_later(mode, 0);
        return;
    }
    send(mode, 0);
}

void CaptureRequester::request_delayed(core::CaptureModeValue mode,
                                       std::optional<std::uint32_t> countdown) const {
    // A given countdown wins even when it is 0: with a settings delay of 5, passing 0 gives 0 and
    // passing none gives 5. The cap applies to both sources.
    const std::uint32_t seconds = std::min(
        countdown.value_or(config_snapshot(m_state).capture.delay_seconds), kMaxCountdownSeconds);
    if (m_main.hide()) {
        m_state.main_hidden = true;
        // Without a countdown nothing else gives the hidden window time to leave the screen.
        if (seconds == 0) {
            send_later(mode, 0);
            return;
        }
    }
    // A countdown above zero starts right away even if the window was just hidden, as it outlasts
    // the 200 ms wait.
    send(mode, seconds);
}

void add_capture_request_commands(CommandTable& table,
                                  std::shared_ptr<const CaptureRequester> requester) {
    table.add("capture", [requester](Invocation& inv) -> CommandResult {
        // A mode that cannot be read ends the command here, before the window is hidden.
        auto mode =
            ZV_TRY(inv.arg_with<core::CaptureModeValue>("mode", core::read_capture_mode_arg));
        requester->request(mode, true);
        return shell::Answer(nlohmann::json(nullptr));
    });
    table.add("capture_delayed", [requester](Invocation& inv) -> CommandResult {
        auto mode =
            ZV_TRY(inv.arg_with<core::CaptureModeValue>("mode", core::read_capture_mode_arg));
        auto seconds = ZV_TRY(inv.optional_arg<std::uint32_t>("seconds"));
        requester->request_delayed(mode, seconds);
        return shell::Answer(nlohmann::json(nullptr));
    });
}

}  // namespace zv::app
