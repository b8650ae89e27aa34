// The running program on a real X server (Xvfb, started by the test): the pages' copy commands,
// called over the program's test transport as a page calls them, put the text on the X clipboard,
// where xclip reads it; a secret goes on with the hint that keeps clipboard managers from keeping
// it; and what xclip copies afterwards replaces it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(ZV_BINARY_DIR) / "app" / "zarvelle";

std::string read_text(const fs::path& p) {
    const auto bytes = test::read_bytes(p);
    return std::string(bytes.begin(), bytes.end());
}

// Tells when CLIPBOARD changes hands, from XFixes events.
class OwnerWatch {
public:
    explicit OwnerWatch(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        auto* a =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, 9, "CLIPBOARD"), nullptr);
        m_clipboard = a ? a->atom : 0;
        std::free(a);
        std::free(xcb_xfixes_query_version_reply(m_conn, xcb_xfixes_query_version(m_conn, 5, 0),
                                                 nullptr));
        xcb_xfixes_select_selection_input(m_conn, root, m_clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        m_before = owner();
    }
    ~OwnerWatch() { xcb_disconnect(m_conn); }
    xcb_window_t owner() {
        auto* r = xcb_get_selection_owner_reply(
            m_conn, xcb_get_selection_owner(m_conn, m_clipboard), nullptr);
        const xcb_window_t w = r ? r->owner : 0;
        std::free(r);
        return w;
    }
    // Waits (at most 20 s) until another window than the one at construction owns CLIPBOARD.
    bool wait_changed() {
        for (int turns = 0; turns < 100; ++turns) {
            const xcb_window_t now = owner();
            if (now != XCB_NONE && now != m_before) return true;
            pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            ::poll(&fd, 1, 200);
            while (auto* e = xcb_poll_for_event(m_conn)) std::free(e);
        }
        return false;
    }

private:
    xcb_connection_t* m_conn = nullptr;
    xcb_atom_t m_clipboard = 0;
    xcb_window_t m_before = 0;
};

// The program started as the README starts it, in a private home, on the test's display.
class RunningProgram {
public:
    RunningProgram(const std::string& display) {
        m_home = fs::temp_directory_path() / ("zv-x11clip-app-" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        for (const char* sub : {"config", "data", "run", "cwd", "entry"}) {
            fs::create_directories(m_home / sub);
            fs::permissions(m_home / sub, fs::perms::owner_all);
        }
        int out[2];
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            (void)!::chdir((m_home / "cwd").c_str());
            ::setenv("HOME", m_home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (m_home / "run").c_str(), 1);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("ZV_BACKEND");
            ::setenv(std::string(kEntryFileVariable).c_str(), (m_home / "entry" / "main").c_str(),
                     1);
            char* argv[] = {const_cast<char*>(kProgram.c_str()), const_cast<char*>("--tray"),
                            nullptr};
            ::execv(kProgram.c_str(), argv);
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = ::fdopen(out[0], "r");
        char line[512];
        // The first line says the program runs; the entry file is written by then.
        if (!m_out || !std::fgets(line, sizeof line, m_out)) return;
        m_first_line = line;
        const std::string entry = read_text(m_home / "entry" / "main");
        const auto port_at = entry.find("127.0.0.1:");
        const auto secret_at = entry.find("secret=");
        if (port_at == std::string::npos || secret_at == std::string::npos) return;
        m_port = std::stoi(entry.substr(port_at + 10));
        m_secret =
            entry.substr(secret_at + 7, entry.find_first_of("&\n", secret_at) - secret_at - 7);
    }
    ~RunningProgram() {
        (void)stop();
        fs::remove_all(m_home);
    }
    bool running() const { return m_port > 0 && m_first_line.starts_with("Zarvelle"); }
    const std::string& first_line() const { return m_first_line; }
    fs::path log() const { return m_home / "data" / kAppId / "logs" / "zarvelle.log"; }

    // Calls a page command with JSON arguments as the main window; the answer's body.
    std::string invoke(const std::string& command, const std::string& json) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return "(no connection)";
        }
        const std::string request = "POST /ipc/" + command +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                    "\r\nx-zv-secret: " + m_secret +
                                    "\r\nx-zv-label: main\r\nContent-Type: application/json\r\n" +
                                    "Content-Length: " + std::to_string(json.size()) +
                                    "\r\nConnection: close\r\n\r\n" + json;
        (void)!::write(fd, request.data(), request.size());
        std::string answer;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? answer : answer.substr(body + 4);
    }

    int stop() {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (m_out) std::fclose(m_out);
        m_out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    fs::path m_home;
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::string m_first_line;
    int m_port = 0;
    std::string m_secret;
};

TEST(X11ClipboardProgram, CopyCommandsPutTextOnTheXClipboard) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the program is not built: " << kProgram;
    test::Xvfb x;
    ASSERT_XVFB(x);
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian package xclip)";
    RunningProgram program(x.display());
    ASSERT_TRUE(program.running()) << program.first_line();
    const auto xclip = [&](const std::string& args) {
        return test::run_command(x.env_prefix() + "xclip -selection clipboard " + args);
    };

    const std::string text = "vom Programm: Grüße aus 東京 🎉";
    // The transport answers before setup has added the commands; the first call is repeated
    // until the command is there (the program's own setup is the event, and it does not say).
    std::string first;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        first = program.invoke("copy_text", "{\"text\":\"" + text + "\"}");
    } while (first.find("not found") != std::string::npos &&
             std::chrono::steady_clock::now() < until);
    EXPECT_EQ(first, "null");
    const auto got = xclip("-o -t UTF8_STRING");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, text) << read_text(program.log());

    EXPECT_EQ(program.invoke("copy_secret", "{\"text\":\"hunter2\"}"), "null");
    EXPECT_EQ(xclip("-o -t UTF8_STRING").out, "hunter2");
    EXPECT_EQ(xclip("-o -t x-kde-passwordManagerHint").out, "secret");

    // Another program's copy takes over (xclip serves it from the background).
    OwnerWatch watch(x.display());
    const auto in = xclip("-i < /dev/null > /dev/null");
    ASSERT_EQ(in.status, 0) << in.out;
    ASSERT_TRUE(watch.wait_changed());
    EXPECT_EQ(xclip("-o -t UTF8_STRING").out, "");
    EXPECT_EQ(program.invoke("copy_text", "{\"text\":\"wieder unseres\"}"), "null");
    EXPECT_EQ(xclip("-o -t UTF8_STRING").out, "wieder unseres");

    EXPECT_EQ(program.stop(), 0);
    const std::string log = read_text(program.log());
    EXPECT_NE(log.find("desktop backend x11"), std::string::npos) << log;
}

}  // namespace
}  // namespace zv::app
