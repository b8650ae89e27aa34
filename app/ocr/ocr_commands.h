#pragma once
// The pages' text-recognition commands: `ocr_capture`, `ocr_history`, `ocr_languages`,
// `faces_detect`, `redact_find`, `privacy_clear_text`, `open_text_action` and `copy_text_rich`;
// and the hooks through which the pipeline, the workflows and the bug report reach the same worker.

#include <memory>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/ocr/ocr.h"
#include "app/services.h"

namespace zv::app {

// The target `open_text_action` opens for a kind and value, or none when it refuses them.
std::optional<std::string> text_action_target(std::string_view kind, std::string_view value);

void add_ocr_commands(CommandTable& table, std::shared_ptr<const OcrEnv> env);

// The workflows' and the pipeline's recognition of a capture, through `env`'s worker.
std::unique_ptr<const CaptureTextRecognition> capture_text_recognition(
    std::shared_ptr<const OcrEnv> env);

// The bug report's recognition of a history item (never forced) and its error codes.
std::unique_ptr<const HistoryText> history_text(std::shared_ptr<const OcrEnv> env);

}  // namespace zv::app
