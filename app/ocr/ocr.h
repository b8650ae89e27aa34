#pragma once
// Text recognition in the application: the worker that runs one job (recognition beside the code
// scan, then the text and its actions), the two roads from a capture to its text (a recent
// capture, memoised with it; a history item, stored in its row), and the language choice.
//
// One job runs at a time in the whole process: each holds the OCR lock from start to end. Lock
// order inside a job: the OCR lock, then the settings lock (read, only while copying a value).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_key.h"
#include "app/ocr_result.h"
#include "app/recognition.h"
#include "app/services.h"
#include "app/state.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-ocr/engine.h"
#include "zv-ocr/faces.h"

namespace zv::qr {
class CodeReader;
}  // namespace zv::qr

namespace zv::app {

// The decoding limit for images that are recognised or searched for faces (bytes of BGRA).
inline constexpr std::uint64_t kOcrDecodeLimitBytes = 268'435'456;
// Text and HTML that `copy_text_rich` copies, together, at most.
inline constexpr std::uint64_t kMaxRichCopyBytes = 8'388'608;
// A value `open_text_action` opens is at most this long.
inline constexpr std::size_t kMaxActionValueBytes = 2048;

inline constexpr std::string_view kOcrNoLanguage = "ocr.noLanguage";
inline constexpr std::string_view kOcrFailed = "ocr.failed";

// What the code scan of one image gives, in scan order: the decoded texts, one action and one
// code (in the pages' JSON forms) per code.
struct CodeScan {
    std::vector<std::string> texts;
    std::vector<nlohmann::ordered_json> actions;
    std::vector<nlohmann::ordered_json> codes;
    // Where the QR codes lie in the image: recognition's words there are modules, not text.
    std::vector<core::Rect> areas;
};

// What recognition finds beside the text.
class TextFinders {
public:
    virtual ~TextFinders() = default;
    // The code scan beside recognition. It may throw; that is an empty scan.
    virtual CodeScan scan_codes(const core::Image& image) const = 0;
    // The text actions found in a text (links, addresses, numbers, dates…).
    virtual std::vector<nlohmann::ordered_json> find_actions(std::string_view text) const = 0;
};

// The program's finders: the code reader helper beside the program, started on the first scan
// and kept for the program's whole life, and `find_action_json`.
class ProgramTextFinders final : public TextFinders {
public:
    ProgramTextFinders();
    CodeScan scan_codes(const core::Image& image) const override;
    std::vector<nlohmann::ordered_json> find_actions(std::string_view text) const override;

private:
    std::shared_ptr<qr::CodeReader> m_reader;
};

struct OcrEnv {
    std::shared_ptr<AppState> state;
    std::shared_ptr<ocr::OcrEngine> engine;
    std::shared_ptr<ocr::FaceDetector> faces;
    const TextFinders& finders;
    // `copy_text_rich` copies plain text, or text with an HTML rendition.
    const ClipboardWriter& clipboard;
    // `open_text_action` hands a link, "mailto:" or "tel:" target to the desktop's handler.
    const LinkOpener& links;
};

// The text actions of a text in the pages' JSON form.
std::vector<nlohmann::ordered_json> find_action_json(std::string_view text);

// One job on one image: an `OcrResult` (the words read inside a QR code are no part of its text,
// lines or actions; with the automatic language, a page the engine is unsure of is read in the
// other scripts' languages too, `recognize_any_script`), or "ocr.noLanguage" / "ocr.failed"
// when recognition failed and no code was found.
KeyResult<OcrResult> ocr_worker(const OcrEnv& env, const core::Image& image);

// The text of a recent capture: the memo when there is one (cached), else the worker's result,
// memoised and, while the capture has a history row and `privacy.storeText` is on, stored with
// it. A result whose recognition failed is neither memoised nor stored. `decoded` is the capture's
// image when the caller has it.
KeyResult<OcrResult> ocr_capture_to_history(const OcrEnv& env, StoredCapture& capture,
                                            const core::Image* decoded);

// The text of a history item: the stored text and lines when there are (cached) and not
// `force`d, else the item's image recognised and (while `privacy.storeText` is on) stored.
KeyResult<OcrResult> load_or_run_ocr(const OcrEnv& env, std::int64_t id, bool force);

// The JSON of `ocr_languages`: {"available":[...],"preferred":"..."}.
nlohmann::ordered_json ocr_languages_json(const OcrEnv& env);

// The environment of the running program: Tesseract over the system's trained data, dlib's
// face detector, the finders, the clipboard and the link handler (which outlive it).
std::shared_ptr<const OcrEnv> make_ocr_env(std::shared_ptr<AppState> state,
                                           const TextFinders& finders,
                                           const ClipboardWriter& clipboard,
                                           const LinkOpener& links);

}  // namespace zv::app
