#pragma once
// The UI-element worker of the selection overlay. Finding the element under the pointer means
// walking another program's element tree, which can take long, so it runs on a thread of its own,
// "zv-uia", one per overlay. The overlay leaves its newest request in a shared `ElementQuery`; the
// worker answers it with the smallest element under the point, stores the answer in the same
// record and tells the overlay with a posted event (kind Wake, the overlay's window, code
// kElementResultMessage), on which the overlay takes the answer. The overlay never waits for the
// worker, and nobody waits for the worker to end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/automation.h"
#include "platform/clock.h"
#include "platform/event_queue.h"
#include "zv-core/geometry.h"

namespace zv::desktop {

using core::Point;
using core::Rect;
using platform::WindowId;

// The code of the event that tells the overlay an answer is waiting.
inline constexpr std::uint32_t kElementResultMessage = 0x8015;
// Limits of one answer: elapsed time (tested before each level), levels, children per element.
inline constexpr std::chrono::milliseconds kElementTimeLimit{400};
inline constexpr int kElementMaxDepth = 40;
inline constexpr std::size_t kElementMaxChildren = 400;
// An element narrower or lower than this is never chosen.
inline constexpr std::int32_t kElementMinSide = 4;

enum class ElementResultState : std::uint8_t {
    NotFound = 0,  // answered without an element
    Found = 1,     // answered with an element
    None = 2,      // no answer waiting
};

struct ElementAnswer {
    ElementResultState state = ElementResultState::None;
    WindowId window;  // the window of the request that was answered
    Rect rect;        // the element, when found
    bool operator==(const ElementAnswer&) const = default;
};

struct ElementRequest {
    WindowId window;
    Point point;
    bool operator==(const ElementRequest&) const = default;
};

// The record the overlay and its worker share. Each side holds a reference; it is freed when both
// have let go. Every field but the wake-up counter is touched only under the lock.
class ElementQuery {
public:
    // Overlay side. A new request replaces one the worker has not taken yet.
    void request(WindowId window, Point point);
    // Sets the stop flag once; the worker ends by itself.
    void stop();
    // Takes the waiting answer out (leaving no answer waiting); none when nothing waits.
    std::optional<ElementAnswer> take_result();

    // Worker side. Blocks until a request or the stop flag is set; none means stop.
    std::optional<ElementRequest> next_request();
    // Stores an answer unless the stop flag was set meanwhile; false means stop (nothing stored).
    bool store_result(const ElementAnswer& answer);
    // Marks the worker as ended: it touches nothing but this record from then on.
    void mark_ended();

    // For whoever owns what the worker uses (the element tree, the queue): blocks until the
    // worker has ended. Only meaningful after `stop`.
    void wait_ended();
    bool stopped();
    // How many requests the worker has taken so far.
    std::uint64_t requests_taken();

private:
    std::mutex m_lock;
    bool m_request_present = false;
    ElementRequest m_request;
    ElementAnswer m_result;
    bool m_stop = false;
    bool m_ended = false;
    std::uint64_t m_taken = 0;
    std::condition_variable m_ended_cv;
    // Increased, then one sleeper woken, whenever a request or the stop flag is set.
    std::atomic<std::uint32_t> m_wake{0};
};

// Starts "zv-uia" answering `query` for the overlay window and returns the record. The thread is
// not kept; when it cannot be started the record is still returned and requests stay unanswered.
// `automation`, `clock` and `overlay_queue` must outlive the worker (see ElementQuery::wait_ended).
std::shared_ptr<ElementQuery> start_uia_worker(platform::Automation& automation,
                                               platform::Clock& clock,
                                               platform::EventQueue& overlay_queue,
                                               WindowId overlay_window);

void request_element(ElementQuery& query, WindowId window, std::int32_t x, std::int32_t y);
void stop_element_worker(ElementQuery& query);

// The worker's body: answers requests until the stop flag is set.
void uia_worker(std::shared_ptr<ElementQuery> query, platform::Automation& automation,
                platform::Clock& clock, platform::EventQueue& overlay_queue,
                WindowId overlay_window, std::uint32_t message);

// One answer: the smallest element at least kElementMinSide each way under the point, descending
// from the window's element within the limits above; the window's own element never answers.
// Any failing call ends the descent with what was found up to then.
std::optional<Rect> find_element_at(platform::Automation& automation, platform::Clock& clock,
                                    WindowId window, Point point);

}  // namespace zv::desktop
