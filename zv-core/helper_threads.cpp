#include "zv-core/helper_threads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "zv-core/logger.h"

namespace zv::core {
namespace {

struct HelperCount {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t running = 0;
};

HelperCount& helper_count() {
    // Never destroyed: a helper may still end while the process runs its exit handlers.
    static auto* count = new HelperCount();
    return *count;
}

}  // namespace

bool start_helper_thread(std::string_view log_target, std::function<void()> body) {
    HelperCount& count = helper_count();
    {
        std::lock_guard guard(count.lock);
        ++count.running;
    }
    try {
        std::thread([body = std::move(body), &count]() mutable {
            struct Ended {
                HelperCount& count;
                ~Ended() {
                    std::lock_guard guard(count.lock);
                    --count.running;
                    count.changed.notify_all();
                }
            } ended{count};
            // Made after `ended`, so let go before it: what the body holds (the application's
            // handle, say) is gone before the helper counts as ended, and a quit that waited for
            // the helpers never has it taken down on this thread after the platform is gone.
            std::function<void()> run = std::move(body);
            run_guarded("helper thread", run);
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        {
            std::lock_guard guard(count.lock);
            --count.running;
            count.changed.notify_all();
        }
        log_warn(log_target, "helper thread not started: {}", escape_log_text(e.what()));
        return false;
    }
}

std::size_t running_helper_threads() {
    HelperCount& count = helper_count();
    std::lock_guard guard(count.lock);
    return count.running;
}

bool wait_for_helper_threads(std::chrono::milliseconds limit) {
    HelperCount& count = helper_count();
    std::unique_lock guard(count.lock);
    return count.changed.wait_for(guard, limit, [&] { return count.running == 0; });
}

}  // namespace zv::core
