#pragma once
// Short-lived helper threads that run beside the main loop (a capture's saving, a late hotkey
// answer, a tray action). They are not joined one by one, but they are counted: before the
// program takes down what they use (the desktop connection, the window engine) it waits, bounded,
// until every one has ended.

#include <chrono>
#include <functional>
#include <string_view>

namespace zv::core {

// Starts `body` on a thread of its own; false (and a warning under `log_target`) when no thread
// could be started. An exception thrown by `body` is logged, never let out.
bool start_helper_thread(std::string_view log_target, std::function<void()> body);

// How many helpers are running now.
std::size_t running_helper_threads();

// Waits until no helper is running or `limit` has passed; true when none is left.
bool wait_for_helper_threads(std::chrono::milliseconds limit);

}  // namespace zv::core
