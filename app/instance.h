#pragma once
// One running copy: the single-instance start that waits for a first copy still starting, the
// hand-over's waits, and the entry file of the page tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/clock.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "zv-core/error.h"

namespace zv::app {

// How long a hand-over waits on the main thread to be acted on.
inline constexpr std::chrono::seconds kHandoverActLimit{25};
// The wait for a first copy that holds the lock but does not answer yet: the limit, the poll
// interval and the wait from which on it is logged.
inline constexpr platform::Duration kInstanceWaitLimit = std::chrono::seconds(10);
inline constexpr platform::Duration kInstanceWaitPoll = std::chrono::milliseconds(50);
inline constexpr platform::Duration kInstanceWaitReport = std::chrono::milliseconds(50);

// Starts the single-instance facility. While a copy holds the lock without answering (it is
// still starting) the attempt is repeated every 50 ms for up to 10 s on the clock; a wait above
// 50 ms is logged, and so is giving up. `attempt` is the call that is repeated (a per-call
// continuation, not a service).
core::Result<shell::SingleInstance::Start> start_single_instance(
    const std::function<core::Result<shell::SingleInstance::Start>()>& attempt,
    platform::Clock& clock);
// Writes the entry address as a new file of mode 0600 inside a private folder (owned by this
// user, closed to others), for the page tests; the address holds the session secret.
core::Status write_entry_file(const std::filesystem::path& file, std::string_view address);

}  // namespace zv::app
