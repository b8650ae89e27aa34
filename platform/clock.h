#pragma once
// Time. Every time-out and delay the engine keeps is a deadline computed on a `Clock`, so tests
// run on the simulated clock, where sleeping and waiting advance virtual time instead of taking
// real time.

#include <chrono>
#include <cstdint>
#include <memory>

#include "zv-core/civil_time.h"

namespace zv::platform {

class EventQueue;

// The time base of `Instant`: a monotonic count of nanoseconds from an arbitrary start.
struct MonotonicTime {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicTime, duration>;
    static constexpr bool is_steady = true;
};
using Duration = std::chrono::nanoseconds;
using Instant = MonotonicTime::time_point;

// A local calendar time (the user's time zone), to the millisecond.
struct LocalTime {
    std::int32_t year = 1970;
    std::int32_t month = 1;   // 1..12
    std::int32_t day = 1;     // 1..31
    std::int32_t hour = 0;    // 0..23
    std::int32_t minute = 0;  // 0..59
    std::int32_t second = 0;  // 0..60
    std::int32_t millisecond = 0;
    std::int32_t utc_offset_minutes = 0;  // local time minus UTC
    bool operator==(const LocalTime&) const = default;
};

// The local date and time of day as the core writes them (file names, image metadata); the
// millisecond held to 0..999.
constexpr core::CivilTime civil_time(const LocalTime& t) {
    core::CivilTime out;
    out.date = {t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)};
    out.hour = static_cast<unsigned>(t.hour);
    out.minute = static_cast<unsigned>(t.minute);
    out.second = static_cast<unsigned>(t.second);
    out.millisecond = static_cast<unsigned>(t.millisecond < 0     ? 0
                                            : t.millisecond > 999 ? 999
                                                                  : t.millisecond);
    return out;
}

class Clock {
public:
    virtual ~Clock() = default;
    // The monotonic time now; never goes back.
    virtual Instant now() = 0;
    // Milliseconds since 1970-01-01 UTC by the wall clock (may jump).
    virtual std::int64_t unix_ms() = 0;
    // The wall clock's time now in the local time zone.
    virtual LocalTime local_time() = 0;
    // Returns once `now()` has reached `deadline` (at once for a deadline in the past).
    virtual void sleep_until(Instant deadline) = 0;
    void sleep_for(Duration d) { sleep_until(now() + d); }
    // A new event queue whose waits with a deadline run on this clock.
    virtual std::unique_ptr<EventQueue> make_queue() = 0;
};

}  // namespace zv::platform
