#include "platform/sim/backend.h"

namespace zv::platform::sim {

SimBackend::SimBackend(SimBackendOptions options)
    : clock(options.clock),
      registry(options.registry_file),
      folders(options.root),
      shell(options.root / "Trash"),
      random(options.seed),
      automation(clock) {
    desktop.set_monitors({default_monitor()});
}

Platform SimBackend::platform() {
    return Platform{clock,    desktop, desktop, desktop, desktop,    desktop, clipboard,
                    registry, folders, shell,   random,  automation, desktop};
}

SimMonitor default_monitor() {
    SimMonitor m;
    m.device = "DP-1";
    m.bounds = Edges{0, 0, 1920, 1080};
    m.work = Edges{0, 0, 1920, 1040};
    m.dpi = 96;
    m.primary = true;
    return m;
}

}  // namespace zv::platform::sim
