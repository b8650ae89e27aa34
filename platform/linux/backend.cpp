#include "platform/linux/backend.h"

#include "platform/linux/processes.h"
#include "platform/sim/backend.h"

namespace zv::platform::linux_os {

LinuxBackend::LinuxBackend(std::filesystem::path registry_file, std::filesystem::path trash,
                           std::optional<AutostartValue> autostart)
    : registry(std::move(registry_file), std::move(autostart)),
      shell(std::move(trash)),
      automation(clock) {
    desktop.set_monitors({sim::default_monitor()});
    desktop.set_own_process(current_pid(), current_exe_path().value_or(""));
}

Platform LinuxBackend::platform() {
    Platform p{clock,    desktop, desktop, desktop, desktop,    desktop,  clipboard,
               registry, folders, shell,   random,  automation, processes};
    p.has_display = false;
    return p;
}

}  // namespace zv::platform::linux_os
