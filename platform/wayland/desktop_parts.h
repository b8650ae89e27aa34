#pragma once
// What a Wayland desktop keeps from other programs, each said once in the log when first asked:
// global hotkeys need the desktop's GlobalShortcuts portal or KDE's shortcut service, and other
// programs' input is never shown to us. Other programs' windows are known only where the
// compositor tells them (sway_ipc.h).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/hotkeys.h"
#include "platform/input_hooks.h"
#include "platform/wayland/global_shortcuts.h"
#include "platform/wayland/kglobalaccel.h"
#include "platform/wayland/portal.h"

namespace zv::platform::wayland {

// The code of every refusal below, as the log texts show it.
inline constexpr std::uint32_t kWaylandRefused = 1;

// Global hotkeys on a Wayland desktop, through what the desktop offers, chosen at the first
// registration: KDE's shortcut service where it runs (KDE Plasma, whose portal binds nothing for
// a program outside a sandbox), else the GlobalShortcuts portal where the desktop offers it
// (`global_shortcuts`), else none: every registration is then unavailable (the desktop gives
// programs no global hotkeys; nothing else holds the keys), and the log says once how to bind the
// desktop's own shortcuts to the command line instead.
class WaylandHotkeys final : public Hotkeys {
public:
    explicit WaylandHotkeys(Portal* portal);
    ~WaylandHotkeys() override;
    // One registration alone is a batch of one: where the portal binds, it replaces the set.
    HotkeyResult register_hotkey(EventQueue& owner, std::uint32_t id, std::uint32_t modifiers,
                                 KeyCode key) override;
    std::vector<HotkeyResult> register_hotkeys(
        EventQueue& owner, const std::vector<HotkeyRegistration>& batch) override;
    void unregister_hotkey(EventQueue& owner, std::uint32_t id) override;
    void on_trigger_changed(TriggerChanged changed) override;

    // The line the log shows where the desktop gives programs no global hotkeys.
    static std::string refusal_text();

private:
    void choose();

    Portal* m_portal;
    std::once_flag m_chosen;
    std::unique_ptr<KGlobalAccelClient> m_kde;
    std::unique_ptr<GlobalShortcutsClient> m_portal_shortcuts;
    TriggerChanged m_trigger_changed;  // handed to the portal's client when it is chosen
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
