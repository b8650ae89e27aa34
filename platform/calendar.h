#pragma once
// Calendar arithmetic shared by the clocks.

#include <cstdint>

#include "platform/clock.h"

namespace zv::platform {

// The local calendar time of a Unix time, for a fixed offset from UTC.
LocalTime local_time_from_unix_ms(std::int64_t unix_ms, std::int32_t utc_offset_minutes);

}  // namespace zv::platform
