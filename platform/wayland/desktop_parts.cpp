#include "platform/wayland/desktop_parts.h"

#include "platform/wayland/log.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

std::string WaylandHotkeys::refusal_text(bool portal_offered) {
    return portal_offered
               ? "hotkeys: the desktop's GlobalShortcuts portal is there but not used by this "
                 "build; bind the desktop's own shortcuts to `zarvelle capture <mode>`"
               : "hotkeys: this Wayland desktop offers no GlobalShortcuts portal; bind the "
                 "desktop's own shortcuts to `zarvelle capture <mode>`";
}

HotkeyResult WaylandHotkeys::register_hotkey(EventQueue&, std::uint32_t, std::uint32_t, KeyCode) {
    std::call_once(m_said, [&] {
        const bool offered =
            m_portal && m_portal->version("org.freedesktop.portal.GlobalShortcuts").has_value();
        core::log_warn(kLogTarget, "{}", refusal_text(offered));
    });
    return HotkeyResult{HotkeyOutcome::Failed, kWaylandRefused};
}

void WaylandHotkeys::unregister_hotkey(EventQueue&, std::uint32_t) {}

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
