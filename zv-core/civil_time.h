#pragma once
// Calendar arithmetic: the proleptic Gregorian date of a day count from 1970-01-01, and the date
// and time of day of a moment, for the clocks, the settings exchange files' dates and the backups'
// names.

#include <cstdint>

namespace zv::core {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    bool operator==(const CivilDate&) const = default;
};

// The date of day `days` (0: 1970-01-01; days before it count down from -1).
constexpr CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilDate date;
    date.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    date.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

// A moment as its calendar date and time of day (a UTC moment, or one already moved by an offset).
struct CivilTime {
    CivilDate date;
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59
    unsigned second = 0;  // 0..59
    unsigned millisecond = 0;
    bool operator==(const CivilTime&) const = default;
};

// The date and time of `unix_ms` milliseconds after 1970-01-01 00:00; moments before it land on
// their own day (floor division).
constexpr CivilTime civil_time_from_unix_ms(std::int64_t unix_ms) {
    std::int64_t days = unix_ms / 86'400'000;
    std::int64_t ms_of_day = unix_ms % 86'400'000;
    if (ms_of_day < 0) {
        ms_of_day += 86'400'000;
        days -= 1;
    }
    CivilTime t;
    t.date = civil_from_days(days);
    t.hour = static_cast<unsigned>(ms_of_day / 3'600'000);
    t.minute = static_cast<unsigned>(ms_of_day / 60'000 % 60);
    t.second = static_cast<unsigned>(ms_of_day / 1000 % 60);
    t.millisecond = static_cast<unsigned>(ms_of_day % 1000);
    return t;
}

}  // namespace zv::core
