/*
 * Records shell requests and answers them with success or a set failure code, all under one mutex.
 * Only moving to the trash acts on the file system; the other operations just leave their entry in
 * the call list.
 */
#include "platform/sim/shell_ops.h"

#include <cerrno>
#include <system_error>

namespace zv::platform::sim {

SimShellOps::SimShellOps(std::optional<std::filesystem::path> trash_folder)
    : m_trash(std::move(trash_folder)) {}

// The caller holds the lock. The operation's value is the array index, so a new `Op` needs
// `m_failures` to grow with it.
std::optional<std::uint32_t> SimShellOps::failure_of(Op op) {
    return m_failures[static_cast<int>(op)];
}

OsStatus SimShellOps::reveal(const std::filesystem::path& path) {
    std::lock_guard lock(m_mutex);
    // Recorded before the failure test, so refused calls appear in the list too.
    m_calls.push_back(Call{Op::Reveal, path.string()});
    if (const auto code = failure_of(Op::Reveal)) return os_fail(*code);
    return {};
}

OsStatus SimShellOps::move_to_trash(const std::filesystem::path& path) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(Call{Op::Trash, path.string()});
    if (const auto code = failure_of(Op::Trash)) return os_fail(*code);
    std::error_code ec;
    // Looks at the link itself, not its target, so a dangling symbolic link can still be trashed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return os_fail(ENOENT);
    if (m_trash) {
        // An error here is overwritten by the rename, which then fails itself if the folder is not
        // there.
        std::filesystem::create_directories(*m_trash, ec);
        std::filesystem::rename(path, *m_trash / path.filename(), ec);
    } else {
        // Removes a single entry, so a directory that is not empty reports an error.
        std::filesystem::remove(path, ec);
    }
    if (ec) return os_fail(static_cast<std::uint32_t>(ec.value()));
    return {};
}

OsStatus SimShellOps::open(std::string_view target) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(Call{Op::Open, std::string(target)});
    if (const auto code = failure_of(Op::Open)) return os_fail(*code);
    return {};
}

OsStatus SimShellOps::open_notification_settings() {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(Call{Op::NotificationSettings, {}});
    if (const auto code = failure_of(Op::NotificationSettings)) return os_fail(*code);
    return {};
}

void SimShellOps::set_failure(Op op, std::optional<std::uint32_t> code) {
    std::lock_guard lock(m_mutex);
    m_failures[static_cast<int>(op)] = code;
}

std::vector<SimShellOps::Call> SimShellOps::calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}  // namespace zv::platform::sim
