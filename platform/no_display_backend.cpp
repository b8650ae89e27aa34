/*
 * Joins the simulated desktop parts and the real Linux ones into one Platform.
 */
#include "platform/no_display_backend.h"

#include "platform/linux/processes.h"
#include "platform/sim/backend.h"

namespace zv::platform {

NoDisplayBackend::NoDisplayBackend(std::filesystem::path registry_file, std::filesystem::path trash,
                                   std::optional<AutostartValue> autostart)
    : registry(std::move(registry_file), std::move(autostart)),
      shell(std::move(trash)),
      automation(clock) {
    desktop.set_monitors({sim::default_monitor()});
    desktop.set_own_process(linux_os::current_pid(), linux_os::current_exe_path().value_or(""));
}

Platform NoDisplayBackend::platform() {
    // One desktop object serves as display, windows, hotkeys, surfaces and hooks. The members are
    // references into this backend, so it must outlive the Platform.
    Platform p{clock,    desktop, desktop, desktop, desktop,    desktop,  clipboard,
               registry, folders, shell,   random,  automation, processes};
    p.has_display = false;
    return p;
}

}  // namespace zv::platform
