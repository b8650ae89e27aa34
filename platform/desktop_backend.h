#pragma once
// The backend a real run uses, chosen once at start: the X server DISPLAY names when it answers
// (unless ZV_BACKEND=sim), else the Linux backend with its simulated desktop, which has no screen
// a user could point at.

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
    // The environment the choice reads; absent: the process's own DISPLAY and ZV_BACKEND.
    std::optional<std::string> display;
    std::optional<std::string> backend;
};

class DesktopBackend {
public:
    virtual ~DesktopBackend() = default;
    virtual Platform platform() = 0;
    // "x11" or "sim".
    virtual std::string_view name() const = 0;
    // Why this backend was chosen, as the log line says it.
    virtual const std::string& reason() const = 0;
};

// Chooses, builds and logs the backend.
std::unique_ptr<DesktopBackend> open_desktop_backend(DesktopBackendOptions options);

}  // namespace zv::platform
