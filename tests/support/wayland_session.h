#pragma once
// A private Wayland desktop for the road tests: sway on its headless backend
// (WLR_BACKENDS=headless, one output of the size asked for, showing a known picture as its
// background through swaybg, and a panel across its top when asked), a private session bus,
// PipeWire with WirePlumber, and the desktop portals (xdg-desktop-portal with
// xdg-desktop-portal-wlr for the screen and xdg-desktop-portal-gtk for the permission
// questions). Everything is ended by the destructor.
//
//     zv::test::WaylandSession w({.width = 640, .height = 480, .background = picture_png});
//     ASSERT_WAYLAND(w);
//     app.start({.session_bus = w.bus_address(), .env = w.program_env()});
//
// sway refuses to run as root, so under root it runs as the user "nobody" in a runtime folder
// given to that user; every other process runs as the caller. Each session has its own runtime
// folder (the compositor's socket, PipeWire's, sway's IPC socket), home, configuration and bus,
// so sessions run side by side. A session asked to run `alone` has the machine to itself: its
// constructor waits until no other session runs and holds the others off until its destructor (a
// lock file, which the rest share).

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"

namespace zv::test {

struct WaylandSessionOptions {
    int width = 640;
    int height = 480;
    std::filesystem::path background;  // a PNG of the output's size; empty: a plain colour
    // Further outputs of the same size, each showing its own PNG ("HEADLESS-2", ...), side by side
    // to the right of the first.
    std::vector<std::filesystem::path> more_backgrounds;
    // A panel across the top of the output: swaybar, kPanelHeight pixels of kPanelColour, docked
    // there (windows keep out of its room).
    bool panel = false;
    // A portal backend of the test's own beside the desktop's: its program (started on the
    // session bus before the portal front end, which waits until `backend_name` is owned) and its
    // .portal file's text. The front end then reads its .portal files from a folder of the
    // session's own (XDG_DESKTOP_PORTAL_DIR) that holds the desktop's and this one.
    std::vector<std::string> backend_argv;
    std::string backend_name;
    std::string backend_portal;
    // Whether no other session may run beside this one: for a caller that takes screenshots
    // through xdg-desktop-portal-wlr, which writes every one to the same file (/tmp/out.png; the
    // program's stills take the compositor's screen copy here, the portal only where that copy
    // fails), or that counts a recording's frames against the rate asked for.
    bool alone = false;
    static constexpr int kPanelHeight = 24;
    static constexpr std::uint32_t kPanelColour = 0xE01010;
};

class WaylandSession {
public:
    explicit WaylandSession(WaylandSessionOptions o = {}) : m_options(std::move(o)) { start(); }
    ~WaylandSession() { stop(); }
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // WAYLAND_DISPLAY for clients: the compositor's socket as an absolute path.
    const std::string& wayland_display() const { return m_socket; }
    const std::string& bus_address() const { return m_bus.address(); }
    const std::filesystem::path& dir() const { return m_dir.path(); }
    // The environment a program on this desktop needs besides the bus, for a program whose
    // XDG_RUNTIME_DIR is `runtime_dir`: the compositor's socket is linked into that folder as
    // "wayland-0" and WAYLAND_DISPLAY names it there, as a desktop session sets it (WebKitGTK's
    // sandbox lets its web processes reach the compositor only there). Empty when the link cannot
    // be made.
    std::vector<std::pair<std::string, std::string>> program_env(
        const std::filesystem::path& runtime_dir) const {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(runtime_dir, ec);
        fs::permissions(runtime_dir, fs::perms::owner_all, ec);
        const fs::path link = runtime_dir / "wayland-0";
        fs::remove(link, ec);
        fs::create_hard_link(m_socket, link, ec);
        if (ec) fs::create_symlink(m_socket, link, ec);
        if (ec) return {};
        return {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "sway"}};
    }
    // A shell command's prefix that runs it on this desktop (grim, wl-paste, swaymsg).
    std::string env_prefix() const {
        return "env -u DISPLAY WAYLAND_DISPLAY=" + quote(m_socket) +
               " XDG_RUNTIME_DIR=" + quote(runtime()) + " SWAYSOCK=" + quote(swaysock()) +
               " DBUS_SESSION_BUS_ADDRESS=" + quote(m_bus.address()) + " ";
    }
    std::filesystem::path swaysock() const { return runtime() / "sway-ipc.sock"; }
    // Everything the desktop's processes printed, for a failure's message.
    std::string logs() const {
        std::string out;
        for (const auto& p : m_children) out += "== " + p.name + "\n" + read_text(p.log) + "\n";
        return out;
    }

private:
    struct Child {
        std::string name;
        pid_t pid = -1;
        std::filesystem::path log;
    };

    std::filesystem::path runtime() const { return m_dir.path() / "run"; }

    static std::string tool_missing(const char* path, const char* package) {
        return std::string(path) + " is not installed (Debian " + package +
               "; scripts/setup installs it)";
    }

    // Starts `argv` with the session's environment plus `extra`; its output goes to a log.
    bool spawn(const std::string& name, std::vector<std::string> argv,
               std::vector<std::string> extra, bool as_nobody = false) {
        Child c{name, -1, m_dir.path() / (name + ".log")};
        std::vector<std::string> env = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + (m_dir.path() / "home").string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "XDG_CURRENT_DESKTOP=sway",
            "XDG_CONFIG_HOME=" + (m_dir.path() / "config").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + m_bus.address(),
            "NO_AT_BRIDGE=1",
        };
        // What `extra` sets replaces the session's own.
        for (const auto& e : extra) {
            const auto key = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& v) { return v.starts_with(key); });
        }
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = c.log.string();
        c.pid = ::fork();
        if (c.pid < 0) return false;
        if (c.pid == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            if (in >= 0) ::dup2(in, 0);
            if (as_nobody &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(125);
            }
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        m_children.push_back(std::move(c));
        return true;
    }

    // Waits (bounded: a loaded machine is slow to start these) until `ready` holds.
    template <typename F>
    bool wait_until(F ready) {
        return poll_until(ready, std::chrono::milliseconds(50));
    }

    bool name_owned(const char* name) const {
        return run_command("DBUS_SESSION_BUS_ADDRESS=" + quote(m_bus.address()) +
                           " gdbus call --session --dest org.freedesktop.DBus --object-path "
                           "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner " +
                           name)
                   .out.find("true") != std::string::npos;
    }

    void start() {
        for (auto [path, package] :
             {std::pair{"/usr/bin/sway", "sway"},
              {"/usr/bin/swaybg", "swaybg"},
              {"/usr/bin/grim", "grim"},
              {"/usr/bin/gdbus", "libglib2.0-bin"},
              {"/usr/libexec/xdg-desktop-portal", "xdg-desktop-portal"},
              {"/usr/libexec/xdg-desktop-portal-wlr", "xdg-desktop-portal-wlr"},
              {"/usr/libexec/xdg-desktop-portal-gtk", "xdg-desktop-portal-gtk"}}) {
            if (::access(path, X_OK) != 0) {
                m_error = tool_missing(path, package);
                return;
            }
        }
        if (!m_bus.ok()) {
            m_error = m_bus.error();
            return;
        }
        take_turn();
        namespace fs = std::filesystem;
        for (const char* sub : {"run", "home", "config/xdg-desktop-portal-wlr"})
            fs::create_directories(m_dir.path() / sub);
        fs::permissions(runtime(), fs::perms::owner_all);
        const bool root = ::geteuid() == 0;
        if (root) {
            // sway's runtime folder and its log belong to "nobody"; what it reads, to all.
            (void)!::chown(runtime().c_str(), 65534, 65534);
            fs::permissions(m_dir.path(),
                            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            fs::permissions(m_dir.path() / "home", fs::perms::all);
        }
        std::string bg = "bg #336699 solid_color";
        if (!m_options.background.empty()) {
            const fs::path copy = m_dir.path() / "background.png";
            fs::copy_file(m_options.background, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
            bg = "bg " + copy.string() + " center #000000";
        }
        {
            std::ofstream f(m_dir.path() / "sway.conf");
            f << "xwayland disable\n"
              << "output HEADLESS-1 resolution " << m_options.width << "x" << m_options.height
              << " position 0 0 " << bg << "\n";
            for (std::size_t i = 0; i < m_options.more_backgrounds.size(); ++i) {
                const std::string n = std::to_string(i + 2);
                const fs::path copy = m_dir.path() / ("background-" + n + ".png");
                fs::copy_file(m_options.more_backgrounds[i], copy,
                              fs::copy_options::overwrite_existing);
                fs::permissions(
                    copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
                f << "output HEADLESS-" << n << " resolution " << m_options.width << "x"
                  << m_options.height << " position " << m_options.width * (i + 1) << " 0 bg "
                  << copy.string() << " stretch #000000\n";
            }
            f << "default_border none\n"
              << "focus_follows_mouse no\n";
            if (m_options.panel) {
                char colour[8];
                std::snprintf(colour, sizeof colour, "#%06X", WaylandSessionOptions::kPanelColour);
                f << "bar {\n  position top\n  mode dock\n  height "
                  << WaylandSessionOptions::kPanelHeight
                  << "\n  workspace_buttons no\n  colors {\n    background " << colour
                  << "\n  }\n}\n";
            }
        }
        fs::permissions(m_dir.path() / "sway.conf",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        {
            std::ofstream f(m_dir.path() / "config/xdg-desktop-portal-wlr/config");
            f << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\nmax_fps=30\n";
        }
        // sway and its bar as "nobody" get no session bus: the caller's refuses them, and swaybar's
        // tray crashes on a bus that refuses it where it does without on none.
        std::vector<std::string> sway_env = {
            "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
            "WLR_HEADLESS_OUTPUTS=" + std::to_string(1 + m_options.more_backgrounds.size()),
            "SWAYSOCK=" + swaysock().string()};
        if (root) sway_env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
        if (!spawn("sway", {"/usr/bin/sway", "-c", (m_dir.path() / "sway.conf").string()},
                   std::move(sway_env), root)) {
            m_error = "fork failed";
            return;
        }
        if (!wait_until([&] {
                for (const auto& e : fs::directory_iterator(runtime())) {
                    const std::string n = e.path().filename().string();
                    if (n.starts_with("wayland-") && !n.ends_with(".lock")) {
                        m_socket = e.path().string();
                        return fs::exists(swaysock());
                    }
                }
                return false;
            })) {
            m_error = "sway did not start:\n" + logs();
            return;
        }
        // Its background is drawn by swaybg, which sway starts; the output is there once sway
        // answers the output query with it.
        if (!wait_until([&] {
                return run_command(env_prefix() + "swaymsg -t get_outputs")
                           .out.find("HEADLESS-1") != std::string::npos;
            })) {
            m_error = "sway shows no output:\n" + logs();
            return;
        }
        const std::string wl = "WAYLAND_DISPLAY=" + m_socket;
        // xdg-desktop-portal-wlr does not start without PipeWire, even for screenshots.
        if (::access("/usr/bin/pipewire", X_OK) != 0 ||
            ::access("/usr/bin/wireplumber", X_OK) != 0) {
            m_error = tool_missing("/usr/bin/pipewire, /usr/bin/wireplumber",
                                   "pipewire-bin, wireplumber");
            return;
        }
        spawn("pipewire", {"/usr/bin/pipewire"}, {wl});
        if (!wait_until([&] { return fs::exists(runtime() / "pipewire-0"); })) {
            m_error = "pipewire did not start:\n" + logs();
            return;
        }
        spawn("wireplumber", {"/usr/bin/wireplumber"}, {wl});
        spawn("portal-wlr", {"/usr/libexec/xdg-desktop-portal-wlr", "-l", "DEBUG"}, {wl});
        spawn("portal-gtk", {"/usr/libexec/xdg-desktop-portal-gtk"}, {wl});
        if (!wait_until([&] {
                return name_owned("org.freedesktop.impl.portal.desktop.wlr") &&
                       name_owned("org.freedesktop.impl.portal.desktop.gtk");
            })) {
            m_error = "the portal backends did not start:\n" + logs();
            return;
        }
        std::vector<std::string> portal_env = {wl};
        if (!m_options.backend_argv.empty()) {
            const fs::path portals = m_dir.path() / "portals";
            fs::create_directories(portals);
            for (const char* own : {"wlr.portal", "gtk.portal"}) {
                fs::copy_file(fs::path("/usr/share/xdg-desktop-portal/portals") / own,
                              portals / own, fs::copy_options::overwrite_existing);
            }
            std::ofstream(portals / "test-backend.portal") << m_options.backend_portal;
            spawn("portal-test-backend", m_options.backend_argv, {wl});
            if (!wait_until([&] { return name_owned(m_options.backend_name.c_str()); })) {
                m_error = "the test's portal backend did not start:\n" + logs();
                return;
            }
            portal_env.push_back("XDG_DESKTOP_PORTAL_DIR=" + portals.string());
        }
        spawn("portal", {"/usr/libexec/xdg-desktop-portal", "-v"}, std::move(portal_env));
        if (!wait_until([&] { return name_owned("org.freedesktop.portal.Desktop"); })) {
            m_error = "xdg-desktop-portal did not start:\n" + logs();
            return;
        }
        // The background is there once swaybg drew it: the picture grim sees is not black.
        if (!m_options.background.empty() && !wait_until([&] {
                return run_command(env_prefix() +
                                   "grim -g '0,0 1x1' -t ppm - | tail -c 3 | od -An "
                                   "-tx1")
                           .out.find("00 00 00") == std::string::npos;
            })) {
            m_error = "the background never showed:\n" + logs();
            return;
        }
        // The panel is there once grim sees its colour in its middle.
        if (m_options.panel && !wait_until([&] {
                const int x = m_options.width / 2, y = WaylandSessionOptions::kPanelHeight / 2;
                char want[16];
                std::snprintf(want, sizeof want, " %02x %02x %02x",
                              (WaylandSessionOptions::kPanelColour >> 16) & 0xFF,
                              (WaylandSessionOptions::kPanelColour >> 8) & 0xFF,
                              WaylandSessionOptions::kPanelColour & 0xFF);
                return run_command(env_prefix() + "grim -g '" + std::to_string(x) + "," +
                                   std::to_string(y) + " 1x1' -t ppm - | tail -c 3 | od -An -tx1")
                           .out.find(want) != std::string::npos;
            })) {
            m_error = "the panel never showed:\n" + logs();
        }
    }

    // The machine's sessions share a lock file, which a session that runs `alone` holds alone.
    // One waiting to run alone goes next: it holds a second file (the turn) while it waits, and
    // every session takes the turn before the lock, so none starts beside the lock's holders while
    // one waits to run alone.
    void take_turn() {
        const auto hold = [](int fd, int kind) {
            while (fd >= 0 && ::flock(fd, kind) != 0 && errno == EINTR) {
            }
        };
        const int turn =
            ::open("/tmp/zvtest-wayland-turn.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        m_lock = ::open("/tmp/zvtest-wayland-portal.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        hold(turn, LOCK_EX);
        hold(m_lock, m_options.alone ? LOCK_EX : LOCK_SH);
        if (turn >= 0) ::close(turn);
    }

    void stop() {
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
            if (it->pid <= 0) continue;
            ::kill(-it->pid, SIGTERM);
            int status = 0;
            while (::waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
            }
            it->pid = -1;
        }
        m_bus.stop();
        if (m_lock >= 0) {
            ::close(m_lock);
            m_lock = -1;
        }
    }

    WaylandSessionOptions m_options;
    ScratchDir m_dir{"zvtest-wayland"};
    SessionBus m_bus;
    std::vector<Child> m_children;
    std::string m_socket;
    std::string m_error;
    int m_lock = -1;
};

#define ASSERT_WAYLAND(w) ASSERT_TRUE((w).ok()) << (w).error()

}  // namespace zv::test

namespace zv::test {

// One of the road tests' own Wayland clients on a WaylandSession (built beside the tests),
// alive as long as this object, driven by lines on its standard input; ok() once it printed
// "ready".
class WaylandTool {
public:
    WaylandTool(const WaylandSession& w, const std::string& name)
        : WaylandTool(w.wayland_display(), w.dir() / "run", name) {}
    // The tool on the compositor of `display` (a socket's path), its runtime folder `runtime`,
    // with the arguments `args`.
    WaylandTool(const std::string& display, const std::filesystem::path& runtime,
                const std::string& name, std::vector<std::string> args = {}) {
        const std::string tool =
            (std::filesystem::path(ZV_BINARY_DIR) / "tests" / "platform" / "wayland" / name)
                .string();
        if (::access(tool.c_str(), X_OK) != 0) {
            m_error = tool + " is not built";
            return;
        }
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
            m_error = "pipe failed";
            return;
        }
        std::vector<std::string> env = {"WAYLAND_DISPLAY=" + display,
                                        "XDG_RUNTIME_DIR=" + runtime.string()};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(to[0], 0);
            ::dup2(from[1], 1);
            std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        m_in = to[1];
        m_out = from[0];
        if (read_first_line(m_out, std::chrono::seconds(30)).find("ready") == std::string::npos)
            m_error = name + " did not start";
    }
    ~WaylandTool() {
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
        if (m_pid > 0) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    WaylandTool(const WaylandTool&) = delete;
    WaylandTool& operator=(const WaylandTool&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // One command line; false when the tool did not answer "ok".
    bool send(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        return read_first_line(m_out, std::chrono::seconds(30)).find("ok") != std::string::npos;
    }
    // What the tool prints next of its own accord (the scrolled page's "offset N\n"); empty when
    // nothing comes within a minute.
    std::string next_line() { return read_first_line(m_out, std::chrono::seconds(60)); }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_error;
};

// The road tests' mouse on a WaylandSession: the zv-wl-pointer tool, one virtual pointer that
// lives as long as this object, so the seat has a pointer from the start. Each command ("move X
// Y", "down", "up", "click") returns once the compositor handled it.
//
//     WaylandPointer mouse(desktop);
//     ASSERT_TRUE(mouse.ok()) << mouse.error();
//     mouse.send("move 100 80");
class WaylandPointer : public WaylandTool {
public:
    explicit WaylandPointer(const WaylandSession& w) : WaylandTool(w, "zv-wl-pointer") {}
};

// The road tests' changing picture on a WaylandSession: the zv-wl-counter tool, a window (app
// id "ZvCounter") that shows its frame number in stripes, bit i white or black from x = 64 +
// 32 i; ok() once its first frame is on the screen.
class WaylandCounter : public WaylandTool {
public:
    explicit WaylandCounter(const WaylandSession& w) : WaylandTool(w, "zv-wl-counter") {}
    static constexpr int kBits = 16;
    static constexpr int kStripe = 32;
    static constexpr int kLeft = 64;
    // The counter filling the screen of any desktop with a compositor socket and a runtime
    // folder (the GNOME rig's too), fullscreen.
    template <class Desktop>
    static std::unique_ptr<WaylandCounter> fullscreen(const Desktop& d) {
        return std::unique_ptr<WaylandCounter>(
            new WaylandCounter(d.wayland_display(), d.dir() / "run"));
    }

private:
    WaylandCounter(const std::string& display, const std::filesystem::path& runtime)
        : WaylandTool(display, runtime, "zv-wl-counter", {"--fullscreen"}) {}
};

// The road tests' scrolled window on a WaylandSession: the zv-wl-counter tool's page, a
// full-screen window (app id "ZvScroller") that shows a page of kPage rows from its offset down,
// kStep rows a wheel notch; ok() once its first frame is on the screen.
class WaylandScroller : public WaylandTool {
public:
    explicit WaylandScroller(const WaylandSession& w)
        : WaylandTool(w.wayland_display(), w.dir() / "run", "zv-wl-counter", {"--page"}) {}
    static constexpr int kPage = 2000;
    static constexpr int kStep = 40;
    // The page's pixel at (x, y) as 0xRRGGBB, as the tool draws it.
    static std::uint32_t page_pixel(int x, int y) {
        const std::uint32_t h = static_cast<std::uint32_t>(y) * 2654435761u;
        return (((h >> 8) & 0xFFu) << 16) | ((static_cast<std::uint32_t>(x * 5 + y) & 0xFFu) << 8) |
               ((h >> 20) & 0xFFu);
    }
};

}  // namespace zv::test
