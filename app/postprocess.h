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
// and editor windows) come in through `PostprocessEnv`; a hook left empty is reported as not
// available and skipped.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save.h"
#include "app/save_worker.h"
#include "app/state.h"
#include "shell/shell.h"
#include "zv-core/capture.h"
#include "zv-core/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"

namespace zv::app {

// The action a capture carries into the pipeline: None 0, Pin 1, Edit 2, Text 3, Background 4.
using CaptureAction = core::OverlayAction;

// From this many pixels on, the clipboard bitmap is built on a second thread beside the PNG.
inline constexpr std::uint64_t kParallelBitmapPixels = 65'536;

// A pin window to open: BGRA pixels (opaque), their size, the window's screen position and the
// view state it opens with.
struct PinOpenRequest {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    double zoom = 1.0;
    std::uint8_t opacity = 255;
    bool locked = false;
    bool click_through = false;
};

// What the workflows get of one capture and what they report back.
struct WorkflowRequest {
    std::shared_ptr<StoredCapture> capture;
    const core::Image* image = nullptr;  // the capture's image after the window effects
    std::string app;                     // a window capture's process name, else empty
    std::string title;                   // a window capture's title, else empty
    std::string source;                  // "region", "window", "monitor", "all" or "phone"
    const core::Config* config = nullptr;  // a fresh snapshot
};
struct WorkflowSummary {
    std::vector<std::string> ran;  // names of the workflows that ran, in order
    bool any_step_failed = false;
};

using OcrAnswer = std::expected<std::shared_ptr<const OcrResult>, std::string>;

struct PostprocessEnv {
    // Saving, copying and the pages; shared with the save jobs. Required.
    std::shared_ptr<const CaptureEnv> capture;
    // Opens the preview with a query on a monitor (the primary one when none).
    std::function<void(std::string query, std::optional<std::uint64_t> monitor)> show_preview;
    // Opens the editor with a query ("capture={}").
    std::function<void(std::string query)> open_editor;
    // Starts the pin host; the error's description is logged as "pin service: {}".
    std::function<core::Result<PinServiceHandle>()> start_pin_service;
    std::function<void(PinServiceHandle&, PinOpenRequest)> show_pin;
    // Recognises the capture's text once, keeps it with the capture and its history row; a
    // failure is a message key ("ocr.noLanguage", "ocr.failed").
    std::function<OcrAnswer(const std::shared_ptr<StoredCapture>&, const core::Image&)>
        ocr_capture_to_history;
    // Runs the user's workflows on the capture.
    std::function<WorkflowSummary(const WorkflowRequest&)> run_workflows;
    // The deferred-save queue; empty: the process's "zv-save" worker.
    std::function<std::optional<SaveJob>(SaveJob)> queue_background_save;
    // Reports a subsystem that is not there yet; empty: logs "{}: not available yet".
    std::function<void(std::string_view name)> not_available;
};

// Runs the pipeline on one capture. Answers the shared record, or the PNG encoder's error (then
// nothing else has happened: no record, no event).
core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const PostprocessEnv& env,
                                                                 core::CapturedImage input);

// The pipeline's environment in the running program: the application's state, platform and
// pages, with the subsystems that are there so far.
std::shared_ptr<const PostprocessEnv> make_postprocess_env(const shell::AppHandle& app);

// `postprocess_capture` with the running program's environment.
core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const shell::AppHandle& app,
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

// The notice of a workflow run: "workflow.done:A, B" or "workflow.partial:A, B".
std::string workflow_notice(const WorkflowSummary& summary);

}  // namespace zv::app
