/*
 * Turns a folder kind sent by a page into a path from the program's state, makes sure a directory
 * stands there and hands it to the link opener. The first step that fails decides the error key.
 */
#include "app/desktop_integration/integration.h"

#include <system_error>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {

namespace target = core::log_target;

std::optional<std::filesystem::path> open_folder_path(AppState& state, std::string_view kind) {
    if (kind == "library") return state.library_dir;
    // Settings at `/cfg/settings.json` give `/cfg/backups`.
    if (kind == "backups") return state.config_path.parent_path() / "backups";
    if (kind == "config") return state.config_path.parent_path();
    // The save folder is read under the settings' read lock, released before any file call.
    if (kind == "save") return effective_save_dir(state);
    if (kind == "logs") return state.logs_dir;
    return std::nullopt;
}

CommandResult open_folder(AppState& state, std::string_view kind, const LinkOpener& links) {
    const auto folder = open_folder_path(state, kind);
    if (!folder) return fail_key("error.unknown");
    std::error_code ec;
    // The error code is not read here: the directory test below decides, whether the folder
    // existed, was made or could not be made.
    if (!folder->empty()) std::filesystem::create_directories(*folder, ec);
    if (folder->empty() || !std::filesystem::is_directory(*folder, ec))
        return fail_key("error.save");
    const platform::OsStatus opened = links.open(folder->string());
    if (!opened) {
        // The opener's code is read as a system error number for the log; the page receives only
        // the key.
        core::log_warn(
            target::kApp, "open: {}",
            std::error_code(static_cast<int>(opened.error().code), std::system_category())
                .message());
        return fail_key("error.openFailed");
    }
    return shell::Answer(nlohmann::json(nullptr));
}

void add_integration_commands(CommandTable& table, std::shared_ptr<const OpenFolderEnv> env) {
    table.add("open_folder", [env](Invocation& call) -> CommandResult {
        auto kind = ZV_TRY(call.arg<std::string>("kind"));
        return open_folder(env->state, kind, env->links);
    });
}

}  // namespace zv::app
