/*
 * Binds global hotkeys through one of two desktop services and refuses input hooks. The first
 * registration picks the service and keeps its client; later registrations and removals are passed
 * to that client, and without one every entry of a batch comes back unavailable. A trigger
 * callback is also stored here, since it may be set before the client that takes it exists.
 */
#include "platform/wayland/desktop_parts.h"

#include "platform/wayland/log.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

WaylandHotkeys::WaylandHotkeys(Portal* portal) : m_portal(portal) {}
WaylandHotkeys::~WaylandHotkeys() = default;

std::string WaylandHotkeys::refusal_text() {
    return "hotkeys: this Wayland desktop gives programs no global hotkeys (no GlobalShortcuts "
           "portal, no KDE shortcut service); bind the desktop's own shortcuts to `zarvelle "
           "capture <mode>`";
}

void WaylandHotkeys::choose() {
    if (auto kde = KGlobalAccelClient::connect()) {
        m_kde = std::move(*kde);
        core::log_info(kLogTarget, "hotkeys: through KDE's shortcut service");
        return;
    }
    // Reached when KDE's service could not be connected. A null portal, a missing interface or a
    // failed connect all end in the refusal text, the last after a warning of its own.
    if (m_portal && m_portal->version("org.freedesktop.portal.GlobalShortcuts")) {
        if (auto client = GlobalShortcutsClient::connect()) {
            m_portal_shortcuts = std::move(*client);
            // Passes on a callback that was set before the first registration; one set later
            // reaches the client through the method below.
            m_portal_shortcuts->on_trigger_changed(m_trigger_changed);
            core::log_info(kLogTarget, "hotkeys: through the GlobalShortcuts portal");
            return;
        } else {
            core::log_warn(kLogTarget, "hotkeys: the GlobalShortcuts portal: {}",
                           core::format_core_error(client.error()));
        }
    }
    core::log_warn(kLogTarget, "{}", refusal_text());
}

HotkeyResult WaylandHotkeys::register_hotkey(EventQueue& owner, std::uint32_t id,
                                             std::uint32_t modifiers, KeyCode key) {
    return register_hotkeys(owner, {HotkeyRegistration{id, modifiers, key, std::to_string(id), {}}})
        .front();
}

std::vector<HotkeyResult> WaylandHotkeys::register_hotkeys(
    EventQueue& owner, const std::vector<HotkeyRegistration>& batch) {
    // Threads that register at the same moment wait here for a single choice. Finding no service
    // is final too: one that starts later is not looked for again.
    std::call_once(m_chosen, [&] { choose(); });
    if (m_kde) return m_kde->bind(owner, batch);
    if (m_portal_shortcuts) return m_portal_shortcuts->bind(owner, batch);
    return std::vector<HotkeyResult>(batch.size(),
                                     HotkeyResult{HotkeyOutcome::Unavailable, kWaylandRefused});
}

void WaylandHotkeys::unregister_hotkey(EventQueue& owner, std::uint32_t id) {
    // Before the first registration both clients are null, so this does nothing and does not
    // trigger the choice.
    if (m_kde) m_kde->forget(owner, id);
    if (m_portal_shortcuts) m_portal_shortcuts->forget(owner, id);
}

void WaylandHotkeys::on_trigger_changed(TriggerChanged changed) {
    m_trigger_changed = std::move(changed);
    if (m_portal_shortcuts) m_portal_shortcuts->on_trigger_changed(m_trigger_changed);
}

OsResult<HookId> WaylandInputHooks::install(HookKind, EventQueue&) {
    std::call_once(m_said, [] {
        core::log_warn(kLogTarget,
                       "input: a Wayland desktop shows no program the input of others, so the "
                       "step recorder and the input overlay cannot run");
    });
    return os_fail(kWaylandRefused);
}

void WaylandInputHooks::remove(HookId) {}

}  // namespace zv::platform::wayland
