// The PNG fast mode on four threads against itself on one thread, on 3840 x 2160 pages: an
// article (a header bar, a column of text on white), a page whose top third is a photograph-like
// picture over text (the cost of its rows is far from even), a dashboard of cards, tables and
// charts, and a dark code page.
//
// Measured per page, in turn within each round so both sides see the same machine: encode_png in
// its fast mode with `threads` 1, then 4, then 1 again... (rounds alternate which goes first),
// medians of the rounds. Reported: both medians, the speed-up (one thread's time / four
// threads'), the file sizes, and whether libpng reads both files back as the very same pixels.
// The load average is printed at the start and the end: on a machine busy with other work four
// threads cannot get four cores, and the speed-up says so.
//
// Where the work lies: each of sixteen bands of rows encoded alone on one thread (its processor
// time), and from those the most the split of a page into strips allows on four free cores.
// What four busy cores cost by themselves: four one-thread encodes of the whole page at once,
// each on its own thread, against one alone (processor time per encode). The same work done
// side by side takes longer when the cores share the caches, the memory and the clock; four
// threads of one encode pay that too, whatever the split. The same for the costliest band, whose
// pixels stay in the cache: where that slows down as much, the memory is not what is shared; and
// a loop on registers alone, which shares nothing but the cores.
//
// Goal: on every page, one encode on four threads gets through at least 0.85x the pictures a
// second of four one-thread encodes run at once on four threads of their own (wall time, measured
// in the same rounds, so both sides see the same machine and the same load: the bound is what
// four busy cores give here, not a multiple of one idle core), and libpng reads both files back
// as the very same pixels. One thread's time and the speed-up over it are shown beside it.
//
// Usage: png_threads_bench [--rounds N] [--page NAME]   (run by hand; never part of the tests)
//        png_threads_bench --page NAME --only THREADS --repeat N
// The second form only encodes the page N times with THREADS threads: a steady load to watch
// with a profiler (perf record, valgrind --tool=callgrind).

#include <fmt/format.h>
#include <png.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "zv-core/gfx.h"
#include "zv-core/png.h"
#include "zv-core/text.h"

namespace {

using zv::core::Canvas;
using zv::core::Color;
using zv::core::Image;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 3840, kH = 2160;

const char* kWords =
    "The capture engine turns a request into pixels and a result: monitors and windows are "
    "grabbed, the selection overlay snaps to windows, and every image is encoded right after "
    "it is taken while the user waits for the clipboard or a preview. Saved files carry the "
    "resolution of their monitor, the creating software and the local time of the capture. ";

void text_column(Canvas& c, zv::core::Font& font, zv::core::Rect box, int seed, Color ink,
                 int line_height) {
    for (std::int32_t y = box.y, para = 0; y < box.bottom() - line_height; ++para) {
        for (int line = 0; line < 5 && y < box.bottom() - line_height; ++line, y += line_height) {
            const std::size_t start = static_cast<std::size_t>((para * 7 + line * 13 + seed) % 90);
            zv::core::draw_text(c, font, {box.x, y}, std::string(kWords + start, 110), ink);
        }
        y += line_height * 2 / 3;
    }
}

void photo_band(Image& img, std::uint32_t y0, std::uint32_t y1, std::uint32_t x0,
                std::uint32_t x1) {
    std::mt19937 rng(7);
    std::normal_distribution<float> grain(0.0f, 4.0f);
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            const float u = float(x - x0) / float(x1 - x0), v = float(y - y0) / float(y1 - y0);
            const float base = 110 + 60 * std::sin(u * 7.1f + v * 2.3f) * std::cos(v * 5.7f - u);
            const float sky = 90 * (1 - v) + 40 * std::sin(u * 19.0f) * std::sin(v * 23.0f);
            std::uint8_t* p = img.pixel(x, y);
            const float ch[3] = {base * 0.7f + 30, base * 0.9f + sky * 0.4f, base + sky * 0.8f};
            for (int k = 0; k < 3; ++k)
                p[k] = std::uint8_t(std::clamp(ch[k] + grain(rng), 0.0f, 255.0f));
            p[3] = 255;
        }
    }
}

Image article() {
    Image img = zv::core::make_image(kW, kH, Color::rgb(0xFFFFFF));
    Canvas c(img);
    auto ui = zv::core::open_font({"Segoe UI", 400, 28.0f});
    auto bold = zv::core::open_font({"Segoe UI", 600, 44.0f});
    if (!ui || !bold) return img;
    c.fill_rect({0, 0, int(kW), 128}, Color::rgb(0x24292F));
    zv::core::draw_text(c, **bold, {720, 180}, "Release notes: what changed this month",
                        Color::rgb(0x0B0B0B));
    text_column(c, **ui, {720, 280, 2400, int(kH) - 320}, 3, Color::rgb(0x202124), 40);
    return img;
}

Image hero_page() {
    Image img = zv::core::make_image(kW, kH, Color::rgb(0xFFFFFF));
    photo_band(img, 128, kH / 3, 0, kW);
    Canvas c(img);
    c.fill_rect({0, 0, int(kW), 128}, Color::rgb(0x1F2937));
    if (auto ui = zv::core::open_font({"Segoe UI", 400, 28.0f})) {
        text_column(c, **ui, {720, int(kH / 3) + 60, 2400, int(kH * 2 / 3) - 100}, 11,
                    Color::rgb(0x202124), 40);
    }
    return img;
}

Image dashboard() {
    Image img = zv::core::make_image(kW, kH, Color::rgb(0xF3F4F6));
    Canvas c(img);
    auto ui = zv::core::open_font({"Segoe UI", 400, 26.0f});
    auto bold = zv::core::open_font({"Segoe UI", 600, 34.0f});
    if (!ui || !bold) return img;
    c.fill_rect({0, 0, 480, int(kH)}, Color::rgb(0x111827));
    for (int i = 0; i < 12; ++i) {
        zv::core::draw_text(c, **ui, {60, 120 + 80 * i}, fmt::format("Section {}", i + 1),
                            Color::rgb(0xE5E7EB));
    }
    for (int card = 0; card < 6; ++card) {
        const zv::core::Rect box{560 + (card % 3) * 1080, 80 + (card / 3) * 1040, 1020, 980};
        c.fill_rounded_rect(box, 16, Color::rgb(0xFFFFFF));
        zv::core::draw_text(c, **bold, {box.x + 40, box.y + 30}, fmt::format("Report {}", card),
                            Color::rgb(0x111827));
        if (card % 2 == 0) {
            std::vector<zv::core::PointF> pts;
            for (int i = 0; i <= 48; ++i) {
                pts.push_back({float(box.x + 40 + 19 * i),
                               float(box.y + 500 - 200 * std::sin(i * 0.3f + card))});
            }
            c.draw_polyline(pts, 6, Color::rgb(0x2563EB));
            for (int i = 0; i < 10; ++i) {
                c.fill_rect({box.x + 60 + 90 * i, box.y + 900 - 30 * (i + 1), 60, 30 * (i + 1)},
                            Color::rgb(0x10B981));
            }
        } else {
            for (int row = 0; row < 20; ++row) {
                const std::int32_t y = box.y + 110 + 42 * row;
                c.fill_rect({box.x + 30, y + 38, box.w - 60, 2}, Color::rgb(0xE5E7EB));
                zv::core::draw_text(
                    c, **ui, {box.x + 40, y},
                    fmt::format("item-{:03}   {:>6} KB   {:02}:{:02}", row * 7 + card,
                                37 * row + 12, row % 24, (row * 13) % 60),
                    Color::rgb(0x374151));
            }
        }
    }
    return img;
}

Image code_page() {
    Image img = zv::core::make_image(kW, kH, Color::rgb(0x1E1E1E));
    Canvas c(img);
    auto mono = zv::core::open_font({"Consolas", 400, 26.0f});
    if (!mono) return img;
    const char* code[] = {"for (std::uint32_t y = 0; y < view.height; ++y) {",
                          "    convert_row(view.row(y), view.width, rgba, cur);",
                          "    filter.filter(cur, prev, out + y * (row_bytes + 1));",
                          "    std::swap(cur, prev);",
                          "}",
                          "return out;",
                          ""};
    const Color colours[] = {Color::rgb(0x569CD6), Color::rgb(0xD4D4D4), Color::rgb(0xCE9178),
                             Color::rgb(0x6A9955), Color::rgb(0xDCDCAA)};
    c.fill_rect({0, 0, 600, int(kH)}, Color::rgb(0x252526));
    for (int i = 0; 20 + 36 * i < int(kH) - 40; ++i) {
        zv::core::draw_text(c, **mono, {640, 20 + 36 * i}, code[i % 7], colours[i % 5]);
        zv::core::draw_text(c, **mono, {2240, 20 + 36 * i}, code[(i + 3) % 7],
                            colours[(i + 2) % 5]);
    }
    return img;
}

// The picture libpng reads back from `png`, as BGRA, or empty when it refuses it.
Image libpng_decode(const std::vector<std::uint8_t>& png) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    Image out;
    if (!png_image_begin_read_from_memory(&pi, png.data(), png.size())) return out;
    pi.format = PNG_FORMAT_BGRA;
    out.width = pi.width;
    out.height = pi.height;
    out.data.resize(PNG_IMAGE_SIZE(pi));
    if (!png_image_finish_read(&pi, nullptr, out.data.data(), 0, nullptr)) return Image{};
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The processor time of the whole process so far, every thread's.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The page faults of the whole process so far that the kernel served without reading a file
// (fresh pages being zeroed among them), a processor cost the program's own work does not show.
long minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// The processor time of the calling thread so far.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The processor time of each of `parts` equal bands of rows encoded alone on one thread
// (medians of `rounds`): how unevenly the work of a page lies along its height.
std::vector<double> band_costs(const Image& img, unsigned parts, int rounds) {
    std::vector<std::vector<double>> runs(parts);
    const std::uint32_t rows = img.height / parts;
    for (int r = 0; r < rounds; ++r) {
        for (unsigned i = 0; i < parts; ++i) {
            zv::core::ImageView v = img.view();
            v.data += std::size_t{i} * rows * v.stride;
            v.height = i + 1 == parts ? img.height - i * rows : rows;
            v.len = std::size_t{v.height} * v.stride;
            const double t0 = thread_cpu_ms();
            (void)zv::core::encode_png(v, true, 1);
            runs[i].push_back(thread_cpu_ms() - t0);
        }
    }
    std::vector<double> out;
    for (auto& r : runs) out.push_back(median(r));
    return out;
}

// Processor time of one one-thread encode of `img` alone, and of each of four run at once on four
// threads (medians of `rounds`).
struct SideBySide {
    double alone = 0;
    double four_at_once = 0;
};

SideBySide side_by_side(const zv::core::ImageView& view, int rounds) {
    std::vector<double> alone, together;
    const auto encode = [&] {
        const double t0 = thread_cpu_ms();
        (void)zv::core::encode_png(view, true, 1);
        return thread_cpu_ms() - t0;
    };
    for (int r = 0; r < rounds; ++r) {
        alone.push_back(encode());
        double each[4] = {};
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { each[t] = encode(); });
        }
        together.insert(together.end(), each, each + 4);
    }
    return {median(alone), median(together)};
}

// Processor time of a loop that touches no memory (about 60 ms of one core), alone and each of
// four at once: where four at once take longer, the cores themselves slow down when four are
// busy (their clock, or cores the host shares between two of ours), whatever the program does.
SideBySide registers_only(int rounds) {
    const auto spin = [] {
        const double t0 = thread_cpu_ms();
        std::uint64_t x = 88172645463325252ull;
        for (int i = 0; i < 30'000'000; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        volatile std::uint64_t keep = x;
        (void)keep;
        return thread_cpu_ms() - t0;
    };
    std::vector<double> alone, together;
    for (int r = 0; r < rounds; ++r) {
        alone.push_back(spin());
        double each[4] = {};
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { each[t] = spin(); });
        }
        together.insert(together.end(), each, each + 4);
    }
    return {median(alone), median(together)};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    std::string only_page;
    int only_threads = 0, repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) break;
        if (arg == "--rounds")
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--page")
            only_page = argv[++i];
        else if (arg == "--only")
            only_threads = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--repeat")
            repeat = std::max(1, std::atoi(argv[++i]));
    }
    struct Page {
        const char* name;
        Image image;
    };
    std::vector<Page> pages;
    pages.push_back({"article", article()});
    pages.push_back({"hero-photo-and-text", hero_page()});
    pages.push_back({"dashboard", dashboard()});
    pages.push_back({"dark-code", code_page()});
    if (!only_page.empty()) {
        std::erase_if(pages, [&](const Page& p) { return p.name != only_page; });
        if (pages.empty()) {
            fmt::print(stderr, "no page named {}\n", only_page);
            return 2;
        }
    }
    if (only_threads > 0) {
        const double c0 = cpu_ms();
        const auto t0 = Clock::now();
        for (int r = 0; r < repeat; ++r)
            (void)zv::core::encode_png(pages[0].image.view(), true, unsigned(only_threads));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        fmt::print("{} x {} on {} threads: {:.2f} ms each, {:.2f} processor ms each (load {})\n",
                   repeat, pages[0].name, only_threads, ms / repeat, (cpu_ms() - c0) / repeat,
                   zv::bench::load_text());
        return 0;
    }
    fmt::print("PNG fast mode, 4 threads against 1, {}x{}, medians of {} interleaved rounds\n", kW,
               kH, rounds);
    fmt::print("load average at the start: {}\n", zv::bench::load_text());
    const SideBySide cores = registers_only(5);
    fmt::print(
        "a loop on registers alone, processor ms: {:.2f} alone, {:.2f} each of four at once "
        "({:.2f}x)\n",
        cores.alone, cores.four_at_once, cores.four_at_once / cores.alone);
    fmt::print("{:<22} {:>10} {:>10} {:>9} {:>11} {:>11}  {}\n", "page", "1 thr ms", "4 thr ms",
               "speed-up", "bytes 1thr", "bytes 4thr", "libpng reads back");
    bool goal = true;
    std::vector<double> bounds;
    for (const Page& p : pages) {
        std::vector<double> one, four;
        std::size_t bytes1 = 0, bytes4 = 0;
        std::vector<double> cpu_one, cpu_four, faults_one, faults_four;
        const auto time = [&](unsigned threads) {
            const long f0 = minor_faults();
            const double c0 = cpu_ms();
            const auto t0 = Clock::now();
            const auto out = zv::core::encode_png(p.image.view(), true, threads);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            (threads == 1 ? cpu_one : cpu_four).push_back(cpu_ms() - c0);
            (threads == 1 ? faults_one : faults_four).push_back(double(minor_faults() - f0));
            (threads == 1 ? bytes1 : bytes4) = out ? out->size() : 0;
            return ms;
        };
        // Four one-thread encodes of the page at once, each on its own thread: the wall time from
        // before the threads start until the last has ended.
        std::vector<double> four_at_once;
        const auto at_once = [&] {
            const auto t0 = Clock::now();
            {
                std::vector<std::jthread> threads;
                for (int t = 0; t < 4; ++t)
                    threads.emplace_back(
                        [&] { (void)zv::core::encode_png(p.image.view(), true, 1); });
            }
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        (void)time(1);  // warm: page faults of first use are nobody's cost
        (void)time(4);
        (void)at_once();
        cpu_one.clear();
        cpu_four.clear();
        faults_one.clear();
        faults_four.clear();
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                one.push_back(time(1));
                four.push_back(time(4));
                four_at_once.push_back(at_once());
            } else {
                four_at_once.push_back(at_once());
                four.push_back(time(4));
                one.push_back(time(1));
            }
        }
        const auto png1 = zv::core::encode_png(p.image.view(), true, 1);
        const auto png4 = zv::core::encode_png(p.image.view(), true, 4);
        const bool exact =
            png1 && png4 && libpng_decode(*png1) == p.image && libpng_decode(*png4) == p.image;
        const double m1 = median(one), m4 = median(four);
        const double up = m1 / m4;
        // Pictures a second: one encode on four threads against four one-thread encodes at once.
        const double m4x1 = median(four_at_once);
        const double share = (1000.0 / m4) / (4 * 1000.0 / m4x1);
        fmt::print("{:<22} {:>10.2f} {:>10.2f} {:>8.2f}x {:>11} {:>11}  {}\n", p.name, m1, m4, up,
                   bytes1, bytes4, exact ? "yes" : "NO");
        fmt::print(
            "{:<22} four one-thread encodes at once: {:.2f} ms for the four ({:.1f} pictures/s); "
            "4 threads {:.1f} pictures/s = {:.2f}x that bound\n",
            "", m4x1, 4 * 1000.0 / m4x1, 1000.0 / m4, share);
        bounds.push_back(share);
        // Processor time: the work four threads add over one, and the cores they got.
        const double c1 = median(cpu_one), c4 = median(cpu_four);
        fmt::print(
            "{:<22} processor ms: 1 thr {:.2f}, 4 thr {:.2f} ({:.2f}x the work), {:.2f} "
            "cores busy on average while 4 threads ran; page faults {:.0f} and {:.0f}\n",
            "", c1, c4, c4 / c1, c4 / m4, median(faults_one), median(faults_four));
        if (!(share >= 0.85 && exact)) goal = false;
        const SideBySide sbs = side_by_side(p.image.view(), std::max(3, rounds / 2));
        fmt::print(
            "{:<22} one-thread encodes, processor ms: {:.2f} alone, {:.2f} each of four at once "
            "({:.2f}x)\n",
            "", sbs.alone, sbs.four_at_once, sbs.four_at_once / sbs.alone);
        // Where the work lies: sixteen bands of rows, each encoded alone.
        const std::vector<double> bands = band_costs(p.image, 16, 3);
        std::string shown;
        double total = 0;
        for (const double b : bands) {
            shown += fmt::format(" {:.1f}", b);
            total += b;
        }
        double worst_quarter = 0;
        for (unsigned q = 0; q < 4; ++q) {
            double quarter = 0;
            for (unsigned i = 0; i < 4; ++i) quarter += bands[q * 4 + i];
            worst_quarter = std::max(worst_quarter, quarter);
        }
        // With four free cores: four equal strips end with the costliest quarter; sixteen strips
        // taken in turn by four threads end when the last thread runs out of strips.
        std::vector<double> busy(4, 0.0);
        for (const double b : bands) *std::min_element(busy.begin(), busy.end()) += b;
        const double taken_in_turn = *std::max_element(busy.begin(), busy.end());
        fmt::print(
            "{:<22} 16 bands alone, processor ms:{}; the costliest quarter holds {:.0f}% "
            "of the work\n",
            "", shown, 100 * worst_quarter / total);
        fmt::print(
            "{:<22} on four free cores the split allows at most {:.2f}x with four equal "
            "strips, {:.2f}x with sixteen taken in turn\n",
            "", total / worst_quarter, total / taken_in_turn);
        // The costliest band's pixels (2 MB) stay in the shared cache: four encodes of it at once
        // contend for the cores' clock and the cache but hardly for the memory.
        const auto costliest =
            unsigned(std::max_element(bands.begin(), bands.end()) - bands.begin());
        zv::core::ImageView band = p.image.view();
        band.data += std::size_t{costliest} * (kH / 16) * band.stride;
        band.height = kH / 16;
        band.len = std::size_t{band.height} * band.stride;
        const SideBySide in_cache = side_by_side(band, std::max(9, rounds * 2));
        fmt::print(
            "{:<22} the same for the costliest band alone: {:.2f} alone, {:.2f} each of four at "
            "once ({:.2f}x)\n",
            "", in_cache.alone, in_cache.four_at_once, in_cache.four_at_once / in_cache.alone);
    }
    fmt::print("load average at the end: {}\n", zv::bench::load_text());
    fmt::print(
        "Goal (4 threads >= 0.85x the throughput of four one-thread encodes at once on every "
        "page, read back exactly): {} (lowest {:.2f}x)\n",
        goal ? "met" : "NOT met",
        bounds.empty() ? 0.0 : *std::min_element(bounds.begin(), bounds.end()));
    return 0;
}
