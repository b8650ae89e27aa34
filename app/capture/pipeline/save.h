#pragma once
// Saving and copying one stored capture: the file under the name template (at most once per
// capture), the clipboard in the way the output settings ask for, and the "capture:done" event
// with the capture's record. The post-capture pipeline, the background save worker, the capture
// commands and the workflow steps share these.
//
// Everything outside the application state that saving and copying reach (the clipboard, the
// clock, the monitor list, the watermark's surroundings, the pages) comes in a `CaptureEnv`,
// which the running program builds once and tests build over the simulated desktop.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture_files.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "zv-core/capture.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/locale.h"
#include "zv-core/watermark_auto.h"

namespace zv::app {

// The user-interface language used when the environment names none (English, United States).
inline constexpr core::LanguageId kDefaultCaptureUiLanguage = 0x0409;

struct CaptureEnv {
    std::shared_ptr<AppState> state;           // required
    platform::Clock* clock = nullptr;          // required: capture times, clipboard retries
    platform::Clipboard* clipboard = nullptr;  // none: every clipboard write fails (Clipboard)
    platform::Display* display = nullptr;      // none: no monitor is known (no DPI written)
    // The system's user-interface language (the watermark's language choice).
    core::LanguageId ui_language = kDefaultCaptureUiLanguage;
    core::watermark::TemplateInputs watermark_inputs;
    // "capture:done" goes to every page, and an open preview card is shown the capture again.
    const PageWindows& pages;
};

// The file a capture was saved to.
struct SavedFile {
    std::filesystem::path path;
    core::ImageFormat format = core::ImageFormat::Png;
    bool operator==(const SavedFile&) const = default;
};

// What `save_capture` answers: the file, and whether this very call wrote it.
struct SaveOutcome {
    SavedFile file;
    bool written_now = false;
};

// "Png", "Jpeg", "Webp", "Avif", "Bmp", "Tiff": the format as the log lines name it.
std::string_view image_format_debug_name(core::ImageFormat format);

// The capture's saved file, read under its lock.
std::optional<SavedFile> saved_file(const StoredCapture& capture);

// The folder template saves of this snapshot go to: `output.saveDir` when set, otherwise the
// default save folder; checked with `checked_save_folder`.
core::Result<std::filesystem::path> output_folder(const AppState& state,
                                                  const core::Config& config);

// Writes the capture as a new file under the name template with the snapshot's format, metadata
// and watermark, records it as the capture's saved file and logs "saved {} (...)". Takes no save
// lock; the capture itself (its PNG) is never changed. Fails with the encoder's or the writer's
// error, leaving the saved field as it was.
core::Result<SavedFile> save_capture_file(const CaptureEnv& env, const core::Config& config,
                                          StoredCapture& capture);

// Saves the capture at most once: under its save lock, a recorded file is answered as it is (with
// `check_existing`, only while the file is still there), otherwise `save_capture_file` writes one.
core::Result<SaveOutcome> save_capture(const CaptureEnv& env, const core::Config& config,
                                       StoredCapture& capture, bool check_existing);

// Puts the capture on the clipboard as `output.clipboard` and `output.copyPathAfterSave` ask:
// the saved path as text; nothing ("none"); or in one transaction the bitmap and the PNG and/or
// the saved file as a file list. `bitmap` is the clipboard bitmap the caller already built of the
// capture's image; it is used unless a watermark changes the picture. Marks the capture copied on
// success; answers the clipboard's or the decoder's error.
core::Status copy_capture_to_clipboard(const CaptureEnv& env, const core::Config& config,
                                       StoredCapture& capture,
                                       const std::vector<std::uint8_t>* bitmap = nullptr);

// Plain text on the clipboard (the recognised text, a path).
core::Status set_capture_clipboard_text(const CaptureEnv& env, std::string_view text);

// Emits "capture:done" with the capture's record as it is now; a failure to emit is ignored.
void emit_capture_done(const CaptureEnv& env, const StoredCapture& capture);

// The capture commands' saving and copying over `env`: `save_capture`, the watermark in `env`'s
// language and surroundings, and `copy_capture_to_clipboard` without a bitmap.
std::unique_ptr<const CaptureSaving> capture_saving(std::shared_ptr<const CaptureEnv> env);

}  // namespace zv::app
