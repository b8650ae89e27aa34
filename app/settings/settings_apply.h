#pragma once
// What a settings document given to `apply_settings` (the composition root, app/app.h) may change
// of the state the program keeps in it, and the autostart entry that applying writes.

#include <filesystem>
#include <string>

namespace zv::app {

// What a given document may change of the native-kept part of its state section.
struct ApplyOptions {
    // The settings form: the setup wizard finishes by sending "setupDone" true, which is taken
    // when the current settings still say false (a false from the page never undoes it).
    bool take_setup_done = false;
};

// The data of the Run value for a program path: the quoted path, a blank and "--tray".
std::string autostart_command(const std::filesystem::path& exe);

}  // namespace zv::app
