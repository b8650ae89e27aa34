#pragma once
// The registry kept as a JSON file, rewritten through a temporary file after every change. One
// value is not kept there: the start-at-login command lives where the session reads it, in the
// autostart entry (platform/linux/autostart.h).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace zv::platform::linux_os {

using platform::AutostartValue;

class FileRegistry final : public Registry {
public:
    // Reads the file now; a damaged file is kept aside as "<name>.corrupt" and the tree starts
    // empty, so one bad write never locks the program out of its settings.
    // With `autostart`, that value is read from and written to its entry instead: writing the
    // command ("\"/path/zarvelle\" --tray") writes the entry, removing the value (or a key above
    // it) deletes it, and reading gives the entry's command, or nothing when the entry is missing,
    // unreadable or switched off. The value must be text.
    explicit FileRegistry(std::filesystem::path file,
                          std::optional<AutostartValue> autostart = std::nullopt);

    std::optional<RegistryValue> read(std::string_view key, std::string_view name) override;
    OsStatus write(std::string_view key, std::string_view name,
                   const RegistryValue& value) override;
    OsStatus remove_value(std::string_view key, std::string_view name) override;
    OsStatus remove_key(std::string_view key) override;

private:
    OsStatus commit(RegistryTree next);
    bool is_autostart(std::string_view key, std::string_view name) const;
    bool covers_autostart(std::string_view key) const;

    std::mutex m_mutex;
    std::filesystem::path m_file;
    RegistryTree m_tree;
    std::optional<AutostartValue> m_autostart;
};

}  // namespace zv::platform::linux_os
