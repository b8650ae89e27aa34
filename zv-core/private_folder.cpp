/*
 * Creates, checks and deletes folders and files meant for the current user alone, using POSIX
 * descriptors. The creating functions report failures as a CoreError, while removal is best effort
 * and reports nothing. Folders are opened with O_NOFOLLOW, so a symbolic link as the last path
 * component is refused, and entries inside are then reached relative to the open descriptor. Owner
 * and mode are checked only in ensure_private_folder, so create_private_file relies on its folder
 * having been vetted beforehand.
 */
#include "zv-core/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zv::core {

namespace {

// Nesting deeper than this is no folder of ours.
constexpr int kRemoveMaxDepth = 32;

std::unexpected<CoreError> folder_refused(const std::filesystem::path& folder,
                                          std::string_view what) {
    return fail(CoreError::other(fmt::format("private folder {} {}", folder.string(), what)));
}

// Empties the folder behind `dir_fd`, which the caller still owns and closes. Entries that can't
// be removed are skipped, and then the folders above them stay too, since AT_REMOVEDIR needs an
// empty one.
void remove_below(int dir_fd, int depth) {
    if (depth > kRemoveMaxDepth) return;
    // closedir also closes the descriptor given to fdopendir, so it gets a duplicate; `dir_fd` is
    // still needed below.
    const int list_fd = ::dup(dir_fd);
    DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (dir == nullptr) {
        if (list_fd >= 0) ::close(list_fd);
        return;
    }
    // Names are gathered first so that nothing is deleted while readdir is still walking the
    // folder.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        // Without following, a link to a folder counts as a plain entry and is unlinked, not
        // entered.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int child =
                ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            remove_below(child, depth + 1);
            ::close(child);
            ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
    }
}

}  // namespace

// An existing folder is accepted but never repaired: mode 0750 leaves 050 under the mask 077 and
// is refused, 0700 leaves 0.
Status ensure_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(CoreError::from_errno(errno));
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) return folder_refused(folder, "is not a folder");
        return fail(CoreError::from_errno(err));
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    // Saved at once, because close may overwrite errno.
    const int err = errno;
    if (!stated) {
        ::close(fd);
        return fail(CoreError::from_errno(err));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return folder_refused(folder, "belongs to another user");
    }
    ::close(fd);
    // Another user may already have put something there; a folder made here never is.
    if ((st.st_mode & 077) != 0) return folder_refused(folder, "is open to other users");
    return {};
}

// Leaves an empty file with mode at most 0600. O_EXCL makes a name already taken, even by a
// dangling link, fail with EEXIST.
Status create_private_file(const std::filesystem::path& folder, const std::string& name) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return fail(CoreError::from_errno(errno));
    const int fd = ::openat(dir_fd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    const int err = errno;
    ::close(dir_fd);
    if (fd < 0) return fail(CoreError::from_errno(err));
    if (::close(fd) != 0) return fail(CoreError::from_errno(errno));
    return {};
}

Result<std::filesystem::path> make_private_temp_folder(const std::filesystem::path& parent,
                                                       std::string_view prefix) {
    // mkdtemp overwrites the six X in place, so this must be a writable string, and it holds the
    // final path afterwards.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(CoreError::from_errno(errno));
    return std::filesystem::path(pattern);
}

void remove_private_tree(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link or a file is removed itself; nothing behind it is touched.
        ::unlink(folder.c_str());
        return;
    }
    remove_below(fd, 0);
    ::close(fd);
    ::rmdir(folder.c_str());
}

}  // namespace zv::core
