/*
 * Events go in at the back of a deque and out at the front; each method holds the mutex
 * throughout, so single calls are atomic, but empty() followed by pop() is not.
 */
#include "platform/event_queue.h"

#include <algorithm>

namespace zv::platform {

std::size_t EventStore::push(Event event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
    return m_events.size();
}

std::optional<Event> EventStore::pop() {
    std::lock_guard lock(m_mutex);
    if (m_events.empty()) return std::nullopt;
    Event e = m_events.front();
    m_events.pop_front();
    return e;
}

std::size_t EventStore::remove_if(const std::function<bool(const Event&)>& pred) {
    std::lock_guard lock(m_mutex);
    // The predicate runs under the non-recursive lock, so it must not call this store.
    const auto it = std::remove_if(m_events.begin(), m_events.end(), pred);
    const auto removed = static_cast<std::size_t>(std::distance(it, m_events.end()));
    m_events.erase(it, m_events.end());
    return removed;
}

bool EventStore::empty() const {
    std::lock_guard lock(m_mutex);
    return m_events.empty();
}

}  // namespace zv::platform
