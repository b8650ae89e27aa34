#pragma once
// The platform of a run on a Wayland desktop: the real clock, random bytes, folders, registry
// file, shell operations and processes as on any Linux run; the outputs from the compositor and
// the screen's pixels through the desktop portals; our own surfaces on the compositor; other
// programs' windows where the compositor tells them over its IPC socket (sway_ipc.h) and their
// elements through the accessibility bus where their extents are on the screen. What the
// compositor keeps from other programs (their input, global hotkeys without a portal, windows on
// a compositor that tells none) is refused as `desktop_parts` says. Nothing of it is simulated.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/linux/atspi_automation.h"
#include "platform/linux/clock.h"
#include "platform/linux/folders.h"
#include "platform/linux/processes.h"
#include "platform/linux/random.h"
#include "platform/linux/registry.h"
#include "platform/linux/shell_ops.h"
#include "platform/platform.h"
#include "platform/wayland/clipboard.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/desktop_parts.h"
#include "platform/wayland/display.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/surfaces.h"
#include "platform/wayland/sway_ipc.h"

namespace zv::platform::wayland {

class WaylandBackend {
public:
    // `portal` is the session bus's desktop portals (null: there is no session bus, and every
    // grab fails and says why); `registry_file` keeps the registry; `trash` is the home trash
    // folder; `autostart` names the value kept in the session's autostart entry instead;
    // `window_socket` is the compositor's IPC socket (absent: the environment's, if any).
    WaylandBackend(std::unique_ptr<WaylandConnection> connection, std::unique_ptr<Portal> portal,
                   std::filesystem::path registry_file, std::filesystem::path trash,
                   std::optional<linux_os::AutostartValue> autostart = std::nullopt,
                   std::optional<std::string> window_socket = std::nullopt);
    ~WaylandBackend();

    Platform platform();
    WaylandConnection& connection() { return *m_connection; }

private:
    // First, so that everything below goes before the connection closes.
    std::unique_ptr<WaylandConnection> m_connection;
    std::unique_ptr<Portal> m_portal;

public:
    linux_os::LinuxClock clock;
    linux_os::FileRegistry registry;
    linux_os::XdgKnownFolders folders;
    linux_os::LinuxShellOps shell;
    linux_os::LinuxRandom random;
    linux_os::LinuxProcesses processes;
    InputState input;
    WaylandDisplay display;
    WaylandWindows windows;
    WaylandHotkeys hotkeys;
    WaylandSurfaces surfaces;
    WaylandInputHooks hooks;
    WaylandClipboard clipboard;
    linux_os::AtspiAutomation automation;
};

}  // namespace zv::platform::wayland
