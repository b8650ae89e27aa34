#pragma once
// What a Wayland desktop keeps from other programs, each said once in the log when first asked:
// global hotkeys need the desktop's GlobalShortcuts portal, other programs' input is never shown
// to us, and other programs' windows are known only where the compositor tells them.

#include <atomic>
#include <mutex>
#include <string>

#include "platform/hotkeys.h"
#include "platform/input_hooks.h"
#include "platform/wayland/portal.h"
#include "platform/windows.h"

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

// Other programs' windows, which a Wayland compositor does not list: there are none to pick, and
// window captures fall back to what the selection gives.
class WaylandWindows final : public Windows {
public:
    std::optional<WindowId> foreground() override { return std::nullopt; }
    std::optional<WindowId> root(WindowId) override { return std::nullopt; }
    bool exists(WindowId) override { return false; }
    std::vector<WindowId> top_level() override;
    WindowAttributes attributes(WindowId) override { return {}; }
    std::string class_name(WindowId) override { return {}; }
    std::string title(WindowId) override { return {}; }
    std::optional<Edges> frame_bounds(WindowId) override { return std::nullopt; }
    std::optional<Edges> window_rect(WindowId) override { return std::nullopt; }

private:
    std::once_flag m_said;
};

}  // namespace zv::platform::wayland
