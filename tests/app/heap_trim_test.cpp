#include "app/heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zv::app {
namespace {

using namespace std::chrono_literals;

// Waits, bounded, until `count` reaches `n`.
bool reaches(const std::atomic<int>& count, int n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (count.load() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each burst of activity is followed by a trim once it is quiet; a program that ends before the
// quiet has passed ends at once, without one.
TEST(QuietTrim, EachBurstIsFollowedByATrimAndAnEndWaitsForNone) {
    std::atomic<int> trims = 0;
    {
        QuietTrim trim(10ms, [&] { ++trims; });
        for (int i = 0; i < 50; ++i) trim.activity();
        ASSERT_TRUE(reaches(trims, 1));
        trim.activity();
        ASSERT_TRUE(reaches(trims, 2));
    }
    EXPECT_EQ(trims.load(), 2) << "no trim without activity";

    std::atomic<int> never = 0;
    {
        QuietTrim trim(std::chrono::hours(1), [&] { ++never; });
        trim.activity();
    }
    EXPECT_EQ(never.load(), 0);
}

}  // namespace
}  // namespace zv::app
