/*
 * Exercises the clocks, their event queues and the conversion of Unix time to local fields, on
 * virtual time first and on the real Linux clock after. In the simulated tests time moves when a
 * test sleeps, advances or waits on a queue, and the actions scheduled with at() and after() run
 * on the way. A queue made by a simulated clock shares that time, so an action can post the very
 * event that a wait is moving towards. Virtual time allows exact expectations; the Linux tests
 * compare only what holds while real time passes.
 */
#include "platform/linux/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform/calendar.h"
#include "platform/sim/clock.h"

namespace zv::platform {
namespace {

using namespace std::chrono_literals;
using sim::SimClock;

TEST(SimClock, SleepingRunsDueActionsInTimeOrderAndStopsAtTheDeadline) {
    SimClock clock;
    const Instant t0 = clock.now();
    std::vector<std::string> log;
    const auto note = [&](std::string what) {
        // The action runs long after note() has returned, so it needs its own copy of the text;
        // clock, log and t0 belong to the test and can be captured by reference. The time is read
        // when the action runs, which proves that the clock already stands at the due instant by
        // then.
        return [&, what] { log.push_back(what + "@" + std::to_string((clock.now() - t0) / 1ms)); };
    };
    clock.at(t0 + 30ms, note("c"));
    clock.at(t0 + 10ms, note("a"));
    clock.at(t0 + 10ms, note("b"));  // same instant: in scheduling order
    // This action calls back into the clock while the clock is running actions, so scheduling must
    // work from inside one. The next due action must also be looked up afresh each time, or "now"
    // would land after "c@30".
    clock.at(t0 + 20ms, [&] {
        log.push_back("chain@20");
        clock.after(0ms, note("now"));  // due at once: runs before later actions
    });
    clock.at(t0 + 500ms, note("late"));

    clock.sleep_for(100ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a@10", "b@10", "chain@20", "now@20", "c@30"}));
    EXPECT_EQ(clock.now(), t0 + 100ms);
    EXPECT_EQ(clock.pending(), 1u);

    clock.sleep_until(t0);  // in the past: nothing happens, time does not go back
    EXPECT_EQ(clock.now(), t0 + 100ms);
    // Goes from 100 ms to 1100 ms, yet the action must still see 500: advancing stops at each due
    // instant instead of jumping to the end.
    clock.advance(1s);
    EXPECT_EQ(log.back(), "late@500");
}

TEST(SimClock, WallClockAndLocalTime) {
    SimClock clock(sim::SimClockStart{Instant{5s}, 1'767'225'600'000, 90});
    EXPECT_EQ(clock.unix_ms(), 1'767'225'600'000);
    // The wall time is midnight UTC on 1 January 2026, and 90 minutes east of it is 01:30.
    EXPECT_EQ(clock.local_time(), (LocalTime{2026, 1, 1, 1, 30, 0, 0, 90}));
    clock.advance(1500ms);
    EXPECT_EQ(clock.unix_ms(), 1'767'225'601'500);
    EXPECT_EQ(clock.local_time().millisecond, 500);
    // A user changing the time moves the wall clock only.
    const Instant before = clock.now();
    clock.set_unix_ms(0);
    EXPECT_EQ(clock.now(), before);
    EXPECT_EQ(clock.unix_ms(), 0);
    clock.set_utc_offset_minutes(-300);
    // Zero is midnight on 1 January 1970 UTC; 300 minutes west is 19:00 the day before, so the
    // year changes too.
    EXPECT_EQ(clock.local_time(), (LocalTime{1969, 12, 31, 19, 0, 0, 0, -300}));
}

TEST(Calendar, LocalTimeFromUnixMs) {
    struct Case {
        std::int64_t ms;
        std::int32_t offset;
        LocalTime expected;
    };
    // One millisecond before the epoch needs rounding down, since truncating would leave second 0
    // and millisecond -1. The year 2000 has a 29 February and 2100 does not. The last two cases
    // shift the same instant by -60 and +330 minutes, the first back into the previous year.
    const Case cases[] = {
        {0, 0, {1970, 1, 1, 0, 0, 0, 0, 0}},
        {-1, 0, {1969, 12, 31, 23, 59, 59, 999, 0}},
        {951'782'400'000, 0, {2000, 2, 29, 0, 0, 0, 0, 0}},
        {951'868'799'999, 0, {2000, 2, 29, 23, 59, 59, 999, 0}},
        {1'709'164'800'000, 0, {2024, 2, 29, 0, 0, 0, 0, 0}},
        {4'107'542'400'000, 0, {2100, 3, 1, 0, 0, 0, 0, 0}},
        {1'767'225'600'000, -60, {2025, 12, 31, 23, 0, 0, 0, -60}},
        {1'767'225'600'000, 330, {2026, 1, 1, 5, 30, 0, 0, 330}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(local_time_from_unix_ms(c.ms, c.offset), c.expected);
    }
}

TEST(SimQueue, WaitingAdvancesVirtualTime) {
    SimClock clock;
    auto queue = clock.make_queue();
    const Instant t0 = clock.now();

    EXPECT_FALSE(queue->wait(t0 + 250ms));
    EXPECT_EQ(clock.now(), t0 + 250ms) << "an empty wait jumps to its deadline";

    clock.after(5ms, [&] { queue->post(Event{.kind = EventKind::Wake, .code = 7}); });
    const auto e = queue->wait(clock.now() + 10ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 7u);
    EXPECT_EQ(clock.now(), t0 + 255ms) << "returns when the event came, not at the deadline";

    // An action after the deadline is not run by the wait.
    clock.after(50ms, [&] { queue->post(Event{.kind = EventKind::Quit}); });
    EXPECT_FALSE(queue->wait(clock.now() + 20ms));
    EXPECT_EQ(clock.pending(), 1u);
    // The action is due at 305 ms after t0 and the wait above stopped at 275, so this one has to
    // move the clock the remaining 30 ms.
    EXPECT_EQ(queue->wait(std::nullopt)->kind, EventKind::Quit) << "no deadline: runs the next";

    queue->post(Event{.kind = EventKind::Wake, .code = 1});
    const Instant before = clock.now();
    // The queue must be looked at before the deadline, otherwise a late caller would lose an event
    // that is already there.
    EXPECT_EQ(queue->wait(before - 1s)->code, 1u) << "a waiting event comes even past the deadline";
    EXPECT_EQ(clock.now(), before);
}

TEST(SimQueue, FirstInFirstOutAndRemoval) {
    SimClock clock;
    auto queue = clock.make_queue();
    for (std::uint32_t i = 0; i < 6; ++i) {
        queue->post(Event{.kind = i % 2 == 0 ? EventKind::Hotkey : EventKind::Wake, .code = i});
    }
    // Codes 0, 2 and 4 are the hotkeys; the odd codes must keep their order.
    EXPECT_EQ(queue->remove_if([](const Event& e) { return e.kind == EventKind::Hotkey; }), 3u);
    std::vector<std::uint32_t> left;
    while (auto e = queue->poll()) left.push_back(e->code);
    EXPECT_EQ(left, (std::vector<std::uint32_t>{1, 3, 5}));
}

TEST(SimQueue, UnlimitedWaitWakesOnAnotherThreadsPost) {
    SimClock clock;
    auto queue = clock.make_queue();
    std::thread poster([&] { queue->post(Event{.kind = EventKind::Wake, .code = 42}); });
    // No action is pending and there is no deadline, so virtual time has nowhere to jump and the
    // wait must truly block until the post, or find the event if the thread was quicker.
    const auto e = queue->wait(std::nullopt);
    // Join before the assertion: a failed ASSERT leaves the test, and destroying a thread that is
    // still joinable ends the process.
    poster.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 42u);
}

TEST(SimQueue, UnlimitedWaitRunsAnActionScheduledFromAnotherThread) {
    SimClock clock;
    auto queue = clock.make_queue();
    std::thread scheduler(
        [&] { clock.after(3s, [&] { queue->post(Event{.kind = EventKind::Quit}); }); });
    // The scheduler may or may not have run by now. Scheduling does not move the clock, so t0 is
    // the starting time in either order.
    const Instant t0 = clock.now();
    const auto e = queue->wait(std::nullopt);
    scheduler.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, EventKind::Quit);
    EXPECT_GE(clock.now(), t0 + 3s);
}

TEST(LinuxClock, MonotonicWallAndLocalTime) {
    linux_os::LinuxClock clock;
    const Instant a = clock.now();
    const Instant b = clock.now();
    // Two quick readings may be equal, so only going backwards is an error.
    EXPECT_LE(a, b);
    clock.sleep_until(a - 1s);  // returns at once

    const std::int64_t ms = clock.unix_ms();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ASSERT_NE(::localtime_r(&secs, &tm), nullptr);
    // tm_gmtoff is in seconds east of UTC, so 3600 becomes 60 minutes. Taking it from the system
    // lets the test run in whatever zone the machine uses.
    const LocalTime lt = local_time_from_unix_ms(ms, static_cast<std::int32_t>(tm.tm_gmtoff / 60));
    const LocalTime now = clock.local_time();
    // The two times are read moments apart, so the finer fields may differ.
    EXPECT_EQ(now.utc_offset_minutes, lt.utc_offset_minutes);
    EXPECT_EQ(now.year, lt.year);
}

TEST(ThreadQueue, DeadlinesPostsFromOtherThreadsAndRemoval) {
    linux_os::LinuxClock clock;
    auto queue = clock.make_queue();
    EXPECT_FALSE(queue->wait(clock.now() - 1ms)) << "a past deadline does not block";

    std::thread poster([&] { queue->post(Event{.kind = EventKind::Wake, .code = 9}); });
    const auto e = queue->wait(std::nullopt);
    poster.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 9u);

    queue->post(Event{.kind = EventKind::Hotkey, .code = 1});
    queue->post(Event{.kind = EventKind::Wake, .code = 2});
    EXPECT_EQ(queue->remove_if([](const Event& x) { return x.kind == EventKind::Hotkey; }), 1u);
    // With the deadline already reached, this succeeds only because the event left by the removal
    // is still queued.
    EXPECT_EQ(queue->wait(clock.now())->code, 2u);
    EXPECT_FALSE(queue->poll());
}

// The local time as the file names and the image metadata take it: every field as it is, the
// millisecond held to 0..999 (a clock may answer a leap second, never a negative millisecond).
TEST(LocalTime, GivesItsCivilTime) {
    struct Case {
        LocalTime local;
        core::CivilTime civil;
    };
    const Case kCases[] = {
        {{2024, 3, 5, 7, 8, 9, 42, 60}, {{2024, 3, 5}, 7, 8, 9, 42}},
        {{1969, 12, 31, 23, 59, 60, 999, -300}, {{1969, 12, 31}, 23, 59, 60, 999}},
        {{2026, 1, 1, 0, 0, 0, 1500, 0}, {{2026, 1, 1}, 0, 0, 0, 999}},
        {{2026, 1, 1, 0, 0, 0, -1, 0}, {{2026, 1, 1}, 0, 0, 0, 0}},
    };
    for (const Case& c : kCases) EXPECT_EQ(civil_time(c.local), c.civil) << c.local.year;
    static_assert(civil_time(LocalTime{}) == core::CivilTime{});
}

}  // namespace
}  // namespace zv::platform
