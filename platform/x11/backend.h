#pragma once
// The platform of a run on an X server: the real clock, random bytes, folders, registry file,
// shell operations and processes as on any Linux run, and the screen, windows, hotkeys, surfaces,
// input, clipboard and drag source of the X display, with other programs' element trees through
// the accessibility bus. Nothing of it is simulated.

#include <filesystem>
#include <memory>

#include "platform/linux/atspi_automation.h"
#include "platform/linux/clock.h"
#include "platform/linux/folders.h"
#include "platform/linux/processes.h"
#include "platform/linux/random.h"
#include "platform/linux/registry.h"
#include "platform/linux/shell_ops.h"
#include "platform/platform.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/connection.h"
#include "platform/x11/display.h"
#include "platform/x11/drag_source.h"
#include "platform/x11/hotkeys.h"
#include "platform/x11/input_hold.h"
#include "platform/x11/input_hooks.h"
#include "platform/x11/keys.h"
#include "platform/x11/surfaces.h"
#include "platform/x11/windows.h"

namespace zv::platform::x11 {

// The accessibility bus as an X desktop announces it (the root window's AT_SPI_BUS property).
linux_os::AtspiAutomation::Options accessibility_options(X11Connection& conn);

class X11Backend {
public:
    // `registry_file` keeps the registry; `trash` is the home trash folder; `autostart` names the
    // value kept in the session's autostart entry instead.
    X11Backend(std::unique_ptr<X11Connection> connection, std::filesystem::path registry_file,
               std::filesystem::path trash,
               std::optional<linux_os::AutostartValue> autostart = std::nullopt);
    ~X11Backend();

    Platform platform();
    X11Connection& connection() { return *m_connection; }

private:
    // First, so that everything below goes before the connection closes.
    std::unique_ptr<X11Connection> m_connection;
    // The clipboard and the drag source, each on a connection of its own; when they cannot
    // connect, copies fail (`unavailable_clipboard`) and drags answer their failure.
    std::unique_ptr<X11Clipboard> m_clipboard;
    std::unique_ptr<X11DragSource> m_drag;

public:
    linux_os::LinuxClock clock;
    linux_os::FileRegistry registry;
    linux_os::XdgKnownFolders folders;
    linux_os::LinuxShellOps shell;
    linux_os::LinuxRandom random;
    linux_os::LinuxProcesses processes;
    KeyMap keys;
    X11Display display;
    X11Windows windows;
    // Input a hotkey press took, until a surface takes it over.
    InputHold hold;
    X11Hotkeys hotkeys;
    X11Surfaces surfaces;
    X11InputHooks hooks;
    linux_os::AtspiAutomation automation;
    UnavailableClipboard unavailable_clipboard;
};

}  // namespace zv::platform::x11
