#include "app/settings/settings_form.h"

#include <string>

#include "app/settings/settings_apply.h"
#include "zv-core/config/config_form.h"

namespace zv::app {

void add_settings_form_commands(CommandTable& table, std::shared_ptr<AppState> state,
                                std::shared_ptr<const BootstrapSources> sources) {
    table.add("save_config", [state, sources](Invocation& call) -> CommandResult {
        auto config = ZV_TRY(call.arg_with<core::Config>(
            "config", [](const nlohmann::json& value) { return core::decode_config_form(value); }));
        // Without a running application there is nothing to apply the document to.
        if (!call.app()) return fail_key("error.config");
        ApplyOptions options;
        options.take_setup_done = true;
        ZV_TRY(apply_settings(call.app(), std::move(config), options));
        return bootstrap_answer(*state, *sources);
    });
}

}  // namespace zv::app
