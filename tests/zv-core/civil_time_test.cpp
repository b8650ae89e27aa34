// The civil date of a day count: the epoch, the days around it, leap days of the centuries that
// have them and one that has none, and the ends of the four-digit years.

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

}  // namespace
}  // namespace zv::core
