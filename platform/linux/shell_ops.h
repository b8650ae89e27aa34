#pragma once
// Shell operations on a freedesktop desktop: revealing through the file manager's interface on the
// session bus (org.freedesktop.FileManager1.ShowItems), else by opening the file's folder;
// opening through xdg-open, the desktop's default handler; and the home trash of the freedesktop
// trash rules kept by hand (no copying across file systems: such a file is refused with EXDEV).
// Programs are started with an argument list, never through a shell, and reaped in the
// background.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_ops.h"

namespace zv::platform::linux_os {

// How long a reveal waits for the file manager's answer before it opens the folder instead; the
// bus may have to start the file manager first.
inline constexpr std::chrono::milliseconds kShowItemsLimit{10'000};

class LinuxShellOps final : public ShellOps {
public:
    // `trash` is the home trash folder, normally LocalData / "Trash".
    explicit LinuxShellOps(std::filesystem::path trash);

    OsStatus reveal(const std::filesystem::path& path) override;
    OsStatus move_to_trash(const std::filesystem::path& path) override;
    OsStatus open(std::string_view target) override;
    // The settings program of the desktop that $XDG_CURRENT_DESKTOP names.
    OsStatus open_notification_settings() override;

private:
    std::filesystem::path m_trash;
};

// The command that opens the notification settings of the desktop named by a value of
// $XDG_CURRENT_DESKTOP (a ":"-separated list, the first known name counting, case ignored):
// GNOME, Unity and Budgie, KDE, XFCE, Cinnamon, MATE and LXQt. Empty for any other desktop.
std::vector<std::string> notification_settings_command(std::string_view current_desktop);

// Starts a program found on PATH with these arguments (argv[0] first), output discarded, with the
// user's own file-creation mask, and does not wait for it. Fails when the program is not found or
// cannot be started.
OsStatus spawn_detached(const std::vector<std::string>& argv);
// The program `name` would start: itself when it holds a "/", else the first executable file of
// that name in the absolute folders of `search_path` (":"-separated).
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);
// Asks the file manager on the session bus ($DBUS_SESSION_BUS_ADDRESS, else the desktop's default
// bus) to show these file URIs selected. Fails with ENOTCONN when there is no bus, ETIMEDOUT when
// no answer came within `limit`, ESRCH when no file manager took the call.
OsStatus show_items(const std::vector<std::string>& uris, std::chrono::milliseconds limit);
// A file URI for an absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace zv::platform::linux_os
