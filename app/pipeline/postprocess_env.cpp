// The pipeline's environment in the running program.

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/ocr_commands.h"
#include "app/pin_commands.h"
#include "app/pipeline/postprocess.h"
#include "app/watermark.h"
#include "app/windows.h"
#include "zv-core/desktop/clipboard.h"
#include "zv-core/desktop/window.h"

namespace zv::app {

// `platform` may be null, and then clock, clipboard, display and watermark inputs are not set
// here. Otherwise they are plain pointers into it, so it must outlive the environment.
std::shared_ptr<const CaptureEnv> make_capture_env(const shell::AppHandle& app,
                                                   std::shared_ptr<AppState> state,
                                                   platform::Platform* platform) {
    // The hooks hold the shell weakly, so an environment still in use does not keep it alive; once
    // the shell is gone they do nothing.
    const std::weak_ptr<shell::Shell> weak = app;
    auto env = std::make_shared<CaptureEnv>();
    env->state = std::move(state);
    if (platform) {
        env->clock = &platform->clock;
        env->clipboard = &platform->clipboard;
        env->display = &platform->display;
        env->watermark_inputs = clock_template_inputs(platform->clock);
    }
    env->ui_language = user_ui_language();
    env->emit = [weak](std::string_view event, std::string payload) {
        auto shell = weak.lock();
        if (!shell) return;
        // Parsed without exceptions: malformed text gives a discarded value, and the event is
        // dropped instead of throwing into the pipeline.
        auto value = nlohmann::json::parse(payload, nullptr, false);
        if (value.is_discarded()) return;
        (void)shell->emit(event, value);
    };
    env->emit_preview_show = [weak](std::string query) {
        if (auto shell = weak.lock()) emit_preview_show(shell, query);
    };
    return env;
}

std::shared_ptr<const PostprocessEnv> make_postprocess_env(const shell::AppHandle& app) {
    const std::weak_ptr<shell::Shell> weak = app;
    auto& rt = app_runtime(app);
    auto env = std::make_shared<PostprocessEnv>();
    env->capture = make_capture_env(app, shared_app_state(app), rt.platform);

    auto workflow = std::make_shared<WorkflowEnv>();
    // Without a platform these hooks stay unset. The lambdas copy the raw pointer, so the platform
    // must outlive the workflow.
    if (platform::Platform* p = rt.platform) {
        set_workflow_clipboard(*workflow, std::make_shared<const desktop::ClipboardAccess>(
                                              desktop::ClipboardAccess{p->clipboard, p->clock}));
        workflow->monitors = [p] { return desktop::list_monitors(p->display); };
        workflow->unix_ms = [p] { return p->clock.unix_ms(); };
        workflow->watermark_inputs = clock_template_inputs(p->clock);
        workflow->start_pin_service = [p](AppState& s) { return start_pin_service(s, *p); };
        workflow->show_pin = [](PinServiceHandle& pins, PinOpenRequest r) {
            show_pin_request(pins, std::move(r));
        };
    }
    workflow->ui_language = env->capture->ui_language;
    set_workflow_ocr(*workflow, make_ocr_env(shared_app_state(app), rt.platform));
    // The personal-data finder is not there yet: its hooks stay empty and every use of it is
    // reported as not available.
    env->workflow = std::move(workflow);

    // The optional is passed as a flag and a number, so that monitor 0 (true, 0) stays distinct
    // from no monitor (false, 0).
    env->show_preview = [weak](std::string query, std::optional<std::uint64_t> monitor) {
        if (auto shell = weak.lock())
            show_preview(shell, query, monitor.has_value(), monitor.value_or(0));
    };
    env->open_editor = [weak](std::string query) {
        if (auto shell = weak.lock()) open_editor(shell, query);
    };
    env->not_available = [weak](std::string_view name) {
        if (auto shell = weak.lock()) not_available(shell, name);
    };
    return env;
}

core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const shell::AppHandle& app,
                                                                 core::CapturedImage input) {
    // Not a recursion: the first argument selects the overload that takes an environment. A new
    // environment is built for each capture, and the temporary pointer keeps it alive until the
    // call returns.
    return postprocess_capture(*make_postprocess_env(app), std::move(input));
}

}  // namespace zv::app
