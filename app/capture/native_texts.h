#pragma once
// The texts and settings the native windows of the capture service show and read (overlay,
// countdown, scrolling, recording bar, clean desktop), built from the catalogue and the settings
// and handed to the running service whenever either changes.

#include "app/runtime.h"
#include "app/state.h"
#include "shell/shell.h"
#include "zv-desktop/service.h"

namespace zv::app {

// The service settings of the state's catalogue and settings now.
desktop::ServiceSettings push_native_texts(const AppState& state);
// Replaces the running service's settings with those of the state now.
void refresh_native_texts(const AppState& state, AppRuntime& runtime);

}  // namespace zv::app
