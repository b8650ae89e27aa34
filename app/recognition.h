#pragma once
// What every text recognition of the program shares, the OCR commands' and the step recorder's
// labels alike: one lock and the language asked for.

#include <mutex>
#include <string>

#include "app/state.h"

namespace zv::app {

// The process-wide lock every OCR job holds.
std::mutex& ocr_lock();

// The tag recognition asks for: the trimmed setting, else "ko" for a Korean interface and
// "en-US" for every other.
std::string configured_ocr_language(const AppState& state);

}  // namespace zv::app
