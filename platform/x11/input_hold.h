#pragma once
// Input taken the moment a hotkey is pressed, before anything of ours is on the screen. A hotkey
// registered to hold input is grabbed passively with the pointer and keyboard frozen, so no later
// event goes to another program; on its press the event thread takes both with active grabs on
// the root window and lets the frozen input go on. (The server hands on what it kept while frozen
// at the pointer's position of that moment: only a move made in the few milliseconds before the
// event thread answers the press is not where it was made.) What the user does from then on (a
// press, a drag, a key) is kept here until a surface takes it over (the selection overlay, asked to
// be the foreground), which gets it in order as if it had been done on it; events for the root
// window that arrive after that hand-over go to the same surface.
//
// A hold nobody takes is released by `release` (the capture it was for ended without a surface)
// or, should the program never get that far, once it has been held for `kHoldLimit` and another
// event comes: the user's input never stays taken for good.
//
// Every method is thread-safe.

#include <xcb/xcb.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/x11/connection.h"

namespace zv::platform::x11 {

class InputHold {
public:
    // How long a hold may wait for a surface before it lets the input go.
    static constexpr std::chrono::seconds kHoldLimit{10};

    explicit InputHold(X11Connection& x);
    ~InputHold();
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

    // Takes the pointer and keyboard at `time` (the hotkey press that froze them) and lets the
    // frozen input go on; with a hold already running, only the latter. Called on the event
    // thread.
    void begin(xcb_timestamp_t time);
    // Ends a hold nobody took: the grabs go and the kept events are dropped.
    void release();

    // For an input event of the root window: the surface that took the hold (the caller handles
    // the event as that surface's); absent when the event was kept for a surface to come, or
    // when no hold applies (`kept` says which).
    std::optional<xcb_window_t> route(const xcb_generic_event_t& event, bool& kept);
    // What a surface gets when it takes the hold: the events kept so far, in order, and the grabs,
    // which are its own from then on (it moves them to its window and ends them when it goes).
    struct Taken {
        std::vector<xcb_generic_event_t> events;
        bool pointer = false;
        bool keyboard = false;
    };
    // Hands the hold to `window`; later root events are routed to it. Absent, and nothing
    // changes, when no hold is waiting.
    std::optional<Taken> take(xcb_window_t window);
    // The surface `window` goes: root events are no longer routed to it.
    void forget(xcb_window_t window);
    // Whether a hold waits for a surface.
    bool waiting();

    // The window an input event (key, button, motion) was reported for.
    static xcb_window_t event_window(const xcb_generic_event_t& event);
    static bool is_input(const xcb_generic_event_t& event);

private:
    void ungrab_locked();

    X11Connection& m_x;
    std::mutex m_mutex;
    bool m_waiting = false;
    bool m_pointer = false;   // our active pointer grab on the root window
    bool m_keyboard = false;  // our active keyboard grab on the root window
    std::chrono::steady_clock::time_point m_since;
    std::vector<xcb_generic_event_t> m_kept;
    xcb_window_t m_target = XCB_WINDOW_NONE;
};

}  // namespace zv::platform::x11
