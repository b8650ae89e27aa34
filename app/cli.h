#pragma once
// The command line: how to come up, a capture to start at once and a file to open. The same
// grammar reads the program's own arguments and those a second copy forwards.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv-core/capture_mode.h"

namespace zv::app {

struct StartupOptions {
    std::optional<core::CaptureMode> capture;  // start this capture
    std::optional<std::string> file;           // open this image in the viewer
    bool tray = false;                         // notification area only, no main window
    bool settings = false;                     // main window at its settings page
    bool selftest = false;                     // run the self-test
    bool edit = false;                         // open the file for editing
    bool default_viewer = false;               // register the built-in viewer as the default

    bool operator==(const StartupOptions&) const = default;
};

// Reads the arguments, without the program path, left to right; never fails. Arguments are taken
// as the bytes the system gave, so a file path that is not valid UTF-8 is kept as it is.
StartupOptions parse_startup_options(std::span<const std::string> args);

// The mode a command-line capture name asks for, ignoring the case of A to Z; none otherwise.
std::optional<core::CaptureMode> parse_capture_mode(std::string_view name);

}  // namespace zv::app
