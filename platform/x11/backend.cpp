#include "platform/x11/backend.h"

#include "platform/linux/processes.h"
#include "platform/sim/backend.h"

namespace zv::platform::x11 {

X11Backend::X11Backend(std::unique_ptr<X11Connection> connection,
                       std::filesystem::path registry_file, std::filesystem::path trash,
                       std::optional<linux_os::AutostartValue> autostart)
    : m_connection(std::move(connection)),
      registry(std::move(registry_file), std::move(autostart)),
      shell(std::move(trash)),
      keys(*m_connection),
      display(*m_connection, keys),
      windows(*m_connection),
      hotkeys(*m_connection, keys),
      surfaces(*m_connection, keys),
      hooks(*m_connection, keys),
      automation(clock) {
    // Our surfaces excluded from capture are taken out of every grab.
    display.set_grab_filter(
        [this](Rect area, core::Image& pixels) { surfaces.leave_out_excluded(area, pixels); });
    desktop.set_monitors({sim::default_monitor()});
    desktop.set_own_process(linux_os::current_pid(), linux_os::current_exe_path().value_or(""));
}

X11Backend::~X11Backend() = default;

Platform X11Backend::platform() {
    return Platform{clock,     display,  windows, hotkeys, surfaces, hooks,
                    clipboard, registry, folders, shell,   random,   automation};
}

}  // namespace zv::platform::x11
