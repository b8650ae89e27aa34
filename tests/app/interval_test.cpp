// Interval capture on the simulated desktop: the refused starts, and a run of five attempts over
// an unchanging screen (one capture taken, four skipped) with its tick and done events.

#include "app/interval.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "event_stream.h"

namespace zv::app {
namespace {

using app_fixture::Fixture;

TEST(Interval, RefusedStartsChangeNothing) {
    Fixture f("interval-refused");
    f.setup();
    struct Case {
        std::uint32_t every;
        std::uint32_t count;
        const char* area;
        const char* key;
    };
    // clang-format off
    const Case kCases[] = {
        {1, 0, "Screen", "error.unknown"},   {1, 1, "all", "error.unknown"},
        {1, 1001, "all", "error.unknown"},   {0, 5, "all", "error.unknown"},
        {3601, 5, "all", "error.unknown"},   {1, 5, "last", "interval.noRegion"},
    };
    // clang-format on
    for (const Case& c : kCases) {
        const auto out = start_interval(f.app, c.every, c.count, c.area);
        ASSERT_FALSE(out) << c.area << c.count;
        EXPECT_EQ(out.error(), c.key) << c.area << " " << c.every << " " << c.count;
        EXPECT_EQ(interval_snapshot(app_state(f.app)), IntervalStatus{});
    }
}

TEST(Interval, AnUnchangingScreenIsTakenOnceAndThenSkipped) {
    Fixture f("interval-run");
    f.setup();
    testing::EventStream page(*f.app, "main");
    const auto first = start_interval(f.app, 1, 5, "all");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (IntervalStatus{true, 0, 0, 5, 1}));
    const auto again = start_interval(f.app, 1, 5, "all");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "interval.running");
    const auto done = page.until("interval:done");
    ASSERT_TRUE(done);
    const auto status = interval_snapshot(app_state(f.app));
    EXPECT_EQ(status, (IntervalStatus{false, 1, 4, 5, 1}));
    EXPECT_EQ(serialize_interval_status(status),
              R"({"running":false,"taken":1,"skipped":4,"total":5,"every":1})");
}

}  // namespace
}  // namespace zv::app
