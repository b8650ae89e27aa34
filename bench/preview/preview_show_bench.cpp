// How long the preview card takes to appear after a capture, on a private Xvfb, against showing
// an already-loaded hidden window of the same size.
//
// The card: the real program (started to the tray in a private home; its card's window is built,
// hidden, a moment after the start, or by a first capture that comes before then, and kept loaded
// after), on two roads: `zarvelle capture fullscreen` from a second copy (the command road), and a
// region dragged in the overlay that the region hotkey opened, timed from the mouse button's
// release (the region road). Each program takes kShows cards on each road, the road it begins
// with changing from program to program, so that the first card after a start is seen on both.
// Clocks:
//   - what the user feels: from the moment the capture command is given (the second copy
//     started) to the card's first showing on the screen ("seen") and to its last change there
//     ("painted": the page has painted what it shows; the card has no close timer here, so it
//     then stays still): the grab, the encoding, the history entry and the hand-over included;
//   - on the region road, from the button's release to the same;
//   - the card's own part: the same from the log line at which the capture hands over to its card
//     ("preview window: showing", Unix ms), which the ratio to the reference is taken on.
// The reference: a bare GTK + WebKitGTK program (bench/common/bare_webkit.cpp --hidden) whose
// window of the card's size has loaded a plain page while hidden, then shown; measured from the
// show request (the line written to it) to seen and painted, the same way.
// Both are watched on the screen itself: the window's rectangle is sampled by GetImage in a tight
// loop from before the request on, so a window mapped for the show and one that was on the screen
// all along with nothing of it shown are timed alike.
// Card and reference run in turn: a program with its cards, then a reference window with its
// shows, kPrograms rounds, so that both see the same machine. First shows of a window and later
// shows are reported apart: a window's first show also builds what its later shows reuse.
//
// Goals: the card's time to painted (from the hand-over) at most 2 times the reference's, for each;
// the command road's later cards (from the command) at most 3 times the region road's (from the
// release); on each road the first card after a start at most 2 times a later one.
//
// Each program also opens its main window and the viewer (second starts, the viewer's with a
// picture), watched from before the request on at most a few milliseconds apart: each must come
// on the screen with its page painted (the first look at it that differs from the screen before
// shows more than a background), mapped only after its first paint.
//
//   preview_show_bench [--main-open] [programs]   (default 6 programs)
//
// With --main-open each program opens its main window before its first card (moved to the
// screen's top-left corner, clear of the card's place) and keeps it open: the cards are then shown
// while the main window's page takes each capture's news.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "tests/support/fake_input.h"
#include "tests/support/program.h"
#include "tests/support/window_watch.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/image.h"
#include "zv-core/png.h"

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
using zv::test::X11Client;

constexpr int kPrograms = 6;  // by default
constexpr int kShows = 3;
// A window counts as painted once it has not changed for this long.
constexpr auto kStill = 1500ms;

double ms_between(SysClock::time_point a, SysClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Seen {
    SysClock::time_point shown;    // the rectangle's first change on the screen
    SysClock::time_point painted;  // its last change
};

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

std::size_t hash_of(const std::vector<std::uint32_t>& px) {
    return std::hash<std::string_view>{}(
        {reinterpret_cast<const char*>(px.data()), px.size() * sizeof px[0]});
}

// Samples a rectangle of the screen on a connection of its own, from its start until the
// rectangle, once changed, has been still for kStill (or 30 s have passed).
class ScreenWatch {
public:
    // Pictures of the rectangle in `ignored` (their hashes) count as no change until it first shows
    // something else: the dimmed overlay, and the screen it leaves behind.
    ScreenWatch(const std::string& display, Area area, std::vector<std::size_t> ignored = {})
        : m_area(area) {
        std::promise<void> armed;
        auto first = armed.get_future();
        m_thread = std::thread([this, display, ignored = std::move(ignored),
                                armed = std::move(armed)]() mutable {
            X11Client x(display);
            auto px = x.screen(m_area.x, m_area.y, m_area.width, m_area.height);
            const std::size_t before = hash_of(px);
            armed.set_value();
            const auto start = SysClock::now();
            std::size_t last = before;
            while (SysClock::now() - start < 30s) {
                px = x.screen(m_area.x, m_area.y, m_area.width, m_area.height);
                const auto now = SysClock::now();
                if (const std::size_t h = hash_of(px); h != last) {
                    last = h;
                    if (!m_seen && std::find(ignored.begin(), ignored.end(), h) != ignored.end())
                        continue;
                    if (!m_seen) m_seen = Seen{now, now};
                    m_seen->painted = now;
                } else if (m_seen && now - m_seen->painted >= kStill) {
                    break;
                }
            }
            m_last = std::move(px);
        });
        first.wait();
    }
    ~ScreenWatch() {
        if (m_thread.joinable()) m_thread.join();
    }

    // When the rectangle changed first and last; none when it never changed or ended as a plain
    // fill (a window still blank counts as not shown).
    std::optional<Seen> result() {
        m_thread.join();
        if (!m_seen) return std::nullopt;
        std::sort(m_last.begin(), m_last.end());
        if (std::unique(m_last.begin(), m_last.end()) - m_last.begin() < 8) return std::nullopt;
        return m_seen;
    }

private:
    Area m_area;
    std::optional<Seen> m_seen;
    std::vector<std::uint32_t> m_last;
    std::thread m_thread;
};

// The rectangle on the screen of the top-level window whose role is `role`, waiting for it to be
// built.
std::optional<Area> area_of(X11Client& x, const std::string& role) {
    const auto end = SysClock::now() + 60s;
    while (SysClock::now() < end) {
        const auto found = x.windows_with("WM_WINDOW_ROLE", role);
        if (!found.empty()) {
            const auto g = x.geometry(found.front());
            if (g) return Area{(*g)[0], (*g)[1], (*g)[2], (*g)[3]};
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Polls until the rectangle shows `pixels` again; false after `bound`.
bool wait_screen(X11Client& x, Area a, const std::vector<std::uint32_t>& pixels,
                 std::chrono::milliseconds bound) {
    const auto end = SysClock::now() + bound;
    while (x.screen(a.x, a.y, a.width, a.height) != pixels) {
        if (SysClock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The Unix ms of the last log line holding `needle`.
std::optional<std::uint64_t> last_log_time(const std::string& log, const std::string& needle) {
    std::istringstream in(log);
    std::optional<std::uint64_t> at;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) at = std::strtoull(line.c_str(), nullptr, 10);
    return at;
}

// How the main window and the viewer came on the screen, over the programs.
struct FirstPaints {
    std::vector<double> painted;   // ms from the request to the page on the screen
    std::vector<double> interval;  // ms between looks while the window was mapped
    int windows = 0, blank = 0;    // windows watched; those seen blank on the screen
};

std::filesystem::path write_picture(const std::filesystem::path& dir) {
    zv::core::Image image{480, 320, std::vector<std::uint8_t>(480 * 320 * 4)};
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 255;
        }
    const auto png = zv::core::encode_png(image.view(), true);
    const auto file = dir / "picture.png";
    if (png)
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
    return file;
}

// Opens the window through a second start and watches it come on the screen.
bool watch_first_paint(const zv::test::Xvfb& xvfb, const zv::test::Program& app,
                       const std::string& role, const std::vector<std::string>& args, int run,
                       FirstPaints& out) {
    zv::test::WindowWatch watch(xvfb.display(), role, 1600, 1000, std::chrono::seconds(60));
    const auto asked = std::chrono::steady_clock::now();
    if (app.run_second(args) != 0) return false;
    const auto seen = watch.result();
    if (!seen.painted) {
        std::fprintf(stderr, "preview_show_bench: the %s window never showed its page\n",
                     role.c_str());
        return false;
    }
    ++out.windows;
    if (!seen.blank.empty()) ++out.blank;
    const double painted =
        std::chrono::duration<double, std::milli>(seen.painted_at - asked).count();
    out.painted.push_back(painted);
    if (seen.looks > 1)
        out.interval.push_back(
            std::chrono::duration<double, std::milli>(seen.painted_at - seen.mapped_at).count() /
            (seen.looks - 1));
    std::printf("  program %d %s window: page on the screen %.1f ms after the request, %s\n",
                run + 1, role.c_str(), painted,
                seen.blank.empty() ? "never blank" : ("seen blank: " + seen.blank).c_str());
    std::fflush(stdout);
    return true;
}

struct Timing {
    std::vector<double> seen, painted;
    std::vector<double> felt_seen, felt_painted;  // the card's, from the command or the release
    int width = 0, height = 0;                    // of the window
};

// The region road's first card after a start and its later ones.
struct RegionTimings {
    Timing first, again;
};

// Until the rectangle differs from `pixels`; false after `bound`.
bool wait_changed(X11Client& x, Area a, const std::vector<std::uint32_t>& pixels,
                  std::chrono::milliseconds bound) {
    const auto end = SysClock::now() + bound;
    while (x.screen(a.x, a.y, a.width, a.height) == pixels) {
        if (SysClock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The program's card: a fresh program with kShows captures. Its first card is its first show of
// the window; each later one follows a card closed with Escape.
bool measure_card(const zv::test::Xvfb& xvfb, int run, bool main_open, Timing& first, Timing& again,
                  RegionTimings& region, FirstPaints& paints) {
    {
        zv::test::Program app;
        std::filesystem::create_directories(app.home() / "config" / "com.orrindale.zarvelle");
        std::ofstream(app.home() / "config" / "com.orrindale.zarvelle" / "config.json")
            << R"({"capture": {"showPreview": true, "previewSeconds": 0}})";
        if (!app.start({.display = xvfb.display(),
                        .args = {"--tray"},
                        .env = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                {"GSETTINGS_BACKEND", "memory"}}})) {
            std::fprintf(stderr, "preview_show_bench: %s\n", app.error().c_str());
            return false;
        }
        X11Client x(xvfb.display());
        // Give the program's start time to settle first.
        std::this_thread::sleep_for(4s);
        if (main_open) {
            if (app.run_second({}) != 0 || !area_of(x, "main")) {
                std::fprintf(stderr, "preview_show_bench: the main window did not open\n");
                return false;
            }
            const auto main = x.windows_with("WM_WINDOW_ROLE", "main");
            if (main.empty() ||
                !zv::test::xdotool(xvfb.display(),
                                   "windowmove " + std::to_string(main.front()) + " 0 0")) {
                std::fprintf(stderr, "preview_show_bench: the main window did not move\n");
                return false;
            }
            std::this_thread::sleep_for(3s);
        }
        // The card's place: the bottom-right corner of the screen (the work area here), 16 pixels
        // in, 360 x 268 at 96 dpi. Its window is built ahead of the first card; the place is
        // checked against it once that card is there.
        std::optional<Area> area = Area{1600 - 16 - 360, 1000 - 16 - 268, 360, 268};
        const auto blank = x.screen(area->x, area->y, area->width, area->height);
        zv::test::FakeInput user(xvfb.display());
        const auto print = user.keycode(0xFF61);  // XK_Print: the region hotkey
        if (!user.ok() || !print) {
            std::fprintf(stderr, "preview_show_bench: no fake input or no Print key\n");
            return false;
        }
        const auto close_card = [&] {
            // Escape on the focused card closes it.
            const auto card = x.windows_with("WM_WINDOW_ROLE", "preview");
            const std::string id = card.empty() ? "0" : std::to_string(card.front());
            if (!zv::test::xdotool(xvfb.display(), "windowfocus --sync " + id + " key Escape") ||
                !wait_screen(x, *area, blank, 10s)) {
                std::fprintf(stderr, "preview_show_bench: the card did not close\n");
                return false;
            }
            std::this_thread::sleep_for(1s);
            return true;
        };
        // The region road: the overlay from the hotkey, a region dragged far from the card's place,
        // timed from the button's release to the card on the screen.
        const auto region_road = [&](bool first_of_program) {
            for (int show = 0; show < kShows; ++show) {
                user.move(200, 200);
                user.settle();
                user.tap(*print);
                if (!wait_changed(x, *area, blank, 30s)) {
                    std::fprintf(stderr, "preview_show_bench: no overlay\n");
                    return false;
                }
                std::this_thread::sleep_for(500ms);
                const auto dimmed = x.screen(area->x, area->y, area->width, area->height);
                user.button(1, true);
                user.move(320, 260);
                user.move(600, 420);
                user.settle();
                std::this_thread::sleep_for(200ms);
                ScreenWatch watch(xvfb.display(), *area, {hash_of(blank), hash_of(dimmed)});
                const auto released = SysClock::now();
                user.button(1, false);
                user.settle();
                const auto seen = watch.result();
                const std::string log = app.wait_for_log("preview window: showing");
                const auto from = last_log_time(log, "preview window: showing");
                if (!seen || !from) {
                    std::fprintf(stderr, "preview_show_bench: the region's card was not seen\n");
                    return false;
                }
                Timing& out = first_of_program && show == 0 ? region.first : region.again;
                const auto start = SysClock::time_point(std::chrono::milliseconds(*from));
                out.seen.push_back(ms_between(start, seen->shown));
                out.painted.push_back(ms_between(start, seen->painted));
                out.felt_seen.push_back(ms_between(released, seen->shown));
                out.felt_painted.push_back(ms_between(released, seen->painted));
                std::printf(
                    "  program %d region card %d: painted %.1f ms after the hand-over, "
                    "%.1f ms after the release\n",
                    run + 1, show + 1, out.painted.back(), out.felt_painted.back());
                std::fflush(stdout);
                if (!close_card()) return false;
            }
            return true;
        };
        const bool region_first = run % 2 == 1;
        if (region_first && !region_road(true)) return false;
        for (int show = 0; show < kShows; ++show) {
            ScreenWatch watch(xvfb.display(), *area);
            const auto asked = SysClock::now();
            if (app.run_second({"capture", "fullscreen"}) != 0) {
                std::fprintf(stderr, "preview_show_bench: the second copy failed\n");
                return false;
            }
            const auto seen = watch.result();
            if (show == 0 && !region_first) {
                const auto built = area_of(x, "preview");
                if (!built || built->x != area->x || built->y != area->y ||
                    built->width != area->width || built->height != area->height) {
                    std::fprintf(stderr, "preview_show_bench: the card is not where expected\n");
                    return false;
                }
            }
            const std::string log = app.wait_for_log("preview window: showing");
            const auto from = last_log_time(log, "preview window: showing");
            if (!seen || !from) {
                std::fprintf(stderr, "preview_show_bench: the card was not seen\n%s", log.c_str());
                return false;
            }
            Timing& out = show == 0 && !region_first ? first : again;
            const auto start = SysClock::time_point(std::chrono::milliseconds(*from));
            out.seen.push_back(ms_between(start, seen->shown));
            out.painted.push_back(ms_between(start, seen->painted));
            out.felt_seen.push_back(ms_between(asked, seen->shown));
            out.felt_painted.push_back(ms_between(asked, seen->painted));
            out.width = area->width;
            out.height = area->height;
            std::printf(
                "  program %d card %d: seen %.1f ms, painted %.1f ms after the hand-over; "
                "painted %.1f ms after the command\n",
                run + 1, show + 1, out.seen.back(), out.painted.back(), out.felt_painted.back());
            std::fflush(stdout);
            if (!close_card()) return false;
        }
        if (!region_first && !region_road(false)) return false;
        const auto picture = write_picture(app.home() / "cwd");
        if ((!main_open && !watch_first_paint(xvfb, app, "main", {}, run, paints)) ||
            !watch_first_paint(xvfb, app, "viewer", {picture.string()}, run, paints))
            return false;
        app.stop();
    }
    return true;
}

// The reference: bench/common/bare_webkit.cpp --hidden, a bare GTK + WebKitGTK program whose
// window of the card's size has loaded a plain page while hidden; it shows the window on each
// "show" written to its input and hides it on each "hide".
class BareWindow {
public:
    BareWindow(const std::string& display, int width, int height, int x, int y) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
            ::setenv("GSETTINGS_BACKEND", "memory", 1);
            const std::string w = std::to_string(width), h = std::to_string(height),
                              sx = std::to_string(x), sy = std::to_string(y);
            ::execl(ZV_BARE_WEBKIT_PROGRAM, ZV_BARE_WEBKIT_PROGRAM, "--hidden", w.c_str(),
                    h.c_str(), sx.c_str(), sy.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }
    ~BareWindow() {
        if (m_input >= 0) ::close(m_input);
        if (m_output >= 0) ::close(m_output);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    // Until the program says its page has loaded (60 s at most).
    bool ready() {
        pollfd p{m_output, POLLIN, 0};
        if (m_pid <= 0 || ::poll(&p, 1, 60'000) != 1) return false;
        char line[16] = {};
        return ::read(m_output, line, sizeof line - 1) > 0 &&
               std::string_view(line).starts_with("ready");
    }
    bool send(std::string_view command) {
        const std::string line = std::string(command) + "\n";
        return ::write(m_input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

private:
    pid_t m_pid = -1;
    int m_input = -1, m_output = -1;
};

// The card and the reference in turn: each round a program with its cards, then the bare
// program's hidden, loaded window of the card's size, shown kShows times.
bool measure_both(const zv::test::Xvfb& xvfb, int programs, bool main_open, Timing& card_first,
                  Timing& card_again, RegionTimings& region, Timing& first, Timing& again,
                  FirstPaints& paints) {
    for (int run = 0; run < programs; ++run) {
        if (!measure_card(xvfb, run, main_open, card_first, card_again, region, paints))
            return false;
        const int width = card_first.width, height = card_first.height;
        BareWindow bare(xvfb.display(), width, height, 40, 40);
        if (!bare.ready()) {
            std::fprintf(stderr, "preview_show_bench: the bare window never loaded\n");
            return false;
        }
        std::this_thread::sleep_for(2s);
        for (int show = 0; show < kShows; ++show) {
            ScreenWatch watch(xvfb.display(), Area{40, 40, width, height});
            const auto start = SysClock::now();
            if (!bare.send("show")) return false;
            const auto seen = watch.result();
            if (!seen) {
                std::fprintf(stderr, "preview_show_bench: the bare window was not seen\n");
                return false;
            }
            Timing& out = show == 0 ? first : again;
            out.seen.push_back(ms_between(start, seen->shown));
            out.painted.push_back(ms_between(start, seen->painted));
            std::printf("  reference %d show %d: seen %.1f ms, painted %.1f ms\n", run + 1,
                        show + 1, out.seen.back(), out.painted.back());
            std::fflush(stdout);
            if (!bare.send("hide")) return false;
            std::this_thread::sleep_for(1s);
        }
    }
    return true;
}

void report(const char* what, const Timing& card, const Timing& plain) {
    const double card_paint = median(card.painted), plain_paint = median(plain.painted);
    std::printf("%s\n", what);
    std::printf("  card:      seen %8.1f ms, painted %8.1f ms after the capture command\n",
                median(card.felt_seen), median(card.felt_painted));
    std::printf("  card:      seen %8.1f ms, painted %8.1f ms after the capture's hand-over\n",
                median(card.seen), card_paint);
    std::printf("  reference: seen %8.1f ms, painted %8.1f ms after the show request\n",
                median(plain.seen), plain_paint);
    std::printf("  ratio (painted, from the hand-over): %.2fx (goal at most 2x)\n",
                card_paint / plain_paint);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kW = 1600, kH = 1000;
    bool main_open = false;
    int programs = kPrograms;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--main-open")
            main_open = true;
        else
            programs = std::max(1, std::atoi(argv[i]));
    }
    zv::test::Xvfb xvfb({.width = kW, .height = kH});
    if (!xvfb.ok()) {
        std::fprintf(stderr, "preview_show_bench: %s\n", xvfb.error().c_str());
        return 1;
    }
    std::printf(
        "preview card against a bare GTK + WebKitGTK program's already-loaded hidden window, %d "
        "programs (windows) with %d "
        "shows on each road, on Xvfb %dx%d%s; load average at the start: %s\n",
        programs, kShows, kW, kH, main_open ? ", the main window open" : "",
        zv::bench::load_text().c_str());
    // Two windows of another program side by side over the screen: the region is dragged over
    // the left one, which the overlay shows undimmed while the pointer is on it, and the card's
    // place is on the right one, whose dimming shows when the overlay is there.
    X11Client background(xvfb.display());
    background.window(0, 0, kW / 2, kH, 0x406080, "Left", true);
    background.window(kW / 2, 0, kW / 2, kH, 0xC0C0C0, "Right", true);
    Timing card_first, card_again, plain_first, plain_again;
    RegionTimings region;
    FirstPaints paints;
    if (!measure_both(xvfb, programs, main_open, card_first, card_again, region, plain_first,
                      plain_again, paints))
        return 1;
    std::printf("load average at the end: %s\n", zv::bench::load_text().c_str());
    std::printf("medians (windows of %d x %d)\n", card_first.width, card_first.height);
    report("first show of the window (command road)", card_first, plain_first);
    report("later shows (command road)", card_again, plain_again);
    const double cmd_first = median(card_first.felt_painted),
                 cmd_again = median(card_again.felt_painted);
    const double reg_first = median(region.first.felt_painted),
                 reg_again = median(region.again.felt_painted);
    std::printf("to the painted card, medians:\n");
    std::printf("  command road, from the command:  first %8.1f ms, later %8.1f ms (%.2fx)\n",
                cmd_first, cmd_again, cmd_first / cmd_again);
    std::printf("  region road, from the release:   first %8.1f ms, later %8.1f ms (%.2fx)\n",
                reg_first, reg_again, reg_first / reg_again);
    std::printf("  region road, from the hand-over: first %8.1f ms, later %8.1f ms\n",
                median(region.first.painted), median(region.again.painted));
    const double roads = cmd_again / reg_again;
    std::printf("goal, command road at most 3x the region road (later cards): %.2fx, %s\n", roads,
                roads <= 3 ? "met" : "NOT met");
    std::printf("goal, first card at most 2x a later one: command %.2fx, region %.2fx, %s\n",
                cmd_first / cmd_again, reg_first / reg_again,
                cmd_first / cmd_again <= 2 && reg_first / reg_again <= 2 ? "met" : "NOT met");
    std::printf(
        "main window and viewer: %d of %d came on the screen painted (never blank); page on the "
        "screen %.1f ms after the request (median), looks %.1f ms apart (median)\n",
        paints.windows - paints.blank, paints.windows, median(paints.painted),
        median(paints.interval));
    return 0;
}
