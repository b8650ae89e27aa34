#pragma once
// System-wide key combinations on an X server: a passive grab of the key on the root window for
// each combination, once for every state of NumLock and CapsLock so the locks do not get in the
// way. A combination another client grabbed already answers AlreadyHeld. Presses arrive through
// the connection's event thread and are posted to the registering queue; auto-repeat of a held
// combination is not passed on. A registration with `kHotkeyHoldsInput` is grabbed with the
// pointer and keyboard frozen and starts an `InputHold` on its press.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/hotkeys.h"
#include "platform/x11/connection.h"
#include "platform/x11/input_hold.h"
#include "platform/x11/keys.h"

namespace zv::platform::x11 {

class X11Hotkeys final : public Hotkeys {
public:
    X11Hotkeys(X11Connection& conn, KeyMap& keys, InputHold& hold);
    ~X11Hotkeys() override;

    HotkeyResult register_hotkey(EventQueue& owner, std::uint32_t id, std::uint32_t modifiers,
                                 KeyCode key) override;
    void unregister_hotkey(EventQueue& owner, std::uint32_t id) override;
    // A passive grab of the key on the root, as a hotkey without modifiers.
    HotkeyResult grab_key(EventQueue& owner, std::uint32_t id, KeyCode key) override {
        return register_hotkey(owner, id, 0, key);
    }
    void release_held_input() override;

private:
    struct Registration {
        EventQueue* owner = nullptr;
        std::uint32_t id = 0;
        std::uint32_t modifiers = 0;  // kMod* flags
        KeyCode key = 0;
        std::uint16_t x_mods = 0;
        std::vector<xcb_keycode_t> codes;
        std::vector<std::uint16_t> grabbed;  // lock variants actually grabbed, per code in order
        bool holds = false;                  // a press takes the pointer and keyboard
        bool down = false;                   // pressed and not yet released
        xcb_timestamp_t released_at = 0;
    };
    bool on_event(const xcb_generic_event_t& e);
    void thaw(xcb_timestamp_t time);
    std::vector<std::uint16_t> lock_variants();
    void ungrab(const Registration& r);

    X11Connection& m_conn;
    KeyMap& m_keys;
    InputHold& m_hold;
    EventHandlerId m_handler;
    std::mutex m_mutex;
    std::vector<Registration> m_regs;
};

}  // namespace zv::platform::x11
