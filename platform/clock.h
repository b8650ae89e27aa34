#pragma once
// Time. Every time-out and delay the engine keeps is a deadline computed on a `Clock`, so tests
// run on the simulated clock, where sleeping and waiting advance virtual time instead of taking
// real time.

#include <chrono>
#include <cstdint>
#include <memory>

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
