#pragma once
// Presentation mode from the program: the page command `present`, the tray item and the hotkey
// action start the presenter on "zv-present" with the two translated hints; one at a time.

#include "app/state.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace zv::app {

// Starts the presenter unless one runs; returns at once.
void start_presentation(const AppState& state, platform::Platform* platform);
// Whether a presenter runs.
bool presenter_running();

}  // namespace zv::app
