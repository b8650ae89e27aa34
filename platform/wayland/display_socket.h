#pragma once
// The compositor's socket where every part of the program reaches it. WAYLAND_DISPLAY may name
// the socket by its path (nested and containerised sessions do), but the page windows' web
// processes run in a sandbox that shows them only the runtime folder's entry of that name, so a
// socket elsewhere is linked into the runtime folder and WAYLAND_DISPLAY names the link there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zv-core/error.h"

namespace zv::platform::wayland {

// The name WAYLAND_DISPLAY should carry for the socket `display` names, seen from `runtime_dir`:
// absent when it is fine as it is (a name in the runtime folder); the socket's own name when it
// lies in the runtime folder; else the name of a link made there ("zarvelle-wayland-<hash>",
// replacing an older one). Fails with a description when the link cannot be made.
core::Result<std::optional<std::string>> display_name_in_runtime_dir(
    std::string_view display, const std::filesystem::path& runtime_dir);

// Sets WAYLAND_DISPLAY as display_name_in_runtime_dir says, before any thread reads the
// environment; what it did (or why it could not) for the log, empty when nothing was to be done.
std::string make_display_reachable_from_runtime_dir();

}  // namespace zv::platform::wayland
