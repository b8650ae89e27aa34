/*
 * Builds the application's shared state, registers it with the shell, and gives other code small
 * helpers for its guarded parts. Lookups hold one lock just long enough to copy out a value or
 * shared pointer, so callers go on without it. Captures and recordings share the same two
 * templates for searching and trimming. Saving kept settings differs in relying on a lock its
 * caller already holds, and history pruning moves to a helper thread.
 */
#include "app/state.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-history/items.h"

namespace zv::app {

// Members are initialised in their order of declaration. The history slot reads the member
// library_dir, not the field of `paths`, which has been moved from by then; library_dir must
// therefore stay declared before it.
AppState::AppState(AppPaths paths, core::Config config_in, core::Catalogue catalogue_in)
    : config_path(std::move(paths.config_path)),
      logs_dir(std::move(paths.logs_dir)),
      default_save_dir(std::move(paths.default_save_dir)),
      exe_path(std::move(paths.exe_path)),
      library_dir(std::move(paths.library_dir)),
      config(std::move(config_in)),
      catalogue(std::move(catalogue_in)),
      history(library_dir) {}

bool AppState::set_pin_action_callback(PinActionCallback callback) {
    std::lock_guard guard(m_pin_callback_lock);
    // The test and the assignment share one lock hold, so of two simultaneous callers just one can
    // succeed.
    if (m_pin_callback) return false;
    m_pin_callback = std::make_shared<const PinActionCallback>(std::move(callback));
    return true;
}

std::shared_ptr<const PinActionCallback> AppState::pin_action_callback() const {
    // Handing out a shared pointer lets the caller run the callback after the lock is released.
    std::lock_guard guard(m_pin_callback_lock);
    return m_pin_callback;
}

bool install_app_state(const shell::AppHandle& app, std::shared_ptr<AppState> state) {
    return app->manage(std::move(state));
}

std::shared_ptr<AppState> shared_app_state(const shell::AppHandle& app) {
    // A null handle takes the same path as an unregistered state and ends the program.
    auto state = app ? app->try_state<AppState>() : nullptr;
    if (!state) {
        std::fputs("application state asked for before setup registered it\n", stderr);
        std::abort();
    }
    return state;
}

// The temporary shared pointer is gone on return, so the reference relies on the shell's registry
// keeping the state alive.
AppState& app_state(const shell::AppHandle& app) { return *shared_app_state(app); }

std::uint64_t take_capture_id(AppState& state) {
    // Relaxed order is enough because the number only has to be unique; it publishes no other
    // data.
    return state.next_capture_id.fetch_add(1, std::memory_order_relaxed);
}

namespace {

template <typename Record>
std::shared_ptr<Record> find_newest_first(std::mutex& lock,
                                          const std::deque<std::shared_ptr<Record>>& store,
                                          std::uint64_t id) {
    std::lock_guard guard(lock);
    for (auto it = store.rbegin(); it != store.rend(); ++it) {
        if ((*it)->id == id) return *it;
    }
    return nullptr;
}

template <typename Record>
void remember(std::mutex& lock, std::deque<std::shared_ptr<Record>>& store,
              std::shared_ptr<Record> record, std::size_t limit) {
    // Locals are destroyed in reverse order, so this must stay declared before the guard. Swapped,
    // the last references to whole pictures could be freed with the lock held, blocking other
    // users of the store.
    std::deque<std::shared_ptr<Record>> dropped;  // released after the lock
    std::lock_guard guard(lock);
    store.push_back(std::move(record));
    // With a limit of 8, a ninth record pushes out the oldest one, at the front.
    while (store.size() > limit) {
        dropped.push_back(std::move(store.front()));
        store.pop_front();
    }
}

}  // namespace

std::shared_ptr<StoredCapture> find_recent_capture(const AppState& state, std::uint64_t id) {
    return find_newest_first(state.captures_lock, state.captures, id);
}

std::shared_ptr<StoredCapture> newest_capture(const AppState& state) {
    std::lock_guard guard(state.captures_lock);
    return state.captures.empty() ? nullptr : state.captures.back();
}

void remember_capture(AppState& state, std::shared_ptr<StoredCapture> capture) {
    remember(state.captures_lock, state.captures, std::move(capture), kMaxRecentCaptures);
}

std::shared_ptr<Recording> find_recording(const AppState& state, std::uint64_t id) {
    return find_newest_first(state.recordings_lock, state.recordings, id);
}

void remember_recording(AppState& state, std::shared_ptr<Recording> recording) {
    remember(state.recordings_lock, state.recordings, std::move(recording), kMaxRecentRecordings);
}

core::Config config_snapshot(const AppState& state) {
    std::shared_lock guard(state.config_lock);
    return state.config;
}

bool save_kept_settings(const AppState& state, std::string_view what) {
    // The config is read without locking here; taking config_lock again on the caller's thread
    // could deadlock.
    if (auto saved = core::write_config(state.config_path, state.config); !saved) {
        core::log_warn(core::log_target::kAppState, "settings not saved ({}): {}", what,
                       core::escape_log_text(core::format_core_error(saved.error())));
        return false;
    }
    return true;
}

std::filesystem::path effective_save_dir(const AppState& state) {
    std::shared_lock guard(state.config_lock);
    // Only an absent value selects the default folder. The path is built as a copy before the lock
    // is released.
    if (state.config.output.save_dir) return std::filesystem::path(*state.config.output.save_dir);
    return state.default_save_dir;
}

std::vector<HotkeySlotStatus> hotkey_status_snapshot(const AppState& state) {
    std::lock_guard guard(state.hotkey_status_lock);
    return state.hotkey_status;
}

std::string translate_key(const AppState& state, std::string_view key) {
    std::shared_lock guard(state.catalogue_lock);
    return core::translate(state.catalogue, key);
}

bool start_history_maintenance(std::shared_ptr<AppState> state, std::uint32_t old_keep,
                               std::uint32_t new_keep) {
    // A count of 0 never prunes. Going from 500 to 200 starts a thread, and so does 200 to 500;
    // 500 to 500 does not.
    if (new_keep == 0 || new_keep == old_keep) return false;
    // The closure owns a reference to the state, which keeps the history slot alive until the
    // unjoined thread is done.
    return core::start_helper_thread(
        core::log_target::kAppState, [state = std::move(state), new_keep] {
            // The slot logs "open library: {}" and "history: {}" itself.
            (void)state->history.access([&](history::HistoryLibrary& library) {
                return history::prune_history(library, new_keep);
            });
        });
}

}  // namespace zv::app
