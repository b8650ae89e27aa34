#pragma once
// The settings form's saving command: a page sends the whole settings document back with
// `save_config`; it is decoded exactly, applied and saved as a whole, and the answer is a fresh
// start-up payload.

#include <memory>

#include "app/commands.h"
#include "app/settings/bootstrap.h"
#include "app/settings/settings_commands.h"
#include "app/state.h"

namespace zv::app {

// Adds "save_config" (argument "config"). The document replaces the settings after
// normalisation; the native-kept values of its state section (last region, first-run mark,
// onboarding flags, saved colours) are carried over from the current settings, and "setupDone"
// is taken only when it turns from false to true. A document that cannot be decoded rejects the
// call with the argument error and changes nothing; a failed apply rejects with its message key.
// On success the answer is the payload assembled after the change.
void add_settings_form_commands(CommandTable& table, std::shared_ptr<const SettingsCommandEnv> env);

}  // namespace zv::app
