/*
 * Decides whether a capture must be redacted before it is used, and if so hides what is found in
 * the image itself. The class at the end offers this as redact_first, and starts the workflows
 * through run. redact_first leads to redact_capture_first, which tests the workflows unless the
 * editor already calls for redaction. The workflow conditions and the search for boxes share one
 * recognition result, taken while the image is still plain.
 */
#include "app/workflow/workflow_redaction.h"

#include <algorithm>

#include "app/workflow/workflow_steps.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"
#include "zv-ocr/faces.h"

namespace zv::app {

namespace {

constexpr std::string_view kLog = core::log_target::kAppWorkflow;

bool redacts(const core::Workflow& workflow) {
    return std::any_of(workflow.steps.begin(), workflow.steps.end(),
                       [](const core::Step& s) { return s.kind == core::StepKind::Redact; });
}

// A face's box as its cover, so that hair and chin are covered too.
RedactionBox grown_face(const RedactionBox& face) {
    const ocr::FaceRect cover = ocr::face_cover({face.x, face.y, face.w, face.h});
    // The copy keeps the face's kind; just its position and size are replaced.
    RedactionBox out = face;
    out.x = cover.x;
    out.y = cover.y;
    out.w = cover.w;
    out.h = cover.h;
    return out;
}

}  // namespace

bool redacting_workflow_matches(const core::Config& settings, const WorkflowContext& context,
                                const std::function<std::optional<std::string>()>& text) {
    for (const core::Workflow& workflow : settings.workflows) {
        // The cheap tests come first, so a workflow that is off or has no redact step never causes
        // a text recognition.
        if (!workflow.enabled || workflow.steps.empty() || !redacts(workflow)) continue;
        WorkflowContext tested = context;
        // Text already in the context is dropped, so a condition sees either the text from the
        // callback or none.
        tested.text.reset();
        if (!core::is_blank(workflow.when.text_contains)) {
            // Without its text the run skips this workflow as well.
            tested.text = text();
            if (!tested.text) continue;
        }
        // An outcome other than Yes counts as no match. The first match ends the loop, so later
        // workflows ask for no text.
        if (workflow_matches(workflow.when, tested) == WorkflowMatch::Yes) return true;
    }
    return false;
}

CaptureRedaction redact_capture_first(AppState& state, const WorkflowEnv& env, core::Image& image,
                                      const WorkflowContext& context, const core::Config& settings,
                                      bool editor_redacts) {
    CaptureRedaction out;
    // Recognised on a record of its own that is never published: the capture's text is
    // recognised again from the redacted image, so no plain text of it is kept either.
    StoredCapture scratch;
    // Keeps the outcome, failures included, so recognition runs at most once per call, and not at
    // all when no text condition is reached and the editor does not redact.
    std::optional<KeyResult<std::shared_ptr<const OcrResult>>> recognised;
    const auto recognise = [&]() -> const KeyResult<std::shared_ptr<const OcrResult>>& {
        if (!recognised) recognised = env.text.recognise(state, scratch, image);
        return *recognised;
    };
    const auto text = [&]() -> std::optional<std::string> {
        const auto& result = recognise();
        if (!result || !*result || (*result)->text_failed) return std::nullopt;
        return (*result)->text;
    };
    // When the editor redacts, the workflows are not tested at all, as the answer is already
    // settled.
    out.owed = editor_redacts || redacting_workflow_matches(settings, context, text);
    if (!out.owed) return out;

    const auto& result = recognise();
    if (!result || !*result || (*result)->text_failed) {
        // A null result or failed text carries no error of its own and gets the general key. The
        // image is returned unchanged, with owed and failed both set.
        out.failed = result ? std::string("ocr.failed") : result.error().text();
        core::log_warn(kLog, "capture not redacted ({}): it is neither saved, copied nor recorded",
                       core::escape_log_text(*out.failed));
        return out;
    }
    std::vector<RedactionBox> boxes = env.redactor.find_redactions(**result);
    if (editor_redacts && env.faces) {
        // Faces are searched before the first box is pixelated, so the blocks over text cannot
        // disturb the face finder.
        auto faces = env.faces->find_faces(image);
        if (faces) {
            for (const RedactionBox& face : *faces) boxes.push_back(grown_face(face));
        } else {
            core::log_warn(kLog, "faces not redacted: {}", core::escape_log_text(faces.error()));
        }
    }
    // The scale is 1 because the boxes were found in this same image.
    for (const RedactionBox& box : boxes) pixelate_box(image, box, 1.0);
    out.boxes = boxes.size();
    if (!boxes.empty()) core::log_info(kLog, "capture redacted first ({} boxes)", boxes.size());
    return out;
}

namespace {

// Shares ownership of the environment, so the reference passed on by both calls stays valid as
// long as this object lives.
class EnvWorkflows final : public CaptureWorkflows {
public:
    explicit EnvWorkflows(std::shared_ptr<const WorkflowEnv> env) : m_env(std::move(env)) {}
    CaptureRedaction redact_first(AppState& state, core::Image& image,
                                  const core::CaptureSource& source, const core::Config& settings,
                                  bool editor_redacts) const override {
        return redact_capture_first(state, *m_env, image, workflow_context(source), settings,
                                    editor_redacts);
    }
    std::optional<std::string> run(AppState& state, std::shared_ptr<StoredCapture> capture,
                                   const core::Image& image) const override {
        const core::Config fresh = config_snapshot(state);
        // Built before the capture pointer is moved into run_workflows, after which it must not be
        // read here.
        const auto context = workflow_context(capture->source);
        return workflow_notice(
            run_workflows(state, *m_env, std::move(capture), image, context, fresh));
    }

private:
    std::shared_ptr<const WorkflowEnv> m_env;
};

}  // namespace

std::unique_ptr<const CaptureWorkflows> capture_workflows(std::shared_ptr<const WorkflowEnv> env) {
    return std::make_unique<EnvWorkflows>(std::move(env));
}

}  // namespace zv::app
