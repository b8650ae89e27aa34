#pragma once
// Named events for the pages: each open page holds one subscription for its window label and
// receives, in order, the events sent to that label or to every page.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"

namespace zv::shell {

// A subscriber that falls this far behind is dropped; its page reconnects and carries on.
inline constexpr std::size_t kMaxQueuedEvents = 4096;
// The first frame of every subscription, so a page knows when its listeners are live.
inline constexpr std::string_view kReadyEvent = "zv:ready";

// One event as a server-sent-events frame: "event: <name>\ndata: <json>\n\n".
std::string event_frame(std::string_view name, std::string_view json_payload);

class EventSubscription {
public:
    explicit EventSubscription(std::string label) : m_label(std::move(label)) {}

    const std::string& label() const { return m_label; }
    // The next frame; none when `wait` passed without one; an empty text once closed.
    std::optional<std::string> next(std::chrono::milliseconds wait);
    bool closed() const;

private:
    friend class EventHub;
    void push(const std::string& frame);  // closes the subscription when it is full
    void close();

    std::string m_label;
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::string> m_frames;
    bool m_closed = false;
};

class EventHub {
public:
    // A new subscription for the label; its first frame is kReadyEvent.
    std::shared_ptr<EventSubscription> subscribe(const std::string& label);
    void unsubscribe(const std::shared_ptr<EventSubscription>& subscription);

    // Sends to every subscription (`label` none) or to those of one label. Fails when the name
    // cannot be a frame's event name (empty, or holding a line break) or the payload cannot be
    // written as JSON.
    core::Status publish(std::optional<std::string_view> label, std::string_view name,
                         const nlohmann::json& payload);

    std::size_t subscribers(std::string_view label) const;
    // Ends every subscription; later ones are closed at once.
    void close_all();

private:
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<EventSubscription>> m_subs;
    bool m_closed = false;
};

}  // namespace zv::shell
