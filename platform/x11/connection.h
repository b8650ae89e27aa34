#pragma once
// One connection to an X server, shared by every X11 piece of the platform: the display, other
// programs' windows, hotkeys, our surfaces, the input hooks and the clipboard.
//
// xcb is thread-safe, so any thread may send requests and wait for replies on `conn()`. Events
// are read by ONE thread that the connection owns ("zv-x11-events"); it hands each event to the
// registered handlers in the order they were added, until one of them says it took the event.
// Handlers run on that thread and must not block for long; they may add or remove handlers.
// Errors of requests sent without a reply check arrive as events too (response_type 0).

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "zv-core/error.h"

namespace zv::platform::x11 {

// Takes an event; true when it was this handler's and no later handler should see it.
using EventHandler = std::function<bool(const xcb_generic_event_t&)>;

struct EventHandlerId {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    bool operator==(const EventHandlerId&) const = default;
};

// A reply or event from xcb, freed with free() as xcb asks.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// The event's type without the "sent by another client" bit.
constexpr std::uint8_t event_type(const xcb_generic_event_t& e) {
    return static_cast<std::uint8_t>(e.response_type & 0x7F);
}

class X11Connection {
public:
    // Connects to `display_name` (DISPLAY when absent) and starts the event thread. Fails with a
    // description when no server answers there.
    static core::Result<std::unique_ptr<X11Connection>> open(
        std::optional<std::string> display_name = std::nullopt);
    // Whether an X server accepts a connection at `display_name` (DISPLAY when absent or empty:
    // false when DISPLAY is unset).
    static bool reachable(std::optional<std::string> display_name = std::nullopt);

    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* conn() const { return m_conn; }
    const xcb_screen_t& screen() const { return *m_screen; }
    int screen_number() const { return m_screen_number; }
    xcb_window_t root() const { return m_screen->root; }
    // The display name the connection was opened with, as DISPLAY spells it.
    const std::string& display_name() const { return m_display_name; }

    // The atom of `name`, interned on first use and cached; XCB_ATOM_NONE when the server fails.
    xcb_atom_t atom(std::string_view name);
    // The name of an atom, empty when it has none.
    std::string atom_name(xcb_atom_t atom);

    // The first event number of an extension, absent when the server lacks it.
    std::optional<std::uint8_t> extension_event_base(xcb_extension_t& extension);
    // The major opcode of an extension, absent when the server lacks it.
    std::optional<std::uint8_t> extension_opcode(xcb_extension_t& extension);

    EventHandlerId add_event_handler(EventHandler handler);
    // After this returns (on any other thread than the event thread), the handler is never called
    // again. On the event thread it takes effect from the next event.
    void remove_event_handler(EventHandlerId id);

    // Sends every buffered request.
    void flush();
    // Waits until the server has handled every request sent so far; false when the connection
    // is broken.
    bool sync();
    // Whether the connection has failed (the server went away).
    bool broken() const;
    // A window of ours that nobody sees, for selections, messages and as a parent of nothing.
    xcb_window_t helper_window() const { return m_helper; }
    // Whether the calling thread is the event thread.
    bool on_event_thread() const;

private:
    X11Connection(xcb_connection_t* conn, int screen_number, std::string display_name);
    void run_events();
    void dispatch(const xcb_generic_event_t& event);

    xcb_connection_t* m_conn = nullptr;
    xcb_screen_t* m_screen = nullptr;
    int m_screen_number = 0;
    std::string m_display_name;
    xcb_window_t m_helper = XCB_WINDOW_NONE;
    xcb_atom_t m_stop_atom = XCB_ATOM_NONE;

    std::mutex m_atoms_mutex;
    std::unordered_map<std::string, xcb_atom_t> m_atoms;

    // Held while handlers run, so removal from another thread waits for a running dispatch;
    // recursive because handlers may add or remove handlers.
    std::recursive_mutex m_handlers_mutex;
    std::map<std::uint64_t, std::shared_ptr<EventHandler>> m_handlers;
    std::uint64_t m_next_handler = 1;

    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::atomic<std::thread::id> m_thread_id;
};

}  // namespace zv::platform::x11
