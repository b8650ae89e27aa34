// How long the program takes to start, against an empty program that links the same libraries
// and against a bare program that links GTK 3 and WebKitGTK and initialises both.
//
// The program: build/app/zarvelle --tray, as a user's session starts it, in a private home on a
// private Xvfb and session bus with a StatusNotifierWatcher stand-in (so the tray icon goes on a
// desktop that has one). Two figures, both from its process creation:
//   - "tray answers": the moment its tray item, once registered with the watcher, answers a
//     property read on the bus. The item is served by the program's main loop, so this is when
//     the start is over and the loop runs: the tray's menu and the hotkeys can be acted on (the
//     real ready point, after the setup has also started the phone receiver, the update job and
//     the card's preload). Measured here, as the process's age at the answer.
//   - its own log line "startup: tray + hotkeys ready N ms after process creation", written at
//     the end of the setup, just before the loop turns; and that line's time stamp less the
//     moment of our fork, as a check of the line.
// The references, in the same environment, each printing its own figure measured the same way
// (the process's start time against the boot clock): the empty program
// (bench/startup/empty_program.cpp), linked with every library the program links and kept
// dependent on each, process creation to its main (the bench prints how many shared libraries
// each one needs); the bare window-engine program (bench/common/bare_webkit.cpp --startup),
// which initialises GTK on the display and makes a web context and a web view, process creation
// to that point.
//
// Each figure is taken twice in the one run, every program in turn within each round so that
// all see the same machine: on the machine as it is, and with it loaded to twice its cores
// (busy processes started here, each in a session of its own, ended before the bench ends; where
// the machine offers no way to start them in another control group, as in a container without
// systemd, they share the bench's, which the report says). A machine shared with other work
// is busier than "as it is" says: the load average is printed beside the figures.
//
// Goals: the program's tray answer at most 1.3 times the bare window-engine program, idle and
// loaded; at most 1.5 times the empty program.
//
//   startup_bench [runs]   (default 7 per round; medians)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "bench/common/reference_child.h"
#include "bench/common/tray_desktop.h"
#include "tests/support/program.h"
#include "tests/support/session_bus.h"
#include "tests/support/status_notifier.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The shared libraries a program needs, as the loader resolves them.
std::set<std::string> libraries_of(const std::string& path) {
    std::set<std::string> out;
    const auto r = zv::test::run_command("ldd " + zv::test::quote(path));
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = std::min(r.out.find('\n', at), r.out.size());
        const std::string line = r.out.substr(at, end - at);
        at = end + 1;
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        out.insert(line.substr(first, line.find(' ', first) - first));
    }
    return out;
}

struct EmptyRun {
    double to_main = 0;  // process creation to main, as the empty program measures it
    double to_exit = 0;  // fork to exit, measured here
};

// One run of a reference program (it prints its own figure) in the environment the program gets.
std::optional<EmptyRun> run_reference(const char* path, const char* arg, const std::string& display,
                                      const std::string& bus) {
    const auto t = Clock::now();
    const auto child = zv::bench::start_reference(path, arg, display, bus);
    if (!child) return std::nullopt;
    char out[64] = {};
    const ssize_t n = ::read(child->out, out, sizeof out - 1);
    ::close(child->out);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    const double to_exit = ms_since(t);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return EmptyRun{std::atof(out), to_exit};
}

struct Round {
    double empty = 0, empty_exit = 0, bare = 0, answers = 0, program = 0, stamped = 0;
};

// `runs` turns of the empty program, the bare window-engine program and the program, one of each
// in a row so that all three see the same machine; medians.
std::optional<Round> measure(int runs, const zv::test::Xvfb& x, const zv::test::SessionBus& bus,
                             const zv::test::Watcher& watcher, GDBusConnection* client) {
    const std::regex ready_line(
        R"((\d+) [A-Z]+ +\[[^\]]*\] startup: tray \+ hotkeys ready (\d+) ms after process creation)");
    std::vector<double> own, stamped, empty, empty_exit, bare, answers;
    for (int i = 0; i < runs; ++i) {
        if (auto e = run_reference(ZV_EMPTY_PROGRAM, nullptr, x.display(), bus.address())) {
            empty.push_back(e->to_main);
            empty_exit.push_back(e->to_exit);
        }
        if (auto b = run_reference(ZV_BARE_WEBKIT_PROGRAM, "--startup", x.display(), bus.address()))
            bare.push_back(b->to_main);
        zv::test::Program app;
        const std::size_t items = watcher.items.size();
        const auto wall = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        if (!app.start({.display = x.display(),
                        .args = {"--tray"},
                        .session_bus = bus.address(),
                        .env = {{"GSETTINGS_BACKEND", "memory"},
                                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}})) {
            std::fprintf(stderr, "the program did not start: %s\n", app.error().c_str());
            return std::nullopt;
        }
        // The tray item registers with the watcher from the program's loop; its first answer to
        // a read comes from the loop too.
        std::optional<double> answered;
        if (zv::test::spin_until([&] { return watcher.items.size() > items; }, 60s)) {
            const auto item = watcher.items.back();
            const auto reply = zv::test::call(
                client, item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), "(v)");
            if (reply->value) answered = zv::bench::process_age_ms(std::to_string(app.pid()));
        }
        if (!answered) {
            std::fprintf(stderr, "the tray item did not answer:\n%s\n", app.log_text().c_str());
            return std::nullopt;
        }
        answers.push_back(*answered);
        std::smatch m;
        std::string text;
        zv::test::spin_until(
            [&] {
                text = app.log_text();
                return std::regex_search(text, m, ready_line);
            },
            60s);
        if (m.empty()) {
            std::fprintf(stderr, "no start-up line in the log:\n%s\n", text.c_str());
            return std::nullopt;
        }
        own.push_back(std::stod(m[2].str()));
        stamped.push_back(std::stod(m[1].str()) - wall);
        app.stop();
    }
    if (bare.empty() || empty.empty()) {
        std::fprintf(stderr, "a reference program failed to run\n");
        return std::nullopt;
    }
    return Round{median(empty),   median(empty_exit), median(bare),
                 median(answers), median(own),        median(stamped)};
}

// Busy processes, one per slot, until the object goes: a machine loaded to `n` runnable tasks.
class Load {
public:
    explicit Load(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::setsid();  // not of the measured session
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    ~Load() {
        for (const pid_t pid : m_pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    std::vector<pid_t> m_pids;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    zv::bench::TrayDesktop desktop;
    if (!desktop.up()) return 1;
    zv::test::Xvfb& x = desktop.x;
    zv::test::SessionBus& bus = desktop.bus;
    zv::test::Watcher& watcher = *desktop.watcher;

    // The libraries of the application the launcher becomes (the launcher links only the C and
    // C++ runtimes).
    const auto program_libs =
        libraries_of((zv::test::kProgramPath.parent_path() / "zarvelle-app").string());
    const auto empty_libs = libraries_of(ZV_EMPTY_PROGRAM);
    const auto bare_libs = libraries_of(ZV_BARE_WEBKIT_PROGRAM);
    std::size_t missing = 0;
    for (const auto& lib : program_libs) missing += empty_libs.count(lib) == 0;
    std::printf(
        "shared libraries: the program %zu, the empty program %zu (%zu of the program's "
        "missing there), the bare GTK + WebKitGTK program %zu\n",
        program_libs.size(), empty_libs.size(), missing, bare_libs.size());

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    GDBusConnection* client = zv::test::connect_bus(bus.address());
    if (!client) return 1;
    const auto load_average = [] {
        double avg = 0;
        std::ifstream("/proc/loadavg") >> avg;
        return avg;
    };
    const double idle_load = load_average();
    const auto idle = measure(runs, x, bus, watcher, client);
    if (!idle) return 1;
    std::optional<Round> loaded;
    {
        Load load(2 * cores);
        loaded = measure(runs, x, bus, watcher, client);
    }
    g_object_unref(client);
    if (!loaded) return 1;

    std::printf(
        "%d runs per column, medians; loaded: %u busy processes on %u cores, each in a session "
        "of its own, in the bench's control group (load average before the idle round %.1f)\n",
        runs, 2 * cores, cores, idle_load);
    std::printf("%-58s %12s %12s\n", "", "as it is", "loaded 2x");
    auto row = [](const char* name, double a, double b) {
        std::printf("%-58s %9.1f ms %9.1f ms\n", name, a, b);
    };
    auto ratio = [](const char* name, double a, double b) {
        std::printf("%-58s %11.2fx %11.2fx\n", name, a, b);
    };
    row("empty program: process creation to main", idle->empty, loaded->empty);
    row("bare GTK + WebKitGTK: process creation to both ready", idle->bare, loaded->bare);
    row("program: process creation to its tray answering", idle->answers, loaded->answers);
    row("program: its log line \"tray + hotkeys ready\"", idle->program, loaded->program);
    row("program: our fork to that log line's time", idle->stamped, loaded->stamped);
    ratio("program (tray answers) / bare GTK + WebKitGTK", idle->answers / idle->bare,
          loaded->answers / loaded->bare);
    ratio("program (log line) / bare GTK + WebKitGTK", idle->program / idle->bare,
          loaded->program / loaded->bare);
    ratio("program (tray answers) / empty program", idle->answers / idle->empty,
          loaded->answers / loaded->empty);
    const bool bare_met =
        idle->answers / idle->bare <= 1.3 && loaded->answers / loaded->bare <= 1.3;
    const bool empty_met =
        idle->answers / idle->empty <= 1.5 && loaded->answers / loaded->empty <= 1.5;
    std::printf("Goal (at most 1.3x the bare GTK + WebKitGTK program, idle and loaded): %s\n",
                bare_met ? "met" : "NOT met");
    std::printf("Goal (at most 1.5x the empty program, idle and loaded): %s\n",
                empty_met ? "met" : "NOT met");
    return 0;
}
