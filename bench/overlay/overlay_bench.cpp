// The selection overlay on a 3840 x 2160 and a 7680 x 4320 simulated desktop:
//   - request to the overlay's first complete paint (grab, window list, dimming, layout, full
//     paint, present), with and without the grab itself (the simulated desktop composes the
//     screen for every grab, which a real screen does not); the median over the runs that find
//     the frame buffers the last overlay gave back, and apart the very first one, which finds none;
//   - one mouse-move repaint (hover, layout, damage, paint of the damaged rectangles, present);
//   - what a first paint is made of: the grab's composition, the dimming and the present, each
//     timed alone on the same frame (and the opaque pass a plain grab would need after it);
// each as a ratio to copying the frame once with memcpy into a buffer already in use (timed just
// before every measured step, so that both see the same load on the machine), and beside it the
// same copy into fresh pages (mapped anew for every run, so the allocator cannot hand back the
// block it just freed). Medians of several runs, wall time.
//
//   overlay_bench [runs]

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "zv-core/desktop/overlay.h"
#include "zv-core/desktop/overlay_state.h"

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

struct Result {
    double memcpy_ms;
    double fresh_copy_ms;  // the same copy into pages mapped for it, never touched before
    double first_paint_ms;
    double cold_first_paint_ms;  // the first overlay of the run, before any buffer was kept
    double grab_ms;
    // What one first paint is made of, each part timed alone on the same frame.
    double compose_ms;  // the screen's pixels copied into the grab's buffer
    double opaque_ms;   // the separate pass forcing the fourth byte, where the grab leaves it
    double dim_ms;      // the dimmed background into the back buffer
    double present_ms;  // the back buffer shown on the surface
    double move_ms;
    double move_damage_px;
};

Result measure(std::int32_t w, std::int32_t h, std::uint32_t dpi, int runs) {
    platform::sim::SimClock clock;
    platform::sim::SimDesktop desktop;
    platform::sim::SimClipboard clipboard;
    auto queue = clock.make_queue();
    platform::sim::SimMonitor m;
    m.device = "DP-1";
    m.bounds = platform::Edges{0, 0, w, h};
    m.work = platform::Edges{0, 0, w, h - 40};
    m.dpi = dpi;
    m.primary = true;
    desktop.set_monitors({m});
    // A few windows, as on a working desktop.
    for (int i = 0; i < 6; ++i) {
        platform::sim::SimWindowSpec s;
        s.title = "Window " + std::to_string(i);
        s.pid = 2000 + std::uint32_t(i);
        const std::int32_t x = w / 10 * (i + 1) / 2, y = h / 12 * (i + 1) / 2;
        s.frame = platform::Edges{x, y, x + w / 3, y + h / 3};
        s.content = noise(std::uint32_t(w / 3), std::uint32_t(h / 3), std::uint32_t(i));
        desktop.add_window(s);
    }
    desktop::ServiceSettings settings;
    settings.overlay.hint = "Drag to select · Enter to capture · Esc to cancel";
    settings.overlay.show_magnifier = true;
    settings.overlay.show_crosshair = true;
    settings.overlay.detect_windows = true;
    const desktop::OverlayEnv env{desktop,   desktop, desktop, desktop, clock,
                                  clipboard, *queue,  {},      {}};
    const core::Rect area = desktop.virtual_screen();

    Result r{};
    // The anchor is timed just before every measured step, so that both see the same load on
    // the machine.
    const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
    std::vector<std::uint8_t> a(bytes, 1), b(bytes, 2);
    std::vector<double> anchor;
    const auto copy_once = [&] {
        const auto s = Clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        anchor.push_back(ms_since(s));
    };
    {
        std::vector<double> t;
        for (int i = 0; i < std::max(runs, 5); ++i) {
            const auto s = Clock::now();
            void* fresh =
                ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (fresh == MAP_FAILED) std::abort();
            std::memcpy(fresh, a.data(), bytes);
            t.push_back(ms_since(s));
            ::munmap(fresh, bytes);
        }
        r.fresh_copy_ms = median(t);
    }
    {
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) {
            copy_once();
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
        const auto surface = desktop.create(spec, *queue);
        if (!surface) std::abort();
        for (int i = 0; i < runs; ++i) {
            copy_once();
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
        desktop.move_pointer(core::Point{w / 2, h / 2});
        copy_once();
        const auto s = Clock::now();
        auto session =
            desktop::OverlaySession::open(env, core::CaptureMode::Region, clock.now(), settings,
                                          desktop::list_monitors(desktop), area);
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
    // The first run finds no frame buffers kept yet; the others reuse those the last one left.
    r.cold_first_paint_ms = first.front();
    if (first.size() > 1) first.erase(first.begin());
    r.first_paint_ms = median(first);
    r.move_ms = median(moves);
    r.move_damage_px = median(damage);
    r.memcpy_ms = median(anchor);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    std::printf("%-11s %10s %12s %10s %12s %10s %12s %10s\n", "desktop", "memcpy ms", "first ms",
                "ratio", "w/o grab", "ratio", "move ms", "ratio");
    struct Size {
        std::int32_t w, h;
        std::uint32_t dpi;
    };
    for (const Size s : {Size{3840, 2160, 144}, Size{7680, 4320, 192}}) {
        const Result r = measure(s.w, s.h, s.dpi, runs);
        const double own = std::max(0.0, r.first_paint_ms - r.grab_ms);
        std::printf("%5dx%-5d %10.2f %12.2f %10.2f %12.2f %10.2f %12.3f %10.3f\n", s.w, s.h,
                    r.memcpy_ms, r.first_paint_ms, r.first_paint_ms / r.memcpy_ms, own,
                    own / r.memcpy_ms, r.move_ms, r.move_ms / r.memcpy_ms);
        std::printf(
            "            (grab alone %.2f ms; a copy into fresh pages %.2f ms, the first "
            "paint is %.2f of those, %.2f w/o grab;\n             the very first overlay, "
            "with no buffers kept yet, %.2f ms = %.2f x memcpy, %.2f x the fresh copy;\n"
            "             median damage of a move %.0f px = %.2f %% of the frame;\n"
            "             alone: compose %.2f, opaque pass %.2f, dim %.2f, present %.2f ms)\n",
            r.grab_ms, r.fresh_copy_ms, r.first_paint_ms / r.fresh_copy_ms, own / r.fresh_copy_ms,
            r.cold_first_paint_ms, r.cold_first_paint_ms / r.memcpy_ms,
            r.cold_first_paint_ms / r.fresh_copy_ms, r.move_damage_px,
            100.0 * r.move_damage_px / (double(s.w) * double(s.h)), r.compose_ms, r.opaque_ms,
            r.dim_ms, r.present_ms);
    }
    return 0;
}
