// Helper threads are counted from their start to their end, whatever way the body ends, so the
// quit can wait for a capture still being saved before it takes down what the helper uses.

#include "zv-core/helper_threads.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

TEST(HelperThreads, TheWaitEndsOnlyWhenEveryHelperHasEndedEvenByAnException) {
    ASSERT_TRUE(wait_for_helper_threads(5s)) << "helpers of another test still running";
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
    EXPECT_TRUE(wait_for_helper_threads(10s));
    EXPECT_EQ(running_helper_threads(), 0u);
}

}  // namespace
}  // namespace zv::core
