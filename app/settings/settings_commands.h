#pragma once
// The settings page's commands on parts of the live settings: `reset_hotkeys` puts the default
// hotkey table back through `apply_settings` and answers a fresh start-up payload;
// `suspend_hotkeys` frees every global hotkey while the hotkey editor records a combination and
// registers them again after; `onboarding` sets one flag of the first-run hints.

#include <expected>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/settings/bootstrap.h"
#include "app/settings/settings_apply.h"
#include "app/state.h"

namespace zv::app {

// Applying settings and registering the hotkeys in the running program.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;
    // Applies a whole settings document, with what it may change of the kept state; the
    // failure's message key.
    virtual KeyResult<void> apply(core::Config config, ApplyOptions options) const = 0;
    // Unregisters every hotkey (true) or registers the settings' hotkeys again (false).
    virtual void suspend_hotkeys(bool suspend) const = 0;
};

struct SettingsCommandEnv {
    std::shared_ptr<AppState> state;
    // What the settings' payload reads of the system. Required.
    std::shared_ptr<const BootstrapSources> bootstrap;
    const SettingsHost& host;
};

void add_settings_commands(CommandTable& table, std::shared_ptr<const SettingsCommandEnv> env);

}  // namespace zv::app
