#pragma once
// The engine's message queues. Each engine thread owns one; the platform pushes hotkey presses,
// input for our surfaces and observed global input into it, and other threads post wake-ups and
// quit requests. Timers are not queue messages: the engine waits with a deadline it computed on
// the clock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/types.h"

namespace zv::platform {

enum class EventKind : std::uint8_t {
    Wake,    // posted by another thread; `code` is the poster's own number
    Hotkey,  // a registered combination was pressed; `code` is its id
    Quit,    // the thread is asked to end; `code` is the exit code
    // Input for one of our surfaces (`window`); positions are screen pixels.
    KeyDown,  // `code` key, `modifiers` held, `repeat` for auto-repeat
    KeyUp,
    MouseMove,
    MouseDown,  // `button`
    MouseUp,
    Wheel,           // `wheel_delta` in notches of kWheelNotch, `horizontal`
    Deactivated,     // the surface stopped being the foreground window
    CloseRequested,  // the user asked to close the surface
    // Global input seen by an installed input hook (`injected` set for synthesised input).
    HookKeyDown,
    HookKeyUp,
    HookMouseMove,
    HookMouseDown,
    HookMouseUp,
    HookWheel,
};

struct Event {
    EventKind kind = EventKind::Wake;
    WindowId window;
    std::uint32_t code = 0;
    std::uint32_t modifiers = 0;
    Point pos;
    MouseButton button = MouseButton::Left;
    std::int32_t wheel_delta = 0;
    bool horizontal = false;
    bool repeat = false;
    bool injected = false;
    bool operator==(const Event&) const = default;
};

class EventQueue {
public:
    virtual ~EventQueue() = default;
    // Appends an event; callable from any thread.
    virtual void post(Event event) = 0;
    // Takes the oldest event, waiting for one until the clock reaches `deadline` (no limit when
    // absent); nothing when the deadline passed first.
    virtual std::optional<Event> wait(std::optional<Instant> deadline) = 0;
    // Takes the oldest event without waiting.
    virtual std::optional<Event> poll() = 0;
    // Removes every waiting event the predicate accepts and says how many went.
    virtual std::size_t remove_if(const std::function<bool(const Event&)>& pred) = 0;
};

// The storage both backends' queues share: a locked first-in first-out list.
class EventStore {
public:
    // Appends and returns the number of waiting events.
    std::size_t push(Event event);
    std::optional<Event> pop();
    std::size_t remove_if(const std::function<bool(const Event&)>& pred);
    bool empty() const;

protected:
    mutable std::mutex m_mutex;
    std::deque<Event> m_events;
};

}  // namespace zv::platform
