// `zarvelle capture fullscreen` from a second process, as a GNOME key binding runs it, until its
// PNG is in the capture folder, against `gnome-screenshot -f FILE` until it has written its file,
// on the same private headless GNOME desktop (tests/support/gnome_session.h, 1920 x 1080), taken
// in turns. Ours is timed until its file is in place, theirs until gnome-screenshot ended; each
// file is then checked to be a whole PNG. Prints each road's median over the runs of a round, the
// ratio of ours to gnome-screenshot's (goal: at most 1.0), for three rounds with the range of each
// figure, the load beside them, and where our time went (the medians of the program's own
// timings: the grab through the Screenshot portal with its decoding, the encoding, the clipboard,
// and the rest: the second process, the hand-over and the save). Where gnome-shell cannot start
// it says why and ends with 77.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/proc.h"
#include "tests/support/folder_wait.h"
#include "tests/support/gnome_session.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr int kRunsPerRound = 7;

double since_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The program's timings of each still it took, from its log's "perf" lines.
struct StepTimes {
    std::vector<double> grab, encode, clip;
};

StepTimes step_times(const std::string& log) {
    StepTimes out;
    const auto number_after = [](std::string_view line, std::string_view key) {
        const auto at = line.find(key);
        return at == std::string_view::npos
                   ? -1.0
                   : std::strtod(std::string(line.substr(at + key.size(), 16)).c_str(), nullptr);
    };
    std::size_t pos = 0;
    while ((pos = log.find("perf mode=Fullscreen", pos)) != std::string::npos) {
        const std::size_t end = std::min(log.find('\n', pos), log.size());
        const std::string_view line(log.data() + pos, end - pos);
        out.grab.push_back(number_after(line, " grab="));
        out.encode.push_back(number_after(line, " encode="));
        out.clip.push_back(number_after(line, " clip="));
        pos = end;
    }
    return out;
}

// The first PNG in `folder`: the program writes it beside and renames it into place.
std::optional<fs::path> wait_placed_png(const fs::path& folder) {
    return zv::test::wait_in_folder<fs::path>(folder,
                                              [](const fs::path& file) -> std::optional<fs::path> {
                                                  if (file.extension() != ".png")
                                                      return std::nullopt;
                                                  return file;
                                              });
}

bool whole_png(const fs::path& file) {
    return zv::core::decode_png(zv::test::read_bytes(file), zv::core::kMaxPngPixels).has_value();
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
        const auto file = wait_placed_png(shots);
        const double ms = since_ms(start);
        if (!file || !whole_png(*file)) return -1;
        return ms;
    };
    const fs::path theirs_file = scratch.path() / "gnome-screenshot.png";
    const auto theirs = [&]() -> double {
        fs::remove(theirs_file);
        const auto start = Clock::now();
        const auto done = zv::test::run_command(env + "gnome-screenshot -f " +
                                                zv::test::quote(theirs_file) + " 2>&1");
        const double ms = since_ms(start);
        if (done.status != 0 || !whole_png(theirs_file)) {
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
    std::size_t timed_before = step_times(program.log_text()).grab.size();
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
        StepTimes steps = step_times(program.log_text());
        const auto of_round = [&](std::vector<double>& v) {
            v.erase(v.begin(),
                    v.begin() + static_cast<std::ptrdiff_t>(std::min(timed_before, v.size())));
            return median(v);
        };
        const std::size_t timed = steps.grab.size();
        const double grab = of_round(steps.grab), encode = of_round(steps.encode),
                     clip = of_round(steps.clip);
        timed_before = timed;
        std::printf(
            "  where ours went (medians): grab through the portal %.0f ms, encode %.0f ms, "
            "clipboard %.0f ms, the rest (second process, hand-over, save) %.0f ms\n",
            grab, encode, clip, ours_medians.back() - grab - encode - clip);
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
