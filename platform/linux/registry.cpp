#include "platform/linux/registry.h"

#include <system_error>

namespace zv::platform::linux_os {

FileRegistry::FileRegistry(std::filesystem::path file) : m_file(std::move(file)) {
    auto loaded = load_registry_file(m_file);
    if (loaded) {
        m_tree = std::move(*loaded);
    } else if (loaded.error().kind == core::CoreError::Kind::Config) {
        std::error_code ec;
        std::filesystem::path aside = m_file;
        aside += ".corrupt";
        std::filesystem::rename(m_file, aside, ec);
    }
}

std::optional<RegistryValue> FileRegistry::read(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    return m_tree.read(key, name);
}

// The change becomes visible only once it is on disk.
OsStatus FileRegistry::commit(RegistryTree next) {
    std::error_code ec;
    if (m_file.has_parent_path()) std::filesystem::create_directories(m_file.parent_path(), ec);
    if (auto r = save_registry_file(m_file, next); !r) return r;
    m_tree = std::move(next);
    return {};
}

OsStatus FileRegistry::write(std::string_view key, std::string_view name,
                             const RegistryValue& value) {
    std::lock_guard lock(m_mutex);
    RegistryTree next = m_tree;
    next.write(key, name, value);
    return commit(std::move(next));
}

OsStatus FileRegistry::remove_value(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    RegistryTree next = m_tree;
    next.remove_value(key, name);
    return commit(std::move(next));
}

OsStatus FileRegistry::remove_key(std::string_view key) {
    std::lock_guard lock(m_mutex);
    RegistryTree next = m_tree;
    next.remove_key(key);
    return commit(std::move(next));
}

}  // namespace zv::platform::linux_os
