// `zarvelle capture fullscreen` from a second process, as a GNOME key binding runs it, until its
// PNG is in the capture folder, against `gnome-screenshot -f FILE` until it has written its file,
// on the same private headless GNOME desktop (tests/support/gnome_session.h, 1920 x 1080), taken
// in turns. Prints each road's median over the runs of a round, the ratio of ours to
// gnome-screenshot's (goal: at most 1.0), for three rounds with the range of each figure, and
// the load beside them. Where gnome-shell cannot start it says why and ends with 77.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/proc.h"
#include "tests/support/folder_wait.h"
#include "tests/support/gnome_session.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr int kRunsPerRound = 7;

double since_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    zv::test::GnomeSession gnome({.width = 1920, .height = 1080});
    if (!gnome.ok()) {
        std::printf("skipped: %s\n", gnome.error().c_str());
        return 77;
    }
    if (zv::test::run_command("command -v gnome-screenshot").status != 0) {
        std::printf("skipped: gnome-screenshot is not installed (scripts/setup installs it)\n");
        return 77;
    }
    zv::test::ScratchDir scratch{"zvbench-gnome"};
    zv::test::Program program;
    const fs::path shots = program.home() / "shots";
    fs::create_directories(shots);
    fs::create_directories(program.home() / "config");
    std::ofstream(program.home() / "config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"" << (gnome.home() / "Pictures").string() << "\"\n";
    program.write_config(
        R"({"capture": {"showPreview": false}, "output": {"autoSave": true,
            "saveDir": ")" +
        shots.string() + R"("}})");
    if (!program.start({.args = {"--tray"},
                        .session_bus = gnome.bus_address(),
                        .env = gnome.program_env(program.home() / "run")})) {
        std::printf("the program did not start: %s\n", program.error().c_str());
        return 1;
    }
    program.wait_for_log("startup: tray + hotkeys ready");
    const std::string env = gnome.env_prefix();

    // One capture each way; -1 when it did not give its file.
    const auto ours = [&]() -> double {
        for (const auto& e : fs::directory_iterator(shots)) fs::remove(e.path());
        const auto start = Clock::now();
        if (program.run_second({"capture", "fullscreen"}) != 0) return -1;
        if (!zv::test::wait_png(shots)) return -1;
        return since_ms(start);
    };
    const fs::path theirs_file = scratch.path() / "gnome-screenshot.png";
    const auto theirs = [&]() -> double {
        fs::remove(theirs_file);
        const auto start = Clock::now();
        const auto done = zv::test::run_command(env + "gnome-screenshot -f " +
                                                zv::test::quote(theirs_file) + " 2>&1");
        const double ms = since_ms(start);
        if (done.status != 0 || !fs::exists(theirs_file)) {
            std::printf("gnome-screenshot failed: %s\n", done.out.c_str());
            return -1;
        }
        return ms;
    };
    // A first capture each way, not timed: the portal's and the shell's first use.
    if (ours() < 0 || theirs() < 0) {
        std::printf("a first capture failed; the log:\n%s\n", program.log_text().c_str());
        return 1;
    }
    std::printf(
        "gnome still: `zarvelle capture fullscreen` to its PNG against "
        "`gnome-screenshot -f FILE`, 1920x1080, plain desktop, %d runs a round, in turns\n",
        kRunsPerRound);
    std::vector<double> ours_medians, theirs_medians, ratios;
    for (int round = 0; round < kRounds; ++round) {
        const std::string before = zv::bench::load_text();
        std::vector<double> a, b;
        for (int i = 0; i < kRunsPerRound; ++i) {
            const double x = ours();
            const double y = theirs();
            if (x < 0 || y < 0) {
                std::printf("a capture failed; the log:\n%s\n", program.log_text().c_str());
                return 1;
            }
            a.push_back(x);
            b.push_back(y);
        }
        ours_medians.push_back(median(a));
        theirs_medians.push_back(median(b));
        ratios.push_back(ours_medians.back() / theirs_medians.back());
        std::printf(
            "round %d: zarvelle %.0f ms, gnome-screenshot %.0f ms, ratio %.2f (load %s "
            "before, %s after)\n",
            round + 1, ours_medians.back(), theirs_medians.back(), ratios.back(), before.c_str(),
            zv::bench::load_text().c_str());
    }
    const auto range = [](const std::vector<double>& v) {
        return std::pair{*std::min_element(v.begin(), v.end()),
                         *std::max_element(v.begin(), v.end())};
    };
    const auto [o0, o1] = range(ours_medians);
    const auto [t0, t1] = range(theirs_medians);
    const auto [r0, r1] = range(ratios);
    std::printf(
        "zarvelle %.0f-%.0f ms, gnome-screenshot %.0f-%.0f ms, ratio %.2f-%.2f (goal "
        "<= 1.0) over %d rounds\n",
        o0, o1, t0, t1, r0, r1, kRounds);
    program.stop();
    return 0;
}
