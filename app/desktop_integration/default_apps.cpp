#include "app/desktop_integration/default_apps.h"

#include "app/app.h"
#include "app/state.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace target = core::log_target;
using nlohmann::json;

std::optional<std::filesystem::path> known_folder(AppRuntime& rt, platform::KnownFolder folder) {
    if (rt.folder) return rt.folder(folder);
    if (rt.platform) return rt.platform->folders.path(folder);
    return std::nullopt;
}

std::string translate(const IntegrationEnv& env, std::string_view key) {
    return env.host.translate(key);
}

}  // namespace

nlohmann::ordered_json integration_status(const IntegrationEnv& env) {
    nlohmann::ordered_json status;
    const std::uint32_t defaults = count_default_types(env.dirs.mimeapps);
    status["viewer"] = reg_state_name(
        env.registry ? viewer_registration_state(*env.registry, env.exe) : RegState::Off);
    status["editVerb"] =
        reg_state_name(env.registry ? edit_verb_state(*env.registry, env.exe) : RegState::Off);
    status["defaultTypes"] = defaults;
    status["totalTypes"] = kImageTypeCount;
    status["autostart"] = env.host.autostart();
    return status;
}

core::Status localized_prog_texts(const IntegrationEnv& env) {
    if (!env.registry) return core::fail(core::CoreError::other("no registry"));
    const std::string name = translate(env, "windows.progName");
    const std::string description = translate(env, "windows.progDesc");
    return register_file_types(*env.registry, env.dirs, env.exe, name, description);
}

KeyResult<void> register_default_app(const IntegrationEnv& env) {
    if (!env.registry || viewer_registration_state(*env.registry, env.exe) != RegState::On) {
        if (!localized_prog_texts(env)) return fail_key("windows.registerFailed");
    }
    if (const auto done = set_default_viewer(env.dirs.mimeapps); !done) {
        core::log_warn(target::kAppIntegration, "open: {}", core::format_core_error(done.error()));
        return fail_key("error.openFailed");
    }
    return {};
}

void apply_edit_verb_setting(const IntegrationEnv& env) {
    if (!env.registry) return;
    if (viewer_registration_state(*env.registry, env.exe) == RegState::Stale)
        (void)localized_prog_texts(env);
    if (edit_verb_state(*env.registry, env.exe) != RegState::Off)
        (void)register_edit_verb(*env.registry, env.dirs, env.exe,
                                 translate(env, "windows.editVerb"));
}

namespace {

// The running program's catalogue and autostart entry; the key itself and no autostart once the
// state or the shell is gone.
class ProgramIntegrationHost final : public IntegrationHost {
public:
    ProgramIntegrationHost(std::weak_ptr<shell::Shell> shell, std::weak_ptr<AppState> state)
        : m_shell(std::move(shell)), m_state(std::move(state)) {}
    std::string translate(std::string_view key) const override {
        auto state = m_state.lock();
        return state ? translate_key(*state, key) : std::string(key);
    }
    bool autostart() const override {
        auto app = m_shell.lock();
        return app && autostart_state(app);
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
    std::weak_ptr<AppState> m_state;
};

}  // namespace

std::shared_ptr<const IntegrationEnv> integration_env(const shell::AppHandle& app) {
    struct Owned {
        Owned(const shell::AppHandle& app, const std::shared_ptr<AppState>& state)
            : host(app, state), env{.host = host} {}
        ProgramIntegrationHost host;
        IntegrationEnv env;
    };
    auto state = app->try_state<AppState>();
    auto owned = std::make_shared<Owned>(app, state);
    IntegrationEnv& env = owned->env;
    if (auto rt = app->try_state<AppRuntime>()) {
        if (rt->platform) env.registry = &rt->platform->registry;
        if (const auto data = known_folder(*rt, platform::KnownFolder::LocalData))
            env.dirs.applications = *data / "applications";
        if (const auto config = known_folder(*rt, platform::KnownFolder::RoamingData))
            env.dirs.mimeapps = *config / "mimeapps.list";
    }
    if (state) env.exe = state->exe_path;
    return std::shared_ptr<const IntegrationEnv>(owned, &env);
}

void add_default_apps_commands(CommandTable& table, std::shared_ptr<const IntegrationEnv> env) {
    const auto status_answer = [env] {
        return shell::Answer(json::parse(integration_status(*env).dump()));
    };
    table.add("integration_status",
              [status_answer](Invocation&) -> CommandResult { return status_answer(); });
    table.add("integration_set", [env, status_answer](Invocation& call) -> CommandResult {
        const auto kind = ZV_TRY(call.arg<std::string>("kind"));
        const bool on = ZV_TRY(call.arg<bool>("on"));
        if (kind != "viewer" && kind != "editVerb") return fail_key("error.unknown");
        if (!env->registry) return fail_key("windows.registerFailed");
        if (kind == "editVerb") {
            if (on) {
                const std::string verb = translate(*env, "windows.editVerb");
                if (!register_edit_verb(*env->registry, env->dirs, env->exe, verb))
                    return fail_key("windows.registerFailed");
            } else {
                unregister_edit_verb(*env->registry, env->dirs);
            }
        } else if (on) {
            if (!localized_prog_texts(*env)) return fail_key("windows.registerFailed");
        } else {
            unregister_file_types(*env->registry, env->dirs);
        }
        return status_answer();
    });
    table.add("open_default_apps", [env](Invocation&) -> CommandResult {
        ZV_TRY(register_default_app(*env));
        return shell::Answer(json(nullptr));
    });
}

}  // namespace zv::app
