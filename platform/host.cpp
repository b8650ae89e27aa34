/*
 * Forwards the start-up requests to their Linux implementations, so callers need no Linux header;
 * user_folders gives the caller ownership of a new object on each call.
 */
#include "platform/host.h"

#include "platform/linux/folders.h"
#include "platform/linux/os_release.h"
#include "platform/linux/private_files.h"

namespace zv::platform {

void make_created_files_private() { linux_os::make_created_files_private(); }

OsStatus tighten_private_tree(const std::filesystem::path& root) {
    return linux_os::tighten_private_tree(root);
}

std::unique_ptr<KnownFolders> user_folders() {
    return std::make_unique<linux_os::XdgKnownFolders>();
}

std::string os_description() { return linux_os::current_os_description(); }

}  // namespace zv::platform
