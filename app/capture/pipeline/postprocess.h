#pragma once
// The post-capture pipeline: what happens to every finished still image, whichever road it came
// by (the capture service's result handler, interval capture, the phone receiver). In one call on
// the caller's thread it applies the window effects, encodes the PNG once, registers the capture
// among the recent captures, saves it when saving is due (WebP and AVIF automatic saves go to
// "zv-save"), copies it or pins it, records it in the history, recognises and copies the text of
// text captures, emits "capture:done", opens the preview or the editor and runs the workflows.
// Everything after the encoding is best effort: a failed step is logged, may leave its message
// key as the capture's notice, and the pipeline goes on.
//
// Subsystems that are not part of the pipeline (pins, text recognition, workflows, the preview
// and editor windows) come in through `PostprocessEnv` as the root's interfaces.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/pipeline/save.h"
#include "app/capture/pipeline/save_worker.h"
#include "app/capture_workflows.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "zv-core/capture.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"

namespace zv::app {

// The action a capture carries into the pipeline: None 0, Pin 1, Edit 2, Text 3, Background 4.
using CaptureAction = core::OverlayAction;

// From this many pixels on, the clipboard bitmap is built on a second thread beside the PNG.
inline constexpr std::uint64_t kParallelBitmapPixels = 65'536;

struct PostprocessEnv {
    // The preview card and the editor the capture opens.
    const PageWindows& windows;
    // Saving, copying and the pages; shared with the save jobs. Required.
    std::shared_ptr<const CaptureEnv> capture;
    // The pin windows a pinned capture opens in.
    const PinWindows& pins;
    // The text recognition of a text capture, kept with it.
    const CaptureTextRecognition& text;
    // The redaction a capture is owed first, and the workflows run on it at the end.
    const CaptureWorkflows& workflows;
    // The deferred-save queue. Its default (left empty) is the process's "zv-save" worker, which
    // the running program keeps (a documented default, not a service to connect); tests put their
    // own queue here.
    std::function<std::optional<SaveJob>(SaveJob)> queue_background_save;
};

// Runs the pipeline on one capture. Answers the shared record, or the PNG encoder's error (then
// nothing else has happened: no record, no event).
core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const PostprocessEnv& env,
                                                                 core::CapturedImage input);

// ---- pieces of the pipeline ----------------------------------------------------------------

// Whether a window capture of `process` is kept out of the history by the excluded-apps list:
// both sides trimmed, ASCII letters lower-cased and one final ".exe" removed; blank entries and
// ".exe" alone match nothing, and a blank process is never excluded.
bool excluded_from_history(std::string_view process, const std::vector<std::string>& excluded);

// A copy of the pixels with every translucent pixel composited over white and made opaque;
// opaque images are copied unchanged.
std::vector<std::uint8_t> flatten_over_white(const core::ImageView& image);

// Where a pin of a `image_width` wide picture of the captured `rect` opens: the rect's corner
// moved left and up by half of what the window effects added to the width.
core::Point pin_position(const core::Rect& rect, std::uint32_t image_width);

}  // namespace zv::app
