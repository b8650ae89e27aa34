#pragma once
// Simulated known folders under one root folder: <root>/roaming, <root>/local, <root>/temp (made
// private on first use), <root>/Pictures and so on. Any folder can be made unresolvable.

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/known_folders.h"

namespace zv::platform::sim {

class SimKnownFolders final : public KnownFolders {
public:
    explicit SimKnownFolders(std::filesystem::path root);
    std::optional<std::filesystem::path> path(KnownFolder folder) override;
    void set_unresolvable(KnownFolder folder, bool unresolvable = true);

private:
    std::mutex m_mutex;
    std::filesystem::path m_root;
    std::set<KnownFolder> m_unresolvable;
};

}  // namespace zv::platform::sim
