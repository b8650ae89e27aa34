#include "platform/clock.h"

#include "platform/calendar.h"
#include "zv-core/civil_time.h"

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
    const core::CivilDate date = core::civil_from_days(days);

    LocalTime t;
    t.year = static_cast<std::int32_t>(date.year);
    t.month = static_cast<std::int32_t>(date.month);
    t.day = static_cast<std::int32_t>(date.day);
    t.hour = static_cast<std::int32_t>(ms_of_day / 3'600'000);
    t.minute = static_cast<std::int32_t>(ms_of_day / 60'000 % 60);
    t.second = static_cast<std::int32_t>(ms_of_day / 1000 % 60);
    t.millisecond = static_cast<std::int32_t>(ms_of_day % 1000);
    t.utc_offset_minutes = utc_offset_minutes;
    return t;
}

}  // namespace zv::platform
