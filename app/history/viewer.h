#pragma once
// The built-in viewer's window ("viewer", page "viewer.html") and its page commands. There is at
// most one viewer window: opening a file while it is open loads the new folder into the same
// window, tells its page with "viewer:changed" and raises it. The title follows the current file
// ("<name> — Zarvelle").

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "app/viewer_list.h"
#include "platform/clock.h"
#include "platform/types.h"
#include "shell/shell.h"

namespace zv::app {

inline constexpr std::string_view kViewerLabel = "viewer";
inline constexpr std::string_view kViewerChangedEvent = "viewer:changed";
// The viewer window, logical pixels.
inline constexpr double kViewerWidth = 1120;
inline constexpr double kViewerHeight = 780;
inline constexpr double kViewerMinWidth = 480;
inline constexpr double kViewerMinHeight = 360;
// The body `viewer_edit` takes at most, and the pixels it decodes at most.
inline constexpr std::uint64_t kMaxViewerEditBytes = 268'435'456;
inline constexpr std::uint64_t kMaxViewerEditPixels = 100'000'000;

// Loads the file's folder into `folder` (the program's one viewer list; a relative path against
// the working directory), records a failure for the page, then raises the open viewer window
// (sending it "viewer:changed" with "edit" or "") or builds a new one at "viewer.html"
// ("viewer.html?then=edit" with that action).
void open_viewer(const shell::AppHandle& app, ViewerFolder& folder, const std::string& path,
                 std::optional<std::string> then);
// Sets the viewer window's title from the folder's current file; nothing without either.
void viewer_notify(const shell::AppHandle& app, const ViewerFolder& folder);
// "<name> — Zarvelle".
std::string viewer_title(std::string_view name);

// What the commands work with.
struct ViewerEnv {
    // Moves a file to the trash; shows a file selected in the file manager.
    const FileManager& files;
    // The time of the capture an edit makes.
    platform::Clock& clock;
    // The program's viewer list (one of its services).
    ViewerFolder& folder;
    // The recent captures an edit adds to.
    AppState& state;
};

// `viewer_state`, `viewer_open`, `viewer_go`, `viewer_delete`, `viewer_reveal`, `viewer_launch`,
// `viewer_edit`.
void add_viewer_commands(CommandTable& table, std::shared_ptr<const ViewerEnv> env);

}  // namespace zv::app
