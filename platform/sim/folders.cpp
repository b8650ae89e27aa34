/*
 * Gives every known folder a fixed place below one root and hands out its path, with one mutex
 * guarding the set of folders made unresolvable. Apart from the temporary folder, nothing is
 * created or checked on disk, so a returned path may not exist yet.
 */
#include "platform/sim/folders.h"

#include <system_error>

namespace zv::platform::sim {

SimKnownFolders::SimKnownFolders(std::filesystem::path root) : m_root(std::move(root)) {}

std::optional<std::filesystem::path> SimKnownFolders::path(KnownFolder folder) {
    std::lock_guard lock(m_mutex);
    // Tested before any disk work, so an unresolvable temporary folder is not created either.
    if (m_unresolvable.contains(folder)) return std::nullopt;
    const char* name = "";
    switch (folder) {
        case KnownFolder::RoamingData:
            name = "roaming";
            break;
        case KnownFolder::LocalData:
            name = "local";
            break;
        case KnownFolder::Temporary:
            name = "temp";
            break;
        case KnownFolder::Pictures:
            name = "Pictures";
            break;
        case KnownFolder::Videos:
            name = "Videos";
            break;
        case KnownFolder::Documents:
            name = "Documents";
            break;
        case KnownFolder::Desktop:
            name = "Desktop";
            break;
        case KnownFolder::Downloads:
            name = "Downloads";
            break;
        case KnownFolder::Home:
            // Home is the root itself, so no name is appended.
            return m_root;
    }
    std::filesystem::path p = m_root / name;
    if (folder == KnownFolder::Temporary) {
        // Runs on every request. Replacing the permissions drops any group or other bits the
        // folder had, and if either step fails no path is returned, so a caller does not get a
        // temporary folder that is still open to others.
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        if (ec) return std::nullopt;
        std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        if (ec) return std::nullopt;
    }
    return p;
}

void SimKnownFolders::set_unresolvable(KnownFolder folder, bool unresolvable) {
    std::lock_guard lock(m_mutex);
    if (unresolvable) {
        m_unresolvable.insert(folder);
    } else {
        m_unresolvable.erase(folder);
    }
}

}  // namespace zv::platform::sim
