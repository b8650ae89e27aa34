/*
 * Drives simulated time and the event queues that wait on it. Scripted actions sit in a map
 * ordered by due time; sleeping or waiting takes them out one by one through fire_next, which
 * moves m_now to the action's time and then runs it. Queues register with the clock in their
 * constructor, so that at() can wake blocked waiters, and unregister in their destructor; the
 * clock must therefore outlive them.
 */
#include "platform/sim/clock.h"

#include <algorithm>

#include "platform/calendar.h"

namespace zv::platform::sim {

SimClock::SimClock(SimClockStart start)
    : m_now(start.monotonic),
      m_unix_at_start(start.unix_ms),
      m_start(start.monotonic),
      m_offset(start.utc_offset_minutes) {}

SimClock::~SimClock() = default;

Instant SimClock::now() {
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::int64_t SimClock::unix_ms() {
    std::lock_guard lock(m_mutex);
    return m_unix_at_start +
           std::chrono::duration_cast<std::chrono::milliseconds>(m_now - m_start).count();
}

LocalTime SimClock::local_time() {
    // unix_ms() takes the same non-recursive mutex, so it must be called before the lock.
    const std::int64_t ms = unix_ms();
    std::lock_guard lock(m_mutex);
    return local_time_from_unix_ms(ms, m_offset);
}

void SimClock::set_unix_ms(std::int64_t unix_ms) {
    std::lock_guard lock(m_mutex);
    // Shifts the wall time at the start so that start plus elapsed time gives the requested value
    // now.
    m_unix_at_start =
        unix_ms - std::chrono::duration_cast<std::chrono::milliseconds>(m_now - m_start).count();
}

void SimClock::set_utc_offset_minutes(std::int32_t minutes) {
    std::lock_guard lock(m_mutex);
    m_offset = minutes;
}

void SimClock::sleep_until(Instant deadline) {
    while (fire_next(deadline)) {
    }
    std::lock_guard lock(m_mutex);
    // A deadline already past leaves the time where it is.
    m_now = std::max(m_now, deadline);
}

void SimClock::at(Instant when, std::function<void()> action) {
    std::vector<SimQueue*> queues;
    {
        std::lock_guard lock(m_mutex);
        m_actions.emplace(std::pair{when, m_seq++}, std::move(action));
        queues = m_queues;
    }
    // A thread blocked on a queue without a deadline is the one to run it.
    for (SimQueue* q : queues) q->notify();
}

std::size_t SimClock::pending() const {
    std::lock_guard lock(m_mutex);
    return m_actions.size();
}

bool SimClock::fire_next(Instant limit) {
    std::function<void()> action;
    {
        std::lock_guard lock(m_mutex);
        if (m_actions.empty() || m_actions.begin()->first.first > limit) return false;
        auto node = m_actions.extract(m_actions.begin());
        m_now = std::max(m_now, node.key().first);
        action = std::move(node.mapped());
    }
    action();
    return true;
}

std::unique_ptr<EventQueue> SimClock::make_queue() { return std::make_unique<SimQueue>(*this); }

void SimClock::attach(SimQueue* q) {
    std::lock_guard lock(m_mutex);
    m_queues.push_back(q);
}

void SimClock::detach(SimQueue* q) {
    std::lock_guard lock(m_mutex);
    std::erase(m_queues, q);
}

SimQueue::SimQueue(SimClock& clock) : m_clock(clock) { m_clock.attach(this); }

SimQueue::~SimQueue() { m_clock.detach(this); }

void SimQueue::post(Event event) {
    push(event);
    notify();
}

// Passing through the wait mutex closes the gap between a waiter's check and its sleep; without it
// a wake-up could fall in that gap and be lost.
void SimQueue::notify() {
    { std::lock_guard lock(m_wait_mutex); }
    m_cv.notify_all();
}

std::optional<Event> SimQueue::wait(std::optional<Instant> deadline) {
    for (;;) {
        if (auto e = pop()) return e;
        if (m_clock.fire_next(deadline.value_or(Instant::max()))) continue;
        if (deadline) {
            m_clock.sleep_until(*deadline);
            // Actions run during the jump may have posted, so the queue is looked at once more.
            return pop();
        }
        std::unique_lock lock(m_wait_mutex);
        m_cv.wait(lock, [&] { return !EventStore::empty() || m_clock.pending() > 0; });
    }
}

std::optional<Event> SimQueue::poll() { return pop(); }

std::size_t SimQueue::remove_if(const std::function<bool(const Event&)>& pred) {
    return EventStore::remove_if(pred);
}

std::size_t SimQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

}  // namespace zv::platform::sim
