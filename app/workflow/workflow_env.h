#pragma once
// What workflows use of subsystems outside them: text recognition, the personal-data finder, the
// pin service, the clipboard writers and the monitor list, with the records they exchange. The
// post-capture pipeline fills a `WorkflowEnv` once; tests fill it with fakes. The services are
// interfaces the env is built with; a hook left empty gives the fallback described at the hook,
// logged as not available yet.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-core/locale.h"
#include "zv-core/watermark_auto.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/window.h"

namespace zv::app {

// ---- text recognition -----------------------------------------------------------------------

// The recognition result kept with a capture is `OcrResult` (app/state.h).

// ---- redaction -------------------------------------------------------------------------------

// A box to hide, in the pixels of the recognised image, and the kind of data found there.
struct RedactionBox {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    std::string kind;
    bool operator==(const RedactionBox&) const = default;
};

// The personal-data finder: the boxes to hide in the recognised lines of a result, in the pixels
// of the recognised image.
class Redactor {
public:
    virtual ~Redactor() = default;
    virtual std::vector<RedactionBox> find_redactions(const OcrResult& result) const = 0;
};

// ---- pins -----------------------------------------------------------------------------------

// Opens a pin window showing the picture at its own size with its top-left corner at (x, y).
struct PinOpenRequest {
    std::vector<std::uint8_t> pixels;  // blue, green, red, alpha
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    double zoom = 1.0;
    std::uint8_t opacity = 255;
    std::int32_t rotation = 0;
    bool flip_h = false;
    bool flip_v = false;
    bool locked = false;
    bool click_through = false;
};

// Text recognition of a capture's image (`ocr_capture_to_history`), kept with the capture and
// its history item.
class CaptureTextRecognition {
public:
    virtual ~CaptureTextRecognition() = default;
    // The result kept with the capture, or a message key ("ocr.noLanguage", "ocr.failed").
    virtual std::expected<std::shared_ptr<const OcrResult>, std::string> recognise(
        AppState& state, StoredCapture& capture, const core::Image& image) const = 0;
};

// The pin windows: the pin service started on first use, and pins opened in it.
class PinWindows {
public:
    virtual ~PinWindows() = default;
    // Starts the pin service (`start_pin_service` with `pin_menu_texts`).
    virtual core::Result<PinServiceHandle> start(AppState& state) const = 0;
    // Hands an open request to the running pin service (`show_pin`).
    virtual void show(PinServiceHandle& pins, PinOpenRequest request) const = 0;
};

// ---- the environment ------------------------------------------------------------------------

struct WorkflowEnv {
    // The personal-data finder the redact step covers its boxes with.
    const Redactor& redactor;
    // The pin windows of the pipeline's own pin and of the pin step.
    const PinWindows& pins;
    // The recognition of the capture's text for the text captures, the text conditions and the
    // steps that need the text.
    const CaptureTextRecognition& text;

    // The clipboard writers: a bitmap with the PNG bytes in one operation and no file list, and
    // Unicode text. Empty: fail with a Clipboard error.
    std::function<core::Status(std::span<const std::uint8_t> dib,
                               std::span<const std::uint8_t> png)>
        set_clipboard_image;
    std::function<core::Status(std::string_view text)> set_clipboard_text;

    // The display monitors in list order, for the DPI written into saved files. Empty: none.
    std::function<std::vector<desktop::Monitor>()> monitors;

    // The system's user interface language and the surroundings of watermark texts.
    core::LanguageId ui_language = 0;
    core::watermark::TemplateInputs watermark_inputs;

    // The platform clock's time in Unix milliseconds (empty: the epoch).
    std::function<std::int64_t()> unix_ms;
};

// The two clipboard hooks over the desktop clipboard writers.
void set_workflow_clipboard(WorkflowEnv& env,
                            std::shared_ptr<const desktop::ClipboardAccess> access);

}  // namespace zv::app
