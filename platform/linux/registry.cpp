/*
 * Serves registry calls from a tree in memory that mirrors one file. A change is made on a copy of
 * the tree, the copy is saved, and only then does it replace the tree in use. When an autostart
 * value is configured, its key and name are diverted to the autostart entry and do not reach the
 * tree. The public methods take the mutex, and commit relies on its caller holding it.
 */
#include "platform/linux/registry.h"

#include <cerrno>
#include <system_error>

#include "platform/linux/autostart.h"
#include "zv-core/ascii.h"

namespace zv::platform::linux_os {
namespace {

// Registry paths and names compare without regard to ASCII case and to doubled, leading or
// trailing separators.
std::string folded_key(std::string_view path) {
    std::string out;
    for (char c : path) {
        c = core::ascii_lower(c);
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

}  // namespace

FileRegistry::FileRegistry(std::filesystem::path file, std::optional<AutostartValue> autostart)
    : m_file(std::move(file)), m_autostart(std::move(autostart)) {
    auto loaded = load_registry_file(m_file);
    if (loaded) {
        m_tree = std::move(*loaded);
    } else if (loaded.error().kind == core::CoreError::Kind::Config) {
        std::error_code ec;
        // A failed rename is ignored, as the tree starts empty either way.
        std::filesystem::path aside = m_file;
        aside += ".corrupt";
        std::filesystem::rename(m_file, aside, ec);
    }
}

bool FileRegistry::is_autostart(std::string_view key, std::string_view name) const {
    return m_autostart && folded_key(key) == folded_key(m_autostart->key) &&
           folded_key(name) == folded_key(m_autostart->name);
}

bool FileRegistry::covers_autostart(std::string_view key) const {
    if (!m_autostart) return false;
    // The separator test below rules out a mere text prefix: for the key software\run, "software"
    // covers it but "soft" does not.
    const std::string parent = folded_key(key);
    const std::string own = folded_key(m_autostart->key);
    return own == parent ||
           (own.size() > parent.size() && own.compare(0, parent.size(), parent) == 0 &&
            own[parent.size()] == '\\');
}

std::optional<RegistryValue> FileRegistry::read(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    if (is_autostart(key, name)) {
        const auto argv = read_autostart_entry(m_autostart->entry);
        if (!argv) return std::nullopt;
        return join_run_command(*argv);
    }
    return m_tree.read(key, name);
}

// The change becomes visible only once it is on disk.
OsStatus FileRegistry::commit(RegistryTree next) {
    std::error_code ec;
    if (m_file.has_parent_path()) std::filesystem::create_directories(m_file.parent_path(), ec);
    // After a failed save m_tree is left as it was, so callers go on seeing the values from before
    // the change.
    if (auto r = save_registry_file(m_file, next); !r) return r;
    m_tree = std::move(next);
    return {};
}

OsStatus FileRegistry::write(std::string_view key, std::string_view name,
                             const RegistryValue& value) {
    std::lock_guard lock(m_mutex);
    if (is_autostart(key, name)) {
        const auto* command = std::get_if<std::string>(&value);
        // The entry holds a command, so a value that is not text is refused, as is text that does
        // not split into arguments.
        if (!command) return os_fail(EINVAL);
        const auto argv = split_run_command(*command);
        if (!argv) return os_fail(EINVAL);
        return write_autostart_entry(m_autostart->entry, *argv);
    }
    RegistryTree next = m_tree;
    next.write(key, name, value);
    return commit(std::move(next));
}

OsStatus FileRegistry::remove_value(std::string_view key, std::string_view name) {
    std::lock_guard lock(m_mutex);
    if (is_autostart(key, name)) return remove_autostart_entry(m_autostart->entry);
    RegistryTree next = m_tree;
    next.remove_value(key, name);
    return commit(std::move(next));
}

OsStatus FileRegistry::remove_key(std::string_view key) {
    std::lock_guard lock(m_mutex);
    // The tree does not hold the autostart value, so removing the key there would leave the entry
    // behind.
    if (covers_autostart(key)) ZV_TRY(remove_autostart_entry(m_autostart->entry));
    RegistryTree next = m_tree;
    next.remove_key(key);
    return commit(std::move(next));
}

}  // namespace zv::platform::linux_os
