#pragma once
// The file-name example of the output settings: `preview_file_name` expands the pattern being
// edited with the current local time and fixed sample facts, as a saved capture would be named,
// and the facts of a real capture that the save and the drag-out name their files from.

#include <memory>

#include "app/commands.h"
#include "platform/clock.h"
#include "zv-core/capture.h"
#include "zv-core/naming.h"

namespace zv::app {

// `clock`: the local time now (the program's clock).
void add_file_name_commands(CommandTable& table, std::shared_ptr<platform::Clock> clock);

}  // namespace zv::app
