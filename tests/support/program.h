#pragma once
// The real program as a user starts it (build/app/zarvelle, which `make run` starts), in a private
// home of its own (HOME, the XDG folders and TMPDIR in a scratch folder), on the test's X server
// and, when given, its session bus. The first line it prints is read at start; the log is watched
// through file changes; the end waits for the process and answers its exit code.
//
//     zv::test::Program app;
//     ASSERT_TRUE(app.start({.display = x.display(), .args = {"--tray"}})) << app.error();
//     app.wait_for_log("hotkey Fullscreen: Registered");
//     EXPECT_EQ(app.stop(), 0);
//
// With `.test_transport`, the program also serves the page-test transport, and invoke() calls a
// page command over it as the main window does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::test {

inline const std::filesystem::path kProgramPath =
    std::filesystem::path(ZV_BINARY_DIR) / "app" / "zarvelle";

struct ProgramOptions {
    std::string display;                                   // DISPLAY; empty: none
    std::vector<std::string> args;                         // after the program's path
    std::string session_bus;                               // DBUS_SESSION_BUS_ADDRESS; empty: none
    std::vector<std::pair<std::string, std::string>> env;  // further variables
    bool test_transport = false;  // serve the page-test transport (its entry file in the home)
    std::filesystem::path home;  // the home to run in (a later start after a crash); empty: its own
    std::filesystem::path stderr_file;  // where its error output goes; empty: the test's own
};

class Program {
public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { stop(); }

    const std::filesystem::path& home() const {
        return m_given_home.empty() ? m_home.path() : m_given_home;
    }
    std::filesystem::path log() const {
        return home() / "data" / "com.orrindale.zarvelle" / "logs" / "zarvelle.log";
    }
    pid_t pid() const { return m_pid; }
    // The first line the program printed.
    const std::string& first_line() const { return m_first_line; }
    // The settings file the program reads at start, to be written before it starts.
    std::filesystem::path config_file() const {
        return home() / "config" / "com.orrindale.zarvelle" / "config.json";
    }
    void write_config(std::string_view json) const {
        std::filesystem::create_directories(config_file().parent_path());
        std::ofstream(config_file(), std::ios::binary) << json;
    }

    // Starts the program and reads its first line; false, with the reason in error(), when it
    // is not built or prints nothing that says it runs.
    bool start(const ProgramOptions& o) {
        if (!std::filesystem::exists(kProgramPath))
            return fail(kProgramPath.string() + " is not built");
        m_given_home = o.home;
        for (const char* sub : {"config", "data", "run", "cwd", "tmp"})
            std::filesystem::create_directories(home() / sub);
        std::filesystem::permissions(home() / "run", std::filesystem::perms::owner_all);
        m_port = 0;
        m_secret.clear();
        const std::filesystem::path entry = home() / "entry" / "main";
        if (o.test_transport) {
            std::filesystem::create_directories(entry.parent_path());
            std::filesystem::permissions(entry.parent_path(), std::filesystem::perms::owner_all);
            std::filesystem::remove(entry);
        }
        int fds[2];
        if (::pipe(fds) != 0) return fail("no pipe");
        std::vector<std::string> args = {kProgramPath.string()};
        args.insert(args.end(), o.args.begin(), o.args.end());
        // The environment is built here: between fork and exec only async-signal-safe calls.
        m_env = {{"HOME", home().string()},
                 {"XDG_CONFIG_HOME", (home() / "config").string()},
                 {"XDG_DATA_HOME", (home() / "data").string()},
                 {"XDG_RUNTIME_DIR", (home() / "run").string()},
                 // Its own temporary folder too: two programs at once (the self-test's scratch
                 // images, recordings' work files) never share a file there.
                 {"TMPDIR", (home() / "tmp").string()},
                 {"NO_AT_BRIDGE", "1"}};
        if (!o.display.empty()) m_env.emplace_back("DISPLAY", o.display);
        if (!o.session_bus.empty()) m_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", o.session_bus);
        if (o.test_transport) m_env.emplace_back("ZV_ENTRY_FILE", entry.string());
        m_env.insert(m_env.end(), o.env.begin(), o.env.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            const bool dropped =
                name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
                name == "WAYLAND_DISPLAY" || name == "ZV_BACKEND" || name == "ZV_ENTRY_FILE" ||
                std::ranges::any_of(m_env, [&](const auto& v) { return v.first == name; });
            if (!dropped) env.emplace_back(entry);
        }
        for (const auto& [name, value] : m_env) env.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string cwd = (home() / "cwd").string();
        const std::string err = o.stderr_file.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            if (!err.empty()) {
                const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd >= 0) ::dup2(fd, 2);
            }
            ::close(fds[0]);
            ::close(fds[1]);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = ::fdopen(fds[0], "r");
        char line[512] = {};
        if (!std::fgets(line, sizeof line, m_out)) return fail("the program printed nothing");
        m_first_line = line;
        if (m_first_line.find("running") == std::string::npos)
            return fail("the program's first line: " + m_first_line);
        // The entry file is written before the first line.
        if (o.test_transport) {
            std::ifstream in(entry, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            const auto port_at = text.find("127.0.0.1:");
            const auto secret_at = text.find("secret=");
            if (port_at == std::string::npos || secret_at == std::string::npos)
                return fail("no transport address in the entry file: " + text);
            m_port = std::stoi(text.substr(port_at + 10));
            m_secret =
                text.substr(secret_at + 7, text.find_first_of("&\n", secret_at) - secret_at - 7);
        }
        return true;
    }

    // Calls a page command with JSON arguments over the test transport, as the main window does;
    // the answer's body ("(no connection)" when nothing answers).
    std::string invoke(const std::string& command, const std::string& json = "{}") const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_port <= 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return "(no connection)";
        }
        const std::string request = "POST /ipc/" + command +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                    "\r\nx-zv-secret: " + m_secret +
                                    "\r\nx-zv-label: main\r\nContent-Type: application/json\r\n" +
                                    "Content-Length: " + std::to_string(json.size()) +
                                    "\r\nConnection: close\r\n\r\n" + json;
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? answer : answer.substr(body + 4);
    }
    // The first call of a command once the program's setup has added it: the transport answers
    // before, and the setup does not say when it is done, so the call is repeated (bounded) while
    // the command is not found.
    std::string invoke_when_ready(const std::string& command,
                                  const std::string& json = "{}") const {
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            answer = invoke(command, json);
        } while (answer.find("not found") != std::string::npos &&
                 std::chrono::steady_clock::now() < until);
        return answer;
    }
    const std::string& error() const { return m_error; }

    // Runs a second copy in the same home and environment, as a user runs `zarvelle capture …`
    // while the first one runs; its exit code, -1 when it could not run.
    int run_second(const std::vector<std::string>& args) const {
        std::string cmd;
        cmd += "env -u WAYLAND_DISPLAY -u ZV_BACKEND -u ZV_ENTRY_FILE";
        if (std::ranges::none_of(m_env, [](const auto& v) { return v.first == "DISPLAY"; }))
            cmd += " -u DISPLAY";
        if (std::ranges::none_of(
                m_env, [](const auto& v) { return v.first == "DBUS_SESSION_BUS_ADDRESS"; }))
            cmd += " -u DBUS_SESSION_BUS_ADDRESS";
        for (const auto& [name, value] : m_env) cmd += " " + name + "=" + quote(value);
        cmd = "cd " + quote(home() / "cwd") + " && " + cmd + " " + quote(kProgramPath);
        for (const auto& a : args) cmd += " " + quote(a);
        return run_command(cmd + " >/dev/null").status;
    }

    std::string log_text() const {
        std::ifstream in(log(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Waits (on file changes, bounded) until the log holds `needle`; the log's text then.
    std::string wait_for_log(const std::string& needle) const {
        std::filesystem::create_directories(log().parent_path());
        const int fd = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(fd, log().parent_path().c_str(), IN_MODIFY | IN_CREATE);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string text = log_text();
        while (text.find(needle) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) {
                char buf[4096];
                [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
            }
            text = log_text();
        }
        ::close(fd);
        return text;
    }

    // Waits (bounded) for the program to end by itself; its exit code (128 + the signal when a
    // signal ended it), none when it still runs at the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (m_pid <= 0) return m_code;
        // A process descriptor turns readable when the process has ended.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (fd < 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
        ::close(fd);
        if (ready <= 0) return std::nullopt;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        finish(status);
        return m_code;
    }

    // Ends the program (SIGTERM) unless it has ended; its exit code. One that has not quit a
    // minute later is killed, and the code says so (128 + 9).
    int stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!wait_exit(std::chrono::seconds(60)) && m_pid > 0) {
                ::kill(m_pid, SIGKILL);
                int status = 0;
                ::waitpid(m_pid, &status, 0);
                finish(status);
            }
        }
        return m_code.value_or(-1);
    }

private:
    bool fail(std::string why) {
        m_error = std::move(why);
        return false;
    }
    void finish(int status) {
        m_pid = -1;
        if (m_out) std::fclose(m_out);
        m_out = nullptr;
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ScratchDir m_home;
    std::filesystem::path m_given_home;
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::string m_first_line;
    std::string m_error;
    std::vector<std::pair<std::string, std::string>> m_env;  // what the program was started with
    std::optional<int> m_code;
    int m_port = 0;  // the test transport's
    std::string m_secret;
};

// The program in a private home whose settings save every capture as PNG into `shots()` at once
// and open no preview.
class SavingProgram : public Program {
public:
    SavingProgram() {
        std::filesystem::create_directories(shots());
        write_config(
            R"({"capture": {"showPreview": false}, "output": {"autoSave": true, "saveDir": ")" +
            shots().string() + R"("}})");
    }
    std::filesystem::path shots() const { return home() / "shots"; }
};

}  // namespace zv::test
