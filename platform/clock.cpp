#include "platform/clock.h"

#include "platform/calendar.h"

namespace zv::platform {

LocalTime local_time_from_unix_ms(std::int64_t unix_ms, std::int32_t utc_offset_minutes) {
    const std::int64_t local_ms = unix_ms + std::int64_t{utc_offset_minutes} * 60'000;
    // Floor division, so times before 1970 land on the right day.
    std::int64_t days = local_ms / 86'400'000;
    std::int64_t ms_of_day = local_ms % 86'400'000;
    if (ms_of_day < 0) {
        ms_of_day += 86'400'000;
        days -= 1;
    }
    // Civil date from a day count (proleptic Gregorian calendar).
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

    LocalTime t;
    t.year = static_cast<std::int32_t>(y);
    t.month = static_cast<std::int32_t>(m);
    t.day = static_cast<std::int32_t>(d);
    t.hour = static_cast<std::int32_t>(ms_of_day / 3'600'000);
    t.minute = static_cast<std::int32_t>(ms_of_day / 60'000 % 60);
    t.second = static_cast<std::int32_t>(ms_of_day / 1000 % 60);
    t.millisecond = static_cast<std::int32_t>(ms_of_day % 1000);
    t.utc_offset_minutes = utc_offset_minutes;
    return t;
}

}  // namespace zv::platform
