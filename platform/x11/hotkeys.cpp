#include "platform/x11/hotkeys.h"

#include <algorithm>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::x11 {

namespace {

// The X error a grab gets when another client holds the combination.
constexpr std::uint8_t kBadAccess = 10;

}  // namespace

X11Hotkeys::X11Hotkeys(X11Connection& conn, KeyMap& keys, InputHold& hold)
    : m_conn(conn), m_keys(keys), m_hold(hold) {
    m_handler =
        m_conn.add_event_handler([this](const xcb_generic_event_t& e) { return on_event(e); });
}

X11Hotkeys::~X11Hotkeys() {
    m_conn.remove_event_handler(m_handler);
    std::lock_guard lock(m_mutex);
    for (const auto& r : m_regs) ungrab(r);
    m_conn.flush();
}

std::vector<std::uint16_t> X11Hotkeys::lock_variants() {
    const std::uint16_t num = m_keys.num_lock_mask();
    std::vector<std::uint16_t> out = {0, XCB_MOD_MASK_LOCK};
    if (num != 0 && num != XCB_MOD_MASK_LOCK) {
        out.push_back(num);
        out.push_back(static_cast<std::uint16_t>(num | XCB_MOD_MASK_LOCK));
    }
    return out;
}

void X11Hotkeys::ungrab(const Registration& r) {
    for (const xcb_keycode_t code : r.codes)
        for (const std::uint16_t v : r.grabbed)
            xcb_ungrab_key(m_conn.conn(), code, m_conn.root(),
                           static_cast<std::uint16_t>(r.x_mods | v));
}

HotkeyResult X11Hotkeys::register_hotkey(EventQueue& owner, std::uint32_t id,
                                         std::uint32_t modifiers, KeyCode key) {
    const bool holds = (modifiers & kHotkeyHoldsInput) != 0;
    modifiers &= kModMask;
    const auto sym = keysym_of_key(key);
    if (!sym) return HotkeyResult{HotkeyOutcome::Failed, EINVAL};
    std::vector<xcb_keycode_t> codes = m_keys.keycodes(*sym);
    if (codes.empty()) return HotkeyResult{HotkeyOutcome::Failed, ENOENT};

    std::lock_guard lock(m_mutex);
    for (const auto& r : m_regs) {
        if (r.owner == &owner && r.id == id) return HotkeyResult{HotkeyOutcome::Failed, EEXIST};
        if (r.modifiers == modifiers && r.key == key)
            return HotkeyResult{HotkeyOutcome::AlreadyHeld, 0};
    }
    Registration reg{&owner, id, modifiers, key,   x_modifiers(modifiers),
                     codes,  {}, holds,     false, 0};
    // A holding press freezes the pointer and keyboard until the event thread has taken both.
    const std::uint8_t mode = holds ? XCB_GRAB_MODE_SYNC : XCB_GRAB_MODE_ASYNC;
    const auto variants = lock_variants();
    // Every grab is checked, so a combination that is held elsewhere is undone whole.
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> done;
    std::optional<std::uint8_t> failure;
    for (const xcb_keycode_t code : codes) {
        for (const std::uint16_t v : variants) {
            const auto cookie =
                xcb_grab_key_checked(m_conn.conn(), 1, m_conn.root(),
                                     static_cast<std::uint16_t>(reg.x_mods | v), code, mode, mode);
            XcbReply<xcb_generic_error_t> err(xcb_request_check(m_conn.conn(), cookie));
            if (err) {
                failure = err->error_code;
                break;
            }
            done.emplace_back(code, v);
        }
        if (failure) break;
    }
    if (failure) {
        for (const auto& [code, v] : done)
            xcb_ungrab_key(m_conn.conn(), code, m_conn.root(),
                           static_cast<std::uint16_t>(reg.x_mods | v));
        // Once this answers, the combination is free again for whoever holds the rest of it.
        m_conn.sync();
        if (*failure == kBadAccess) return HotkeyResult{HotkeyOutcome::AlreadyHeld, 0};
        return HotkeyResult{HotkeyOutcome::Failed, *failure};
    }
    reg.grabbed = variants;
    m_regs.push_back(std::move(reg));
    m_conn.flush();
    return HotkeyResult{HotkeyOutcome::Registered, 0};
}

void X11Hotkeys::release_held_input() { m_hold.release(); }

void X11Hotkeys::unregister_hotkey(EventQueue& owner, std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_regs.begin(), m_regs.end(),
                           [&](const Registration& r) { return r.owner == &owner && r.id == id; });
    if (it == m_regs.end()) return;
    ungrab(*it);
    m_regs.erase(it);
    m_conn.sync();
}

void X11Hotkeys::thaw(xcb_timestamp_t time) {
    // After a holding grab's press the input stays frozen until we say so; otherwise harmless.
    xcb_allow_events(m_conn.conn(), XCB_ALLOW_ASYNC_BOTH, time);
    m_conn.flush();
}

bool X11Hotkeys::on_event(const xcb_generic_event_t& e) {
    const std::uint8_t type = event_type(e);
    if (type == XCB_MAPPING_NOTIFY) {
        m_keys.refresh(e);
        return false;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(e);
    if (k.event != m_conn.root()) {
        // A window of ours that took the keyboard over while the key was down (the selection
        // overlay takes what a holding press held) gets the key's release. It still ends the
        // press, or the next press of the combination would pass for auto-repeat and be dropped;
        // the event stays the window's.
        if (type == XCB_KEY_RELEASE) {
            std::lock_guard lock(m_mutex);
            for (auto& r : m_regs) {
                if (!r.down || std::find(r.codes.begin(), r.codes.end(), k.detail) == r.codes.end())
                    continue;
                r.down = false;
                r.released_at = k.time;
            }
        }
        return false;
    }
    const std::uint16_t mods = k.state & kEngineModifierMask;
    std::lock_guard lock(m_mutex);
    for (auto& r : m_regs) {
        if (std::find(r.codes.begin(), r.codes.end(), k.detail) == r.codes.end()) continue;
        if (type == XCB_KEY_RELEASE) {
            // A release of the key ends the press whatever the modifiers are by then.
            if (!r.down) continue;
            r.down = false;
            r.released_at = k.time;
            return true;
        }
        if (mods != r.x_mods) continue;
        // Auto-repeat sends release and press with one timestamp; a held combination fires once.
        const bool repeat = r.down || (r.released_at != 0 && r.released_at == k.time);
        r.down = true;
        if (!repeat && r.holds) {
            // Taken before the press is posted, so nothing the user does next goes elsewhere.
            m_hold.begin(k.time);
        } else {
            thaw(k.time);
        }
        if (!repeat) r.owner->post(Event{.kind = EventKind::Hotkey, .code = r.id});
        return true;
    }
    if (type == XCB_KEY_PRESS) thaw(k.time);
    return false;
}

}  // namespace zv::platform::x11
