/*
 * Converts a Unix time to local calendar fields by shifting it by the offset before splitting it,
 * so the date rolls over with the hour: 23:30 UTC at offset 60 gives 00:30 the next day.
 */
#include "platform/clock.h"

#include "platform/calendar.h"
#include "zv-core/civil_time.h"

namespace zv::platform {

LocalTime local_time_from_unix_ms(std::int64_t unix_ms, std::int32_t utc_offset_minutes) {
    // The offset is widened to 64 bits before the multiplication.
    const core::CivilTime c =
        core::civil_time_from_unix_ms(unix_ms + std::int64_t{utc_offset_minutes} * 60'000);
    LocalTime t;
    t.year = static_cast<std::int32_t>(c.date.year);
    t.month = static_cast<std::int32_t>(c.date.month);
    t.day = static_cast<std::int32_t>(c.date.day);
    t.hour = static_cast<std::int32_t>(c.hour);
    t.minute = static_cast<std::int32_t>(c.minute);
    t.second = static_cast<std::int32_t>(c.second);
    t.millisecond = static_cast<std::int32_t>(c.millisecond);
    t.utc_offset_minutes = utc_offset_minutes;
    return t;
}

}  // namespace zv::platform
