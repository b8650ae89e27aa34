#include "zv-core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace zv::core {

std::expected<std::string, FileReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                              const FileReadRules& rules) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (rules.within) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        return std::unexpected(errno == ELOOP ? FileReadRefusal::NotRegular
                                              : FileReadRefusal::Missing);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(FileReadRefusal::Io);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadRefusal::NotRegular);
    if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes) {
        return std::unexpected(FileReadRefusal::TooLarge);
    }
    if (rules.within) {
        // Where the open file really is, every link on the way resolved.
        std::error_code ec;
        const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (ec || real.empty()) return std::unexpected(FileReadRefusal::Io);
        const auto root = std::filesystem::canonical(*rules.within, ec);
        if (ec) return std::unexpected(FileReadRefusal::Outside);
        const auto inside = real.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..") {
            return std::unexpected(FileReadRefusal::Outside);
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // A file that grew since fstat is cut at the size it had; one that shrank ends early.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(FileReadRefusal::Io);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace zv::core
