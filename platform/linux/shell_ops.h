#pragma once
// Shell operations on a freedesktop desktop: revealing through the file manager's D-Bus interface
// (dbus-send), opening through xdg-open, and the home trash of the freedesktop trash rules kept by
// hand (no copying across file systems: such a file is refused with EXDEV). Programs are started
// with an argument list, never through a shell, and reaped in the background.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell_ops.h"

namespace zv::platform::linux_os {

class LinuxShellOps final : public ShellOps {
public:
    // `trash` is the home trash folder, normally LocalData / "Trash".
    explicit LinuxShellOps(std::filesystem::path trash);

    OsStatus reveal(const std::filesystem::path& path) override;
    OsStatus move_to_trash(const std::filesystem::path& path) override;
    OsStatus open(std::string_view target) override;

private:
    std::filesystem::path m_trash;
};

// Starts a program found on PATH with these arguments (argv[0] first), output discarded, and
// does not wait for it.
OsStatus spawn_detached(const std::vector<std::string>& argv);
// A file URI for an absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace zv::platform::linux_os
