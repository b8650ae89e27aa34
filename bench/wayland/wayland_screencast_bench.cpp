// The ScreenCast road on the GNOME rig (gnome-shell headless, 1920 x 1080, its own portals, the
// program's screen-cast choice seeded in the permission store so that no dialog shows), a window
// that changes at every frame filling the screen:
//  - our stream's consumer (`ScreenCast`) grabbing the whole screen every 1/30 s as the recorders
//    grab: the grabs a second, the new pictures a second among them, and this process's CPU per
//    grab (PipeWire's loop thread, the conversion to BGRA and the cut);
//  - a bare consumer of the same node through the same portal: GStreamer's
//    `pipewiresrc ! video/x-raw ! fakesink` taking kBareFrames frames, the floor: its frames a
//    second and CPU per frame;
//  - three rounds of both, interleaved, each figure's range;
//  - our consumer's resident memory over a 60 s recording's grabs, sampled every 5 s.
// Every figure beside the machine's load; the commands run are printed.

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/screencast.h"
#include "tests/support/gnome_session.h"
#include "tests/support/wayland_session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;
constexpr int kRounds = 3;
constexpr int kBareFrames = 150;
constexpr int kRow = 70;  // a row across the counter's stripes
constexpr auto kLoop = std::chrono::seconds(5);
constexpr auto kRecording = std::chrono::seconds(60);
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);

// The restore token the rig's permission store is seeded with.
constexpr const char* kSeedToken = zv::test::GnomeSession::kCastToken;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Range {
    std::vector<double> v;
    std::string text(const char* format) const {
        if (v.empty()) return "-";
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return fmt::format(fmt::runtime(std::string(format) + " .. " + format), *lo, *hi);
    }
};

GVariant* options(const std::string& token, const std::function<void(GVariantBuilder&)>& more) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (more) more(b);
    return g_variant_builder_end(&b);
}

// A portal session of the bare consumer's own, restored from the seeded token: its PipeWire
// connection and node; false where the portal answered otherwise.
bool bare_session(zv::platform::wayland::Portal& portal, std::string& handle, int& fd,
                  std::uint32_t& node) {
    using zv::platform::wayland::portal_token;
    const char* cast = "org.freedesktop.portal.ScreenCast";
    const std::string session_token = portal_token();
    handle = portal.session_path(session_token);
    auto created = portal.request(
        cast, "CreateSession",
        [&](const std::string& t) {
            return g_variant_new("(@a{sv})", options(t, [&](GVariantBuilder& o) {
                                     g_variant_builder_add(
                                         &o, "{sv}", "session_handle_token",
                                         g_variant_new_string(session_token.c_str()));
                                 }));
        },
        "screen cast");
    if (!created || created->code != 0) return false;
    auto selected = portal.request(
        cast, "SelectSources",
        [&](const std::string& t) {
            return g_variant_new(
                "(o@a{sv})", handle.c_str(), options(t, [](GVariantBuilder& o) {
                    g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(1));
                    g_variant_builder_add(&o, "{sv}", "persist_mode", g_variant_new_uint32(2));
                    g_variant_builder_add(&o, "{sv}", "restore_token",
                                          g_variant_new_string(kSeedToken));
                }));
        },
        "screen cast");
    if (!selected || selected->code != 0) return false;
    auto started = portal.request(
        cast, "Start",
        [&](const std::string& t) {
            return g_variant_new("(os@a{sv})", handle.c_str(), "", options(t, {}));
        },
        "screen cast");
    if (!started || started->code != 0) return false;
    const auto streams = zv::platform::wayland::cast_streams_of(started->results);
    if (streams.empty()) return false;
    node = streams[0].node;
    auto remote = portal.open_pipewire_remote(handle);
    if (!remote) return false;
    fd = *remote;
    return true;
}

// GStreamer's bare consumer of the node through `fd`: kBareFrames frames, its frames a second and
// its CPU per frame (user and system, from the child's own accounting).
bool run_bare(int fd, std::uint32_t node, std::string& command, double& fps, double& cpu) {
    command = fmt::format(
        "gst-launch-1.0 -q pipewiresrc fd={} path={} num-buffers={} ! video/x-raw ! fakesink", fd,
        node, kBareFrames);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The connection is handed down as it is: the child reads the node through it.
        const int flags = ::fcntl(fd, F_GETFD);
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        ::execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return false;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    fps = kBareFrames / secs;
    cpu = used / kBareFrames;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The recorders' grab loop over `length`: a grab every 1/30 s, one that comes late not made up.
struct Loop {
    std::size_t grabs = 0, changed = 0;
    double secs = 0, cpu = 0;
    std::vector<long> rss;  // KiB, every 5 s
};
Loop grab_loop(zv::platform::wayland::ScreenCast& cast, zv::core::Image& frame,
               std::chrono::seconds length) {
    Loop out;
    std::vector<std::uint8_t> before(std::size_t{kW} * 4);
    const auto start = Clock::now();
    const double cpu0 = zv::bench::process_cpu_ms();
    auto due = start;
    auto sample = start;
    while (Clock::now() - start < length) {
        (void)cast.grab(zv::platform::Rect{0, 0, kW, kH}, frame, false);
        ++out.grabs;
        const auto row = frame.data.begin() + std::ptrdiff_t{kRow} * kW * 4;
        if (!std::equal(before.begin(), before.end(), row)) ++out.changed;
        before.assign(row, row + std::ptrdiff_t{kW} * 4);
        if (Clock::now() >= sample) {
            out.rss.push_back(rss_kib());
            sample += std::chrono::seconds(5);
        }
        due += kFrameInterval;
        const auto now = Clock::now();
        if (due > now)
            std::this_thread::sleep_until(due);
        else
            due = now;
    }
    out.secs = std::chrono::duration<double>(Clock::now() - start).count();
    out.cpu = zv::bench::process_cpu_ms() - cpu0;
    return out;
}

}  // namespace

int main() {
    namespace wl = zv::platform::wayland;
    // The first key (the session's default) closes the overview the shell opens at start, where
    // the window would be a thumbnail that is not drawn.
    zv::test::GnomeSession g({.width = kW, .height = kH});
    if (!g.ok()) {
        std::fprintf(stderr, "wayland_screencast_bench: %s\n", g.error().c_str());
        return 2;
    }
    if (!g.seed_screencast()) {
        std::fprintf(stderr, "wayland_screencast_bench: the permission store took no seed\n");
        return 1;
    }
    auto counter = zv::test::WaylandCounter::fullscreen(g);
    if (!counter->ok()) {
        std::fprintf(stderr, "wayland_screencast_bench: %s\n", counter->error().c_str());
        return 1;
    }
    // What the stream shows, to look at.
    const auto shot = std::filesystem::path(ZV_BINARY_DIR) / "wayland_screencast_bench.png";
    if (g.screen(shot)) std::printf("the screen at the start: %s\n", shot.c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", g.bus_address().c_str(), 1);
    auto portal = wl::Portal::connect();
    if (!portal) {
        std::fprintf(stderr, "wayland_screencast_bench: %s\n",
                     zv::core::format_core_error(portal.error()).c_str());
        return 1;
    }
    const auto token_file = g.dir() / "bench-token";
    std::ofstream(token_file) << kSeedToken << "\n";
    auto cast = wl::ScreenCast::open(**portal, token_file);
    if (!cast) {
        std::fprintf(stderr, "wayland_screencast_bench: the desktop offers no ScreenCast\n");
        return 1;
    }
    zv::core::Image frame{kW, kH, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4)};
    std::printf("1920 x 1080 gnome-shell headless, a window that changes at every frame; load %s\n",
                zv::bench::load_text().c_str());
    Range grabs_s, pictures_s, ours_cpu, bare_fps, bare_cpu;
    std::string command;
    for (int round = 0; round < kRounds; ++round) {
        if (auto begun = cast->begin_stream(false); !begun) {
            std::fprintf(stderr, "wayland_screencast_bench: %s\n", begun.error().reason.c_str());
            return 1;
        }
        const Loop l = grab_loop(*cast, frame, kLoop);
        cast->end_stream();
        grabs_s.v.push_back(static_cast<double>(l.grabs) / l.secs);
        pictures_s.v.push_back(static_cast<double>(l.changed) / l.secs);
        ours_cpu.v.push_back(l.cpu / static_cast<double>(std::max<std::size_t>(l.grabs, 1)));

        std::string handle;
        int fd = -1;
        std::uint32_t node = 0;
        if (!bare_session(**portal, handle, fd, node)) {
            std::fprintf(stderr, "wayland_screencast_bench: the bare consumer got no session\n");
            return 1;
        }
        double fps = 0, cpu = 0;
        const bool ran = run_bare(fd, node, command, fps, cpu);
        ::close(fd);
        (*portal)->close_session(handle);
        if (!ran) {
            std::fprintf(stderr, "wayland_screencast_bench: %s failed\n", command.c_str());
            return 1;
        }
        bare_fps.v.push_back(fps);
        bare_cpu.v.push_back(cpu);
    }
    std::printf("%d rounds of %lld s, interleaved, ranges\n", kRounds,
                static_cast<long long>(kLoop.count()));
    std::printf("  bare consumer (%s)\n", command.c_str());
    std::printf("                               %s frames/s   %s ms CPU a frame (the floor)\n",
                bare_fps.text("{:.1f}").c_str(), bare_cpu.text("{:.3f}").c_str());
    std::printf("  our 30 fps grab loop         %s grabs/s, %s new pictures/s   %s ms CPU a grab\n",
                grabs_s.text("{:.1f}").c_str(), pictures_s.text("{:.1f}").c_str(),
                ours_cpu.text("{:.3f}").c_str());
    std::printf("  load after the rounds        %s\n", zv::bench::load_text().c_str());

    if (auto begun = cast->begin_stream(false); !begun) {
        std::fprintf(stderr, "wayland_screencast_bench: %s\n", begun.error().reason.c_str());
        return 1;
    }
    const Loop rec = grab_loop(*cast, frame, kRecording);
    cast->end_stream();
    std::string samples;
    for (long kib : rec.rss) samples += fmt::format(" {:.1f}", static_cast<double>(kib) / 1024.0);
    std::printf(
        "a %lld s recording's grabs (%zu, %.1f new pictures/s), resident MiB every 5 s:%s\n",
        static_cast<long long>(kRecording.count()), rec.grabs,
        static_cast<double>(rec.changed) / rec.secs, samples.c_str());
    if (rec.rss.size() >= 3)
        std::printf("  from 5 s to the end: %+.1f MiB\n",
                    static_cast<double>(rec.rss.back() - rec.rss[1]) / 1024.0);
    std::printf("  load %s\n", zv::bench::load_text().c_str());
    return 0;
}
