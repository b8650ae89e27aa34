#pragma once
// What a Wayland desktop keeps from other programs, each said once in the log when first asked:
// global hotkeys need the desktop's GlobalShortcuts portal, and other programs' input is never
// shown to us. Other programs' windows are known only where the compositor tells them
// (sway_ipc.h).

#include <atomic>
#include <mutex>
#include <string>

#include "platform/hotkeys.h"
#include "platform/input_hooks.h"
#include "platform/wayland/portal.h"

namespace zv::platform::wayland {

// The code of every refusal below, as the log texts show it.
inline constexpr std::uint32_t kWaylandRefused = 1;

// Hotkeys of a desktop without a GlobalShortcuts portal: every registration fails, and the log
// says once how to bind the desktop's own shortcuts to the command line instead.
class WaylandHotkeys final : public Hotkeys {
public:
    explicit WaylandHotkeys(Portal* portal) : m_portal(portal) {}
    HotkeyResult register_hotkey(EventQueue& owner, std::uint32_t id, std::uint32_t modifiers,
                                 KeyCode key) override;
    void unregister_hotkey(EventQueue& owner, std::uint32_t id) override;

    // The line the log shows for the desktop the program runs on.
    static std::string refusal_text(bool portal_offered);

private:
    Portal* m_portal;
    std::once_flag m_said;
};

// A Wayland compositor shows no program another's input: every hook is refused.
class WaylandInputHooks final : public InputHooks {
public:
    OsResult<HookId> install(HookKind kind, EventQueue& sink) override;
    void remove(HookId hook) override;

private:
    std::once_flag m_said;
};

}  // namespace zv::platform::wayland
