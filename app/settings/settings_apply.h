#pragma once
// The one road by which a changed settings document becomes live.

#include <expected>
#include <string>

#include "app/message_key.h"
#include "shell/shell.h"
#include "zv-core/config/config.h"

namespace zv::app {

// What a given document may change of the native-kept part of its state section.
struct ApplyOptions {
    // The settings form: the setup wizard finishes by sending "setupDone" true, which is taken
    // when the current settings still say false (a false from the page never undoes it).
    bool take_setup_done = false;
};

// Normalises, brings autostart in line, saves, swaps the document in and updates the catalogue,
// the capture service's settings, the hotkeys, the main window and the tray, then tells the
// pages. Failure carries "error.save" or "error.autostart".
KeyResult<void> apply_settings(const shell::AppHandle& app, core::Config config,
                               ApplyOptions options = {});
void leave_toolbar_mode(const shell::AppHandle& app);

// The data of the Run value for a program path: the quoted path, a blank and "--tray".
std::string autostart_command(const std::filesystem::path& exe);

}  // namespace zv::app
