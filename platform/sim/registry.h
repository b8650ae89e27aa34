#pragma once
// The simulated registry: the tree in memory, or kept in a file when one is given, with refusals
// to inject.

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/registry.h"

namespace zv::platform::sim {

class SimRegistry final : public Registry {
public:
    // In memory only without a file; with one, read now (a damaged file counts as empty) and
    // written after every change.
    explicit SimRegistry(std::optional<std::filesystem::path> file = std::nullopt);

    std::optional<RegistryValue> read(std::string_view key, std::string_view name) override;
    OsStatus write(std::string_view key, std::string_view name,
                   const RegistryValue& value) override;
    OsStatus remove_value(std::string_view key, std::string_view name) override;
    OsStatus remove_key(std::string_view key) override;

    // Every change fails with `code` while set; reads still work.
    void set_write_failure(std::optional<std::uint32_t> code);
    RegistryTree tree();

private:
    OsStatus commit(RegistryTree next);

    std::mutex m_mutex;
    RegistryTree m_tree;
    std::optional<std::filesystem::path> m_file;
    std::optional<std::uint32_t> m_write_failure;
};

}  // namespace zv::platform::sim
