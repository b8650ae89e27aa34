/*
 * Works out the launcher's and the application's paths from each other and passes a command line
 * to a running copy. The hand-over asks the command line first, then the lock, and logs only when
 * a copy holds it.
 */
#include "app/launcher.h"

#include <span>

#include "app/cli.h"
#include "app/identity.h"
#include "platform/host.h"
#include "shell/private_dir.h"
#include "shell/single_instance.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {

namespace fs = std::filesystem;

// For /usr/bin/zarvelle these are /usr/bin/zarvelle-app, then /usr/lib/zarvelle/zarvelle-app.
// Existence is not checked here.
std::vector<fs::path> application_places(const fs::path& launcher) {
    const fs::path folder = launcher.parent_path();
    return {folder / kApplicationName,
            folder.parent_path() / "lib" / "zarvelle" / kApplicationName};
}

fs::path launcher_of(const fs::path& application) {
    if (application.filename() != kApplicationName) return application;
    const fs::path folder = application.parent_path();
    // The reverse way: /usr/lib/zarvelle/zarvelle-app leads to /usr/bin/zarvelle, two folders up
    // and into bin.
    for (const fs::path& place :
         {folder / kLauncherName, folder.parent_path().parent_path() / "bin" / kLauncherName}) {
        // With the error code a place that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        if (fs::is_regular_file(place, ec)) return place;
    }
    return application;
}

bool hand_over_to_running_copy(const std::vector<std::string>& raw, std::string_view engine) {
    using Role = shell::SingleInstance::Role;
    // An empty `raw` keeps offset 0, since a subspan from 1 would lie outside it.
    const auto args = std::span<const std::string>(raw).subspan(raw.empty() ? 0 : 1);
    // The worker's four arguments after "--matting" are no option the grammar knows either.
    if (info_request(args) != InfoRequest::None || unknown_option(args)) return false;
    const fs::path dir = shell::default_private_dir();
    if (shell::SingleInstance::running_copy(dir) != Role::Alone) return false;
    // A copy runs: this one's launch line goes to the log it shares before the hand-over.
    if (const auto local = platform::user_folders()->path(platform::KnownFolder::LocalData)) {
        core::init_logger(*local / kAppId / "logs");
        core::log_info(core::log_target::kApp, "launch {} (os {}, {})", kAppVersion,
                       platform::os_description(), engine);
    }
    return shell::SingleInstance::hand_over_to(dir, {shell::current_dir_text(), raw}) ==
           Role::HandedOver;
}

}  // namespace zv::app
