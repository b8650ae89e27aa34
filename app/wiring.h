#pragma once
// The command table of the running program: every feature's page commands are added here, one
// call per feature, once setup has built the application state. The same place installs the
// "zv" scheme with the sources of the running program.

#include <memory>

#include "app/commands.h"
#include "app/history.h"
#include "app/state.h"
#include "platform/platform.h"
#include "shell/async_runtime.h"
#include "shell/shell.h"

namespace zv::app {

// What the features' commands are built from.
struct StartupContext {
    shell::AppHandle app;
    std::shared_ptr<AppState> state;
    // The platform of the run; null only where a test runs without one (commands that need it
    // then answer their failure).
    platform::Platform* platform = nullptr;
    // The history env shared by the history and collection commands and the scheme.
    std::shared_ptr<const HistoryEnv> history;
};

// The history env of the running program over the context's state and platform.
std::shared_ptr<const HistoryEnv> startup_history_env(const shell::AppHandle& app,
                                                      std::shared_ptr<AppState> state,
                                                      platform::Platform* platform);

// Adds every feature's commands to `table` (which starts as `default_commands()`).
void add_startup_commands(CommandTable& table, const StartupContext& context);

// The table the running program routes: `default_commands()`, every feature's commands, and the
// commands of parts not built yet answering "error.notAvailable".
CommandTable startup_command_table(const StartupContext& context);

// Builds the context, the table and the scheme sources, installs the router on `runtime` and the
// "zv" scheme. Called by setup once the state is registered, before any window opens.
void install_startup_commands(const shell::AppHandle& app, std::shared_ptr<AppState> state,
                              platform::Platform* platform,
                              std::shared_ptr<shell::AsyncRuntime> runtime);

}  // namespace zv::app
