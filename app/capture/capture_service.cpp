#include "app/capture/capture_service.h"

#include <mutex>
#include <thread>

#include "app/capture/recording_run.h"
#include "app/runtime.h"
#include "app/state.h"
#include "app/windows.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"

namespace zv::app {

bool capture_service_running(const shell::AppHandle& app) {
    auto& rt = app_runtime(app);
    std::lock_guard guard(rt.service_lock);
    return rt.service.has_value();
}

std::optional<desktop::ServiceSettings> capture_service_settings(const shell::AppHandle& app) {
    auto& rt = app_runtime(app);
    std::lock_guard guard(rt.service_lock);
    if (!rt.service) return std::nullopt;
    return rt.service->settings()->snapshot();
}

bool send_to_capture_service(const shell::AppHandle& app, desktop::ServiceRequest request) {
    auto& rt = app_runtime(app);
    std::lock_guard guard(rt.service_lock);
    if (!rt.service) return false;
    desktop::send_service_request(*rt.service, std::move(request));
    return true;
}

void release_capture_service(const shell::AppHandle& app, std::uint32_t max_seconds) {
    auto rt = app->try_state<AppRuntime>();
    if (!rt) return;
    std::optional<desktop::CaptureServiceHandle> taken;
    {
        std::lock_guard guard(rt->service_lock);
        taken = std::move(rt->service);
        rt->service.reset();
    }
    if (!taken) return;
    if (!desktop::stop_capture_service(*taken, max_seconds)) rt->service_left_running = true;
    // Releasing the handle sends one more stop, which returns at once: the thread is gone.
    taken.reset();
}

namespace {

// A capture request stamped with the service clock's time now, under the service lock.
void send_capture(const shell::AppHandle& app, core::CaptureModeValue mode,
                  std::uint32_t delay_secs) {
    auto& rt = app_runtime(app);
    std::lock_guard guard(rt.service_lock);
    if (rt.service) desktop::send_capture_request(*rt.service, mode, delay_secs);
}

}  // namespace

desktop::CaptureRunner default_capture_runner(desktop::CleanDesktop* clean,
                                              std::function<void(bool running)> recording_changed,
                                              std::function<void()> ahead) {
    return [clean, recording_changed, ahead](const desktop::CaptureRequest& request,
                                             const desktop::CaptureRunContext& context) {
        desktop::CaptureRunOptions options;
        options.clean = clean;
        options.ahead = ahead;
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

void request_capture(const shell::AppHandle& app, core::CaptureModeValue mode, bool hide_main) {
    if (hide_main && hide_main_window(app)) {
        app_state(app).main_hidden = true;
        std::weak_ptr<shell::Shell> weak = app;
        core::start_helper_thread(core::log_target::kApp, [weak, mode] {
            if (auto app = weak.lock()) send_capture_request_later(app, mode);
        });
        return;
    }
    send_capture(app, mode, 0);
}

void send_capture_request_later(const shell::AppHandle& app, core::CaptureModeValue mode,
                                std::uint32_t delay_secs) {
    auto& rt = app_runtime(app);
    if (rt.platform) {
        rt.platform->clock.sleep_for(kHideBeforeCaptureWait);
    } else {
        std::this_thread::sleep_for(kHideBeforeCaptureWait);
    }
    send_capture(app, mode, delay_secs);
}

void request_delayed_capture(const shell::AppHandle& app, core::CaptureModeValue mode,
                             std::optional<std::uint32_t> countdown) {
    auto& state = app_state(app);
    const std::uint32_t seconds = std::min(
        countdown.value_or(config_snapshot(state).capture.delay_seconds), kMaxCountdownSeconds);
    if (hide_main_window(app)) {
        state.main_hidden = true;
        // Without a countdown nothing else gives the hidden window time to leave the screen.
        if (seconds == 0) {
            std::weak_ptr<shell::Shell> weak = app;
            core::start_helper_thread(core::log_target::kApp, [weak, mode] {
                if (auto app = weak.lock()) send_capture_request_later(app, mode, 0);
            });
            return;
        }
    }
    send_capture(app, mode, seconds);
}

void add_capture_request_commands(CommandTable& table) {
    table.add("capture", [](Invocation& inv) -> CommandResult {
        auto mode =
            ZV_TRY(inv.arg_with<core::CaptureModeValue>("mode", core::read_capture_mode_arg));
        if (inv.app()) request_capture(inv.app(), mode, true);
        return shell::Answer(nlohmann::json(nullptr));
    });
    table.add("capture_delayed", [](Invocation& inv) -> CommandResult {
        auto mode =
            ZV_TRY(inv.arg_with<core::CaptureModeValue>("mode", core::read_capture_mode_arg));
        auto seconds = ZV_TRY(inv.optional_arg<std::uint32_t>("seconds"));
        if (inv.app()) request_delayed_capture(inv.app(), mode, seconds);
        return shell::Answer(nlohmann::json(nullptr));
    });
}

}  // namespace zv::app
