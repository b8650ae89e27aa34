#pragma once
// The accessibility side of a desktop for the element-detection tests: the accessibility bus
// launcher of at-spi2-core on a test's session bus and X server (it starts the accessibility
// bus, says where it is on the root window and on the session bus, and the bus starts the
// registry when first asked), and another program's GTK window with two buttons, a list and a
// text field (tests/platform/x11/a11y_window.cpp), which registers itself there and tells where
// each widget is. Both end with the test.
//
//     zv::test::AccessibilityBus a11y(bus.address(), x.display());
//     ASSERT_TRUE(a11y.ok()) << a11y.error();
//     zv::test::AccessibleWindow window(bus.address(), x.display(), 40, 30);
//     ASSERT_TRUE(window.ok()) << window.error();
//     window.rect("save");   // {x, y, w, h} on the screen

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_output.h"
#include "tests/support/test_support.h"

namespace zv::test {

inline const std::string kA11yWindowPath =
    std::string(ZV_BINARY_DIR) + "/tests/platform/x11/zv-a11y-window";

namespace a11y_detail {

// Starts `argv` in a process group of its own with the environment's DISPLAY and
// DBUS_SESSION_BUS_ADDRESS replaced and NO_AT_BRIDGE dropped; standard output to `out_fd`
// when given. The child's id, -1 on failure.
inline pid_t spawn(std::vector<std::string> args, const std::string& bus,
                   const std::string& display, int out_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "NO_AT_BRIDGE" ||
            name == "AT_SPI_BUS_ADDRESS" || name == "WAYLAND_DISPLAY" || name == "GTK_A11Y")
            continue;
        env.push_back(entry);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Ends the process group the child leads (the bus launcher's own bus and registry are in it).
inline void end_group(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid, SIGKILL);
    pid = -1;
}

}  // namespace a11y_detail

class AccessibilityBus {
public:
    AccessibilityBus(const std::string& session_bus, const std::string& display)
        : m_session(session_bus) {
        const char* launcher = "/usr/libexec/at-spi-bus-launcher";
        if (::access(launcher, X_OK) != 0) {
            m_error = "at-spi-bus-launcher is not installed (Debian package at-spi2-core)";
            return;
        }
        m_pid = a11y_detail::spawn({launcher, "--launch-immediately"}, session_bus, display);
        if (m_pid < 0) {
            m_error = "fork failed";
            return;
        }
        // The launcher answers on the session bus once its bus runs (bounded wait).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto r =
                run_command("DBUS_SESSION_BUS_ADDRESS=" + quote(session_bus) +
                            " gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                            "--method org.a11y.Bus.GetAddress");
            const auto open = r.out.find("('");
            if (r.status == 0 && open != std::string::npos) {
                m_address = r.out.substr(open + 2, r.out.find("',") - open - 2);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_error = "the accessibility bus did not start";
    }
    ~AccessibilityBus() { a11y_detail::end_group(m_pid); }
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool ok() const { return m_pid > 0 && m_error.empty(); }
    const std::string& error() const { return m_error; }
    // The accessibility bus's own address.
    const std::string& address() const { return m_address; }

    // How many applications the registry lists (-1 when it does not answer).
    int applications() const {
        const auto r = run_command("gdbus call --address " + quote(m_address) +
                                   " --dest org.a11y.atspi.Registry --object-path "
                                   "/org/a11y/atspi/accessible/root --method "
                                   "org.a11y.atspi.Accessible.GetChildren");
        if (r.status != 0) return -1;
        int n = 0;
        for (std::size_t at = r.out.find("'/org/a11y/atspi/accessible/root'");
             at != std::string::npos; at = r.out.find("'/org/a11y/atspi/accessible/root'", at + 1))
            ++n;
        return n;
    }
    // Waits (bounded) until the registry lists at least `n` applications.
    bool wait_applications(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (applications() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string m_session;
    pid_t m_pid = -1;
    std::string m_address;
    std::string m_error;
};

// {x, y, w, h} on the screen.
using WidgetRect = std::array<int, 4>;

class AccessibleWindow {
public:
    // With `with_dialog`, a second window of the same program stands over the first.
    AccessibleWindow(const std::string& session_bus, const std::string& display, int x, int y,
                     bool with_dialog = false) {
        if (::access(kA11yWindowPath.c_str(), X_OK) != 0) {
            m_error = kA11yWindowPath + " is not built";
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            m_error = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        std::vector<std::string> args = {kA11yWindowPath, std::to_string(x), std::to_string(y)};
        if (with_dialog) args.push_back("dialog");
        m_pid = a11y_detail::spawn(std::move(args), session_bus, display, fds[1]);
        ::close(fds[1]);
        // One line per widget, then "ready".
        std::string text;
        while (text.find("ready\n") == std::string::npos) {
            const std::string got = read_first_line(fds[0], std::chrono::seconds(60));
            if (got.empty()) break;
            text += got;
        }
        ::close(fds[0]);
        if (text.find("ready\n") == std::string::npos) {
            m_error = "the accessible window did not come up: " + text;
            return;
        }
        std::istringstream lines(text);
        std::string name;
        WidgetRect r{};
        while (lines >> name && name != "ready" && lines >> r[0] >> r[1] >> r[2] >> r[3])
            m_rects[name] = r;
    }
    ~AccessibleWindow() { a11y_detail::end_group(m_pid); }
    AccessibleWindow(const AccessibleWindow&) = delete;
    AccessibleWindow& operator=(const AccessibleWindow&) = delete;

    bool ok() const { return m_pid > 0 && m_error.empty(); }
    const std::string& error() const { return m_error; }
    pid_t pid() const { return m_pid; }
    // The widget's rectangle: "window", "save", "cancel", "list", "row1".."row3" and their
    // texts "row1-text".."row3-text", "entry"; with the dialog also "dialog" and its "ok".
    WidgetRect rect(const std::string& name) const {
        const auto it = m_rects.find(name);
        return it == m_rects.end() ? WidgetRect{} : it->second;
    }
    const std::map<std::string, WidgetRect>& rects() const { return m_rects; }

private:
    pid_t m_pid = -1;
    std::map<std::string, WidgetRect> m_rects;
    std::string m_error;
};

}  // namespace zv::test
