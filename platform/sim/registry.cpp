#include "platform/sim/registry.h"

namespace zv::platform::sim {

SimRegistry::SimRegistry(std::optional<std::filesystem::path> file) : m_file(std::move(file)) {
    if (!m_file) return;
    if (auto t = load_registry_file(*m_file)) m_tree = std::move(*t);
}

std::optional<RegistryValue> SimRegistry::read(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    return m_tree.read(key, name);
}

OsStatus SimRegistry::changed() {
    if (!m_file) return {};
    return save_registry_file(*m_file, m_tree);
}

OsStatus SimRegistry::write(std::string_view key, std::string_view name,
                            const RegistryValue& value) {
    std::lock_guard lock(m_mutex);
    if (m_write_failure) return os_fail(*m_write_failure);
    m_tree.write(key, name, value);
    return changed();
}

OsStatus SimRegistry::remove_value(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    if (m_write_failure) return os_fail(*m_write_failure);
    m_tree.remove_value(key, name);
    return changed();
}

OsStatus SimRegistry::remove_key(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (m_write_failure) return os_fail(*m_write_failure);
    m_tree.remove_key(key);
    return changed();
}

void SimRegistry::set_write_failure(std::optional<std::uint32_t> code) {
    std::lock_guard lock(m_mutex);
    m_write_failure = code;
}

RegistryTree SimRegistry::tree() {
    std::lock_guard lock(m_mutex);
    return m_tree;
}

}  // namespace zv::platform::sim
