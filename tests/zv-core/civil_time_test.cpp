// The civil date of a day count: the epoch, the days around it, leap days of the centuries that
// have them and one that has none, and the ends of the four-digit years; the time of day of a
// moment, before the epoch too.

#include "zv-core/civil_time.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(CivilTime, DayCountsGiveTheirGregorianDates) {
    struct Case {
        std::int64_t days;
        CivilDate date;
    };
    const Case kCases[] = {
        {0, {1970, 1, 1}},           {-1, {1969, 12, 31}},     {59, {1970, 3, 1}},
        {11'016, {2000, 2, 29}},     {11'017, {2000, 3, 1}},   {19'782, {2024, 2, 29}},
        {-25'508, {1900, 3, 1}},     {-25'509, {1900, 2, 28}}, {-719'162, {1, 1, 1}},
        {2'932'896, {9999, 12, 31}},
    };
    for (const Case& c : kCases) EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
}

TEST(CivilTime, MomentsGiveTheirDateAndTimeOfDay) {
    struct Case {
        std::int64_t unix_ms;
        CivilTime time;
    };
    const Case kCases[] = {
        {0, {{1970, 1, 1}, 0, 0, 0, 0}},
        {-1, {{1969, 12, 31}, 23, 59, 59, 999}},
        {-86'400'000, {{1969, 12, 31}, 0, 0, 0, 0}},
        {951'825'845'006, {{2000, 2, 29}, 12, 4, 5, 6}},
        {1'767'225'599'000, {{2025, 12, 31}, 23, 59, 59, 0}},
    };
    for (const Case& c : kCases) EXPECT_EQ(civil_time_from_unix_ms(c.unix_ms), c.time) << c.unix_ms;
}

}  // namespace
}  // namespace zv::core
