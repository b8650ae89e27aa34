#pragma once
// Global hotkeys through the desktop's GlobalShortcuts portal (org.freedesktop.portal.
// GlobalShortcuts): one session for the program's life, every hotkey bound in one BindShortcuts
// with its description and its combination as the preferred trigger (the portal's trigger
// syntax), bound again whenever the set changes, and each Activated signal posted to its owner's
// queue as a press. The trigger the desktop assigned comes back with each hotkey, and the one the
// user gives it later in the desktop's settings with ShortcutsChanged; a refusal is logged with
// the portal's own answer. A refused session means the desktop gives programs no
// global hotkeys; a refused bind is a failure the user is told in words.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.h"
#include "platform/wayland/shortcut_bus.h"

namespace zv::platform::wayland {

// The combination in the portal's trigger syntax: the modifiers "CTRL", "ALT", "SHIFT", "LOGO"
// and the key's keysym name, joined by "+" ("CTRL+SHIFT+Print", "LOGO+a"); absent for a key that
// has no keysym name here.
std::optional<std::string> portal_trigger(std::uint32_t modifiers, KeyCode key);

class GlobalShortcutsClient {
public:
    // Connects and starts hearing Activated; fails with a description when there is no bus.
    static core::Result<std::unique_ptr<GlobalShortcutsClient>> connect();

    // Makes `batch` the whole set of the owner's shortcuts: one result per entry.
    std::vector<HotkeyResult> bind(EventQueue& owner, const std::vector<HotkeyRegistration>& batch);
    void forget(EventQueue& owner, std::uint32_t id) { m_bus->forget(owner, id); }
    // Whom ShortcutsChanged tells of a bound hotkey's new trigger.
    void on_trigger_changed(Hotkeys::TriggerChanged changed);

    // What Activated and ShortcutsChanged need: the session they must name, the bus whose table
    // they read, and whom a new trigger is told.
    struct Hearing {
        std::mutex mutex;
        std::string session;
        ShortcutBus* bus = nullptr;
        Hotkeys::TriggerChanged changed;
    };

private:
    GlobalShortcutsClient(std::unique_ptr<ShortcutBus> bus, std::shared_ptr<Hearing> hearing)
        : m_bus(std::move(bus)), m_hearing(std::move(hearing)) {}
    // The session, created on first use; a refusal is answered again on every later call.
    core::Result<std::string> session();

    std::unique_ptr<ShortcutBus> m_bus;
    std::shared_ptr<Hearing> m_hearing;
    std::mutex m_mutex;  // held through a bind: the session and the refusal
    std::optional<std::string> m_session;
    std::optional<std::string> m_refusal;
};

}  // namespace zv::platform::wayland
