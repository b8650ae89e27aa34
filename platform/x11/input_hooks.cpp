#include "platform/x11/input_hooks.h"

#include <xcb/screensaver.h>
#include <xcb/xinput.h>

#include <string_view>

namespace zv::platform::x11 {

namespace {

// install's failure code when the server has no usable XInput 2.
constexpr std::uint32_t kNoXInput2 = 1;

struct RootMask {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
};

}  // namespace

X11InputHooks::X11InputHooks(X11Connection& x, KeyMap& keys)
    : m_x(x), m_keys(keys), m_conn(x.conn()) {
    m_opcode = m_x.extension_opcode(xcb_input_id);
    if (m_opcode) {
        XcbReply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
            m_conn, xcb_input_xi_query_version(m_conn, 2, 2), nullptr));
        m_xi2 = version && (version->major_version > 2 ||
                            (version->major_version == 2 && version->minor_version >= 2));
    }
    m_handler = m_x.add_event_handler([this](const xcb_generic_event_t& e) { return handle(e); });
}

X11InputHooks::~X11InputHooks() {
    m_x.remove_event_handler(m_handler);
    {
        std::lock_guard lock(m_mutex);
        if (m_selected) select(false);
    }
}

std::optional<std::uint32_t> X11InputHooks::idle_ms() {
    if (!m_x.extension_opcode(xcb_screensaver_id)) return std::nullopt;
    XcbReply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(
        m_conn, xcb_screensaver_query_info(m_conn, m_x.root()), nullptr));
    if (!info) return std::nullopt;
    return info->ms_since_user_input;
}

void X11InputHooks::select(bool on) {
    RootMask m{};
    m.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    m.head.mask_len = 1;
    m.mask = on ? (XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                   XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                   XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_RAW_MOTION)
                : 0;
    xcb_input_xi_select_events(m_conn, m_x.root(), 1, &m.head);
    xcb_flush(m_conn);
    m_selected = on;
}

OsResult<HookId> X11InputHooks::install(HookKind kind, EventQueue& sink) {
    if (!m_xi2) return os_fail(kNoXInput2);
    std::lock_guard lock(m_mutex);
    if (!m_selected) {
        RootMask m{};
        m.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
        m.head.mask_len = 1;
        m.mask = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                 XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                 XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
        XcbReply<xcb_generic_error_t> err(xcb_request_check(
            m_conn, xcb_input_xi_select_events_checked(m_conn, m_x.root(), 1, &m.head)));
        if (err) return os_fail(err->error_code);
        m_selected = true;
    }
    const HookId id{m_next++};
    m_hooks.emplace(id.value, Hook{kind, &sink});
    return id;
}

void X11InputHooks::remove(HookId hook) {
    std::lock_guard lock(m_mutex);
    m_hooks.erase(hook.value);
    // Without hooks the server need not send every movement to us.
    if (m_hooks.empty() && m_selected) {
        select(false);
        m_keys_down.clear();
    }
}

bool X11InputHooks::injected(std::uint16_t source) {
    if (auto it = m_xtest.find(source); it != m_xtest.end()) return it->second;
    bool xtest = false;
    XcbReply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
        m_conn, xcb_input_xi_query_device(m_conn, source), nullptr));
    if (reply) {
        for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem;
             xcb_input_xi_device_info_next(&it)) {
            const std::string_view name(
                xcb_input_xi_device_info_name(it.data),
                static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
            // The server's own devices for XTest are "Virtual core XTEST pointer" and
            // "... XTEST keyboard", one pair per master.
            if (it.data->deviceid == source) xtest = name.find("XTEST") != std::string_view::npos;
        }
    }
    m_xtest[source] = xtest;
    return xtest;
}

void X11InputHooks::to_hooks(HookKind kind, Event e) {
    std::uint32_t mods = 0;
    for (const auto& [code, key] : m_keys_down) mods |= modifier_of_key(key);
    e.modifiers = mods;
    for (const auto& [id, h] : m_hooks) {
        if (h.kind == kind) h.sink->post(e);
    }
}

bool X11InputHooks::handle(const xcb_generic_event_t& event) {
    if (event_type(event) != XCB_GE_GENERIC || !m_opcode) return false;
    const auto& ge = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if (ge.extension != *m_opcode) return false;
    const std::uint16_t kind = ge.event_type;
    if (kind < XCB_INPUT_RAW_KEY_PRESS || kind > XCB_INPUT_RAW_MOTION) return false;
    std::lock_guard lock(m_mutex);
    if (m_hooks.empty()) return true;

    if (kind == XCB_INPUT_RAW_KEY_PRESS || kind == XCB_INPUT_RAW_KEY_RELEASE) {
        const auto& e = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(event);
        const bool press = kind == XCB_INPUT_RAW_KEY_PRESS;
        const xcb_keysym_t sym = m_keys.keysym(static_cast<xcb_keycode_t>(e.detail));
        const std::optional<KeyCode> key = key_of_keysym(sym);
        const bool repeat = press && m_keys_down.contains(e.detail);
        const bool from_xtest = injected(e.sourceid);
        if (!key) return true;
        Event out{.kind = press ? EventKind::HookKeyDown : EventKind::HookKeyUp,
                  .code = *key,
                  .repeat = repeat,
                  .injected = from_xtest};
        // As with every other observer, a key's own press already counts among the held keys.
        if (press) {
            m_keys_down[e.detail] = *key;
        } else {
            m_keys_down.erase(e.detail);
        }
        to_hooks(HookKind::Keyboard, out);
        return true;
    }

    const auto& e = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(m_conn, xcb_query_pointer(m_conn, m_x.root()), nullptr));
    const Point at = pointer ? Point{pointer->root_x, pointer->root_y} : Point{};
    const bool from_xtest = injected(e.sourceid);
    if (kind == XCB_INPUT_RAW_MOTION) {
        to_hooks(HookKind::Mouse,
                 Event{.kind = EventKind::HookMouseMove, .pos = at, .injected = from_xtest});
        return true;
    }
    const bool press = kind == XCB_INPUT_RAW_BUTTON_PRESS;
    if (e.detail >= 4 && e.detail <= 7) {
        if (!press) return true;
        to_hooks(HookKind::Mouse,
                 Event{.kind = EventKind::HookWheel,
                       .pos = at,
                       .wheel_delta = (e.detail == 4 || e.detail == 7) ? kWheelNotch : -kWheelNotch,
                       .horizontal = e.detail >= 6,
                       .injected = from_xtest});
        return true;
    }
    MouseButton button = MouseButton::Left;
    if (e.detail == 2) {
        button = MouseButton::Middle;
    } else if (e.detail == 3) {
        button = MouseButton::Right;
    } else if (e.detail != 1) {
        return true;
    }
    to_hooks(HookKind::Mouse,
             Event{.kind = press ? EventKind::HookMouseDown : EventKind::HookMouseUp,
                   .pos = at,
                   .button = button,
                   .injected = from_xtest});
    return true;
}

}  // namespace zv::platform::x11
