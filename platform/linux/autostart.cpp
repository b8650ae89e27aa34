#include "platform/linux/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zv::platform::linux_os {
namespace {

// An entry longer than this is no entry of ours or of any settings tool.
constexpr std::size_t kMaxAutostartEntryBytes = 64 * 1024;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool plain_exec_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '+' || c == '=' || c == ':' || c == ',' || c == '@' ||
           c == '-';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The string escapes of a desktop entry value.
std::string unescape_value(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        switch (v[++i]) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                out.push_back('\\');
                out.push_back(v[i]);
        }
    }
    return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxAutostartEntryBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxAutostartEntryBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

OsStatus errno_fail() { return os_fail(static_cast<std::uint32_t>(errno != 0 ? errno : EIO)); }

}  // namespace

std::optional<std::vector<std::string>> split_run_command(std::string_view command) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    while (i < command.size() && command[i] == ' ') ++i;
    if (i < command.size() && command[i] == '"') {
        const auto end = command.find('"', i + 1);
        argv.emplace_back(command.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
        i = end == std::string_view::npos ? command.size() : end + 1;
    }
    while (i < command.size()) {
        if (command[i] == ' ') {
            ++i;
            continue;
        }
        const auto end = command.find(' ', i);
        argv.emplace_back(command.substr(i, end == std::string_view::npos ? end : end - i));
        i = end == std::string_view::npos ? command.size() : end;
    }
    if (argv.empty() || argv.front().empty()) return std::nullopt;
    return argv;
}

std::string join_run_command(const std::vector<std::string>& argv) {
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            out += "\"" + argv[0] + "\"";
        } else {
            out += " " + argv[i];
        }
    }
    return out;
}

std::optional<std::string> desktop_exec(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::string exec;
    for (const std::string& arg : argv) {
        if (!exec.empty()) exec.push_back(' ');
        bool plain = !arg.empty();
        for (unsigned char c : arg) {
            if (is_control(c)) return std::nullopt;
            plain = plain && plain_exec_char(c);
        }
        if (plain) {
            exec += arg;
            continue;
        }
        exec.push_back('"');
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') exec.push_back('\\');
            exec.push_back(c);
        }
        exec.push_back('"');
    }
    // A literal percent sign is doubled so it is no field code, and every backslash is escaped
    // once more for the string level of the entry.
    std::string out;
    for (char c : exec) {
        if (c == '%') out.push_back('%');
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view raw) {
    const std::string exec = unescape_value(raw);
    std::vector<std::string> argv;
    std::string token;
    bool in_token = false;  // a token has begun, even an empty quoted one
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_token) argv.push_back(std::move(token));
            token.clear();
            in_token = false;
            continue;
        }
        if (c == '%') {
            if (i + 1 == exec.size()) return std::nullopt;
            if (exec[++i] == '%') {
                token.push_back('%');
                in_token = true;
            }
            // Any other field code stands for files or names the session does not pass here.
            continue;
        }
        if (c == '"') {
            in_token = true;
            for (++i;; ++i) {
                if (i >= exec.size()) return std::nullopt;
                if (exec[i] == '"') break;
                if (exec[i] == '\\' && i + 1 < exec.size() &&
                    (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' ||
                     exec[i + 1] == '\\')) {
                    ++i;
                }
                if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
                token.push_back(exec[i]);
            }
            continue;
        }
        if (c == '\'') {
            // Single quotes are not in the entry rules, but the session's launcher takes them as
            // a shell would, so a hand-written entry may use them.
            in_token = true;
            const auto end = exec.find('\'', i + 1);
            if (end == std::string::npos) return std::nullopt;
            token.append(exec, i + 1, end - i - 1);
            i = end;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == exec.size()) return std::nullopt;
            token.push_back(exec[++i]);
            in_token = true;
            continue;
        }
        if (c == '`' || c == '$' || c == '|' || c == '&' || c == ';' || c == '<' || c == '>') {
            return std::nullopt;
        }
        token.push_back(c);
        in_token = true;
    }
    if (in_token) argv.push_back(std::move(token));
    if (argv.empty() || argv.front().empty()) return std::nullopt;
    return argv;
}

std::optional<std::string> autostart_entry_text(const std::vector<std::string>& argv) {
    const auto exec = desktop_exec(argv);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zarvelle\n"
           "Comment=Screen capture, waiting in the tray\n"
           "Exec=" +
           *exec +
           "\n"
           "Icon=zarvelle\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::vector<std::string>> read_autostart_entry(const std::filesystem::path& file) {
    const auto text = read_small_file(file);
    if (!text) return std::nullopt;
    std::optional<std::string> exec;
    bool in_main_group = false;
    bool seen_group = false;
    std::size_t start = 0;
    while (start <= text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string_view line = trim(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The main group comes first; later groups (actions) do not count.
            if (!seen_group && line != "[Desktop Entry]") return std::nullopt;
            in_main_group = !seen_group;
            seen_group = true;
            continue;
        }
        if (!in_main_group) {
            if (!seen_group) return std::nullopt;  // a key before any group: no desktop entry
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "Exec") exec = std::string(value);
        if (key == "Type" && value != "Application") return std::nullopt;
        if (key == "Hidden" && value == "true") return std::nullopt;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return std::nullopt;
    }
    if (!exec) return std::nullopt;
    return parse_desktop_exec(*exec);
}

OsStatus write_autostart_entry(const std::filesystem::path& file,
                               const std::vector<std::string>& argv) {
    const auto text = autostart_entry_text(argv);
    if (!text) return os_fail(EINVAL);
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::path tmp = file;
    tmp += ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno_fail();
    std::size_t done = 0;
    while (done < text->size()) {
        const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const OsStatus failed = errno_fail();
            ::close(fd);
            ::unlink(tmp.c_str());
            return failed;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const OsStatus failed = errno_fail();
        ::unlink(tmp.c_str());
        return failed;
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const OsStatus failed = errno_fail();
        ::unlink(tmp.c_str());
        return failed;
    }
    return {};
}

OsStatus remove_autostart_entry(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno_fail();
    return {};
}

}  // namespace zv::platform::linux_os
