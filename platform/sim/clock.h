#pragma once
// The simulated clock: time stands still until someone sleeps or waits, and then jumps straight to
// the deadline, running on the way every scripted action that falls due, in time order (actions
// due at the same instant in the order they were scheduled). Actions run on the thread that
// advanced the clock, without any lock held, and may schedule further actions or post events.
// When several threads move the clock, each runs the actions it takes, so two actions can run at
// once and finish out of their order: input whose order matters comes from one thread.
//
// Queues made by `make_queue` take part: waiting on an empty queue fires the next action due
// before the deadline; with nothing due it jumps to the deadline, or, without a deadline, blocks
// until another thread posts an event or schedules an action.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/event_queue.h"

namespace zv::platform::sim {

class SimQueue;

struct SimClockStart {
    Instant monotonic = Instant{std::chrono::seconds(1000)};
    std::int64_t unix_ms = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC
    std::int32_t utc_offset_minutes = 0;
};

class SimClock final : public Clock {
public:
    explicit SimClock(SimClockStart start = {});
    ~SimClock() override;

    Instant now() override;
    std::int64_t unix_ms() override;
    LocalTime local_time() override;
    void sleep_until(Instant deadline) override;
    std::unique_ptr<EventQueue> make_queue() override;

    // Scripting.
    void at(Instant when, std::function<void()> action);
    void after(Duration delay, std::function<void()> action) {
        at(now() + delay, std::move(action));
    }
    void advance(Duration d) { sleep_until(now() + d); }
    // Moves the wall clock (not the monotonic one), as a user changing the time would.
    void set_unix_ms(std::int64_t unix_ms);
    void set_utc_offset_minutes(std::int32_t minutes);
    std::size_t pending() const;

    // Runs the earliest action due no later than `limit`, moving time to it; false when none.
    bool fire_next(Instant limit);

private:
    friend class SimQueue;
    void attach(SimQueue* q);
    void detach(SimQueue* q);

    mutable std::mutex m_mutex;
    Instant m_now;
    std::int64_t m_unix_at_start;
    Instant m_start;
    std::int32_t m_offset;
    std::uint64_t m_seq = 0;
    std::multimap<std::pair<Instant, std::uint64_t>, std::function<void()>> m_actions;
    std::vector<SimQueue*> m_queues;
};

class SimQueue final : public EventQueue, private EventStore {
public:
    explicit SimQueue(SimClock& clock);
    ~SimQueue() override;

    void post(Event event) override;
    std::optional<Event> wait(std::optional<Instant> deadline) override;
    std::optional<Event> poll() override;
    std::size_t remove_if(const std::function<bool(const Event&)>& pred) override;
    // The number of waiting events.
    std::size_t size() const;

private:
    friend class SimClock;
    void notify();

    SimClock& m_clock;
    std::mutex m_wait_mutex;
    std::condition_variable m_cv;
};

}  // namespace zv::platform::sim
