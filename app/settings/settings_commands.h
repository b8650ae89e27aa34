#pragma once
// The settings page's commands on parts of the live settings: `reset_hotkeys` puts the default
// hotkey table back through `apply_settings` and answers a fresh start-up payload;
// `suspend_hotkeys` frees every global hotkey while the hotkey editor records a combination and
// registers them again after; `onboarding` sets one flag of the first-run hints.

#include <functional>
#include <memory>

#include "app/commands.h"
#include "app/settings/bootstrap.h"
#include "app/state.h"

namespace zv::app {

struct SettingsCommandEnv {
    std::shared_ptr<AppState> state;
    // What the settings' payload reads of the system. Required.
    std::shared_ptr<const BootstrapSources> bootstrap;
    // Applies a whole settings document; the failure's message key.
    std::function<std::expected<void, std::string>(core::Config)> apply;
    // Unregisters every hotkey (true) or registers the settings' hotkeys again (false).
    std::function<void(bool suspend)> suspend_hotkeys;
};

void add_settings_commands(CommandTable& table, std::shared_ptr<const SettingsCommandEnv> env);

}  // namespace zv::app
