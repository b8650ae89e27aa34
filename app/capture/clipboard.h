#pragma once
// The pages' copy commands: `copy_text` and `copy_secret` (argument `text`), answering null or
// a message key. Secrets go on with the markers that keep them out of clipboard history, cloud
// clipboard and clipboard monitors.

#include <memory>

#include "app/commands.h"
#include "zv-desktop/clipboard.h"

namespace zv::app {

void add_copy_commands(CommandTable& table, std::shared_ptr<const desktop::ClipboardAccess> access);

}  // namespace zv::app
