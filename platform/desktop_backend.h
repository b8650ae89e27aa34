#pragma once
// The backend a real run uses, chosen once at start: the Wayland compositor WAYLAND_DISPLAY names
// when the desktop offers the Screenshot portal (ZV_BACKEND=wayland takes it even without), the
// X server DISPLAY names when it answers (XWayland on a Wayland desktop, or ZV_BACKEND=x11
// there), else the Linux backend with its simulated desktop, which has no screen a user could
// point at (ZV_BACKEND=sim forces it).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/registry.h"

namespace zv::platform {

struct DesktopBackendOptions {
    std::filesystem::path registry_file;  // where the registry is kept
    std::filesystem::path trash;          // the home trash folder
    // The registry value kept in the session's autostart entry instead (none: in the file).
    std::optional<AutostartValue> autostart;
    // Where the simulated desktop look the clean desktop changes keeps its state (see
    // `desktop_look`), and where the real desktop's look keeps the settings it changed.
    std::filesystem::path desktop_look_file;
    std::filesystem::path desktop_values_file;
    // The environment the choice reads; absent: the process's own DISPLAY, WAYLAND_DISPLAY,
    // ZV_BACKEND and XDG_CURRENT_DESKTOP.
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    std::optional<std::string> backend;
    std::optional<std::string> current_desktop;
};

class DesktopBackend {
public:
    virtual ~DesktopBackend() = default;
    virtual Platform platform() = 0;
    // "wayland", "x11" or "sim".
    virtual std::string_view name() const = 0;
    // Why this backend was chosen, as the log line says it.
    virtual const std::string& reason() const = 0;
};

// Chooses, builds and logs the backend.
std::unique_ptr<DesktopBackend> open_desktop_backend(DesktopBackendOptions options);

}  // namespace zv::platform
