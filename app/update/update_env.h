#pragma once
// The update job's and the update commands' view of the running program (`UpdateEnv`).

#include <memory>

#include "app/state.h"
#include "app/update/update.h"
#include "app/wiring.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace zv::app {

// The host works with a null app or platform (the command table of tests): its answers are then
// those of a program with nothing open and no display. The env keeps the services alive.
std::shared_ptr<const UpdateEnv> make_update_env(const shell::AppHandle& app,
                                                 std::shared_ptr<AppState> state,
                                                 platform::Platform* platform,
                                                 std::shared_ptr<const ProgramServices> services);

}  // namespace zv::app
