// The pipeline's environment in the running program.

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/capture/pin_commands.h"
#include "app/capture/pipeline/postprocess.h"
#include "app/ocr/ocr.h"
#include "app/ocr/ocr_commands.h"
#include "app/settings/watermark.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "app/workflow/workflow_steps.h"
#include "zv-desktop/window.h"
#include "zv-ocr/faces.h"

namespace zv::app {

std::shared_ptr<const CaptureEnv> make_capture_env(std::shared_ptr<AppState> state,
                                                   platform::Platform* platform,
                                                   const PageWindows& pages) {
    auto env = std::make_shared<CaptureEnv>(CaptureEnv{.state = std::move(state), .pages = pages});
    if (platform) {
        env->clock = &platform->clock;
        env->clipboard = &platform->clipboard;
        env->display = &platform->display;
        env->watermark_inputs = clock_template_inputs(platform->clock);
    }
    env->ui_language = user_ui_language();
    return env;
}

namespace {

// The program's face detector, loaded on its first use.
class DetectorFaces final : public FaceFinder {
public:
    explicit DetectorFaces(std::shared_ptr<const OcrEnv> ocr) : m_ocr(std::move(ocr)) {}
    KeyResult<std::vector<RedactionBox>> find_faces(const core::Image& image) const override {
        if (!m_ocr || !m_ocr->faces) return fail_key(ocr::kFacesUnsupported);
        const auto found = ZV_TRY(keyed(ocr::detect_faces(*m_ocr->faces, image.view())));
        std::vector<RedactionBox> boxes;
        for (const ocr::FaceRect& f : found) boxes.push_back({f.x, f.y, f.w, f.h, "face"});
        return boxes;
    }

private:
    std::shared_ptr<const OcrEnv> m_ocr;
};

// The workflows' environment with the services it refers to, kept alive together.
struct OwnedWorkflowEnv {
    explicit OwnedWorkflowEnv(const PostprocessServices& services)
        : text(capture_text_recognition(services.ocr)),
          faces(services.ocr),
          env{.redactor = personal_data_redactor(),
              .pins = services.pins,
              .text = *text,
              .clipboard = services.clipboard,
              .display = services.display,
              .clock = services.clock,
              .faces = &faces} {}
    std::unique_ptr<const CaptureTextRecognition> text;
    DetectorFaces faces;
    WorkflowEnv env;
};

}  // namespace

std::shared_ptr<const PostprocessEnv> make_postprocess_env(std::shared_ptr<AppState> state,
                                                           platform::Platform* platform,
                                                           const PostprocessServices& services) {
    auto env = std::make_shared<PostprocessEnv>(PostprocessEnv{.windows = services.windows});
    env->capture = make_capture_env(std::move(state), platform, services.windows);

    auto owned = std::make_shared<OwnedWorkflowEnv>(services);
    const std::shared_ptr<WorkflowEnv> workflow(owned, &owned->env);
    if (platform) workflow->watermark_inputs = clock_template_inputs(platform->clock);
    workflow->ui_language = env->capture->ui_language;
    env->workflow = workflow;
    return env;
}

const PostprocessEnv& running_postprocess_env(const shell::AppHandle& app) {
    return program_services(app).postprocess;
}

core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const shell::AppHandle& app,
                                                                 core::CapturedImage input) {
    return postprocess_capture(running_postprocess_env(app), std::move(input));
}

}  // namespace zv::app
