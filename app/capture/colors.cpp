/*
 * Starts colour picks and replaces the saved colour list. A new list is normalised, compared with
 * the settings and written when it differs; after that the native capture texts are refreshed and
 * the pages are told. Picking only requests a capture.
 */
#include "app/capture/colors.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "zv-core/config/config_values.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {

KeyResult<std::vector<std::string>> set_saved_colors(const ColorEnv& env,
                                                     std::span<const std::string> entries) {
    // Counts the entries as sent, before normalising: 200 are accepted, 201 are refused.
    if (entries.size() > kMaxColorsSetEntries) return fail_key("error.unknown");
    std::vector<std::string> colors = core::normalize_saved_colors(entries);
    AppState& state = env.state;
    {
        // Held from the comparison through the write, so no other settings writer interleaves.
        std::unique_lock lock(state.config_lock);
        if (state.config.state.colors != colors) {
            state.config.state.colors = colors;
            if (auto written = core::write_config(state.config_path, state.config); !written) {
                core::log_warn(core::log_target::kAppColors, "colors: save: {}",
                               core::format_core_error(written.error()));
                return fail_key(written.error());
            }
        }
    }
    // Runs after the lock's scope has ended, so a receiver that needs the settings lock does not
    // wait on this call. An unchanged list skips the write but is still announced.
    env.captures.refresh_native_texts();
    env.pages.emit(kColorsChangedEvent, "null");
    // The normalised list, which can differ from what the page sent.
    return colors;
}

void pick_color(const ColorEnv& env) { env.captures.request(core::CaptureMode::Color, true); }

void add_color_commands(CommandTable& table, std::shared_ptr<const ColorEnv> env) {
    table.add("color_pick", [env](Invocation&) -> CommandResult {
        pick_color(*env);
        return shell::Answer(nlohmann::json(nullptr));
    });
    table.add("colors_set", [env](Invocation& inv) -> CommandResult {
        auto colors = ZV_TRY(inv.arg<std::vector<std::string>>("colors"));
        auto saved = ZV_TRY(set_saved_colors(*env, colors));
        return shell::Answer(nlohmann::json(saved));
    });
}

}  // namespace zv::app
