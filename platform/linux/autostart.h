#pragma once
// The session's autostart entry: a desktop entry in $XDG_CONFIG_HOME/autostart that the session
// starts at sign-in. The program keeps its start-at-login setting as a command line in the
// registry's run key; on this desktop that value lives in the entry, its command in Exec.
//
// Exec follows the desktop-entry rules: arguments separated by spaces, an argument with any other
// character than [A-Za-z0-9/._+=:,@-] in double quotes with `"`, `` ` ``, `$` and `\` escaped by a
// backslash, every `%` doubled, and the whole value escaped as a string (`\\`, `\s`, `\n`, `\t`,
// `\r`).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zv::platform::linux_os {

// The run-key command line ("\"/path/zarvelle\" --tray") as arguments: a first argument in double
// quotes runs to the next quote, the rest is split at spaces. None for an empty command.
std::optional<std::vector<std::string>> split_run_command(std::string_view command);
// The arguments as a run-key command line: the program in double quotes, then the arguments.
std::string join_run_command(const std::vector<std::string>& argv);

// The Exec value for these arguments; none when an argument holds a control character (a desktop
// entry cannot carry one).
std::optional<std::string> desktop_exec(const std::vector<std::string>& argv);
// The arguments of an Exec value; field codes (%f, %U, ...) are dropped. None for an empty or
// malformed value (an unterminated quote, a reserved character outside quotes).
std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view exec);

// The whole entry the program writes for these arguments.
std::optional<std::string> autostart_entry_text(const std::vector<std::string>& argv);

// The command of the entry at `file` as the session would run it. None when the file is missing,
// cannot be read, is no desktop entry, has no usable Exec, or is switched off (Hidden=true, or
// X-GNOME-Autostart-enabled=false, as the desktops' start-up settings write it).
std::optional<std::vector<std::string>> read_autostart_entry(const std::filesystem::path& file);
// Writes the entry through a temporary file beside it (owner-only, flushed, renamed over it),
// creating the folder when it is missing.
OsStatus write_autostart_entry(const std::filesystem::path& file,
                               const std::vector<std::string>& argv);
// Deletes the entry; a missing one is success.
OsStatus remove_autostart_entry(const std::filesystem::path& file);

}  // namespace zv::platform::linux_os
