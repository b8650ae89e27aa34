// The pipeline's environment in the running program.

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/postprocess.h"
#include "platform/linux/clock.h"

namespace zv::app {

namespace {

// The clock of a run without a platform (a test of the shell alone).
platform::Clock& fallback_clock() {
    static platform::linux_os::LinuxClock* clock = new platform::linux_os::LinuxClock();
    return *clock;
}

constexpr std::string_view kPreviewLabel = "preview";

}  // namespace

std::shared_ptr<const PostprocessEnv> make_postprocess_env(const shell::AppHandle& app) {
    const std::weak_ptr<shell::Shell> weak = app;
    auto& rt = app_runtime(app);
    auto capture = std::make_shared<CaptureEnv>();
    capture->state = shared_app_state(app);
    if (rt.platform) {
        capture->clock = &rt.platform->clock;
        capture->clipboard = &rt.platform->clipboard;
        capture->display = &rt.platform->display;
    } else {
        capture->clock = &fallback_clock();
    }
    capture->ui_language = user_ui_language();
    capture->emit = [weak](std::string_view event, std::string payload) {
        auto shell = weak.lock();
        if (!shell) return;
        auto value = nlohmann::json::parse(payload, nullptr, false);
        if (value.is_discarded()) return;
        (void)shell->emit(event, value);
    };
    capture->emit_preview_show = [weak](std::string query) {
        auto shell = weak.lock();
        if (!shell || !shell->window(std::string(kPreviewLabel))) return;
        (void)shell->emit_to(kPreviewLabel, "preview:show", nlohmann::json(std::move(query)));
    };

    auto env = std::make_shared<PostprocessEnv>();
    env->capture = std::move(capture);
    env->not_available = [weak](std::string_view name) {
        if (auto shell = weak.lock()) not_available(shell, name);
    };
    // The preview and editor windows, pins, text recognition and the workflows are wired in by
    // their own areas; until then the pipeline reports them as not available.
    return env;
}

core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const shell::AppHandle& app,
                                                                 core::CapturedImage input) {
    return postprocess_capture(*make_postprocess_env(app), std::move(input));
}

}  // namespace zv::app
