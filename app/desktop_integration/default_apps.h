#pragma once
// The integration commands: the viewer's file-type registration and the edit verb read and
// switched for the settings page (`integration_status`, `integration_set`), the program made the
// default viewer of the image types on request (`open_default_apps`, and "--default-viewer" from
// the installer), and the registrations brought back to the running executable at every start.
// The texts the desktop shows come from the native catalogue in the user's language.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/desktop_integration/registration.h"
#include "platform/registry.h"
#include "shell/shell.h"

namespace zv::app {

// What the registrations and the status read of the running program.
class IntegrationHost {
public:
    virtual ~IntegrationHost() = default;
    // A catalogue text in the user's language, looked up under the catalogue's read lock.
    virtual std::string translate(std::string_view key) const = 0;
    // Whether the program is registered to start with the session.
    virtual bool autostart() const = 0;
};

struct IntegrationEnv {
    // Null where the platform has none: every change answers "windows.registerFailed".
    platform::Registry* registry = nullptr;
    DesktopDirs dirs;
    std::filesystem::path exe;
    const IntegrationHost& host;
};

// {"viewer", "editVerb", "defaultTypes", "totalTypes", "autostart"} in this order.
nlohmann::ordered_json integration_status(const IntegrationEnv& env);
// Writes the file-type registration with the catalogue's name and description.
core::Status localized_prog_texts(const IntegrationEnv& env);
// Registers the file types when they are not registered for this executable, then makes the
// viewer the default of the image types. Fails with "windows.registerFailed" or
// "error.openFailed" (the defaults could not be written; logged as "open: {}").
KeyResult<void> register_default_app(const IntegrationEnv& env);
// At start: a registration left by another copy is rewritten for this one, and an existing edit
// verb is rewritten in the current language; nothing is created. Failures are dropped.
void apply_edit_verb_setting(const IntegrationEnv& env);

void add_default_apps_commands(CommandTable& table, std::shared_ptr<const IntegrationEnv> env);

}  // namespace zv::app
