/*
 * Runs the presenter on a helper thread, with one process-wide atomic flag as the gate. A start
 * claims the flag before the thread exists, so two simultaneous calls can't both get through.
 */
#include "app/capture/present_commands.h"

#include <pthread.h>

#include "app/state.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-desktop/present.h"

namespace zv::app {

void start_presentation(const AppState& state, platform::Platform* p) {
    std::string hint;
    std::string break_hint;
    {
        // Both hints are copied into strings under the shared lock, so the thread needs neither
        // the catalogue nor its lock later.
        std::shared_lock guard(state.catalogue_lock);
        hint = core::translate(state.catalogue, "present.hint");
        break_hint = core::translate(state.catalogue, "present.breakHint");
    }
    if (p == nullptr) return;
    // A second presenter never starts.
    if (desktop::presenter_active().exchange(true)) return;
    const bool started = core::start_helper_thread(
        core::log_target::kAppCommands, [p, hint = std::move(hint), brk = std::move(break_hint)] {
            pthread_setname_np(pthread_self(), std::string(desktop::kPresentThreadName).c_str());
            (void)desktop::run_presenter(
                desktop::PresenterEnv{p->display, p->surfaces, p->clock, p->clipboard, {}}, hint,
                brk);
        });
    if (!started) {
        // The exchange above has already claimed the flag; left set, it would block every later
        // start.
        desktop::presenter_active().store(false);
        core::log_warn(core::log_target::kAppCommands, "presenter: {}", "no thread");
    }
}

bool presenter_running() { return desktop::presenter_active().load(); }

}  // namespace zv::app
