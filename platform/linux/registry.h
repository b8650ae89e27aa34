#pragma once
// The registry kept as a JSON file, rewritten through a temporary file after every change.

#include <filesystem>
#include <mutex>

#include "platform/registry.h"

namespace zv::platform::linux_os {

class FileRegistry final : public Registry {
public:
    // Reads the file now; a damaged file is kept aside as "<name>.corrupt" and the tree starts
    // empty, so one bad write never locks the program out of its settings.
    explicit FileRegistry(std::filesystem::path file);

    std::optional<RegistryValue> read(std::string_view key, std::string_view name) override;
    OsStatus write(std::string_view key, std::string_view name,
                   const RegistryValue& value) override;
    OsStatus remove_value(std::string_view key, std::string_view name) override;
    OsStatus remove_key(std::string_view key) override;

private:
    OsStatus commit(RegistryTree next);

    std::mutex m_mutex;
    std::filesystem::path m_file;
    RegistryTree m_tree;
};

}  // namespace zv::platform::linux_os
