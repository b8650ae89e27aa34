#pragma once
// A whole simulated platform in one object, for tests and for running without a display: the
// simulated clock, desktop, clipboard, registry (in memory unless a file is given), folders under
// `root`, shell operations, seeded random bytes and the element tree.

#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "platform/sim/automation.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "platform/sim/folders.h"
#include "platform/sim/random.h"
#include "platform/sim/registry.h"
#include "platform/sim/shell_ops.h"

namespace zv::platform::sim {

struct SimBackendOptions {
    std::filesystem::path root;  // where the known folders live
    std::optional<std::filesystem::path> registry_file;
    std::uint64_t seed = 0x5EED;
    SimClockStart clock;
};

class SimBackend {
public:
    explicit SimBackend(SimBackendOptions options);

    Platform platform();

    SimClock clock;
    SimDesktop desktop;
    SimClipboard clipboard;
    SimRegistry registry;
    SimKnownFolders folders;
    SimShellOps shell;
    SimRandom random;
    SimAutomation automation;
};

// One 1920 x 1080 monitor at 96 DPI with a 40-pixel task bar at the bottom.
SimMonitor default_monitor();

}  // namespace zv::platform::sim
