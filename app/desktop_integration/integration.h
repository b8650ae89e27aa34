#pragma once
// Opening the program's own folders for the user: `open_folder` (argument "kind": "library",
// "backups", "config", "save" or "logs") resolves the folder itself, creates it when it is
// missing and opens it with the desktop's default handler. Pages never pass a path. Answers null,
// "error.unknown" (a kind not in the list), "error.save" (no folder there and none can be made)
// or "error.openFailed" (the desktop could not open it; logged as "open: {}").

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/types.h"

namespace zv::app {

// The folder of a kind; none for a kind not in the list. "config" is empty when the settings
// path has no folder.
std::optional<std::filesystem::path> open_folder_path(AppState& state, std::string_view kind);

// The command's body: resolve, create, open.
CommandResult open_folder(AppState& state, std::string_view kind, const LinkOpener& links);

struct OpenFolderEnv {
    // The folders' places.
    AppState& state;
    // Opens the folder with the desktop's default handler.
    const LinkOpener& links;
};

// `open_folder`.
void add_integration_commands(CommandTable& table, std::shared_ptr<const OpenFolderEnv> env);

}  // namespace zv::app
