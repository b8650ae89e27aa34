#include "shell/private_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zv::shell {

std::filesystem::path default_private_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / kAppIdentifier;
    return std::filesystem::path("/tmp") / fmt::format("{}-{}", kAppIdentifier, ::getuid());
}

core::Status ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return core::fail(core::CoreError::from_errno(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return core::fail(core::CoreError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) {
        return core::fail(
            core::CoreError::other(fmt::format("private folder {} is not a folder", dir.string())));
    }
    if (st.st_uid != ::getuid()) {
        return core::fail(core::CoreError::other(
            fmt::format("private folder {} belongs to another user", dir.string())));
    }
    if ((st.st_mode & 077) != 0) {
        return core::fail(core::CoreError::other(
            fmt::format("private folder {} is open to other users", dir.string())));
    }
    return {};
}

}  // namespace zv::shell
