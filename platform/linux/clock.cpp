#include "platform/linux/clock.h"

#include <ctime>
#include <thread>

#include "platform/calendar.h"

namespace zv::platform::linux_os {
namespace {

// Instants count from the steady clock's own epoch, so the two convert one to one.
std::chrono::steady_clock::time_point to_steady(Instant t) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.time_since_epoch()));
}

}  // namespace

Instant LinuxClock::now() {
    return Instant(
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

std::int64_t LinuxClock::unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

LocalTime LinuxClock::local_time() {
    const std::int64_t ms = unix_ms();
    std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm tm{};
    if (::localtime_r(&secs, &tm) == nullptr) return local_time_from_unix_ms(ms, 0);
    return local_time_from_unix_ms(ms, static_cast<std::int32_t>(tm.tm_gmtoff / 60));
}

void LinuxClock::sleep_until(Instant deadline) {
    std::this_thread::sleep_until(to_steady(deadline));
}

std::unique_ptr<EventQueue> LinuxClock::make_queue() { return std::make_unique<ThreadQueue>(); }

void ThreadQueue::post(Event event) {
    push(event);
    { std::lock_guard lock(m_wait_mutex); }
    m_cv.notify_all();
}

std::optional<Event> ThreadQueue::wait(std::optional<Instant> deadline) {
    std::unique_lock lock(m_wait_mutex);
    const auto ready = [&] { return !EventStore::empty(); };
    if (deadline) {
        m_cv.wait_until(lock, to_steady(*deadline), ready);
    } else {
        m_cv.wait(lock, ready);
    }
    lock.unlock();
    return pop();
}

std::optional<Event> ThreadQueue::poll() { return pop(); }

std::size_t ThreadQueue::remove_if(const std::function<bool(const Event&)>& pred) {
    return EventStore::remove_if(pred);
}

}  // namespace zv::platform::linux_os
