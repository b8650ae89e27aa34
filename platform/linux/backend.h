#pragma once
// The platform of a real run on Linux: the real clock, random bytes, folders, registry file,
// shell operations and processes; the simulated desktop (one 1920 x 1080 monitor), clipboard and
// element tree stand in until a display backend exists.

#include <filesystem>

#include "platform/linux/clock.h"
#include "platform/linux/folders.h"
#include "platform/linux/processes.h"
#include "platform/linux/random.h"
#include "platform/linux/registry.h"
#include "platform/linux/shell_ops.h"
#include "platform/platform.h"
#include "platform/sim/automation.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/desktop.h"

namespace zv::platform::linux_os {

class LinuxBackend {
public:
    // `registry_file` keeps the registry; `trash` is the home trash folder; `autostart` names the
    // value kept in the session's autostart entry instead.
    LinuxBackend(std::filesystem::path registry_file, std::filesystem::path trash,
                 std::optional<AutostartValue> autostart = std::nullopt);

    Platform platform();

    LinuxClock clock;
    sim::SimDesktop desktop;
    sim::SimClipboard clipboard;
    FileRegistry registry;
    XdgKnownFolders folders;
    LinuxShellOps shell;
    LinuxRandom random;
    sim::SimAutomation automation;
    LinuxProcesses processes;
};

}  // namespace zv::platform::linux_os
