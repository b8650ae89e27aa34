#pragma once
// The desktop a newcomer to XFCE has, on a test's X server: its window manager xfwm4 (with its
// compositor on or off) and, when asked, its panel xfce4-panel, both on a private session bus with
// their settings daemon (xfconfd) and their settings under the test's folder. The constructor
// returns once the window manager holds the screen (WM_S0, and _NET_WM_CM_S0 when compositing)
// and the panel, when asked, has mapped its first window; the destructor ends them all. When a
// piece is missing or does not start, `error()` says why.
//
//     zv::test::XfceDesktop desk(x.display(), {.compositing = true, .panel = true});
//     ASSERT_TRUE(desk.ok()) << desk.error();
//     ...start the program with .session_bus = desk.bus_address()...

#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/child_output.h"
#include "tests/support/desktop_settings.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"

namespace zv::test {

struct XfceOptions {
    bool compositing = false;  // xfwm4's own compositor
    bool panel = false;        // xfce4-panel with its default bars
};

// A child started with `argv` in `env` (DISPLAY and the bus added by the caller), its own process
// group, ended with its parent.
inline pid_t spawn_in(const std::vector<std::string>& argv, const EnvList& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool given = false;
        for (const auto& [n, v] : env) given = given || n == name;
        if (!given) entries.emplace_back(entry);
    }
    for (const auto& [n, v] : env) entries.push_back(n + "=" + v);
    std::vector<std::string> args = argv;
    std::vector<char*> a, envp;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
        ::execve(a[0], a.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Whether someone owns the selection `name` on the server of `c`.
inline bool selection_owned(xcb_connection_t* c, std::string_view name) {
    xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t selection = a ? a->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(a);
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = r && r->owner != XCB_NONE;
    std::free(r);
    return owned;
}

class XfceDesktop {
public:
    static constexpr const char* kWindowManager = "/usr/bin/xfwm4";
    static constexpr const char* kPanel = "/usr/bin/xfce4-panel";

    XfceDesktop(const std::string& display, XfceOptions options) { start(display, options); }
    ~XfceDesktop() {
        end_child(m_panel);
        end_child(m_wm);
    }
    XfceDesktop(const XfceDesktop&) = delete;
    XfceDesktop& operator=(const XfceDesktop&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // The session bus the desktop's pieces talk on; the program joins it.
    std::string bus_address() const { return m_bus.address(); }

private:
    void start(const std::string& display, XfceOptions options) {
        const bool panel_wanted = options.panel;
        for (const char* tool : {kWindowManager, panel_wanted ? kPanel : kWindowManager}) {
            if (::access(tool, X_OK) != 0) {
                m_error = std::string(tool) +
                          " is not installed (Debian packages xfwm4 and xfce4-panel; "
                          "scripts/setup installs them)";
                return;
            }
        }
        if (!m_bus.ok()) {
            m_error = m_bus.error();
            return;
        }
        m_conf.emplace(m_bus.address(), m_config.path());
        if (!m_conf->ok()) {
            m_error = m_conf->error();
            return;
        }
        const EnvList env = {{"DISPLAY", display},
                             {"DBUS_SESSION_BUS_ADDRESS", m_bus.address()},
                             {"XDG_CONFIG_HOME", m_config.path().string()},
                             {"HOME", m_config.path().string()},
                             {"NO_AT_BRIDGE", "1"}};
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            m_error = "no X server at " + display;
            return;
        }
        m_wm = spawn_in(
            {kWindowManager, options.compositing ? "--compositor=on" : "--compositor=off"}, env);
        const bool held = poll_until(
            [&] {
                return selection_owned(c, "WM_S0") &&
                       (!options.compositing || selection_owned(c, "_NET_WM_CM_S0"));
            },
            std::chrono::milliseconds(20), std::chrono::seconds(60));
        if (!held) {
            m_error = "xfwm4 did not take the screen";
            xcb_disconnect(c);
            return;
        }
        if (panel_wanted) {
            m_panel = spawn_in({kPanel}, env);
            // The panel is there once a dock window of its own is mapped.
            if (!poll_until([&] { return dock_mapped(c); }, std::chrono::milliseconds(50),
                            std::chrono::seconds(60)))
                m_error = "xfce4-panel mapped no panel";
        }
        xcb_disconnect(c);
    }

    // Whether a mapped top-level window, or one inside a window manager's frame, is a dock.
    static bool dock_mapped(xcb_connection_t* c) {
        const auto atom = [&](std::string_view name) {
            xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                nullptr);
            const xcb_atom_t out = a ? a->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
            std::free(a);
            return out;
        };
        const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE"),
                         dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        return dock_mapped_under(c, screen->root, type, dock, 2);
    }
    static bool dock_mapped_under(xcb_connection_t* c, xcb_window_t under, xcb_atom_t type,
                                  xcb_atom_t dock, int depth) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, under), nullptr);
        if (!tree) return false;
        bool found = false;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_property_reply_t* p = xcb_get_property_reply(
                c, xcb_get_property(c, 0, kids[i], type, XCB_ATOM_ATOM, 0, 8), nullptr);
            if (p) {
                const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
                const int n = xcb_get_property_value_length(p) / 4;
                for (int k = 0; k < n; ++k) found = found || types[k] == dock;
                std::free(p);
            }
            if (found) {
                xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(
                    c, xcb_get_window_attributes(c, kids[i]), nullptr);
                found = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(a);
            }
            // Inside the window manager's frame of it.
            if (!found && depth > 1) found = dock_mapped_under(c, kids[i], type, dock, depth - 1);
        }
        std::free(tree);
        return found;
    }

    ScratchDir m_config{"zv-xfce"};
    SessionBus m_bus;
    std::optional<Xfconfd> m_conf;
    pid_t m_wm = -1, m_panel = -1;
    std::string m_error;
};

}  // namespace zv::test
