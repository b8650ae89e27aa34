// Helper threads are counted from their start to their end, whatever way the body ends, so the
// quit can wait for a capture still being saved before it takes down what the helper uses.

#include "zv-core/helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

TEST(HelperThreads, TheWaitEndsOnlyWhenEveryHelperHasEndedEvenByAnException) {
    ASSERT_TRUE(wait_for_helper_threads(120s)) << "helpers of another test still running";
    std::promise<void> release_first;
    std::promise<void> release_second;
    auto first = release_first.get_future().share();
    auto second = release_second.get_future().share();
    ASSERT_TRUE(start_helper_thread("test", [first] { first.wait(); }));
    ASSERT_TRUE(start_helper_thread("test", [second] {
        second.wait();
        throw std::runtime_error("a helper that fails");
    }));
    EXPECT_EQ(running_helper_threads(), 2u);
    EXPECT_FALSE(wait_for_helper_threads(50ms));

    release_first.set_value();
    EXPECT_FALSE(wait_for_helper_threads(50ms)) << "one helper is still running";
    release_second.set_value();
    EXPECT_TRUE(wait_for_helper_threads(60s));
    EXPECT_EQ(running_helper_threads(), 0u);
}

// What a body holds is let go before its helper counts as ended: a quit that waited for the
// helpers never has the last handle of the application dropped on a helper after it went on.
TEST(HelperThreads, WhatTheBodyHoldsIsGoneBeforeTheHelperCountsAsEnded) {
    ASSERT_TRUE(wait_for_helper_threads(120s)) << "helpers of another test still running";
    struct Held {
        std::atomic<bool>& gone;
        explicit Held(std::atomic<bool>& flag) : gone(flag) {}
        ~Held() {
            // A slow teardown, as the application's is.
            std::this_thread::sleep_for(100ms);
            gone = true;
        }
    };
    std::atomic<bool> gone{false};
    auto held = std::make_shared<Held>(gone);
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(start_helper_thread("test", [held, released] { released.wait(); }));
    // The helper holds the last reference.
    held.reset();
    release.set_value();
    // A bound for a busy machine, not the test's point.
    ASSERT_TRUE(wait_for_helper_threads(120s));
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zv::core
