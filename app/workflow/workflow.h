#pragma once
// Workflows: the user's rules that run after a finished capture. Each rule has conditions on the
// capture (source application, window title, recognised text, source kind) and a list of steps;
// `run_workflows` picks the enabled rules whose conditions hold and runs their steps in order on
// the capture, on the post-capture pipeline's own thread, after "capture:done" went out.
//
// The steps themselves are in workflow_steps.h. What the run needs of subsystems that are not
// part of it (text recognition, the redaction finder, the pin service, the clipboard, the monitor
// list, the clock) comes through the services of `WorkflowEnv`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_key.h"
#include "app/state.h"
#include "app/workflow/workflow_env.h"
#include "zv-core/capture.h"
#include "zv-core/config/config.h"
#include "zv-core/image.h"

namespace zv::app {

// ---- matching -----------------------------------------------------------------------------

// What the conditions are tested against, built once per capture.
struct WorkflowContext {
    std::string app;     // the process file name of a window capture ("chrome.exe"), else empty
    std::string title;   // the window title of a window capture, else empty
    std::string source;  // "region", "window", "monitor", "all" or "phone"
    // The recognised text; present only while a text condition is tested.
    std::optional<std::string> text;
};

// The context of a capture from its source, without text.
WorkflowContext workflow_context(const core::CaptureSource& source);

enum class WorkflowMatch : std::uint8_t { No, Yes, NeedsText };

// Tests `app`, `titleContains`, `sources` and `textContains` in this order; the first that fails
// answers No. A non-blank text condition answers NeedsText while the context has no text.
WorkflowMatch workflow_matches(const core::Conditions& when, const WorkflowContext& context);

// Trimmed of Unicode white space, ASCII letters lower-cased, one trailing ".exe" removed.
std::string normalize_app_name(std::string_view name);

// Whether the text, lower-cased by the full Unicode rules, contains any of the comma-separated
// terms (each trimmed and lower-cased the same way; empty terms skipped). No term: false.
bool contains_any_term(std::string_view text, std::string_view terms);

// ---- the run ------------------------------------------------------------------------------

// The state of one run over one capture. The capture, its image and the cached recognition
// result are shared by every workflow of the run; the working image, the saved path and the
// watermarked flag start afresh with each workflow that runs.
struct WorkflowRun {
    AppState& state;
    const WorkflowEnv& env;
    std::shared_ptr<StoredCapture> capture;
    const core::Image& image;  // the capture's image as the pipeline produced it

    std::shared_ptr<const OcrResult> text;            // recognised at most once per run
    std::optional<core::Image> working;               // none: steps use `image` unchanged
    std::optional<std::filesystem::path> saved_path;  // written by a save step of this workflow
    bool watermarked = false;                         // a watermark step of this workflow drew

    // The working image when there is one, else the capture's image.
    const core::Image& current() const { return working ? *working : image; }
    // The working image, copied from the capture's image first when there is none yet.
    core::Image& make_working();
    // Clears the per-workflow state; the cached recognition result stays.
    void reset_for_workflow();
};

// The outcome of a run: the names of the workflows that ran, in order, and whether any step of
// any of them failed.
struct WorkflowOutcome {
    std::vector<std::string> ran;
    bool failed = false;

    bool operator==(const WorkflowOutcome&) const = default;
};

// The capture's recognition result, recognised on first use through
// `WorkflowEnv::text` and kept in the run; or the recognition's error text (a
// failure keeps nothing, so a later step tries again).
KeyResult<std::shared_ptr<const OcrResult>> workflow_ocr_text(WorkflowRun& run);

// Runs the enabled workflows that have steps and whose conditions hold, in stored order, each
// step after the other; a failing step is logged and counted and the rest still run. `settings`
// is the caller's fresh snapshot; `context` carries no text. Never fails.
WorkflowOutcome run_workflows(AppState& state, const WorkflowEnv& env,
                              std::shared_ptr<StoredCapture> capture, const core::Image& image,
                              const WorkflowContext& context, const core::Config& settings);

// The capture's notice after a run: "workflow.done" or, with a failed step, "workflow.partial",
// then ":" and the names joined by ", ". None when nothing ran.
std::optional<std::string> workflow_notice(const WorkflowOutcome& outcome);

// How a step shows in log lines: "Ocr", "Resize { max: 1920 }", "Tag { tag: \"a \\\"b\\\"\" }".
std::string step_debug_form(const core::Step& step);

}  // namespace zv::app
