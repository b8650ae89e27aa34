/*
 * Checks the figures computed over a capture history: totals, counts for a day and a week, top
 * apps, the run of days and the newest captures. The history tests write their rows through the
 * library fixture, then pass history_stats the day as text and the week's start in milliseconds,
 * so "now" is fixed by the test. The last test checks the date helpers alone.
 */
#include "zv-history/stats.h"

#include <gtest/gtest.h>

#include "history_fixture.h"
#include "zv-history/items.h"

namespace zv::history::test {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'741'341'909'000;  // 2025-03-07, the test's "now"

TEST_F(LibraryTest, EmptyHistoryCountsNothing) {
    const auto s = history_stats(*lib, "2025-03-07", week_start_ms(kNow)).value();
    EXPECT_EQ(stats_json(s).dump(),
              "{\"stats\":{\"total\":0,\"today\":0,\"week\":0,\"favorites\":0,\"bytes\":0,"
              "\"pins\":0,\"copies\":0,\"topApps\":[],\"streakDays\":0},\"recent\":[]}");
}

TEST_F(LibraryTest, CountersStreakTopAppsAndRecent) {
    // Today, yesterday and four days ago; one capture 7 days and 1 minute ago.
    record_at(1, kNow, "2025-03-07 10:00:00", "a.exe");
    record_at(2, kNow - 1000, "2025-03-07 09:00:00", "a.exe");
    record_at(3, kNow - kDay, "2025-03-06 10:00:00", "b.exe");
    record_at(4, kNow - 4 * kDay, "2025-03-03 10:00:00", "c.exe");
    record_at(5, kNow - 7 * kDay - 60'000, "2025-02-28 10:00:00", "d.exe");
    record_at(6, kNow - 4 * kDay + 5, "2025-03-03 11:00:00", "b.exe");
    ASSERT_TRUE(set_favorite(*lib, 1, true));
    ASSERT_TRUE(bump_counter(*lib, 2, Counter::Pinned));
    ASSERT_TRUE(bump_counter(*lib, 2, Counter::Copied));
    ASSERT_TRUE(bump_counter(*lib, 3, Counter::Copied));

    const auto s = history_stats(*lib, "2025-03-07", week_start_ms(kNow)).value();
    EXPECT_EQ(s.stats.total, 6);
    EXPECT_EQ(s.stats.today, 2);
    // Row 5 lies one minute before the week's start, so five of the six rows count.
    EXPECT_EQ(s.stats.week, 5);
    EXPECT_EQ(s.stats.favorites, 1);
    EXPECT_EQ(s.stats.bytes, count("SELECT SUM(bytes) FROM captures"));
    EXPECT_EQ(s.stats.pins, 1);
    EXPECT_EQ(s.stats.copies, 2);
    // a.exe and b.exe tie at two, c.exe and d.exe at one; the list ends after three names, so
    // d.exe is left out.
    EXPECT_EQ(s.stats.top_apps, (std::vector<AppCount>{{"a.exe", 2}, {"b.exe", 2}, {"c.exe", 1}}));
    // 7 and 6 March have captures and 5 March has none, so the run stops at two days.
    EXPECT_EQ(s.stats.streak_days, 2);
    ASSERT_EQ(s.recent.size(), 6u);
    EXPECT_EQ(s.recent.front().id, 1);

    // The next day the streak still counts from yesterday; two days later it is over.
    EXPECT_EQ(history_stats(*lib, "2025-03-08", 0)->stats.streak_days, 2);
    EXPECT_EQ(history_stats(*lib, "2025-03-09", 0)->stats.streak_days, 0);
}

TEST_F(LibraryTest, RecentHoldsTheEightNewest) {
    for (int i = 0; i < 10; ++i) record_at(i, 1000 + i, "2025-03-07 10:00:00");
    const auto s = history_stats(*lib, "2025-03-07", 0).value();
    ASSERT_EQ(s.recent.size(), 8u);
    // The times run from 1000 to 1009, so 1001 and 1000 fall outside the eight.
    EXPECT_EQ(s.recent.front().created_ms, 1009);
    EXPECT_EQ(s.recent.back().created_ms, 1002);
}

TEST(WeekStart, SevenDaysBeforeNowAndNeverBefore1970) {
    EXPECT_EQ(week_start_ms(kNow), kNow - 604'800'000);
    // A negative time counts as 0 before the seven days come off, hence not -604'800'005.
    EXPECT_EQ(week_start_ms(-5), -604'800'000);
    EXPECT_EQ(day_text(2025, 3, 7), "2025-03-07");
}

}  // namespace
}  // namespace zv::history::test
