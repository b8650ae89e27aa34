#pragma once
// The real clocks: the steady clock for `Instant`, the system clock for wall time, the C
// library's time zone for local time. Queues wait on a condition variable.

#include <condition_variable>
#include <memory>

#include "platform/clock.h"
#include "platform/event_queue.h"

namespace zv::platform::linux_os {

class LinuxClock final : public Clock {
public:
    Instant now() override;
    std::int64_t unix_ms() override;
    LocalTime local_time() override;
    void sleep_until(Instant deadline) override;
    std::unique_ptr<EventQueue> make_queue() override;
};

class ThreadQueue final : public EventQueue, private EventStore {
public:
    void post(Event event) override;
    std::optional<Event> wait(std::optional<Instant> deadline) override;
    std::optional<Event> poll() override;
    std::size_t remove_if(const std::function<bool(const Event&)>& pred) override;

private:
    std::mutex m_wait_mutex;
    std::condition_variable m_cv;
};

}  // namespace zv::platform::linux_os
