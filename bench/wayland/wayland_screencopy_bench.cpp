// The wlroots road on a private 1920 x 1080 headless sway, each figure a median with the
// machine's load stated:
//  - a full-screen still through our display's screen copy (a lone grab, as `capture fullscreen`
//    takes it) against grim writing its PNG as a user would, and writing an uncompressed PPM (its
//    copy alone), interleaved (goal: at most 1.2 x grim);
//  - a 30 fps grab loop over a window that changes at every frame, as the recorders grab, against
//    a bare screen-copy client that only asks for the frames (the floor): the frames a second
//    each gets, and the process's CPU time per frame. The bare client's figure is what the
//    compositor's copy alone costs us; ours adds the conversion to BGRA and the cut.
// The still is first checked against grim's picture, so the figures are those of a right still.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/display.h"
#include "platform/wayland/screencopy-client-protocol.h"
#include "platform/wayland/screencopy.h"
#include "tests/support/wayland_session.h"
#include "zv-core/png.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;
constexpr int kStills = 15;
constexpr int kRow = 70;  // a row across the counter's stripes
constexpr auto kLoop = std::chrono::seconds(5);
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// A bare client of the compositor's screen copy: one buffer, a new frame asked as soon as one is
// ready, each copied at the output's next change; nothing done with the pixels.
struct Bare {
    zwlr_screencopy_manager_v1* manager = nullptr;
    wl_shm* shm = nullptr;
    wl_output* output = nullptr;
    wl_buffer* buffer = nullptr;
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
    int frames = 0;
    bool failed = false;
    zwlr_screencopy_frame_v1* frame = nullptr;

    void next() {
        frame = zwlr_screencopy_manager_v1_capture_output(manager, 1, output);
        static const zwlr_screencopy_frame_v1_listener l = {
            [](void* d, zwlr_screencopy_frame_v1*, std::uint32_t f, std::uint32_t w,
               std::uint32_t h, std::uint32_t s) {
                auto& b = *static_cast<Bare*>(d);
                b.format = f, b.width = w, b.height = h, b.stride = s;
            },
            [](void*, zwlr_screencopy_frame_v1*, std::uint32_t) {},
            [](void* d, zwlr_screencopy_frame_v1* f, std::uint32_t, std::uint32_t, std::uint32_t) {
                auto& b = *static_cast<Bare*>(d);
                ++b.frames;
                zwlr_screencopy_frame_v1_destroy(f);
                b.next();
            },
            [](void* d, zwlr_screencopy_frame_v1* f) {
                static_cast<Bare*>(d)->failed = true;
                zwlr_screencopy_frame_v1_destroy(f);
            },
            [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {},
            [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void* d, zwlr_screencopy_frame_v1* f) {
                auto& b = *static_cast<Bare*>(d);
                if (!b.buffer) {
                    const int fd = memfd_create("bare", MFD_CLOEXEC);
                    if (fd < 0 || ftruncate(fd, off_t{b.stride} * b.height) != 0) std::abort();
                    wl_shm_pool* pool = wl_shm_create_pool(
                        b.shm, fd, static_cast<std::int32_t>(b.stride * b.height));
                    b.buffer =
                        wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(b.width),
                                                  static_cast<std::int32_t>(b.height),
                                                  static_cast<std::int32_t>(b.stride), b.format);
                    wl_shm_pool_destroy(pool);
                    close(fd);
                }
                zwlr_screencopy_frame_v1_copy_with_damage(f, b.buffer);
            }};
        zwlr_screencopy_frame_v1_add_listener(frame, &l, this);
    }
};

// The bare client's frames a second and CPU per frame over kLoop.
bool run_bare(const zv::test::WaylandSession& desktop, double& fps, double& cpu_per_frame) {
    wl_display* d = wl_display_connect(desktop.wayland_display().c_str());
    if (!d) return false;
    Bare b;
    wl_registry* r = wl_display_get_registry(d);
    static const wl_registry_listener rl = {
        [](void* data, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t) {
            auto& b = *static_cast<Bare*>(data);
            if (std::strcmp(iface, zwlr_screencopy_manager_v1_interface.name) == 0)
                b.manager = static_cast<zwlr_screencopy_manager_v1*>(
                    wl_registry_bind(reg, name, &zwlr_screencopy_manager_v1_interface, 3));
            else if (std::strcmp(iface, wl_shm_interface.name) == 0)
                b.shm = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
            else if (std::strcmp(iface, wl_output_interface.name) == 0 && !b.output)
                b.output =
                    static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(r, &rl, &b);
    wl_display_roundtrip(d);
    if (!b.manager || !b.shm || !b.output) return false;
    b.next();
    const auto start = Clock::now();
    const double cpu0 = zv::bench::process_cpu_ms();
    while (Clock::now() - start < kLoop && !b.failed) {
        pollfd p{wl_display_get_fd(d), POLLIN, 0};
        wl_display_flush(d);
        if (poll(&p, 1, 100) > 0)
            wl_display_dispatch(d);
        else
            wl_display_dispatch_pending(d);
    }
    fps = b.frames / std::chrono::duration<double>(Clock::now() - start).count();
    cpu_per_frame = (zv::bench::process_cpu_ms() - cpu0) / std::max(b.frames, 1);
    wl_display_disconnect(d);
    return !b.failed && b.frames > 0;
}

}  // namespace

int main() {
    using namespace zv::platform;
    zv::test::WaylandSession desktop({.width = kW, .height = kH});
    if (!desktop.ok()) {
        std::fprintf(stderr, "wayland_screencopy_bench: %s\n", desktop.error().c_str());
        return 1;
    }
    auto conn = wayland::WaylandConnection::open(desktop.wayland_display());
    if (!conn) {
        std::fprintf(stderr, "wayland_screencopy_bench: no compositor\n");
        return 1;
    }
    auto frames = wayland::Screencopy::open(**conn);
    if (!frames) {
        std::fprintf(stderr, "wayland_screencopy_bench: the compositor offers no screen copy\n");
        return 1;
    }
    wayland::InputState input;
    wayland::WaylandDisplay display(**conn, nullptr, input, std::move(frames));
    const Rect screen = display.virtual_screen();
    auto still = display.allocate(static_cast<std::uint32_t>(screen.w),
                                  static_cast<std::uint32_t>(screen.h));
    const auto grim_file = desktop.dir() / "grim.png";
    const std::string grim =
        desktop.env_prefix() + "grim " + zv::test::quote(grim_file) + " >/dev/null 2>&1";
    if (!still || !display.grab(screen, *still) || std::system(grim.c_str()) != 0) {
        std::fprintf(stderr, "wayland_screencopy_bench: no still\n");
        return 1;
    }
    const auto grim_png = zv::core::decode_png(zv::test::read_bytes(grim_file), 1u << 24);
    if (!grim_png || grim_png->width != still->width || grim_png->height != still->height ||
        std::memcmp(grim_png->data.data(), still->data.data(), still->data.size()) != 0) {
        std::fprintf(stderr, "wayland_screencopy_bench: the still differs from grim's picture\n");
        return 1;
    }
    std::printf("1920 x 1080 headless sway; load %s\n", zv::bench::load_text().c_str());
    // Stills a little more than a second apart, each a lone copy, the compositor idle between.
    const std::string grim_ppm = desktop.env_prefix() + "grim -t ppm " +
                                 zv::test::quote(desktop.dir() / "grim.ppm") + " >/dev/null 2>&1";
    std::vector<double> ours, theirs, theirs_ppm;
    for (int i = 0; i < kStills; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        auto a = Clock::now();
        (void)!std::system(grim.c_str());
        theirs.push_back(ms_since(a));
        a = Clock::now();
        (void)!std::system(grim_ppm.c_str());
        theirs_ppm.push_back(ms_since(a));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        a = Clock::now();
        (void)display.grab(screen, *still);
        ours.push_back(ms_since(a));
    }
    const double g = median(theirs), o = median(ours);
    std::printf("still, median of %d interleaved\n", kStills);
    std::printf("  grim to a PNG file          %7.2f ms\n", g);
    const double gp = median(theirs_ppm);
    std::printf("  grim to a PPM file          %7.2f ms   (no compression: its copy alone)\n", gp);
    std::printf(
        "  our screen-copy still       %7.2f ms   (%.2f x grim, %.2f x grim's PPM; goal at "
        "most 1.2 x grim)\n",
        o, o / g, o / gp);

    zv::test::WaylandCounter counter(desktop);
    if (!counter.ok()) {
        std::fprintf(stderr, "wayland_screencopy_bench: %s\n", counter.error().c_str());
        return 1;
    }
    double bare_fps = 0, bare_cpu = 0;
    if (!run_bare(desktop, bare_fps, bare_cpu)) {
        std::fprintf(stderr, "wayland_screencopy_bench: the bare client got no frames\n");
        return 1;
    }
    // The recorders' grab loop, the stream held open as they hold it: a grab every 1/30 s, a
    // grab that comes late is not made up.
    if (!display.begin_stream(false)) {
        std::fprintf(stderr, "wayland_screencopy_bench: no stream\n");
        return 1;
    }
    std::size_t grabs = 0, changed = 0;
    std::vector<std::uint8_t> before(std::size_t{kW} * 4);
    const auto start = Clock::now();
    const double cpu0 = zv::bench::process_cpu_ms();
    auto due = start;
    while (Clock::now() - start < kLoop) {
        (void)display.grab(screen, *still);
        ++grabs;
        // The counter's stripes cross every row: one row tells a new picture.
        const auto row = still->data.begin() + std::ptrdiff_t{kRow} * kW * 4;
        if (!std::equal(before.begin(), before.end(), row)) ++changed;
        before.assign(row, row + std::ptrdiff_t{kW} * 4);
        due += kFrameInterval;
        const auto now = Clock::now();
        if (due > now)
            std::this_thread::sleep_until(due);
        else
            due = now;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = zv::bench::process_cpu_ms() - cpu0;
    display.end_stream();
    std::printf("a window that changes at every frame, %lld s\n",
                static_cast<long long>(kLoop.count()));
    std::printf("  bare screen-copy client     %7.1f frames/s   %6.3f ms CPU a frame (the floor)\n",
                bare_fps, bare_cpu);
    std::printf(
        "  our 30 fps grab loop        %7.1f grabs/s, %.1f new pictures/s   %6.3f ms CPU a "
        "grab\n",
        static_cast<double>(grabs) / secs, static_cast<double>(changed) / secs,
        cpu / static_cast<double>(std::max<std::size_t>(grabs, 1)));
    return 0;
}
