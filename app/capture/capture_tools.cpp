#include "app/capture/capture_tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "zv-core/ascii.h"

namespace zv::app {

std::vector<std::string> running_capture_apps(const std::vector<std::string>& process_names) {
    std::vector<std::string> lowered;
    lowered.reserve(process_names.size());
    for (const auto& name : process_names) lowered.push_back(core::ascii_lowercase(name));
    std::vector<std::string> found;
    for (const KnownTool& tool : kKnownCaptureTools) {
        const bool running = std::find(lowered.begin(), lowered.end(), tool.exe) != lowered.end();
        if (!running) continue;
        if (std::find(found.begin(), found.end(), tool.name) == found.end()) {
            found.emplace_back(tool.name);
        }
    }
    return found;
}

void run_present(const PresentHooks& hooks) {
    const bool hid = hooks.hide_main_window && hooks.hide_main_window();
    if (!hid) {
        if (hooks.start_presentation) hooks.start_presentation();
        return;
    }
    hooks.clock->sleep_for(kPresentHideWait);
    if (hooks.start_presentation) hooks.start_presentation();
    hooks.clock->sleep_for(kPresentStartWait);
    const auto quitting = [&] { return hooks.quitting && hooks.quitting(); };
    while (hooks.presenter_running && hooks.presenter_running() && !quitting()) {
        hooks.clock->sleep_for(kPresentPoll);
    }
    if (quitting()) return;
    if (hooks.show_main_window) hooks.show_main_window();
}

void add_capture_tool_commands(CommandTable& table,
                               std::shared_ptr<const CaptureToolCommandEnv> env) {
    table.add("capture_apps", [env](Invocation&) -> CommandResult {
        std::optional<std::vector<std::string>> names;
        if (env->process_names) names = env->process_names();
        nlohmann::json answer = nlohmann::json::array();
        if (names) {
            for (auto& name : running_capture_apps(*names)) answer.push_back(std::move(name));
        }
        return shell::Answer(std::move(answer));
    });
    table.add("present", [env](Invocation&) -> CommandResult {
        run_present(env->present);
        return shell::Answer(nlohmann::json(nullptr));
    });
}

}  // namespace zv::app
