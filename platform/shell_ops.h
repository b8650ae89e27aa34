#pragma once
// What the desktop shell does for us: show a file in the file manager, move a file to the trash,
// open a link, file or folder with the user's default program. None of them waits for the
// program it starts.

#include <filesystem>
#include <string_view>

#include "platform/types.h"

namespace zv::platform {

class ShellOps {
public:
    virtual ~ShellOps() = default;
    // Opens the file manager with `path` selected; fails with the system's code when no file
    // manager can be started. Does not check that the file exists.
    virtual OsStatus reveal(const std::filesystem::path& path) = 0;
    // Moves the file to the trash, where the user can restore it.
    virtual OsStatus move_to_trash(const std::filesystem::path& path) = 0;
    // Opens a link ("https://...", "mailto:...") or a file or folder path.
    virtual OsStatus open(std::string_view target) = 0;
    // Opens the desktop's own notification settings. Fails with ENOENT when this desktop has no
    // notification settings that are known, or their program is not installed.
    virtual OsStatus open_notification_settings() = 0;
};

}  // namespace zv::platform
