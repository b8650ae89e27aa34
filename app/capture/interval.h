#pragma once
// Interval capture: a screenshot every few seconds of the monitor under the pointer, all
// monitors, the last region or the window in front, for a number of attempts or until stopped
// (never more than 1000). Every frame that differs from the previous one goes through the
// post-capture pipeline as an unattended capture (saved and recorded as the settings say, nothing
// copied, pinned or opened), and every capture the history records joins a collection made for
// the run. One run at a time, on its own thread "zv-interval"; the pages follow it through
// "interval:tick" and "interval:done".

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace zv::app {

inline constexpr std::string_view kIntervalThreadName = "zv-interval";
inline constexpr std::uint32_t kMaxIntervalCount = 1000;
inline constexpr std::uint32_t kMaxIntervalEvery = 3600;

// One run's counters and stop flag, shared by the slot and the run's thread.
struct IntervalSession {
    std::atomic<bool> stopped{false};
    std::atomic<std::uint32_t> taken{0};
    std::atomic<std::uint32_t> skipped{0};
    std::uint32_t total = 0;  // 0: until stopped
    std::uint32_t every = 0;  // seconds
    // A newer run took the slot: this one's events and its end are no longer the pages' business.
    std::atomic<bool> superseded{false};
    // Written under the slot's lock. The run (or the one it handed this duty to) shows the main
    // window again at its end.
    std::atomic<bool> hid_main{false};
    bool finished = false;  // guarded by the slot's lock: the run's thread has ended
};

struct IntervalSlot {
    std::mutex lock;
    std::shared_ptr<IntervalSession> session;  // guarded by lock
};

struct IntervalStatus {
    bool running = false;
    std::uint32_t taken = 0;
    std::uint32_t skipped = 0;
    std::uint32_t total = 0;
    std::uint32_t every = 0;
    bool operator==(const IntervalStatus&) const = default;
};

// What a run works with and tells outside itself.
struct IntervalEnv {
    // The tray's stop entry follows the run.
    const TrayMenu& tray;
    // Every frame that differs from the one before goes through the post-capture pipeline.
    const CapturePipeline& pipeline;
    AppState& state;
    // The desktop grabbed and its clock; none (some tests): every start fails.
    platform::Platform* platform = nullptr;
};

// The environment over its parts, which it keeps.
std::shared_ptr<const IntervalEnv> interval_env(std::shared_ptr<const TrayMenu> tray,
                                                std::shared_ptr<const CapturePipeline> pipeline,
                                                std::shared_ptr<AppState> state,
                                                platform::Platform* platform);

// {"running":true,"taken":3,"skipped":1,"total":20,"every":5}
std::string serialize_interval_status(const IntervalStatus& s);

// Starts a run; its first status, or a message key ("error.unknown", "interval.noRegion",
// "interval.running").
KeyResult<IntervalStatus> start_interval(const shell::AppHandle& app,
                                         std::shared_ptr<const IntervalEnv> env,
                                         std::uint32_t every, std::uint32_t count,
                                         std::string_view area);
// Asks the run to end; does not wait for its thread.
void stop_interval(AppState& state);
IntervalStatus interval_snapshot(AppState& state);

void add_interval_commands(CommandTable& table, std::shared_ptr<const IntervalEnv> env);

}  // namespace zv::app
