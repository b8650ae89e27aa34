#pragma once
// The engine's key codes (virtual-key numbers) and modifier flags in X terms: keysyms, keycodes
// of the server's current keyboard map and modifier masks.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/types.h"
#include "platform/x11/connection.h"

namespace zv::platform::x11 {

// The keysym a key code stands for (letters as their lower-case keysym); absent for keys X has
// no keysym for.
std::optional<xcb_keysym_t> keysym_of_key(KeyCode key);
// The key code of a keysym (either case of a letter); absent for keysyms the engine has no name
// for. Left and right modifier keys give the sided codes (kKeyLeftShift ...).
std::optional<KeyCode> key_of_keysym(xcb_keysym_t keysym);
// Every keysym a key code matches when its state is read: both sides for the generic modifier
// codes (kKeyShift: Shift_L and Shift_R).
std::vector<xcb_keysym_t> keysyms_for_state(KeyCode key);

// kMod* flags as core X modifier masks (Alt: Mod1, Ctrl: Control, Shift: Shift, Win: Mod4).
std::uint16_t x_modifiers(std::uint32_t modifiers);
// The kMod* flags held in an X event state.
std::uint32_t modifiers_of_state(std::uint16_t state);
// The masks the engine's modifiers map to, so other bits (locks, buttons) can be masked off.
inline constexpr std::uint16_t kEngineModifierMask =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// The server's keyboard map, read on first use and again after the map changes.
class KeyMap {
public:
    explicit KeyMap(X11Connection& c);
    ~KeyMap();
    KeyMap(const KeyMap&) = delete;
    KeyMap& operator=(const KeyMap&) = delete;

    // Every keycode that gives `keysym` in any column.
    std::vector<xcb_keycode_t> keycodes(xcb_keysym_t keysym);
    // The keysym of a keycode's first column.
    xcb_keysym_t keysym(xcb_keycode_t code);
    // The modifier masks that NumLock and CapsLock are on now (CapsLock is Lock).
    std::uint16_t num_lock_mask();
    // Forgets the map after a MappingNotify.
    void refresh(const xcb_generic_event_t& mapping_notify);

private:
    X11Connection& m_conn;
    std::mutex m_mutex;
    xcb_key_symbols_t* m_symbols = nullptr;
    std::optional<std::uint16_t> m_num_lock;
};

}  // namespace zv::platform::x11
