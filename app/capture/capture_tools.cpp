/*
 * Answers two page commands: one lists known capture and sync tools among the running processes,
 * the other runs the presenter with the main window hidden meanwhile. Both reach the desktop
 * through the interfaces in the shared environment.
 */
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
    // Walking the table rather than the processes fixes the answer's order. Snagit32.exe and
    // SnagitEditor.exe both match, yet give one "Snagit".
    for (const KnownTool& tool : kKnownCaptureTools) {
        const bool running = std::find(lowered.begin(), lowered.end(), tool.exe) != lowered.end();
        if (!running) continue;
        if (std::find(found.begin(), found.end(), tool.name) == found.end()) {
            found.emplace_back(tool.name);
        }
    }
    return found;
}

// Blocks the calling thread until the presenter ends or the program quits, unless no window was
// hidden.
void run_present(const Presentation& present, platform::Clock& clock) {
    if (!present.hide_main_window()) {
        present.start_presentation();
        return;
    }
    clock.sleep_for(kPresentHideWait);
    present.start_presentation();
    // Polling at once could find the presenter not yet running and bring the window back too
    // early.
    clock.sleep_for(kPresentStartWait);
    while (present.presenter_running() && !present.quitting()) clock.sleep_for(kPresentPoll);
    if (present.quitting()) return;
    present.show_main_window();
}

void add_capture_tool_commands(CommandTable& table,
                               std::shared_ptr<const CaptureToolCommandEnv> env) {
    table.add("capture_apps", [env](Invocation&) -> CommandResult {
        const auto names = env->programs.process_names();
        nlohmann::json answer = nlohmann::json::array();
        // An unavailable process list gives an empty array, just as when no tool runs.
        if (names) {
            for (auto& name : running_capture_apps(*names)) answer.push_back(std::move(name));
        }
        return shell::Answer(std::move(answer));
    });
    table.add("present", [env](Invocation&) -> CommandResult {
        run_present(env->present, env->clock);
        return shell::Answer(nlohmann::json(nullptr));
    });
}

}  // namespace zv::app
