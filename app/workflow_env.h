#pragma once
// What workflows use of subsystems outside them: text recognition, the personal-data finder, the
// pin service, the clipboard writers and the monitor list, with the records they exchange. The
// post-capture pipeline fills a `WorkflowEnv` once; tests fill it with fakes. A hook left empty
// gives the fallback described at the hook, logged as not available yet.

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
#include "zv-core/desktop/clipboard.h"
#include "zv-core/desktop/window.h"
#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-core/locale.h"
#include "zv-core/watermark_auto.h"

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

// ---- the environment ------------------------------------------------------------------------

struct WorkflowEnv {
    // Text recognition of the capture's image (`ocr_capture_to_history`): the result kept with
    // the capture, or a message key ("ocr.noLanguage", "ocr.failed"). Empty: "ocr.failed".
    std::function<std::expected<std::shared_ptr<const OcrResult>, std::string>(
        AppState&, StoredCapture&, const core::Image&)>
        ocr_capture_to_history;

    // The personal-data finder (`find_redactions`) over the recognised lines of the result. Empty:
    // the redact step fails with "redact.textUnchecked", so nothing unchecked is written, copied
    // or pinned.
    std::function<std::vector<RedactionBox>(const OcrResult&)> find_redactions;

    // Starts the pin service (`start_pin_service` with `pin_menu_texts`). Empty: fails.
    std::function<core::Result<PinServiceHandle>(AppState&)> start_pin_service;
    // Hands an open request to the running pin service (`show_pin`). Empty: dropped.
    std::function<void(PinServiceHandle&, PinOpenRequest)> show_pin;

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
