#include "app/settings/settings_commands.h"

#include <mutex>
#include <shared_mutex>

#include "zv-core/config/config.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Applies `config` and answers the start-up payload as it stands after; a failure passes the
// error text of applying on unchanged.
CommandResult apply_and_answer(const SettingsCommandEnv& env, core::Config config) {
    ZV_TRY(env.host.apply(std::move(config), {}));
    return bootstrap_answer(*env.state, *env.bootstrap);
}

}  // namespace

void add_settings_commands(CommandTable& table, std::shared_ptr<const SettingsCommandEnv> env) {
    table.add("reset_hotkeys", [env](Invocation&) -> CommandResult {
        core::Config config = config_snapshot(*env->state);
        config.hotkeys = core::default_hotkeys();
        return apply_and_answer(*env, std::move(config));
    });
    table.add("suspend_hotkeys", [env](Invocation& call) -> CommandResult {
        const bool suspend = ZV_TRY(call.arg<bool>("suspend"));
        env->host.suspend_hotkeys(suspend);
        return shell::Answer{json()};
    });
    table.add("onboarding", [env](Invocation& call) -> CommandResult {
        const auto step = ZV_TRY(call.arg<std::string>("step"));
        AppState& state = *env->state;
        std::unique_lock guard(state.config_lock);
        auto& flags = state.config.state.onboarding;
        bool* flag = step == "dismiss"   ? &flags.dismissed
                     : step == "history" ? &flags.opened_history
                                         : nullptr;
        if (flag && !*flag) {
            *flag = true;
            // A failed save is logged: the flag holds for this run.
            save_kept_settings(state, "onboarding");
        }
        return shell::Answer{json()};
    });
}

}  // namespace zv::app
