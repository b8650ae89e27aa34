#pragma once
// A private GNOME desktop for the road tests: gnome-shell 43 headless (Wayland only, software
// rendering, one virtual monitor) in a mount namespace of its own with a private /tmp, its own
// session and system buses, PipeWire, and the GNOME portals, the Screenshot permission granted
// (tests/support/gnome/session.sh). Input goes through Mutter's RemoteDesktop
// (tests/support/gnome/input.py): `send("drag:10,10,200,100")`; the first key also gives the
// headless seat its keyboard. `watch` looks at every frame of the screen through Mutter's
// ScreenCast (tests/support/gnome/watch.py) until `unwatch`. Everything is ended by the destructor.
//
//     zv::test::GnomeSession g;
//     SKIP_WITHOUT_GNOME(g);
//     app.start({.session_bus = g.bus_address(), .env = g.program_env(app.home() / "run")});
//
// Where gnome-shell cannot run here (a part of the rig is not installed, or no mount namespace
// can be made), `available` and `ok` are false and `error` says why; the tests that need it skip
// with that. A rig that could run but did not start (a part ended or never came up) is not ok
// though available: the tests fail with its steps, its processes and every log. Sessions on one
// machine take turns: the constructor waits for a lock the destructor gives back.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::test {

struct GnomeSessionOptions {
    int width = 1280;
    int height = 720;
    // Whether the seat gets its keyboard at start (a first key through RemoteDesktop); without
    // it no client can have the keyboard focus.
    bool keyboard = true;
};

class GnomeSession {
public:
    explicit GnomeSession(GnomeSessionOptions o = {}) : m_options(o) { start(); }
    ~GnomeSession() { stop(); }
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    bool ok() const { return m_error.empty(); }
    // Whether gnome-shell can run here at all (see `ok` for whether it did).
    bool available() const { return !m_unavailable; }
    const std::string& error() const { return m_error; }
    int width() const { return m_options.width; }
    int height() const { return m_options.height; }
    const std::filesystem::path& dir() const { return m_dir; }
    // The desktop user's home, where the Screenshot portal leaves its files (~/Pictures).
    std::filesystem::path home() const { return m_dir / "home"; }
    const std::string& bus_address() const { return m_bus; }
    // The compositor's socket as an absolute path.
    std::string wayland_display() const { return (m_dir / "run" / "wayland-rig-0").string(); }

    // What a program on this desktop needs besides the bus, for a program whose XDG_RUNTIME_DIR
    // is `runtime_dir`: the compositor's socket linked there as "wayland-0", and the session's
    // kind. Empty when the link cannot be made.
    std::vector<std::pair<std::string, std::string>> program_env(
        const std::filesystem::path& runtime_dir) const {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(runtime_dir, ec);
        fs::permissions(runtime_dir, fs::perms::owner_all, ec);
        const fs::path link = runtime_dir / "wayland-0";
        fs::remove(link, ec);
        fs::create_hard_link(wayland_display(), link, ec);
        if (ec) return {};
        return {{"WAYLAND_DISPLAY", "wayland-0"},
                {"XDG_RUNTIME_DIR", runtime_dir.string()},
                {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_SESSION_DESKTOP", "gnome"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (m_dir / "sysbus/socket").string()}};
    }

    // "env … " that runs a command as a client of this desktop (wl-paste, gdbus).
    std::string env_prefix() const {
        return "env -u DISPLAY WAYLAND_DISPLAY=" + quote(wayland_display()) +
               " XDG_RUNTIME_DIR=" + quote(m_dir / "run") +
               " DBUS_SESSION_BUS_ADDRESS=" + quote(m_bus) + " ";
    }

    // Runs input actions (see input.py) and waits (bounded) until the last one was done.
    bool send(const std::string& actions) {
        const std::string last = actions.substr(actions.find_last_of(' ') + 1);
        const std::size_t before = count_done(last);
        {
            std::ofstream fifo(m_dir / "input.fifo");
            fifo << actions << "\n";
        }
        return poll_until([&] { return count_done(last) > before; });
    }

    // The screen through Mutter's ScreenCast (no flash, no file), written to `file`; false when
    // no frame came (logs/shot.log, among the `logs`, says why).
    bool screen(const std::filesystem::path& file) const {
        return run_command(env_prefix() + "/usr/bin/python3 " + quote(scripts() / "shot.py") + " " +
                           quote(file) + " >>" + quote(m_dir / "logs" / "shot.log") + " 2>&1")
                   .status == 0;
    }

    // One frame seen by `watch`.
    struct WatchedFrame {
        double time = 0;      // seconds since the watch's first frame
        double white = 0;     // the share of white pixels (each channel >= 235)
        double coloured = 0;  // the share of pixels of the watched colour
    };
    // Watches every frame of the screen through Mutter's ScreenCast (no flash, no file) until
    // `unwatch` (tests/support/gnome/watch.py): frames come as the screen changes. `colour`
    // ("RRGGBB") is counted in each frame; true once the first frame was looked at. The whitest
    // frame is kept as watch/whitest.png, and with `keep_frames` every frame as watch/frame-N.png.
    bool watch(const std::string& colour = {}, bool keep_frames = false) {
        namespace fs = std::filesystem;
        const fs::path dir = m_dir / "watch";
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir, ec);
        if (keep_frames) std::ofstream(dir / "keep") << "";
        const auto started =
            run_command(env_prefix() + "/usr/bin/python3 " + quote(scripts() / "watch.py") + " " +
                        quote(dir) + " " + colour + " </dev/null >" +
                        quote(m_dir / "logs" / "watch.log") + " 2>&1 & echo $!");
        m_watch_pid = std::atoi(started.out.c_str());
        return poll_until([&] { return !watched().empty(); });
    }
    // The frames seen since `watch`, which goes on.
    std::vector<WatchedFrame> watched() const {
        std::vector<WatchedFrame> frames;
        std::istringstream lines(read_text(m_dir / "watch" / "watch.log"));
        std::string word;
        while (lines >> word) {
            if (word != "frame") continue;
            long n = 0;
            WatchedFrame f;
            if (lines >> n >> f.time >> f.white >> f.coloured) frames.push_back(f);
        }
        return frames;
    }
    // Ends the watch and gives every frame it saw.
    std::vector<WatchedFrame> unwatch() {
        if (m_watch_pid > 0) {
            ::kill(m_watch_pid, SIGTERM);
            poll_until([&] {
                return read_text(m_dir / "watch" / "watch.log").find("stopped") !=
                       std::string::npos;
            });
            m_watch_pid = -1;
        }
        return watched();
    }
    std::filesystem::path watch_dir() const { return m_dir / "watch"; }

    // The restore token seeded into the permission store by `seed_screencast`: the program's
    // screen-cast choice of the rig's one virtual monitor, as a user's earlier "Share" leaves it,
    // so that a session restored from it shows no dialog.
    static constexpr char kCastToken[] = "5d8f2a4e-8f1c-4c7e-9d2b-2a6c1e0f7b31";
    bool seed_screencast() const {
        static constexpr char kChoice[] =
            "<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1, "
            "<'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>";
        const std::string call = env_prefix() +
                                 "gdbus call --session --dest org.freedesktop.impl.portal."
                                 "PermissionStore --object-path /org/freedesktop/impl/portal/"
                                 "PermissionStore --method org.freedesktop.impl.portal."
                                 "PermissionStore.";
        const auto value = run_command(call + "SetValue screencast true " + kCastToken + " " +
                                       quote(kChoice) + " 2>&1");
        const auto permission = run_command(call + "SetPermission screencast true " + kCastToken +
                                            " '' \"['yes']\" 2>&1");
        return value.status == 0 && permission.status == 0;
    }

    // Shows another program's window filling the screen: `text` in large black letters on white
    // (lines split at "|", tests/support/gnome/text_window.py), or, given a size ("600x400") and a
    // CSS colour, a window of that size on that colour where GNOME places it; false when it did
    // not draw. The window stays until the session ends.
    bool show_text(const std::string& text, const std::string& size = {},
                   const std::string& background = {}) {
        const std::filesystem::path out = m_dir / "logs" / "text-window.log";
        const auto shown = run_command(
            env_prefix() + "GDK_BACKEND=wayland /usr/bin/python3 " +
            quote(scripts() / "text_window.py") + " " + quote(text) +
            (size.empty() ? std::string() : " " + quote(size) + " " + quote(background)) +
            " </dev/null >" + quote(out) + " 2>&1 & echo $!");
        m_window_pids.push_back(std::atoi(shown.out.c_str()));
        return poll_until([&] { return read_text(out).find("shown") != std::string::npos; });
    }

    // The start's parts with their seconds since the first, the session's processes (their state
    // and where each waits) and everything they printed, for a failure's message.
    std::string start_report() const {
        std::string out = "== steps (seconds since the first)\n";
        std::istringstream lines(read_text(m_dir / "steps"));
        double first = -1, at = 0;
        std::string part;
        while (lines >> at >> part) {
            if (first < 0) first = at;
            out += "  " + std::to_string(at - first).substr(0, 6) + " " + part + "\n";
        }
        out += "== processes\n" +
               run_command(quote(scripts() / "procs.sh") + " " + quote(m_dir) + " -l 2>&1").out;
        return out + logs();
    }

    // Everything the desktop's processes printed, for a failure's message.
    std::string logs() const {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(m_dir / "logs", ec))
            out += "== " + e.path().filename().string() + "\n" + read_text(e.path()) + "\n";
        return out;
    }

private:
    static std::filesystem::path scripts() {
        return std::filesystem::path(ZV_SOURCE_DIR) / "tests" / "support" / "gnome";
    }

    std::size_t count_done(const std::string& action) const {
        const std::string text = read_text(m_dir / "logs" / "input.log");
        const std::string needle = "did " + action + "\n";
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    // How long one part of the start may take before the start counts as stalled. The script
    // marks each part in DIR/steps as it begins and gives up on a part itself after 2 minutes;
    // the whole start takes about 4 s on an unloaded machine.
    static constexpr std::chrono::seconds kPartBound{150};

    void unavailable(std::string why) {
        m_unavailable = true;
        m_error = std::move(why);
    }

    void start() {
        namespace fs = std::filesystem;
        for (auto [path, package] :
             {std::pair{"/usr/bin/gnome-shell", "gnome-shell"},
              {"/usr/libexec/xdg-desktop-portal-gnome", "xdg-desktop-portal-gnome"},
              {"/usr/bin/unshare", "util-linux"},
              {"/usr/bin/python3", "python3-dbus"}}) {
            if (::access(path, X_OK) != 0) {
                unavailable(std::string("the GNOME rig needs ") + path + " (Debian " + package +
                            "; scripts/setup installs it)");
                return;
            }
        }
        if (run_command("/usr/bin/python3 -c 'import dbus, gi' 2>&1").status != 0) {
            unavailable("the GNOME rig needs python3-dbus and python3-gi");
            return;
        }
        if (const auto probe = run_command("unshare -m --propagation private true 2>&1");
            probe.status != 0) {
            unavailable("the GNOME rig needs a mount namespace of its own: " + probe.out);
            return;
        }
        m_lock = ::open("/tmp/zvtest-gnome-rig.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_lock >= 0) {
            while (::flock(m_lock, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        // Outside /tmp: the session mounts a private /tmp of its own.
        char tmpl[] = "/var/tmp/zvtest-gnome-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            m_error = "cannot make a folder in /var/tmp";
            return;
        }
        m_dir = tmpl;
        fs::create_directories(m_dir / "logs");
        const std::string size =
            std::to_string(m_options.width) + "x" + std::to_string(m_options.height);
        const auto started = run_command("setsid unshare -m --propagation private " +
                                         quote(scripts() / "session.sh") + " " + quote(m_dir) +
                                         " " + size + " </dev/null >" +
                                         quote(m_dir / "logs" / "session.log") + " 2>&1 & echo $!");
        const pid_t session = std::atoi(started.out.c_str());
        if (session <= 0) {
            m_error = "the GNOME session could not be started";
            return;
        }
        m_started = true;
        // Until the session is ready, says why not, or ends; or a part stalls.
        std::string steps;
        auto progress = std::chrono::steady_clock::now();
        const auto over = [&] {
            return fs::exists(m_dir / "ready") || fs::exists(m_dir / "failed") ||
                   fs::exists(m_dir / "unavailable") || ::kill(session, 0) != 0;
        };
        // Woken by each file the start writes; the session's end is seen within a second.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch >= 0)
            ::inotify_add_watch(watch, m_dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
        while (!over()) {
            if (std::string now = read_text(m_dir / "steps"); now != steps) {
                steps = std::move(now);
                progress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - progress > kPartBound) {
                break;
            }
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) {
                char events[4096];
                [[maybe_unused]] auto n = ::read(watch, events, sizeof events);
            }
        }
        if (watch >= 0) ::close(watch);
        if (fs::exists(m_dir / "unavailable")) {
            unavailable("gnome-shell cannot run here: " + read_text(m_dir / "unavailable"));
            return;
        }
        if (!fs::exists(m_dir / "ready")) {
            std::string why = "no part came up for " + std::to_string(kPartBound.count()) + " s\n";
            if (fs::exists(m_dir / "failed"))
                why = read_text(m_dir / "failed");
            else if (::kill(session, 0) != 0)
                why = "the session script ended\n";
            m_error = "the GNOME rig did not start: " + why + start_report();
            return;
        }
        const std::string env = read_text(m_dir / "env.sh");
        const auto at = env.find("DBUS_SESSION_BUS_ADDRESS=");
        m_bus = env.substr(at + 25, env.find(' ', at) - at - 25);
        // The input helper, then the first key: it gives the seat its keyboard and closes the
        // overview that the shell opens at start.
        if (::mkfifo((m_dir / "input.fifo").c_str(), 0600) != 0) {
            m_error = "cannot make the input fifo";
            return;
        }
        const auto input = run_command(env_prefix() + quote(scripts() / "input.py") + " " +
                                       quote(m_dir / "input.fifo") + " </dev/null >" +
                                       quote(m_dir / "logs" / "input.log") + " 2>&1 & echo $!");
        m_input_pid = std::atoi(input.out.c_str());
        if (!poll_until([&] {
                return read_text(m_dir / "logs" / "input.log").find("ready") != std::string::npos;
            })) {
            m_error = "Mutter's RemoteDesktop did not start:\n" + start_report();
            return;
        }
        if (m_options.keyboard && !send("key:ff1b sleep:1"))
            m_error = "the first key was not taken:\n" + start_report();
    }

    void stop() {
        if (m_started) {
            run_command(quote(scripts() / "stop.sh") + " " + quote(m_dir) + " >/dev/null 2>&1");
            // The input helper runs outside the namespace.
            if (m_input_pid > 0) ::kill(m_input_pid, SIGTERM);
            if (m_watch_pid > 0) ::kill(m_watch_pid, SIGTERM);
            for (const pid_t pid : m_window_pids)
                if (pid > 0) ::kill(pid, SIGTERM);
        }
        if (!m_dir.empty() && !std::getenv("ZV_KEEP_GNOME")) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
        if (m_lock >= 0) {
            ::close(m_lock);
            m_lock = -1;
        }
    }

    GnomeSessionOptions m_options;
    std::filesystem::path m_dir;
    std::string m_bus;
    std::string m_error;
    bool m_started = false;
    bool m_unavailable = false;
    pid_t m_input_pid = -1;
    pid_t m_watch_pid = -1;
    std::vector<pid_t> m_window_pids;
    int m_lock = -1;
};

// Skips where gnome-shell cannot run here; fails where it could but did not start.
#define SKIP_WITHOUT_GNOME(g)        \
    if (!(g).available())            \
        GTEST_SKIP() << (g).error(); \
    else                             \
        ASSERT_TRUE((g).ok()) << (g).error()

}  // namespace zv::test
