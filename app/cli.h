#pragma once
// The command line: how to come up, a capture to start at once and a file to open. The same
// grammar reads the program's own arguments and those a second copy forwards.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The first argument that looks like an option ("-" and anything after it) but is none the
// program knows, with the words the grammar takes after "capture" skipped; none when every
// option is known. A start with one ends with kUnknownOptionExit and `unknown_option_text`.
std::optional<std::string> unknown_option(std::span<const std::string> args);
inline constexpr int kUnknownOptionExit = 2;
// An argument as the program shows it back: at most kShownArgumentChars characters (longer ones
// end with "…" and say how many bytes they had), control characters and bytes that are not
// UTF-8 written as escapes.
inline constexpr std::size_t kShownArgumentChars = 64;
std::string shown_argument(std::string_view arg);
// "zarvelle: unknown option '<shown>'" and where the usage text is, each on its own line.
std::string unknown_option_text(std::string_view option);

// The mode a command-line capture name asks for, ignoring the case of A to Z; none otherwise.
std::optional<core::CaptureMode> parse_capture_mode(std::string_view name);

// What a command line asks that this copy answers itself and then ends, whether or not another
// copy runs: "--help" (the usage text) or "--version". The first of the two wins.
enum class InfoRequest { None, Help, Version };
InfoRequest info_request(std::span<const std::string> args);
// The usage text, `program` being the name the program was started by.
std::string usage_text(std::string_view program, std::string_view version);
std::string version_text(std::string_view version);

// Whether a start needs a display: every start that would show a window does; "--tray" and the
// page tests' transport do not.
bool start_needs_display(const StartupOptions& options, bool test_transport);
// What a start that needs a display says when there is none, given DISPLAY and WAYLAND_DISPLAY
// (empty when unset).
std::string no_display_text(std::string_view display, std::string_view wayland_display);

}  // namespace zv::app
