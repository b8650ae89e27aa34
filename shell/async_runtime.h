#pragma once
// The asynchronous task runtime: a fixed pool of worker threads named "zv-async" on which page
// commands run. Tasks start in the order they were spawned; each runs to its end on one worker.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::shell {

inline constexpr std::string_view kAsyncThreadName = "zv-async";
// Enough workers that a few command bodies waiting on one another still leave room to run.
inline constexpr std::size_t kMinAsyncWorkers = 4;

class AsyncRuntime {
public:
    // `workers` 0 takes the machine's hardware threads, at least kMinAsyncWorkers.
    explicit AsyncRuntime(std::size_t workers = 0);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Queues a task; false (and the task dropped unrun) once the runtime is shutting down.
    bool spawn(std::function<void()> task);
    // Stops taking tasks, lets the queued ones finish and joins the workers. Idempotent.
    void shutdown();

    std::size_t worker_count() const { return m_workers.size(); }

private:
    void work();

    std::mutex m_shutdown_lock;  // one shutdown at a time; taken before m_lock
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;  // guarded by m_lock
    bool m_stopping = false;                    // guarded by m_lock
    std::vector<std::thread> m_workers;
};

}  // namespace zv::shell
