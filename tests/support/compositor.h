#pragma once
// A compositing manager on a test's X server (Debian's xcompmgr), so that windows with a 32-bit
// visual blend with what lies below them as on a desktop that composites. Started by the
// constructor, which returns once the manager holds the screen's compositing selection
// (_NET_WM_CM_S0, what GTK asks when it decides whether the screen can blend), and ended by the
// destructor. When xcompmgr is missing or does not start, `error()` says why.
//
//     zv::test::Compositor compositor(x.display());
//     ASSERT_TRUE(compositor.ok()) << compositor.error();

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_output.h"

namespace zv::test {

class Compositor {
public:
    explicit Compositor(const std::string& display) { start(display); }
    ~Compositor() { stop(); }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    bool ok() const { return m_pid > 0 && m_error.empty(); }
    const std::string& error() const { return m_error; }

    void stop() { end_child(m_pid); }

private:
    void start(const std::string& display) {
        const char* tool = "/usr/bin/xcompmgr";
        if (::access(tool, X_OK) != 0) {
            m_error =
                "xcompmgr is not installed (Debian package xcompmgr; scripts/setup installs it)";
            return;
        }
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            m_error = "no X server at " + display;
            return;
        }
        // Built before the fork: between fork and exec only async-signal-safe calls.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 8) != "DISPLAY=") env.emplace_back(*e);
        env.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(tool), nullptr};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execve(tool, argv, envp.data());
            ::_exit(127);
        }
        // The manager announces itself by taking the selection; until then, look again.
        const std::string name = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr);
        const xcb_atom_t selection = a ? a->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(a);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool owned = false;
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            xcb_get_selection_owner_reply_t* r =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
            owned = r && r->owner != XCB_NONE;
            std::free(r);
            int status = 0;
            if (!owned && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        xcb_disconnect(c);
        if (!owned) {
            m_error = "xcompmgr did not take the compositing selection";
            stop();
        }
    }

    pid_t m_pid = -1;
    std::string m_error;
};

}  // namespace zv::test
