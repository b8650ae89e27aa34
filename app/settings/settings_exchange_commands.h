#pragma once
// The settings page's exchange commands: `settings_export` and `settings_export_name` write and
// name an export file; `settings_import_preview` shows what a settings file would change and
// keeps its bytes; `settings_import_apply` imports exactly those bytes after a backup;
// `settings_backups` lists the automatic backups; `settings_reset` backs up and applies the
// defaults. The commands that change the settings answer a fresh start-up payload.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/settings/settings_commands.h"
#include "app/state.h"
#include "platform/clock.h"
#include "zv-core/config/exchange.h"

namespace zv::app {

// The file the last successful preview read: the path text exactly as the page sent it, and the
// bytes. An apply takes the entry out whether or not it uses it.
class PreviewedImport {
public:
    void put(std::string path, std::string bytes);
    // The bytes when the entry's path equals `path` byte for byte; the slot is empty afterwards.
    std::optional<std::string> take(std::string_view path);

private:
    struct Entry {
        std::string path;
        std::string bytes;
    };
    std::mutex m_lock;
    std::optional<Entry> m_entry;  // guarded by m_lock
};

// The file's bytes, or "settingsBackup.error.read" / "settingsBackup.error.tooLarge". The file is
// opened once, refused unless it is a regular file, and read no further than the size limit.
KeyResult<std::string> read_import_file(std::string_view path);

// The backup reason of an import from `path`: "restore" for a backup-named file inside the
// backups folder of `config_path` (separators, doubled or not, do not matter), else "import".
std::string import_reason(std::string_view path, const std::filesystem::path& config_path);

struct SettingsExchangeEnv {
    std::shared_ptr<const SettingsCommandEnv> settings;
    // The time of an export's name and of the backups.
    platform::Clock& clock;
    // Whether a trimmed binding text parses as a hotkey. A documented default, not a service:
    // left empty (as the running program leaves it) the desktop's parser decides; tests put
    // their own rule here.
    std::function<bool(std::string_view)> binding_parses;
};

void add_settings_exchange_commands(CommandTable& table,
                                    std::shared_ptr<const SettingsExchangeEnv> env);

}  // namespace zv::app
