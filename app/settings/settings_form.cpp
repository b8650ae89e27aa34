/*
 * Registers one command whose handler works in a fixed order: decode the argument, check for a
 * running application, apply the document, then build the answer.
 */
#include "app/settings/settings_form.h"

#include <string>

#include "zv-core/config/config_form.h"

namespace zv::app {

void add_settings_form_commands(CommandTable& table,
                                std::shared_ptr<const SettingsCommandEnv> env) {
    table.add("save_config", [env](Invocation& call) -> CommandResult {
        auto config = ZV_TRY(call.arg_with<core::Config>(
            "config", [](const nlohmann::json& value) { return core::decode_config_form(value); }));
        // Without a running application there is nothing to apply the document to.
        if (!call.app()) return fail_key("error.config");
        ApplyOptions options;
        options.take_setup_done = true;
        // ZV_TRY leaves the handler on a failed apply, so the payload below is built only after
        // the change went through.
        ZV_TRY(env->host.apply(std::move(config), options));
        return bootstrap_answer(*env->state, *env->bootstrap);
    });
}

}  // namespace zv::app
