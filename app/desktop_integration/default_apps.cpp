/*
 * Connects the page commands and the start-up repair to the registration functions, which do the
 * actual writing. Each operation first asks how the registry compares with the running executable
 * (on, stale or off) and acts on that answer. Texts are fetched from the host at the moment of
 * writing, so an entry carries the language in force then. The command handlers share one
 * environment, whose registry may be null, so it is tested before it is dereferenced.
 */
#include "app/desktop_integration/default_apps.h"

#include "app/state.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace target = core::log_target;
using nlohmann::json;

std::string translate(const IntegrationEnv& env, std::string_view key) {
    return env.host.translate(key);
}

}  // namespace

nlohmann::ordered_json integration_status(const IntegrationEnv& env) {
    nlohmann::ordered_json status;
    const std::uint32_t defaults = count_default_types(env.dirs.mimeapps);
    // A missing registry reads as off, not as an error, so the page still gets a complete status.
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
    // Stale counts as unregistered here: the default set below names a desktop entry, and that
    // entry must first be rewritten to start this executable.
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
    // Off must stay off, as the user has no registration, and on already names this executable, so
    // only stale is rewritten.
    if (viewer_registration_state(*env.registry, env.exe) == RegState::Stale)
        (void)localized_prog_texts(env);
    // Unlike the viewer, the verb is rewritten when on too: the state looks at the command alone
    // and cannot tell that the text is in another language.
    if (edit_verb_state(*env.registry, env.exe) != RegState::Off)
        (void)register_edit_verb(*env.registry, env.dirs, env.exe,
                                 translate(env, "windows.editVerb"));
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
        // Read again after the change. Failed removals are only logged, so this answer is how the
        // page learns that something is still registered.
        return status_answer();
    });
    table.add("open_default_apps", [env](Invocation&) -> CommandResult {
        ZV_TRY(register_default_app(*env));
        return shell::Answer(json(nullptr));
    });
}

}  // namespace zv::app
