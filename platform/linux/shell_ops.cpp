/*
 * Carries out desktop actions by calling the file manager over the session bus, by starting helper
 * programs, or by renaming files into a trash folder. Revealing tries the bus call first and falls
 * back to a started program. Opening a target or the notification settings goes straight to a
 * started program, which is looked up on PATH before the fork. Trashing uses file system calls
 * alone and writes its info record before the file moves, so the steps there must keep their
 * order. Failures travel back as errno values wrapped in an OsStatus.
 */
#include "platform/linux/shell_ops.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/linux/private_files.h"
#include "platform/linux/session_bus.h"
#include "zv-core/ascii.h"

extern char** environ;

namespace zv::platform::linux_os {
namespace {

// Tries per name before the trash gives up.
constexpr int kMaxTrashNames = 10'000;
// The file manager's interface on the session bus.
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes.
std::string percent_encode(std::string_view s, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char shifted right would index before the start of
    // kHex.
    for (unsigned char c : s) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~' || (keep_slash && c == '/');
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first: a space, 0x20, gives 2 and 0, hence "%20".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Local time without a zone. The text takes 19 characters for a four-digit year, well within the
// buffer.
std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// A single write may take only part of the text, so this goes on from where the last one stopped.
// An interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
// spinning.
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

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        if (::access(std::string(name).c_str(), X_OK) == 0) return std::string(name);
        return std::nullopt;
    }
    std::size_t start = 0;
    // With "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends. Since end is at
    // most the size, the last entry always pushes start past it.
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        std::string_view dir = search_path.substr(start, end - start);
        // Advanced before the checks below, so that a skipped entry still moves the search on.
        start = end + 1;
        // An empty entry is the current folder in a shell; we never start programs from it.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + std::string(name);
        struct stat st {};
        // Folders can pass the X_OK test too, hence the check for a regular file. stat follows
        // links, so a link to a program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Success means that the exec worked, not that the program did its job: its exit status is
// collected but not reported.
OsStatus spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return os_fail(EINVAL);
    const char* path_env = std::getenv("PATH");
    const auto program =
        find_program(argv[0], path_env ? path_env : "/usr/local/bin:/usr/bin:/bin");
    if (!program) return os_fail(ENOENT);
    // Everything the child needs is made before the fork: between fork and exec it only calls
    // functions that are safe in a child of a threaded process.
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which stay alive through the call; execve does
    // not modify them, so casting away const is sound.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const mode_t mask = user_file_mask();
    int report[2];
    // Close-on-exec is what signals success: a working exec closes the child's write end and the
    // parent reads end of file. The parent has to close its own write end before reading, or that
    // end of file would never come.
    if (::pipe2(report, O_CLOEXEC) != 0) return os_fail(static_cast<std::uint32_t>(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved at once, because the close calls may overwrite errno.
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return os_fail(static_cast<std::uint32_t>(err));
    }
    if (pid == 0) {
        ::umask(mask);
        const int null_in = ::open("/dev/null", O_RDONLY);
        const int null_out = ::open("/dev/null", O_WRONLY);
        if (null_in >= 0) ::dup2(null_in, 0);
        if (null_out >= 0) {
            ::dup2(null_out, 1);
            ::dup2(null_out, 2);
        }
        ::execve(program->c_str(), args.data(), environ);
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    // The report pipe closes on exec: no bytes is a started program, else the exec's error.
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // Without a wait the finished child would stay a zombie. The thread outlives this function, so
    // it holds its own copy of pid. A child whose exec failed is reaped here as well.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        return os_fail(static_cast<std::uint32_t>(child_error != 0 ? child_error : EIO));
    }
    return {};
}

OsStatus show_items(const std::vector<std::string>& uris, std::chrono::milliseconds limit) {
    // A connection of our own: nothing of the window engine's traffic waits behind this call.
    const auto connected = connect_session_bus();
    if (!connected) return os_fail(ENOTCONN);
    GDBusConnection* bus = *connected;
    GError* error = nullptr;
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const std::string& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
    // Blocks the calling thread for up to `limit`. The call consumes the floating argument tuple,
    // and g_variant_new clears the builder, so neither is freed here. A reply of any type but "()"
    // comes back as an error.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
        g_variant_new("(ass)", &items, ""), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(limit.count()), nullptr, &error);
    OsStatus result{};
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else {
        // Every failure other than the timeout is reported as ESRCH.
        result =
            os_fail(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? ETIMEDOUT : ESRCH);
        g_clear_error(&error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return result;
}

LinuxShellOps::LinuxShellOps(std::filesystem::path trash) : m_trash(std::move(trash)) {}

OsStatus LinuxShellOps::reveal(const std::filesystem::path& path) {
    if (!path.is_absolute()) return os_fail(EINVAL);
    // Any failure leads to the fallback, a timeout included, so the folder may open only after the
    // whole limit has passed.
    if (show_items({file_uri(path)}, kShowItemsLimit)) return {};
    // No file manager answered: its folder, opened as the desktop opens folders, shows it too.
    const std::filesystem::path folder = path.parent_path();
    return spawn_detached({"xdg-open", folder.empty() ? std::string("/") : folder.string()});
}

OsStatus LinuxShellOps::open(std::string_view target) {
    // A leading dash would be read as an option of the opener.
    if (target.empty() || target.front() == '-') return os_fail(EINVAL);
    // Success says only that xdg-open was started, not that it could open the target.
    return spawn_detached({"xdg-open", std::string(target)});
}

std::vector<std::string> notification_settings_command(std::string_view current_desktop) {
    struct Known {
        std::string_view desktop;
        std::vector<std::string> command;
    };
    // The names are in lower case because the lookup lowercases each entry before comparing.
    static const Known kKnown[] = {
        {"gnome", {"gnome-control-center", "notifications"}},
        {"unity", {"gnome-control-center", "notifications"}},
        {"budgie", {"gnome-control-center", "notifications"}},
        {"kde", {"systemsettings", "kcm_notifications"}},
        {"xfce", {"xfce4-notifyd-config"}},
        {"x-cinnamon", {"cinnamon-settings", "notifications"}},
        {"cinnamon", {"cinnamon-settings", "notifications"}},
        {"mate", {"mate-notification-properties"}},
        {"lxqt", {"lxqt-config-notificationd"}},
    };
    // For "ubuntu:GNOME" the first pass finds nothing for "ubuntu", the prefix of 7 characters is
    // dropped, and "gnome" matches next.
    while (!current_desktop.empty()) {
        const auto colon = current_desktop.find(':');
        const std::string name = core::ascii_lowercase(current_desktop.substr(0, colon));
        for (const Known& k : kKnown) {
            if (name == k.desktop) return k.command;
        }
        // Needed before the line below: npos + 1 wraps to 0, which would remove nothing and repeat
        // the last name forever.
        if (colon == std::string_view::npos) break;
        current_desktop.remove_prefix(colon + 1);
    }
    return {};
}

OsStatus LinuxShellOps::open_notification_settings() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const auto command = notification_settings_command(desktop ? desktop : "");
    if (command.empty()) return os_fail(ENOENT);
    return spawn_detached(command);
}

OsStatus LinuxShellOps::move_to_trash(const std::filesystem::path& path) {
    if (!path.is_absolute()) return os_fail(EINVAL);
    struct stat st {};
    // lstat looks at a link itself, so a dangling link can be trashed too.
    if (::lstat(path.c_str(), &st) != 0) return os_fail(static_cast<std::uint32_t>(errno));
    const std::filesystem::path files = m_trash / "files";
    const std::filesystem::path info = m_trash / "info";
    // A fresh home may not have the data folder the trash lives in yet.
    std::vector<std::filesystem::path> chain;
    // Collects the ancestors from the nearest upwards and stops at the root, which is its own
    // parent.
    for (auto up = m_trash.parent_path(); !up.empty() && up != up.parent_path();
         up = up.parent_path()) {
        chain.push_back(up);
    }
    // Walked in reverse, outermost first, since mkdir makes one level at a time. Folders that
    // already exist are fine.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return os_fail(static_cast<std::uint32_t>(errno));
        }
    }
    for (const auto& dir : {m_trash, files, info}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return os_fail(static_cast<std::uint32_t>(errno));
        }
    }
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    // Encoding the path also keeps the record's lines intact: a newline in a file name becomes
    // "%0A".
    const std::string text = "[Trash Info]\nPath=" + percent_encode(path.string(), true) +
                             "\nDeletionDate=" + deletion_date() + "\n";
    // A second "report.txt" is stored as "report.2.txt", and a second "a.tar.gz" as "a.tar.2.gz",
    // as only the last extension is split off.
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
        // Closed even after a failed write, and its result counts because some write errors show
        // up only at close.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            ::unlink(info_file.c_str());
            return os_fail(EIO);
        }
        const std::filesystem::path dest = files / name;
        struct stat taken {};
        // rename would silently replace a file already there, such as one whose info record is
        // gone. The reserved name is given back and the next one tried.
        if (::lstat(dest.c_str(), &taken) == 0) {
            ::unlink(info_file.c_str());
            continue;
        }
        if (::rename(path.c_str(), dest.c_str()) != 0) {
            // Kept before the unlink can change errno. Removing the record leaves no entry for a
            // file that never moved.
            const int err = errno;
            ::unlink(info_file.c_str());
            return os_fail(static_cast<std::uint32_t>(err));
        }
        return {};
    }
    return os_fail(EEXIST);
}

}  // namespace zv::platform::linux_os
