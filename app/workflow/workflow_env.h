#pragma once
// What workflows use of subsystems outside them: text recognition, the personal-data finder, the
// pin windows (app/services.h), the clipboard writers and the monitor list, with the records they
// exchange. The
// post-capture pipeline builds a `WorkflowEnv` once over the program's services; tests build it
// over fakes of the same interfaces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_key.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/clock.h"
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

// The faces in an image, as boxes in its pixels (kind "face"), for the editor's automatic
// redaction; the error text when they cannot be looked for ("faces.unsupported").
class FaceFinder {
public:
    virtual ~FaceFinder() = default;
    virtual KeyResult<std::vector<RedactionBox>> find_faces(const core::Image& image) const = 0;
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

    // The clipboard writers of the copy steps.
    const ClipboardWriter& clipboard;
    // The display's monitors, for the DPI written into saved files.
    const DisplayLayout& display;
    // The platform clock, for the time of the steps that note it.
    platform::Clock& clock;

    // The system's user interface language and the surroundings of watermark texts.
    core::LanguageId ui_language = 0;
    core::watermark::TemplateInputs watermark_inputs;
    // The faces the editor's automatic redaction covers, when it applies on capture; none in a
    // run without the face detector.
    const FaceFinder* faces = nullptr;
};

}  // namespace zv::app
