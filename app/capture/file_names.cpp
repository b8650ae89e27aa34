/*
 * Registers the command that expands a pattern still being edited; only the time is filled in
 * here, so the other name facts keep the context's defaults.
 */
#include "app/capture/file_names.h"

#include "zv-core/naming.h"

namespace zv::app {

void add_file_name_commands(CommandTable& table, std::shared_ptr<platform::Clock> clock) {
    table.add("preview_file_name", [clock](Invocation& call) -> CommandResult {
        const auto pattern = ZV_TRY(call.arg<std::string>("pattern"));
        const platform::LocalTime t = clock->local_time();
        core::NameContext now;
        now.time = platform::civil_time(t);
        return shell::Answer{nlohmann::json(core::preview_file_name(pattern, now))};
    });
}

}  // namespace zv::app
