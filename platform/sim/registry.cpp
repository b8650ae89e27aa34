/*
 * Keeps a registry tree behind one mutex. Each change is made on a copy of the tree and handed to
 * `commit`, which saves it when there is a file and only then swaps it in, so a failed save leaves
 * the old tree in force.
 */
#include "platform/sim/registry.h"

namespace zv::platform::sim {

SimRegistry::SimRegistry(std::optional<std::filesystem::path> file) : m_file(std::move(file)) {
    if (!m_file) return;
    // If loading fails the tree stays empty, and the next change that is saved writes a tree
    // without the file's earlier contents.
    if (auto t = load_registry_file(*m_file)) m_tree = std::move(*t);
}

std::optional<RegistryValue> SimRegistry::read(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    return m_tree.read(key, name);
}

// The change becomes visible only once the file (when there is one) holds it.
OsStatus SimRegistry::commit(RegistryTree next) {
    // The caller must already hold `m_mutex`; locking here again would deadlock.
    if (m_file) {
        if (auto r = save_registry_file(*m_file, next); !r) return r;
    }
    m_tree = std::move(next);
    return {};
}

OsStatus SimRegistry::write(std::string_view key, std::string_view name,
                            const RegistryValue& value) {
    std::lock_guard lock(m_mutex);
    // Tested before the copy is made, so an injected refusal touches neither the tree nor the
    // file.
    if (m_write_failure) return os_fail(*m_write_failure);
    RegistryTree next = m_tree;
    next.write(key, name, value);
    return commit(std::move(next));
}

OsStatus SimRegistry::remove_value(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    if (m_write_failure) return os_fail(*m_write_failure);
    RegistryTree next = m_tree;
    next.remove_value(key, name);
    return commit(std::move(next));
}

OsStatus SimRegistry::remove_key(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (m_write_failure) return os_fail(*m_write_failure);
    RegistryTree next = m_tree;
    next.remove_key(key);
    return commit(std::move(next));
}

void SimRegistry::set_write_failure(std::optional<std::uint32_t> code) {
    std::lock_guard lock(m_mutex);
    m_write_failure = code;
}

// Returns a copy, which later changes do not affect.
RegistryTree SimRegistry::tree() {
    std::lock_guard lock(m_mutex);
    return m_tree;
}

}  // namespace zv::platform::sim
