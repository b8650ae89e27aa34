// The application state: capture identifiers, the recent-captures and recordings stores with
// their shared records, the settings and catalogue readers, the set-once pin callback, and the
// state's registration with the shell.

#include "app/state.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zv::app {
namespace {

// Checks the application state through its free functions, with a fresh AppState in each test
// built from fixed paths, the default settings and the English catalogue. Captures take an
// identifier from the state, go into a bounded store and are looked up by that identifier, and the
// store shares ownership with whoever holds a record. Since the counter belongs to the state, the
// expected identifiers are exact numbers that depend on how many were taken before. The remaining
// tests cover settings, the pin callback, registration with a shell and the start of history
// maintenance.
std::shared_ptr<AppState> state_with_default_paths() {
    AppPaths paths;
    paths.config_path = "/tmp/zv-state-test/config.json";
    paths.default_save_dir = "/home/u/Pictures/Screenshots";
    paths.library_dir = "/tmp/zv-state-test/library";
    return std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
}

// In a fresh state the nth call yields identifier n, which is what the lookups by literal number
// rely on.
std::shared_ptr<StoredCapture> capture_with_new_id(AppState& state) {
    auto stored = std::make_shared<StoredCapture>();
    stored->id = take_capture_id(state);
    return stored;
}

TEST(AppStateCaptures, IdentifiersStartAtOneAndNeverRepeat) {
    auto state = state_with_default_paths();
    EXPECT_EQ(take_capture_id(*state), 1u);
    EXPECT_EQ(take_capture_id(*state), 2u);
    std::vector<std::thread> takers;
    std::vector<std::vector<std::uint64_t>> taken(4);
    // Each thread appends only to its own inner vector, and the outer one is sized beforehand so
    // the references stay valid. The counter is thus the only thing the threads contend for.
    for (auto& mine : taken) {
        takers.emplace_back([&state, &mine] {
            for (int i = 0; i < 1000; ++i) mine.push_back(take_capture_id(*state));
        });
    }
    for (auto& t : takers) t.join();
    std::set<std::uint64_t> all;
    for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
    // The set collapses duplicates, so one repeated identifier would make it smaller than 4 x
    // 1000. With 1 and 2 already taken, a range of 3 to 4002 also shows that none was skipped.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), 4002u);
}

TEST(AppStateCaptures, StoreKeepsTheEightNewest) {
    auto state = state_with_default_paths();
    EXPECT_EQ(newest_capture(*state), nullptr);
    // Stores identifiers 1 to 10, of which the eight newest are 3 to 10.
    for (int i = 0; i < 10; ++i) remember_capture(*state, capture_with_new_id(*state));
    EXPECT_EQ(state->captures.size(), kMaxRecentCaptures);
    EXPECT_EQ(find_recent_capture(*state, 0), nullptr);
    EXPECT_EQ(find_recent_capture(*state, 1), nullptr);  // older than the eight newest
    EXPECT_EQ(find_recent_capture(*state, 2), nullptr);
    ASSERT_NE(find_recent_capture(*state, 3), nullptr);
    EXPECT_EQ(find_recent_capture(*state, 3)->id, 3u);
    EXPECT_EQ(newest_capture(*state)->id, 10u);
    EXPECT_EQ(find_recent_capture(*state, 11), nullptr);
}

TEST(AppStateCaptures, HeldRecordOutlivesTheStore) {
    auto state = state_with_default_paths();
    remember_capture(*state, capture_with_new_id(*state));
    std::shared_ptr<StoredCapture> held = find_recent_capture(*state, 1);
    // A weak pointer observes the record without keeping it alive.
    std::weak_ptr<StoredCapture> watch = held;
    // Adds identifiers 2 to 9, just enough to push out 1.
    for (std::size_t i = 0; i < kMaxRecentCaptures; ++i)
        remember_capture(*state, capture_with_new_id(*state));
    EXPECT_EQ(find_recent_capture(*state, 1), nullptr);  // dropped from the store
    ASSERT_FALSE(watch.expired());                       // but still alive for its user
    EXPECT_EQ(held->id, 1u);
    held.reset();
    EXPECT_TRUE(watch.expired());  // freed with its last reference
}

TEST(AppStateCaptures, RecordingsKeepTheFiveNewest) {
    auto state = state_with_default_paths();
    // Seven recordings against a limit of five leave 3 to 7.
    for (std::uint64_t id = 1; id <= 7; ++id) {
        auto recording = std::make_shared<Recording>();
        recording->id = id;
        remember_recording(*state, std::move(recording));
    }
    EXPECT_EQ(state->recordings.size(), kMaxRecentRecordings);
    EXPECT_EQ(find_recording(*state, 2), nullptr);
    EXPECT_EQ(find_recording(*state, 3)->id, 3u);
    EXPECT_EQ(find_recording(*state, 7)->id, 7u);
}

TEST(AppStateSettings, ReadersCopyUnderTheLock) {
    auto state = state_with_default_paths();
    EXPECT_EQ(effective_save_dir(*state), "/home/u/Pictures/Screenshots");
    {
        // The inner block releases the lock before the readers run again, since one that takes the
        // same lock would wait on this thread.
        std::unique_lock guard(state->config_lock);
        state->config.output.save_dir = "/data/shots";
    }
    EXPECT_EQ(effective_save_dir(*state), "/data/shots");
    EXPECT_EQ(config_snapshot(*state).output.save_dir, "/data/shots");
    EXPECT_EQ(translate_key(*state, "no.such.key"), "no.such.key");
    EXPECT_FALSE(state->quitting);
    EXPECT_FALSE(state->main_hidden);
    EXPECT_FALSE(*state->rec_stop);
    EXPECT_TRUE(hotkey_status_snapshot(*state).empty());
}

TEST(AppStatePins, CallbackIsSetOnce) {
    auto state = state_with_default_paths();
    EXPECT_EQ(state->pin_action_callback(), nullptr);
    int first = 0;
    int second = 0;
    EXPECT_TRUE(state->set_pin_action_callback([&](const PinAction&) { ++first; }));
    EXPECT_FALSE(state->set_pin_action_callback([&](const PinAction&) { ++second; }));
    auto callback = state->pin_action_callback();
    ASSERT_NE(callback, nullptr);
    (*callback)(PinAction{});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST(AppStateShell, RegisteredOnceAndFoundThroughTheHandle) {
    shell::ShellOptions options;
    options.display = false;
    options.dialogs = std::make_shared<shell::ScriptedDialogs>();
    auto app = shell::Shell::create(std::move(options));
    ASSERT_TRUE(app);
    auto state = state_with_default_paths();
    EXPECT_TRUE(install_app_state(*app, state));
    EXPECT_FALSE(install_app_state(*app, state_with_default_paths()));  // the second one is dropped
    // Comparing addresses shows that the handle leads to the registered object itself, not a copy.
    EXPECT_EQ(&app_state(*app), state.get());
    // The death check runs in a child process, so the abort doesn't end the test run.
    EXPECT_DEATH(app_state(nullptr), "before setup registered it");
}

TEST(AppStateHistory, MaintenanceStartsOnlyForANewNonZeroKeepCount) {
    auto state = state_with_default_paths();
    // An unchanged count starts nothing, nor does a change from 500 to 0.
    EXPECT_FALSE(start_history_maintenance(state, 500, 500));
    EXPECT_FALSE(start_history_maintenance(state, 500, 0));
    EXPECT_EQ(state->history.folder(), "/tmp/zv-state-test/library");
}

}  // namespace
}  // namespace zv::app
