/*
 * Chooses the private folder from the runtime, shared temporary and cache locations, in that
 * order. Only the shared candidate is created and checked during the choice; a runtime or cache
 * pick is returned as a bare path, which ensure_private_dir() can then create and check.
 */
#include "shell/private_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "zv-core/logger.h"
#include "zv-core/private_folder.h"

namespace zv::shell {

namespace {
constexpr std::string_view kLogTarget = "zv_shell";
}  // namespace

std::filesystem::path choose_private_dir(const char* runtime_dir,
                                         const std::filesystem::path& shared_tmp,
                                         const std::filesystem::path& cache_home) {
    if (runtime_dir && runtime_dir[0] == '/') {
        return std::filesystem::path(runtime_dir) / kAppIdentifier;
    }
    // The user id keeps users apart in the shared folder: user 1000 gets a name ending in "-1000".
    const auto shared = shared_tmp / fmt::format("{}-{}", kAppIdentifier, ::getuid());
    const auto usable = ensure_private_dir(shared);
    // Without a cache folder there is nothing to fall back to, so the shared path is returned even
    // when refused.
    if (usable || cache_home.empty()) return shared;
    const auto own = cache_home / kAppIdentifier / "run";
    core::log_warn(kLogTarget, "{}; using {} instead",
                   core::escape_log_text(core::format_core_error(usable.error())),
                   core::escape_log_text(own.string()));
    std::error_code ignored;
    // Only the parent is made here, because ensure_private_dir() needs it to exist.
    std::filesystem::create_directories(own.parent_path(), ignored);
    return own;
}

std::filesystem::path default_private_dir() {
    std::filesystem::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        cache = std::filesystem::path(home) / ".cache";
    }
    return choose_private_dir(std::getenv("XDG_RUNTIME_DIR"), "/tmp", cache);
}

core::Status ensure_private_dir(const std::filesystem::path& dir) {
    return core::ensure_private_folder(dir);
}

}  // namespace zv::shell
