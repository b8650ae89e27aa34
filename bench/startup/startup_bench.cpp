// How long the program takes to start, against an empty program that links the same libraries.
//
// The program: build/app/zarvelle --tray, as a user's session starts it, in a private home on a
// private Xvfb and session bus with a StatusNotifierWatcher stand-in (so the tray icon goes on a
// desktop that has one). Measured by its own log line "startup: tray + hotkeys ready N ms after
// process creation", and checked against that line's time stamp less the moment of our fork.
// The reference: the empty program (bench/startup/empty_program.cpp), linked with every library
// the program links and kept dependent on each, in the same environment: process creation to
// its main, measured the same way. Both need the same shared libraries; the bench prints how
// many each one needs.
//
// Goal: the program's start-up at most 1.5 times the empty program's.
//
//   startup_bench [runs]   (default 7; medians)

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
#include <vector>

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

// One run of the empty program in the environment the program gets.
std::optional<EmptyRun> run_empty(const std::string& display, const std::string& bus) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const auto t = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        ::execl(ZV_EMPTY_PROGRAM, ZV_EMPTY_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char out[64] = {};
    const ssize_t n = ::read(fds[0], out, sizeof out - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double to_exit = ms_since(t);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return EmptyRun{std::atof(out), to_exit};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    zv::test::Xvfb x({.width = 1920, .height = 1080});
    if (!x.error().empty()) {
        std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
        return 1;
    }
    zv::test::SessionBus bus;
    if (!bus.ok()) {
        std::fprintf(stderr, "session bus: %s\n", bus.error().c_str());
        return 1;
    }
    zv::test::Watcher watcher(bus.address());

    const auto program_libs = libraries_of(zv::test::kProgramPath.string());
    const auto empty_libs = libraries_of(ZV_EMPTY_PROGRAM);
    std::size_t missing = 0;
    for (const auto& lib : program_libs) missing += empty_libs.count(lib) == 0;
    std::printf(
        "shared libraries: the program %zu, the empty program %zu (%zu of the program's "
        "missing there)\n",
        program_libs.size(), empty_libs.size(), missing);

    const std::regex ready_line(
        R"((\d+) [A-Z]+ +\[[^\]]*\] startup: tray \+ hotkeys ready (\d+) ms after process creation)");
    std::vector<double> own, stamped, empty, empty_exit;
    for (int i = 0; i < runs; ++i) {
        // One empty run before each program run, in turn, so both see the same machine.
        if (auto e = run_empty(x.display(), bus.address())) {
            empty.push_back(e->to_main);
            empty_exit.push_back(e->to_exit);
        }
        zv::test::Program app;
        const auto wall = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        if (!app.start({.display = x.display(),
                        .args = {"--tray"},
                        .session_bus = bus.address(),
                        .env = {{"GSETTINGS_BACKEND", "memory"},
                                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}})) {
            std::fprintf(stderr, "the program did not start: %s\n", app.error().c_str());
            return 1;
        }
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
            return 1;
        }
        own.push_back(std::stod(m[2].str()));
        stamped.push_back(std::stod(m[1].str()) - wall);
        app.stop();
    }
    const double e = median(empty), ex = median(empty_exit), o = median(own), l = median(stamped);
    std::printf("%d runs, medians:\n", runs);
    std::printf("  empty program: process creation to main      %8.1f ms  (fork to exit %.1f ms)\n",
                e, ex);
    std::printf("  program: process creation to tray + hotkeys  %8.1f ms   %.2fx\n", o, o / e);
    std::printf("  program: our fork to that log line's time    %8.1f ms   %.2fx\n", l, l / e);
    std::printf("Goal (start-up at most 1.5x the empty program): %s\n",
                o / e <= 1.5 ? "met" : "NOT met");
    return 0;
}
