#pragma once
// What the program asks of the machine at start, before a desktop backend exists: its own file
// modes, the user's folders and the system's name.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/known_folders.h"
#include "platform/types.h"

namespace zv::platform {

// Everything the program creates from now on is the user's alone (folders 0700, files 0600).
// Once, early, before any thread that creates files runs; programs started for the user get the
// user's own file mask back.
void make_created_files_private();
// Takes group and other permissions off `root` and everything below it; a missing root is
// success, and the first failure is reported after the rest was done.
OsStatus tighten_private_tree(const std::filesystem::path& root);
// The user's known folders as the session names them.
std::unique_ptr<KnownFolders> user_folders();
// The operating system's name and version, as the About section and the diagnostics show it.
std::string os_description();

}  // namespace zv::platform
