#pragma once
// The file-name example of the output settings: `preview_file_name` expands the pattern being
// edited with the current local time and fixed sample facts, as a saved capture would be named.

#include <functional>

#include "app/commands.h"
#include "platform/clock.h"

namespace zv::app {

// `local_time`: the local time now; the epoch's when none is given.
void add_file_name_commands(CommandTable& table, std::function<platform::LocalTime()> local_time);

}  // namespace zv::app
