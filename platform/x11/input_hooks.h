#pragma once
// Observation of every mouse and keyboard event on an X server, through the raw events of
// XInput 2 selected on the root window: they come whatever window has the pointer or the focus
// and whoever grabs the devices. Raw events carry no position, so the pointer's position (and
// the buttons and modifiers held) is read when a mouse event arrives. An event counts as injected
// when the device it came from is one of the server's XTest devices, which is where synthesised
// input (xdotool, our own wheel injection) comes from.
//
// Every method is thread-safe; events are posted from the connection's event thread.

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/input_hooks.h"
#include "platform/x11/connection.h"
#include "platform/x11/keys.h"

namespace zv::platform::x11 {

class X11InputHooks final : public InputHooks {
public:
    X11InputHooks(X11Connection& x, KeyMap& keys);
    ~X11InputHooks() override;
    X11InputHooks(const X11InputHooks&) = delete;
    X11InputHooks& operator=(const X11InputHooks&) = delete;

    // Fails when the server has no XInput 2.2 (the code is 1) or refuses the selection.
    OsResult<HookId> install(HookKind kind, EventQueue& sink) override;
    void remove(HookId hook) override;
    // The server's own count since the last input (the MIT-SCREEN-SAVER extension); nothing on a
    // server without it.
    std::optional<std::uint32_t> idle_ms() override;

private:
    struct Hook {
        HookKind kind = HookKind::Mouse;
        EventQueue* sink = nullptr;
    };

    bool handle(const xcb_generic_event_t& event);
    bool injected(std::uint16_t source);
    void select(bool on);
    void to_hooks(HookKind kind, Event e);

    X11Connection& m_x;
    KeyMap& m_keys;
    xcb_connection_t* m_conn;
    std::optional<std::uint8_t> m_opcode;  // XInput's major opcode
    bool m_xi2 = false;
    EventHandlerId m_handler;
    std::mutex m_mutex;
    std::map<std::uint64_t, Hook> m_hooks;
    std::uint64_t m_next = 1;
    bool m_selected = false;
    std::map<std::uint16_t, bool> m_xtest;         // device id -> is an XTest device
    std::map<std::uint32_t, KeyCode> m_keys_down;  // raw key codes held, with their keys
    void* m_keysyms = nullptr;                     // xcb_key_symbols_t
};

}  // namespace zv::platform::x11
