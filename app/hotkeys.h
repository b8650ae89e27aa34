#pragma once
// The global hotkeys of the running program: the settings' fifteen bindings as the capture
// service registers them, and the statuses the service answers, as the state keeps them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "zv-core/config/config.h"
#include "zv-core/locale.h"
#include "zv-desktop/hotkey.h"
#include "zv-desktop/service.h"

namespace zv::app {

// How long a hotkey registration waits for the service's answer.
inline constexpr platform::Duration kHotkeyAnswerLimit = std::chrono::seconds(5);

// Sends the settings' bindings to the capture service and answers the statuses it reports
// (the state's last ones when the answer is late; none without a service).
std::vector<HotkeySlotStatus> register_hotkeys(const shell::AppHandle& app);

// register_hotkeys in two halves, for a caller with other work to do while the service grabs
// the keys: the bindings sent, and the answer taken.
struct SentHotkeys {
    core::Config config;                                // the settings the bindings were read from
    std::optional<desktop::HotkeyReplyReceiver> reply;  // none without a service
    platform::Clock* clock = nullptr;
};
SentHotkeys send_hotkeys(const shell::AppHandle& app);
std::vector<HotkeySlotStatus> take_hotkey_answer(const shell::AppHandle& app, SentHotkeys sent);
// Where the desktop keeps the program's shortcuts in its own settings (the GlobalShortcuts
// portal), a trigger the user gives one there is kept with its status from then on: the hotkeys
// page shows it (the pages are told to reload), and `shown` is called to show it elsewhere (the
// tray; an event handler the running program keeps). Set up once, before the first registration.
void watch_desktop_triggers(const shell::AppHandle& app,
                            std::function<void(const shell::AppHandle&)> shown);
// The trigger the desktop assigned to a slot's binding, while the binding is the one the settings
// hold now; none where the desktop says nothing.
std::optional<std::string> desktop_trigger(const AppState& state, core::HotkeyAction action);
// The fifteen bindings of a settings document: unbound, parsed, or refused with the parse error.
std::vector<desktop::HotkeyBinding> hotkey_bindings(const core::Config& config);
// The service's answer as the state keeps it, with each slot's trimmed binding text.
std::vector<HotkeySlotStatus> hotkey_slot_statuses(const core::Config& config,
                                                   const desktop::HotkeyStatusList& list);

// A stored binding ("Ctrl+Shift+Win+PrintScreen") as the user reads it: the desktop's names for
// the keys in the catalogue's language ("Strg+Umschalt+Super+Druck" in German), joined by "+".
// The stored spelling never changes; this is only how it is written.
std::string binding_label(const core::Catalogue& catalogue, std::string_view binding);

}  // namespace zv::app
