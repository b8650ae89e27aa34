#pragma once
// The redaction a capture is owed before anything of it leaves the post-capture pipeline: when an
// enabled workflow with a redact step matches the capture, or the editor that opens on it covers
// personal data by itself, the capture's own image is redacted first, so that the saved file, the
// clipboard, the history's image and text, the card and the pin never hold the plain picture. The
// workflows then run on the redacted image.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/capture_workflows.h"
#include "app/state.h"
#include "app/workflow/workflow.h"
#include "app/workflow/workflow_env.h"
#include "zv-core/config/config.h"
#include "zv-core/image.h"

namespace zv::app {

// Whether an enabled workflow with a redact step among its steps matches the capture, its text
// conditions tested with `text` (recognised once, when a condition needs it).
bool redacting_workflow_matches(const core::Config& settings, const WorkflowContext& context,
                                const std::function<std::optional<std::string>()>& text);

// Redacts `image` in place when it is owed: the personal data found in its recognised text, and
// with the editor's automatic redaction the faces found in it too, covered as the redact step
// covers them. `editor_redacts`: the editor opens on this capture with its automatic redaction.
CaptureRedaction redact_capture_first(AppState& state, const WorkflowEnv& env, core::Image& image,
                                      const WorkflowContext& context, const core::Config& settings,
                                      bool editor_redacts);

// The pipeline's workflows over `env`, which they keep.
std::unique_ptr<const CaptureWorkflows> capture_workflows(std::shared_ptr<const WorkflowEnv> env);

}  // namespace zv::app
