#include "platform/x11/input_hold.h"

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::x11 {

namespace {

// Kept events beyond this many are dropped (about ten seconds of a fast mouse).
constexpr std::size_t kMaxKept = 65536;

constexpr std::uint16_t kPointerEvents =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;

}  // namespace

InputHold::InputHold(X11Connection& x) : m_x(x) {}

InputHold::~InputHold() { release(); }

bool InputHold::is_input(const xcb_generic_event_t& event) {
    switch (event_type(event)) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_MOTION_NOTIFY:
            return true;
        default:
            return false;
    }
}

xcb_window_t InputHold::event_window(const xcb_generic_event_t& event) {
    // Key, button and motion events share their layout up to the event window.
    return reinterpret_cast<const xcb_key_press_event_t&>(event).event;
}

void InputHold::begin(xcb_timestamp_t time) {
    xcb_connection_t* c = m_x.conn();
    {
        std::lock_guard lock(m_mutex);
        if (!m_waiting && m_target == XCB_WINDOW_NONE) {
            XcbReply<xcb_grab_pointer_reply_t> pointer(xcb_grab_pointer_reply(
                c,
                xcb_grab_pointer(c, 0, m_x.root(), kPointerEvents, XCB_GRAB_MODE_ASYNC,
                                 XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE, time),
                nullptr));
            XcbReply<xcb_grab_keyboard_reply_t> keyboard(xcb_grab_keyboard_reply(
                c,
                xcb_grab_keyboard(c, 0, m_x.root(), time, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                nullptr));
            m_pointer = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
            m_keyboard = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
            m_waiting = m_pointer || m_keyboard;
            m_since = std::chrono::steady_clock::now();
            m_kept.clear();
            if (m_waiting) {
                core::log_info(core::log_target::kPlatformX11,
                               "hotkey press: pointer and keyboard held for the selection");
            } else {
                core::log_warn(core::log_target::kPlatformX11,
                               "input not held at the hotkey: another client holds the pointer "
                               "and keyboard");
            }
        }
    }
    // The hotkey's grab froze the pointer and keyboard; what was made meanwhile comes on now.
    xcb_allow_events(c, XCB_ALLOW_ASYNC_BOTH, time);
    xcb_flush(c);
}

void InputHold::ungrab_locked() {
    if (m_pointer) xcb_ungrab_pointer(m_x.conn(), XCB_CURRENT_TIME);
    if (m_keyboard) xcb_ungrab_keyboard(m_x.conn(), XCB_CURRENT_TIME);
    m_pointer = m_keyboard = false;
    m_waiting = false;
    m_kept.clear();
    xcb_flush(m_x.conn());
}

void InputHold::release() {
    std::lock_guard lock(m_mutex);
    if (m_waiting) ungrab_locked();
}

std::optional<xcb_window_t> InputHold::route(const xcb_generic_event_t& event, bool& kept) {
    kept = false;
    if (!is_input(event) || event_window(event) != m_x.root()) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (m_target != XCB_WINDOW_NONE) return m_target;
    if (!m_waiting) return std::nullopt;
    if (std::chrono::steady_clock::now() - m_since > kHoldLimit) {
        core::log_warn(core::log_target::kPlatformX11,
                       "input held at the hotkey for {} s without a selection; let go",
                       kHoldLimit.count());
        ungrab_locked();
        return std::nullopt;
    }
    kept = true;
    if (m_kept.size() < kMaxKept) m_kept.push_back(event);
    return std::nullopt;
}

std::optional<InputHold::Taken> InputHold::take(xcb_window_t window) {
    std::lock_guard lock(m_mutex);
    if (!m_waiting) return std::nullopt;
    // The root grabs stay until the surface has its own, so nothing slips past in between.
    Taken out{std::exchange(m_kept, {}), m_pointer, m_keyboard};
    m_waiting = false;
    m_pointer = m_keyboard = false;
    m_target = window;
    return out;
}

void InputHold::forget(xcb_window_t window) {
    std::lock_guard lock(m_mutex);
    if (m_target == window) m_target = XCB_WINDOW_NONE;
}

bool InputHold::waiting() {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

}  // namespace zv::platform::x11
