// The pipeline's environment in the running program.

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/capture/pin_commands.h"
#include "app/capture/pipeline/postprocess.h"
#include "app/ocr/ocr_commands.h"
#include "app/settings/watermark.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "app/workflow/workflow_steps.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/window.h"

namespace zv::app {

std::shared_ptr<const CaptureEnv> make_capture_env(const shell::AppHandle& app,
                                                   std::shared_ptr<AppState> state,
                                                   platform::Platform* platform) {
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
        auto value = nlohmann::json::parse(payload, nullptr, false);
        if (value.is_discarded()) return;
        (void)shell->emit(event, value);
    };
    env->emit_preview_show = [weak](std::string query) {
        if (auto shell = weak.lock()) emit_preview_show(shell, query);
    };
    return env;
}

namespace {

// The pin windows on the platform's desktop.
class DesktopPins final : public PinWindows {
public:
    explicit DesktopPins(platform::Platform* platform) : m_platform(platform) {}
    core::Result<PinServiceHandle> start(AppState& state) const override {
        // A run without a platform (some tests') has no desktop to open pins on.
        if (!m_platform) return core::fail(core::CoreError::other("no desktop for pins"));
        return start_pin_service(state, *m_platform);
    }
    void show(PinServiceHandle& pins, PinOpenRequest request) const override {
        show_pin_request(pins, std::move(request));
    }

private:
    platform::Platform* m_platform;
};

// The workflows' environment with the services it refers to, kept alive together.
struct OwnedWorkflowEnv {
    OwnedWorkflowEnv(platform::Platform* platform, std::shared_ptr<const OcrEnv> ocr)
        : pins(platform),
          text(capture_text_recognition(std::move(ocr))),
          env{.redactor = personal_data_redactor(), .pins = pins, .text = *text} {}
    DesktopPins pins;
    std::unique_ptr<const CaptureTextRecognition> text;
    WorkflowEnv env;
};

}  // namespace

std::shared_ptr<const PostprocessEnv> make_postprocess_env(const shell::AppHandle& app,
                                                           std::shared_ptr<AppState> state,
                                                           platform::Platform* platform,
                                                           const PageWindows& windows,
                                                           std::shared_ptr<const OcrEnv> ocr) {
    auto env = std::make_shared<PostprocessEnv>(PostprocessEnv{.windows = windows});
    env->capture = make_capture_env(app, std::move(state), platform);

    auto owned = std::make_shared<OwnedWorkflowEnv>(platform, std::move(ocr));
    const std::shared_ptr<WorkflowEnv> workflow(owned, &owned->env);
    if (platform::Platform* p = platform) {
        set_workflow_clipboard(*workflow, std::make_shared<const desktop::ClipboardAccess>(
                                              desktop::ClipboardAccess{p->clipboard, p->clock}));
        workflow->monitors = [p] { return desktop::list_monitors(p->display); };
        workflow->unix_ms = [p] { return p->clock.unix_ms(); };
        workflow->watermark_inputs = clock_template_inputs(p->clock);
    }
    workflow->ui_language = env->capture->ui_language;
    env->workflow = workflow;
    return env;
}

const PostprocessEnv& running_postprocess_env(const shell::AppHandle& app) {
    return *program_services(app).postprocess;
}

core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const shell::AppHandle& app,
                                                                 core::CapturedImage input) {
    return postprocess_capture(running_postprocess_env(app), std::move(input));
}

}  // namespace zv::app
