/*
 * Opens and reads files under a set of rules and gives back either the result or the reason for
 * refusal. The type, size and folder checks run on the open descriptor, not on the path, so a file
 * swapped in afterwards can't take the place of the one checked. The readers go through the
 * opener, which records the size that bounds the read, and its refusal passes through unchanged.
 */
#include "zv-core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace zv::core {

ReadFd::~ReadFd() {
    // The descriptor is -1 after a move or release(), when closing it is no longer this object's
    // task.
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<ReadFd, FileReadRefusal> open_regular_file(const std::filesystem::path& path,
                                                         const FileReadRules& rules) {
    const bool no_follow = rules.within || !rules.follow_link;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
    ReadFd file(::open(path.c_str(), flags));
    if (file.get() < 0) {
        // Without links followed, ELOOP is the link in the last step; errno stays the system's.
        return std::unexpected(no_follow && errno == ELOOP ? FileReadRefusal::NotRegular
                                                           : FileReadRefusal::Missing);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(FileReadRefusal::Io);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadRefusal::NotRegular);
    // A file of exactly max_bytes still passes.
    if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes) {
        return std::unexpected(FileReadRefusal::TooLarge);
    }
    if (rules.within) {
        // Where the open file really is, every link on the way resolved.
        std::error_code ec;
        const auto real =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec);
        if (ec || real.empty()) return std::unexpected(FileReadRefusal::Io);
        const auto root = std::filesystem::canonical(*rules.within, ec);
        if (ec) return std::unexpected(FileReadRefusal::Outside);
        // With root /a/b, /a/b/c gives "c" and passes, while /a/bc/x gives "../bc/x" and is
        // refused; comparing whole path parts keeps out a folder that merely shares the prefix.
        const auto inside = real.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..") {
            return std::unexpected(FileReadRefusal::Outside);
        }
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    file.set_size(static_cast<std::uint64_t>(st.st_size));
    return file;
}

std::expected<std::string, FileReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                              const FileReadRules& rules) {
    auto file = open_regular_file(path, rules);
    if (!file) return std::unexpected(file.error());
    std::string bytes;
    // The size already passed max_bytes, so this allocation stays within the rules; a size of 0
    // skips the loop and gives an empty string.
    bytes.resize(static_cast<std::size_t>(file->size()));
    std::size_t done = 0;
    // A file that grew since fstat is cut at the size it had; one that shrank ends early.
    while (done < bytes.size()) {
        const ssize_t n = ::read(file->get(), bytes.data() + done, bytes.size() - done);
        // A signal may interrupt the call before any byte arrives; the same range is then asked
        // for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(FileReadRefusal::Io);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::expected<std::string, FileReadRefusal> read_own_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
    return read_regular_file(path, FileReadRules{.max_bytes = max_bytes, .follow_link = false});
}

std::string_view file_read_refusal_text(FileReadRefusal refusal) {
    switch (refusal) {
        case FileReadRefusal::Missing:
            return "missing";
        case FileReadRefusal::NotRegular:
            return "not a regular file";
        case FileReadRefusal::TooLarge:
            return "too large";
        case FileReadRefusal::Outside:
            return "outside its folder";
        case FileReadRefusal::Io:
            // Io shares the final return, which also gives a text for a value outside the
            // enumerators.
            break;
    }
    return "unreadable";
}

}  // namespace zv::core
