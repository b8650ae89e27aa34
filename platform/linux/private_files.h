#pragma once
// The program's files are the user's alone: everything it creates is owner-only (folders 0700,
// files 0600), through the process's file-creation mask, and what an earlier run left more open
// is tightened at start. Programs it starts for the user (the file manager, the browser) get the
// user's own mask back.

#include <sys/types.h>

#include <filesystem>
#include <span>

#include "platform/types.h"

namespace zv::platform::linux_os {

// Sets the file-creation mask to 077 and keeps the one the process started with. Once, early,
// before any thread that creates files runs; later calls change nothing.
void make_created_files_private();
// The mask the process started with (that of the process itself before the first call).
mode_t user_file_mask();
// Takes group and other permissions off `root` and everything below it: folders end 0700 or
// tighter, files 0600 or tighter. Links are not followed, and nothing that belongs to another
// user is changed. A missing root is success; the first failure is reported, after the rest
// was done.
OsStatus tighten_private_tree(const std::filesystem::path& root);

}  // namespace zv::platform::linux_os
