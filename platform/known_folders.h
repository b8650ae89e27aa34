#pragma once
// The user's standard folders.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zv::platform {

enum class KnownFolder : std::uint8_t {
    RoamingData,  // settings that follow the user
    LocalData,    // data kept on this machine
    Temporary,    // a private folder (owner only) for temporary and staging files
    Pictures,
    Videos,
    Documents,
    Desktop,
    Downloads,
    Home,
};

class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // The folder's absolute path, or nothing when it cannot be resolved. Only Temporary is
    // created on demand; the others may not exist yet.
    virtual std::optional<std::filesystem::path> path(KnownFolder folder) = 0;
};

}  // namespace zv::platform
