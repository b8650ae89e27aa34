/*
 * Delivers named events to pages through one bounded queue for each subscription. The hub formats
 * an event once and pushes the same frame into each matching queue, while a reader waits on its
 * own subscription in next(). The hub's lock is taken before a subscription's lock, never the
 * other way round, and readers take only the latter, so a waiting page does not hold up
 * publishing.
 */
#include "shell/events.h"

#include <fmt/format.h>

#include <algorithm>

namespace zv::shell {

// The payload must not hold a raw line break, which would end the data line early; the JSON that
// dump() writes here has none.
std::string event_frame(std::string_view name, std::string_view json_payload) {
    return fmt::format("event: {}\ndata: {}\n\n", name, json_payload);
}

std::optional<std::string> EventSubscription::next(std::chrono::milliseconds wait) {
    std::unique_lock guard(m_lock);
    m_ready.wait_for(guard, wait, [&] { return m_closed || !m_frames.empty(); });
    // Frames are checked before the closed flag, so those queued before close() are still
    // delivered ahead of the empty text that marks the end.
    if (!m_frames.empty()) {
        std::string frame = std::move(m_frames.front());
        m_frames.pop_front();
        return frame;
    }
    if (m_closed) return std::string();
    return std::nullopt;
}

bool EventSubscription::closed() const {
    std::lock_guard guard(m_lock);
    return m_closed;
}

void EventSubscription::push(const std::string& frame) {
    {
        std::lock_guard guard(m_lock);
        if (m_closed) return;
        // With 4096 frames waiting, the next push drops them all and closes the subscription, so
        // the reader sees the end at once rather than a stream with a gap.
        if (m_frames.size() >= kMaxQueuedEvents) {
            m_closed = true;
            m_frames.clear();
        } else {
            m_frames.push_back(frame);
        }
    }
    m_ready.notify_all();
}

void EventSubscription::close() {
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
    }
    m_ready.notify_all();
}

std::shared_ptr<EventSubscription> EventHub::subscribe(const std::string& label) {
    auto sub = std::make_shared<EventSubscription>(label);
    // Queued before the hub can see the subscription, so no published event can come ahead of the
    // ready frame.
    sub->push(event_frame(kReadyEvent, nlohmann::json(label).dump()));
    std::lock_guard guard(m_lock);
    if (m_closed) {
        sub->close();
    } else {
        m_subs.push_back(sub);
    }
    return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<EventSubscription>& subscription) {
    std::lock_guard guard(m_lock);
    std::erase(m_subs, subscription);
}

core::Status EventHub::publish(std::optional<std::string_view> label, std::string_view name,
                               const nlohmann::json& payload) {
    if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) {
        return core::fail(core::CoreError::other(fmt::format("invalid event name `{}`", name)));
    }
    std::string data;
    try {
        // Throws when a string in the payload is not valid UTF-8.
        data = payload.dump();
    } catch (const nlohmann::json::exception& e) {
        return core::fail(core::CoreError::other(e.what()));
    }
    const std::string frame = event_frame(name, data);
    // Held across all the pushes, so concurrent publishers reach every subscription in the same
    // order.
    std::lock_guard guard(m_lock);
    for (const auto& sub : m_subs) {
        if (!label || sub->label() == *label) sub->push(frame);
    }
    // Removes the subscriptions that overflowed in the loop above.
    std::erase_if(m_subs, [](const auto& sub) { return sub->closed(); });
    return {};
}

std::size_t EventHub::subscribers(std::string_view label) const {
    std::lock_guard guard(m_lock);
    return static_cast<std::size_t>(std::count_if(
        m_subs.begin(), m_subs.end(), [&](const auto& sub) { return sub->label() == label; }));
}

void EventHub::close_all() {
    std::vector<std::shared_ptr<EventSubscription>> subs;
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
        // Emptying the list under the lock lets the closing below run without it.
        subs.swap(m_subs);
    }
    for (const auto& sub : subs) sub->close();
}

}  // namespace zv::shell
