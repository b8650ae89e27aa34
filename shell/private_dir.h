#pragma once
// The per-user private folder (mode 0700) where the shell keeps what no other local user may
// reach: the single-instance socket and lock, the window launch files, the browser profiles.

#include <filesystem>

#include "zv-core/error.h"

namespace zv::shell {

inline constexpr std::string_view kAppIdentifier = "com.orrindale.zarvelle";

// "$XDG_RUNTIME_DIR/com.orrindale.zarvelle" when that variable names an absolute folder, else
// "/tmp/com.orrindale.zarvelle-<uid>"; when that name is taken by something that is not our
// private folder (another user may create it first), the folder "com.orrindale.zarvelle/run" in
// the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), which no one else can take.
std::filesystem::path default_private_dir();

// The choice above with its inputs given: the runtime folder variable's value, the shared
// temporary folder and the user's cache folder. The one it picks is created when missing; a
// taken shared name is logged with what is wrong with it.
std::filesystem::path choose_private_dir(const char* runtime_dir,
                                         const std::filesystem::path& shared_tmp,
                                         const std::filesystem::path& cache_home);

// Creates the folder with mode 0700 when missing (its parent must exist). An existing one is
// accepted only when it is a real folder (not a symbolic link), owned by this user and closed to
// everybody else; anything else is refused, so no other user can plant or read files there.
core::Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace zv::shell
