#include "app/capture/colors.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/capture/capture_service.h"
#include "app/capture/native_texts.h"
#include "app/runtime.h"
#include "zv-core/config/config_values.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {

std::expected<std::vector<std::string>, std::string> set_saved_colors(
    const ColorEnv& env, std::span<const std::string> entries) {
    if (entries.size() > kMaxColorsSetEntries) return fail_key("error.unknown");
    std::vector<std::string> colors = core::normalize_saved_colors(entries);
    AppState& state = *env.state;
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
    if (env.refresh_native_texts) env.refresh_native_texts();
    if (env.emit) env.emit(kColorsChangedEvent, nullptr);
    return colors;
}

void pick_color(const ColorEnv& env) {
    if (env.request_capture) env.request_capture(core::CaptureMode::Color, true);
}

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

std::shared_ptr<const ColorEnv> color_env(const shell::AppHandle& app,
                                          std::shared_ptr<AppState> state, platform::Platform*) {
    auto env = std::make_shared<ColorEnv>();
    env->state = std::move(state);
    std::weak_ptr<shell::Shell> weak = app;
    env->request_capture = [weak](core::CaptureModeValue mode, bool hide_main_first) {
        if (auto app = weak.lock()) request_capture(app, mode, hide_main_first);
    };
    env->refresh_native_texts = [weak] {
        if (auto app = weak.lock()) refresh_native_texts(app);
    };
    env->emit = [weak](std::string_view event, const nlohmann::json& payload) {
        if (auto app = weak.lock()) (void)app->emit(event, payload);
    };
    return env;
}

}  // namespace zv::app
