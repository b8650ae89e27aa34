#pragma once
// A clock that stands still at a chosen wall time, for code that only reads the time.

#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "platform/event_queue.h"

namespace zv::test {

struct FixedClock final : platform::Clock {
    std::int64_t ms = 0;
    platform::LocalTime local;

    FixedClock(std::int64_t unix_ms, platform::LocalTime local_time)
        : ms(unix_ms), local(local_time) {}
    platform::Instant now() override { return {}; }
    std::int64_t unix_ms() override { return ms; }
    platform::LocalTime local_time() override { return local; }
    void sleep_until(platform::Instant) override {}
    // Nothing waits on a clock that does not move.
    std::unique_ptr<platform::EventQueue> make_queue() override { return nullptr; }
};

}  // namespace zv::test
