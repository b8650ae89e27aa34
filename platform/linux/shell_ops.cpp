#include "platform/linux/shell_ops.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

extern char** environ;

namespace zv::platform::linux_os {
namespace {

// Tries per name before the trash gives up.
constexpr int kMaxTrashNames = 10'000;

std::string percent_encode(std::string_view s, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~' || (keep_slash && c == '/');
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    return "file://" + percent_encode(path.string(), true);
}

OsStatus spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return os_fail(EINVAL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return os_fail(static_cast<std::uint32_t>(err));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

LinuxShellOps::LinuxShellOps(std::filesystem::path trash) : m_trash(std::move(trash)) {}

OsStatus LinuxShellOps::reveal(const std::filesystem::path& path) {
    if (!path.is_absolute()) return os_fail(EINVAL);
    return spawn_detached({"dbus-send", "--session", "--type=method_call",
                           "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1.ShowItems",
                           "array:string:" + file_uri(path), "string:"});
}

OsStatus LinuxShellOps::open(std::string_view target) {
    // A leading dash would be read as an option of the opener.
    if (target.empty() || target.front() == '-') return os_fail(EINVAL);
    return spawn_detached({"xdg-open", std::string(target)});
}

OsStatus LinuxShellOps::move_to_trash(const std::filesystem::path& path) {
    if (!path.is_absolute()) return os_fail(EINVAL);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_fail(static_cast<std::uint32_t>(errno));
    const std::filesystem::path files = m_trash / "files";
    const std::filesystem::path info = m_trash / "info";
    for (const auto& dir : {m_trash, files, info}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return os_fail(static_cast<std::uint32_t>(errno));
        }
    }
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    const std::string text = "[Trash Info]\nPath=" + percent_encode(path.string(), true) +
                             "\nDeletionDate=" + deletion_date() + "\n";
    for (int n = 1; n <= kMaxTrashNames; ++n) {
        const std::string name =
            n == 1 ? path.filename().string() : stem + "." + std::to_string(n) + ext;
        const std::filesystem::path info_file = info / (name + ".trashinfo");
        // The info file is created first and exclusively: it reserves the name.
        const int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return os_fail(static_cast<std::uint32_t>(errno));
        }
        const bool written = write_all(fd, text);
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            ::unlink(info_file.c_str());
            return os_fail(EIO);
        }
        const std::filesystem::path dest = files / name;
        struct stat taken {};
        if (::lstat(dest.c_str(), &taken) == 0) {
            ::unlink(info_file.c_str());
            continue;
        }
        if (::rename(path.c_str(), dest.c_str()) != 0) {
            const int err = errno;
            ::unlink(info_file.c_str());
            return os_fail(static_cast<std::uint32_t>(err));
        }
        return {};
    }
    return os_fail(EEXIST);
}

}  // namespace zv::platform::linux_os
