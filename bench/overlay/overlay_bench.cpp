// The selection overlay on a 3840 x 2160 and a 7680 x 4320 simulated desktop:
//   - request to the overlay's first complete paint (grab, window list, dimming, layout, full
//     paint, present), with and without the grab itself (the simulated desktop composes the
//     screen for every grab, which a real screen does not): the median over the runs that find
//     the frame buffers an earlier overlay gave back ("first ms", warm);
//   - the very first overlay of a process ("cold"): timed in a fresh copy of this program started
//     for that one overlay (`--cold`), several times, median, so that nothing of an earlier
//     overlay or grab is there: no buffer in the desktop's pool, no page of the heap touched by a
//     frame, no glyph drawn, no thread of the dimming ever started: what the first capture after
//     the program starts meets, apart from the program's own start;
//   - one mouse-move repaint (hover, layout, damage, paint of the damaged rectangles, present);
//   - what a first paint is made of: the grab's composition, the dimming and the present, each
//     timed alone on the same frame (and the opaque pass a plain grab would need after it).
// The anchor of every ratio is copying the frame once with memcpy into a buffer already in use,
// split the way the dimming splits its passes (pieces of the frame taken by as many threads as
// the dimming uses on this machine, through the same piece runner), timed just before every
// measured step so that both see the same load on the machine. The one-thread copy, and the same
// copy into fresh pages (mapped anew for every run, so the allocator cannot hand back the block it
// just freed), are printed beside it. Medians of several runs, wall time.
//
//   overlay_bench [runs]
//   overlay_bench --cold WIDTH HEIGHT DPI   (one cold overlay; prints its time and the anchors')

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "zv-core/image.h"
#include "zv-desktop/overlay.h"
#include "zv-desktop/overlay_state.h"

namespace {

using namespace zv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

core::Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    core::Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        const std::uint32_t v = rng();
        std::memcpy(&img.data[i], &v, 4);
        img.data[i + 3] = 255;
    }
    return img;
}

// A simulated desktop with a few windows, as on a working desktop, and what an overlay needs.
struct Scene {
    platform::sim::SimClock clock;
    platform::sim::SimDesktop desktop;
    platform::sim::SimClipboard clipboard;
    std::unique_ptr<platform::EventQueue> queue;
    desktop::ServiceSettings settings;
    std::optional<desktop::OverlayEnv> env;
    core::Rect area;
    std::int32_t w, h;

    Scene(std::int32_t width, std::int32_t height, std::uint32_t dpi) : w(width), h(height) {
        queue = clock.make_queue();
        platform::sim::SimMonitor m;
        m.device = "DP-1";
        m.bounds = platform::Edges{0, 0, w, h};
        m.work = platform::Edges{0, 0, w, h - 40};
        m.dpi = dpi;
        m.primary = true;
        desktop.set_monitors({m});
        for (int i = 0; i < 6; ++i) {
            platform::sim::SimWindowSpec s;
            s.title = "Window " + std::to_string(i);
            s.pid = 2000 + std::uint32_t(i);
            const std::int32_t x = w / 10 * (i + 1) / 2, y = h / 12 * (i + 1) / 2;
            s.frame = platform::Edges{x, y, x + w / 3, y + h / 3};
            s.content = noise(std::uint32_t(w / 3), std::uint32_t(h / 3), std::uint32_t(i));
            desktop.add_window(s);
        }
        settings.overlay.hint = "Drag to select · Enter to capture · Esc to cancel";
        settings.overlay.show_magnifier = true;
        settings.overlay.show_crosshair = true;
        settings.overlay.detect_windows = true;
        env.emplace(desktop::OverlayEnv{
            desktop, desktop, desktop, desktop, clock, clipboard, *queue, {}, {}});
        area = desktop.virtual_screen();
    }

    // Request to the first complete paint, in ms.
    double open_overlay() {
        desktop.move_pointer(core::Point{w / 2, h / 2});
        const auto s = Clock::now();
        auto session =
            desktop::OverlaySession::open(*env, core::CaptureMode::Region, clock.now(), settings,
                                          desktop::list_monitors(desktop), area);
        const double ms = ms_since(s);
        if (!session) std::abort();
        return ms;
    }
};

// Copying the frame once into a buffer already in use: on one thread, and in the pieces the
// dimming's passes take on as many threads as they use here.
struct Anchor {
    std::size_t bytes;
    std::vector<std::uint8_t> a, b;
    std::vector<double> single, parallel;

    explicit Anchor(std::size_t n) : bytes(n), a(n, 1), b(n, 2) {}
    void copy_once() {
        auto s = Clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        single.push_back(ms_since(s));
        s = Clock::now();
        core::for_each_part(bytes, 1, [&](std::size_t first, std::size_t last) {
            std::memcpy(&b[first], &a[first], last - first);
        });
        parallel.push_back(ms_since(s));
    }
};

// How many threads the dimming of a frame of `bytes` uses on this machine.
unsigned dim_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, core::kDimMaxThreads);
}

struct Cold {
    double paint_ms = 0, memcpy_ms = 0, parallel_memcpy_ms = 0;
};

// The --cold run: one overlay in this fresh process, after the anchors.
int cold_run(std::int32_t w, std::int32_t h, std::uint32_t dpi) {
    Scene scene(w, h, dpi);
    Anchor anchor(std::size_t(w) * std::size_t(h) * 4);
    // Twice, so that the anchor's own first touch of its pages is not the figure.
    anchor.copy_once();
    anchor.copy_once();
    const double ms = scene.open_overlay();
    std::printf("%.4f %.4f %.4f\n", ms, anchor.single.back(), anchor.parallel.back());
    return 0;
}

// The very first overlay, each in a fresh copy of this program; medians.
Cold measure_cold(const char* self, std::int32_t w, std::int32_t h, std::uint32_t dpi, int runs) {
    std::vector<double> paint, single, parallel;
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string ws = std::to_string(w), hs = std::to_string(h),
                              ds = std::to_string(dpi);
            ::execl(self, self, "--cold", ws.c_str(), hs.c_str(), ds.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        double p = 0, a = 0, b = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(out.c_str(), "%lf %lf %lf", &p, &a, &b) != 3) {
            std::fprintf(stderr, "the cold run failed\n");
            std::exit(1);
        }
        paint.push_back(p);
        single.push_back(a);
        parallel.push_back(b);
    }
    return Cold{median(paint), median(single), median(parallel)};
}

struct Result {
    double memcpy_ms;           // one thread
    double parallel_memcpy_ms;  // the same copy in the dimming's pieces on copy_threads threads
    unsigned copy_threads;
    double fresh_copy_ms;  // the same copy into pages mapped for it, never touched before
    double first_paint_ms;
    Cold cold;  // the first overlay of a fresh process
    double grab_ms;
    // What one first paint is made of, each part timed alone on the same frame.
    double compose_ms;  // the screen's pixels copied into the grab's buffer
    double opaque_ms;   // the separate pass forcing the fourth byte, where the grab leaves it
    double dim_ms;      // the dimmed background into the back buffer
    double present_ms;  // the back buffer shown on the surface
    double move_ms;
    double move_damage_px;
};

Result measure(std::int32_t w, std::int32_t h, int runs, Scene& scene) {
    platform::sim::SimDesktop& desktop = scene.desktop;
    const core::Rect area = scene.area;
    Result r{};
    const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
    Anchor anchor(bytes);
    {
        std::vector<double> t;
        for (int i = 0; i < std::max(runs, 5); ++i) {
            const auto s = Clock::now();
            void* fresh =
                ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (fresh == MAP_FAILED) std::abort();
            std::memcpy(fresh, anchor.a.data(), bytes);
            t.push_back(ms_since(s));
            ::munmap(fresh, bytes);
        }
        r.fresh_copy_ms = median(t);
    }
    {
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) {
            anchor.copy_once();
            const auto s = Clock::now();
            auto dib = desktop::grab_screen_rect(desktop, area, false);
            t.push_back(ms_since(s));
            if (!dib) std::abort();
            // As the overlay does, so the next grab reuses the buffer.
            desktop.release(std::move(dib->pixels));
        }
        r.grab_ms = median(t);
    }
    {
        std::vector<double> tc, to, td, tp;
        auto shot = desktop.allocate(std::uint32_t(w), std::uint32_t(h));
        auto back = desktop.allocate(std::uint32_t(w), std::uint32_t(h));
        if (!shot || !back) std::abort();
        platform::SurfaceSpec spec;
        spec.bounds = area;
        const auto surface = desktop.create(spec, *scene.queue);
        if (!surface) std::abort();
        for (int i = 0; i < runs; ++i) {
            anchor.copy_once();
            auto s = Clock::now();
            if (!desktop.grab(area, *shot)) std::abort();
            tc.push_back(ms_since(s));
            s = Clock::now();
            core::set_alpha_opaque(shot->data, 4);
            to.push_back(ms_since(s));
            s = Clock::now();
            core::dim_pixels(shot->data, back->data);
            td.push_back(ms_since(s));
            s = Clock::now();
            desktop.present(*surface, back->view(), std::nullopt);
            tp.push_back(ms_since(s));
        }
        desktop.destroy(*surface);
        desktop.release(std::move(*shot));
        desktop.release(std::move(*back));
        r.compose_ms = median(tc);
        r.opaque_ms = median(to);
        r.dim_ms = median(td);
        r.present_ms = median(tp);
    }
    std::vector<double> first, moves, damage;
    for (int i = 0; i < runs; ++i) {
        scene.desktop.move_pointer(core::Point{w / 2, h / 2});
        anchor.copy_once();
        const auto s = Clock::now();
        auto session =
            desktop::OverlaySession::open(*scene.env, core::CaptureMode::Region, scene.clock.now(),
                                          scene.settings, desktop::list_monitors(desktop), area);
        first.push_back(ms_since(s));
        if (!session) std::abort();
        desktop::OverlaySession& o = **session;
        // Mouse moves of a few pixels, as a hand makes them, over windows and the desktop.
        std::mt19937 rng(7);
        core::Point p{w / 2, h / 2};
        for (int k = 0; k < 60; ++k) {
            p.x = std::clamp<std::int32_t>(p.x + std::int32_t(rng() % 9) - 4, 0, w - 1);
            p.y = std::clamp<std::int32_t>(p.y + std::int32_t(rng() % 9) - 4, 0, h - 1);
            o.dispatch(platform::Event{
                .kind = platform::EventKind::MouseMove, .window = o.window(), .pos = p});
            std::int64_t px = 0;
            for (const core::Rect& d : o.state().invalid) px += d.area();
            const auto m0 = Clock::now();
            o.paint_pending();
            moves.push_back(ms_since(m0));
            damage.push_back(double(px));
        }
        // The move's own update is part of its cost too.
        for (int k = 0; k < 60; ++k) {
            p.x = (p.x + 3) % w;
            const auto m0 = Clock::now();
            o.dispatch(platform::Event{
                .kind = platform::EventKind::MouseMove, .window = o.window(), .pos = p});
            o.paint_pending();
            moves.push_back(ms_since(m0));
        }
    }
    // Every one of these finds the frame buffers an earlier overlay or grab gave back.
    r.first_paint_ms = median(first);
    r.move_ms = median(moves);
    r.move_damage_px = median(damage);
    r.memcpy_ms = median(anchor.single);
    r.parallel_memcpy_ms = median(anchor.parallel);
    r.copy_threads = dim_threads();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--cold")
        return cold_run(std::atoi(argv[2]), std::atoi(argv[3]), std::uint32_t(std::atoi(argv[4])));
    const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    std::printf("ratios to the frame copied on %u threads in the dimming's pieces (\"copy ms\")\n",
                dim_threads());
    std::printf("%-11s %9s %9s %7s %9s %7s %9s %7s %9s %7s\n", "desktop", "copy ms", "cold ms",
                "ratio", "first ms", "ratio", "w/o grab", "ratio", "move ms", "ratio");
    struct Size {
        std::int32_t w, h;
        std::uint32_t dpi;
    };
    for (const Size s : {Size{3840, 2160, 144}, Size{7680, 4320, 192}}) {
        Scene scene(s.w, s.h, s.dpi);
        Result r = measure(s.w, s.h, runs, scene);
        r.cold = measure_cold(argv[0], s.w, s.h, s.dpi, std::max(runs, 5));
        const double own = std::max(0.0, r.first_paint_ms - r.grab_ms);
        const double c = r.parallel_memcpy_ms;
        std::printf("%5dx%-5d %9.2f %9.2f %7.2f %9.2f %7.2f %9.2f %7.2f %9.3f %7.3f\n", s.w, s.h, c,
                    r.cold.paint_ms, r.cold.paint_ms / r.cold.parallel_memcpy_ms, r.first_paint_ms,
                    r.first_paint_ms / c, own, own / c, r.move_ms, r.move_ms / c);
        std::printf(
            "            (cold: in a fresh process, its own copy on %u threads %.2f ms, on one "
            "%.2f ms = %.2f x;\n"
            "             warm, one-thread copy %.2f ms: cold %.2f x, first %.2f x, w/o grab %.2f "
            "x;\n"
            "             a copy into fresh pages %.2f ms: cold %.2f x, first %.2f x;\n"
            "             grab alone %.2f ms; median damage of a move %.0f px = %.2f %% of the "
            "frame;\n"
            "             alone: compose %.2f, opaque pass %.2f, dim %.2f, present %.2f ms)\n",
            r.copy_threads, r.cold.parallel_memcpy_ms, r.cold.memcpy_ms,
            r.cold.paint_ms / r.cold.memcpy_ms, r.memcpy_ms, r.cold.paint_ms / r.memcpy_ms,
            r.first_paint_ms / r.memcpy_ms, own / r.memcpy_ms, r.fresh_copy_ms,
            r.cold.paint_ms / r.fresh_copy_ms, r.first_paint_ms / r.fresh_copy_ms, r.grab_ms,
            r.move_damage_px, 100.0 * r.move_damage_px / (double(s.w) * double(s.h)), r.compose_ms,
            r.opaque_ms, r.dim_ms, r.present_ms);
    }
    return 0;
}
