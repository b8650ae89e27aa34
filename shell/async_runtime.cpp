/*
 * Runs queued tasks on a fixed set of threads that share one queue, one stop flag and one
 * condition variable. A spawned task is appended under the lock and wakes one worker, which takes
 * it from the front and runs it unlocked. Shutdown sets the flag, wakes all the workers and waits
 * for them to empty the queue.
 */
#include "shell/async_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>

#include "zv-core/logger.h"

namespace zv::shell {

AsyncRuntime::AsyncRuntime(std::size_t workers) {
    if (workers == 0) {
        // hardware_concurrency may return 0 when the count is unknown; 0 or 2 gives 4 workers, 16
        // gives 16.
        workers = std::max<std::size_t>(kMinAsyncWorkers, std::thread::hardware_concurrency());
    }
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        m_workers.emplace_back([this] { work(); });
        pthread_setname_np(m_workers.back().native_handle(), std::string(kAsyncThreadName).c_str());
    }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

bool AsyncRuntime::spawn(std::function<void()> task) {
    {
        std::lock_guard guard(m_lock);
        if (m_stopping) return false;
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void AsyncRuntime::shutdown() {
    std::lock_guard once(m_shutdown_lock);
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers) {
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    }
    // Destroying a thread that is still joinable ends the process, so none may be left so before
    // the clear.
    for (auto& worker : m_workers) {
        if (worker.joinable()) worker.detach();  // only a worker shutting its own runtime down
    }
    m_workers.clear();
}

void AsyncRuntime::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [&] { return m_stopping || !m_queue.empty(); });
            // The queue is tested rather than the flag, so tasks accepted before the stop still
            // run.
            if (m_queue.empty()) return;  // stopping and drained
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        core::run_guarded("zv-async task", task);
    }
}

}  // namespace zv::shell
