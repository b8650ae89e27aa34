/*
 * Keeps files closed to other users in two ways: the process's creation mask becomes 077, with the
 * former one remembered in a global, and an existing tree is walked to strip group and other bits.
 * The walk goes down by folder descriptors and carries the first error along in a reference, going
 * on with the remaining entries.
 */
#include "platform/linux/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace zv::platform::linux_os {
namespace {

// Nesting deeper than this is no folder of ours.
constexpr int kMaxTightenDepth = 64;

std::once_flag g_private_once;
// The value -1 means no mask was kept yet; umask returns permission bits only, so no real mask
// equals it.
std::atomic<mode_t> g_user_mask{static_cast<mode_t>(-1)};

mode_t current_mask() {
    // A mask can only be read by setting one, so it is swapped and put back. A file another thread
    // creates in between is closed to group and others.
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

// Owner-only permissions of an entry we own; true when nothing needed to change or it changed.
bool tighten_one(int dir_fd, const char* name, const struct stat& st) {
    if (st.st_uid != ::geteuid()) return true;
    const mode_t keep = st.st_mode & 0700;
    // Set-id and sticky bits count too: 02755 & 07077 is 02055, so that entry becomes 0700, while
    // 0600 needs no change.
    if ((st.st_mode & 07077) == 0) return true;
    return ::fchmodat(dir_fd, name, keep, 0) == 0;
}

void tighten_below(int dir_fd, int depth, int& first_error) {
    if (depth > kMaxTightenDepth) return;
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate;
    // dir_fd stays open for the calls below and for the caller, who closes it.
    const int dup = ::dup(dir_fd);
    if (dup < 0) return;
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (!tighten_one(dir_fd, entry->d_name, st) && first_error == 0) first_error = errno;
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            const int child =
                ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            tighten_below(child, depth + 1, first_error);
            ::close(child);
        }
    }
    ::closedir(dir);
}

}  // namespace

void make_created_files_private() {
    std::call_once(g_private_once, [] { g_user_mask = ::umask(077); });
}

mode_t user_file_mask() {
    const mode_t kept = g_user_mask.load();
    return kept == static_cast<mode_t>(-1) ? current_mask() : kept;
}

OsStatus tighten_private_tree(const std::filesystem::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return os_fail(static_cast<std::uint32_t>(errno));
    }
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return {};
    int first_error = 0;
    if (!tighten_one(AT_FDCWD, root.c_str(), st)) first_error = errno;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            tighten_below(fd, 1, first_error);
            ::close(fd);
        }
    }
    if (first_error != 0) return os_fail(static_cast<std::uint32_t>(first_error));
    return {};
}

}  // namespace zv::platform::linux_os
