// A second copy's run, from exec to exit, while the program runs: `zarvelle capture fullscreen`
// (the launcher, which hands the request over), the smallest C client sending the same request
// over the same socket and waiting for the same answer, and the application itself started with
// the same command line (which hands over too, having loaded every library first: what each
// second copy cost before the launcher). The three run in turn, kRounds times, so that each sees
// the same machine. The running copy is started without a display, where the capture it is
// asked for ends at once; every second copy waits for the same answer, sent once the request was
// acted on.
//
// Goal: the launcher's median at most 3 times the C client's.

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "tests/support/program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRounds = 31;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `argv` in `cwd` with `env` and waits for it: its run in ms, or -1 when it failed.
double timed_run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const fs::path& cwd) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main() {
    zv::test::Program app;
    if (!app.start({.args = {"--tray"}})) {
        std::fprintf(stderr, "handover_bench: %s\n", app.error().c_str());
        return 1;
    }
    app.wait_for_log("startup: tray + hotkeys ready");
    std::this_thread::sleep_for(2s);
    const fs::path home = app.home();
    const std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "TMPDIR=" + (home / "tmp").string(),
        "PATH=/usr/bin:/bin",
    };
    const fs::path cwd = home / "cwd";
    const fs::path socket = home / "run" / "com.orrindale.zarvelle" / "com.orrindale.zarvelle-siw";
    const std::string launcher = zv::test::kProgramPath.string();
    const std::string application =
        (zv::test::kProgramPath.parent_path() / "zarvelle-app").string();
    const std::vector<std::vector<std::string>> commands = {
        {launcher, "capture", "fullscreen"},
        {ZV_HANDOVER_CLIENT, socket.string(), cwd.string(), launcher, "capture", "fullscreen"},
        {application, "capture", "fullscreen"},
    };
    const char* names[] = {"launcher (zarvelle capture fullscreen)", "minimal C client",
                           "the application itself"};
    std::printf("second copy from exec to exit, %d rounds in turn; load average at the start %s\n",
                kRounds, zv::bench::load_text().c_str());
    std::vector<std::vector<double>> runs(commands.size());
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const double ms = timed_run(commands[i], env, cwd);
            if (ms < 0) {
                std::fprintf(stderr, "handover_bench: %s failed\n", names[i]);
                return 1;
            }
            runs[i].push_back(ms);
            // The running copy's answer to the capture is on its way out: let it settle.
            std::this_thread::sleep_for(50ms);
        }
    }
    const double client = median(runs[1]);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto [lo, hi] = std::minmax_element(runs[i].begin(), runs[i].end());
        std::printf("  %-40s median %7.1f ms (%.1f to %.1f), %5.2fx the C client\n", names[i],
                    median(runs[i]), *lo, *hi, median(runs[i]) / client);
    }
    std::printf("load average at the end %s\n", zv::bench::load_text().c_str());
    const double ratio = median(runs[0]) / client;
    std::printf("goal: the launcher at most 3x the C client: %.2fx, %s\n", ratio,
                ratio <= 3 ? "met" : "NOT met");
    app.stop();
    return 0;
}
