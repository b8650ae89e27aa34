#pragma once
// The no-display backend, the platform of a run on Linux without a display: the real clock, random
// bytes, folders, registry file, shell operations and processes; the simulated desktop (one 1920 x
// 1080 monitor), clipboard and element tree stand in for the desktop.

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

namespace zv::platform {

class NoDisplayBackend {
public:
    // `registry_file` keeps the registry; `trash` is the home trash folder; `autostart` names the
    // value kept in the session's autostart entry instead.
    NoDisplayBackend(std::filesystem::path registry_file, std::filesystem::path trash,
                     std::optional<AutostartValue> autostart = std::nullopt);

    Platform platform();

    linux_os::LinuxClock clock;
    sim::SimDesktop desktop;
    sim::SimClipboard clipboard;
    linux_os::FileRegistry registry;
    linux_os::XdgKnownFolders folders;
    linux_os::LinuxShellOps shell;
    linux_os::LinuxRandom random;
    sim::SimAutomation automation;
    linux_os::LinuxProcesses processes;
};

}  // namespace zv::platform
