#pragma once
// The workflows as the post-capture pipeline runs them on each capture: the redaction a capture
// is owed before anything of it leaves the pipeline, and the matching workflows run on it at the
// end. app/workflow implements them (`capture_workflows`); the wiring hands the running
// program's to the pipeline, tests their own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/state.h"
#include "zv-core/capture.h"
#include "zv-core/config/config.h"
#include "zv-core/image.h"

namespace zv::app {

struct CaptureRedaction {
    bool owed = false;  // a redacting workflow matches, or the editor redacts on opening
    // Owed but not done (the text could not be recognised): nothing of the capture may leave the
    // pipeline. The message key of the failure.
    std::optional<std::string> failed;
    std::size_t boxes = 0;  // boxes covered
};

class CaptureWorkflows {
public:
    virtual ~CaptureWorkflows() = default;
    // Redacts `image` (of a capture from `source`) in place when a redacting workflow matches it
    // or, with `editor_redacts`, the editor opening on it covers personal data by itself.
    virtual CaptureRedaction redact_first(AppState& state, core::Image& image,
                                          const core::CaptureSource& source,
                                          const core::Config& settings,
                                          bool editor_redacts) const = 0;
    // Runs the enabled workflows that match the capture on `image`, with the settings as they are
    // now; the capture's notice after the run, or none when nothing ran.
    virtual std::optional<std::string> run(AppState& state, std::shared_ptr<StoredCapture> capture,
                                           const core::Image& image) const = 0;
};

}  // namespace zv::app
