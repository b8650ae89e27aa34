// The "zv-async" workers run tasks side by side, name their threads, and finish queued tasks
// before they stop.

#include "shell/async_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>

namespace zv::shell {
namespace {

// The task tests spawn lambdas that capture the test's locals by reference, then wait on a latch
// or a joined shutdown before checking. Results come back through a mutex-guarded vector or an
// atomic counter. thread_name names the calling thread, so the task itself calls it.
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(AsyncRuntime, TasksRunSideBySideOnNamedWorkers) {
    AsyncRuntime runtime(2);
    EXPECT_EQ(runtime.worker_count(), 2u);
    // Each task waits for the other: both finish only when two run at once.
    std::latch both(2);
    std::latch done(2);
    std::mutex lock;
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(runtime.spawn([&] {
            both.arrive_and_wait();
            std::lock_guard guard(lock);
            names.push_back(thread_name());
            done.count_down();
        }));
    }
    // Each push_back comes before its count_down, so names can be read after this wait without the
    // lock.
    done.wait();
    EXPECT_EQ(names, (std::vector<std::string>{"zv-async", "zv-async"}));
}

TEST(AsyncRuntime, ShutdownFinishesQueuedTasksThenRefuses) {
    std::atomic<int> ran{0};
    AsyncRuntime runtime(1);
    // Parks the only worker, so the five tasks spawned next can only queue.
    std::latch release(1);
    ASSERT_TRUE(runtime.spawn([&] {
        release.wait();
        ++ran;
    }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime.spawn([&] { ++ran; }));
    // shutdown waits for the parked task, so it runs beside this thread, which opens the latch.
    std::thread stopper([&] { runtime.shutdown(); });
    release.count_down();
    stopper.join();
    EXPECT_EQ(ran, 6);
    EXPECT_FALSE(runtime.spawn([&] { ++ran; }));
    EXPECT_EQ(ran, 6);
}

TEST(AsyncRuntime, AFailingTaskDoesNotTakeTheWorkerDown) {
    AsyncRuntime runtime(1);
    std::latch done(1);
    ASSERT_TRUE(runtime.spawn([] { throw std::runtime_error("task failed on purpose"); }));
    // The one worker must outlive the throw to run this, or done.wait would never return.
    ASSERT_TRUE(runtime.spawn([&] { done.count_down(); }));
    done.wait();
}

TEST(AsyncRuntime, DefaultSizeHasRoomForWaitingBodies) {
    AsyncRuntime runtime;
    EXPECT_GE(runtime.worker_count(), kMinAsyncWorkers);
}

}  // namespace
}  // namespace zv::shell
