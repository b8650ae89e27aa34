// The lossless PNG optimiser and the image encoders side by side with the public tools, on one
// corpus of screenshot-like pictures made here: a desktop with windows and text, UI shots of at
// most 256 colours (a settings dialog, a file list, a terminal), a window with a soft shadow
// (translucent), a photograph-like picture, a 1920 x 20000 scrolling page, and tiny images; and
// any real screenshots given with --shots.
//
// Optimiser: every picture is first written as the program writes it before optimising (the
// quick PNG mode), then optimised by our optimiser (verification included), `optipng -o2` and
// `zopflipng`; bytes and wall time (ours on up to four threads, the tools on one: the time a
// user's file waits for each). Goal, on the screenshots, UI shots and the page: files no larger
// than optipng -o2 in at most 0.4x its time.
//
// Encoders, at matching settings: JPEG, WebP and AVIF against the libraries cjpeg, cwebp and
// avifenc are built on (libjpeg-turbo, libwebp, libavif), called in this process at those tools'
// settings (bench/encode/in_process.h), from the same pixels in memory to the file's bytes in
// memory, in turn with ours, three times each, medians: the encoding alone on both sides. TIFF
// against tiffcp, whose time includes its process start and the reading of its input file.
//
// The optimisers run `--runs` times each (3 unless asked), alternating, and their medians are
// compared, since the machine may be shared.
//
// Usage: encode_bench [--no-zopfli | --zopfli-all] [--only NAME] [--optimiser-only] [--runs N]
// [--shots DIR] [--keep]   (run by hand; never part of the tests). --shots adds the PNG files of
// a folder (real screenshots) to the screen-like pictures.

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/encode/in_process.h"
#include "zv-core/gfx.h"
#include "zv-core/png.h"
#include "zv-core/text.h"
#include "zv-encode/codecs.h"
#include "zv-encode/optimize.h"

namespace {

namespace fs = std::filesystem;
using zv::core::Canvas;
using zv::core::Color;
using zv::core::Image;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- Pictures -------------------------------------------------------------------------------

const char* kWords =
    "The capture engine turns a request into pixels and a result: monitors and windows are "
    "grabbed, the selection overlay snaps to windows, and every image is encoded right after "
    "it is taken while the user waits for the clipboard or a preview. Saved files carry the "
    "resolution of their monitor, the creating software and the local time of the capture. ";

void paragraphs(Canvas& c, zv::core::Font& font, zv::core::Rect box, int seed) {
    std::int32_t y = box.y;
    for (int para = 0; y < box.bottom() - 24; ++para) {
        for (int line = 0; line < 5 && y < box.bottom() - 24; ++line, y += 20) {
            // Shifts the slice of kWords from line to line so that neighbouring lines differ: with
            // seed 0 the first paragraph starts at 0, 13, 26, 39 and 52, the second at 7. The
            // start is at most 89, so kWords must keep at least 189 characters.
            const std::size_t start = static_cast<std::size_t>((para * 7 + line * 13 + seed) % 90);
            zv::core::draw_text(c, font, {box.x, y}, std::string(kWords + start, 100),
                                Color::rgb(0x202124));
        }
        y += 14;
    }
}

// Mixes what a desktop shot holds: flat panels, dark text on light, coloured text on dark and an
// antialiased curve. When a font cannot be opened the bare background is returned, still 1920 x
// 1080, which screen_4k() relies on; figures from such a run do not compare with those of a run
// with fonts.
Image desktop() {
    Image img = zv::core::make_image(1920, 1080, Color::rgb(0x2B4C6F));
    Canvas c(img);
    auto ui = zv::core::open_font({"Segoe UI", 400, 13.0f});
    auto bold = zv::core::open_font({"Segoe UI", 600, 15.0f});
    auto mono = zv::core::open_font({"Consolas", 400, 13.0f});
    if (!ui || !bold || !mono) return img;
    c.fill_rect({0, 1032, 1920, 48}, Color::rgb(0x202020));
    for (int i = 0; i < 12; ++i) {
        // Steps through three greys, 0x3A, 0x4A and 0x5A in each channel; no channel carries into
        // the next.
        c.fill_rounded_rect({12 + 56 * i, 1038, 36, 36}, 6,
                            Color::rgb(0x3A3A3A + 0x101010 * (i % 3)));
    }
    zv::core::draw_text(c, **ui, {1800, 1046}, "14:32  12/05/2024", Color::rgb(0xFFFFFF));
    const zv::core::Rect win{80, 60, 1100, 900};
    c.fill_rect(win, Color::rgb(0xFFFFFF));
    c.fill_rect({win.x, win.y, win.w, 36}, Color::rgb(0xF3F3F3));
    zv::core::draw_text(c, **bold, {win.x + 12, win.y + 8}, "Quarterly report - Editor",
                        Color::rgb(0x1F1F1F));
    c.fill_rect({win.x, win.y + 36, 220, win.h - 36}, Color::rgb(0xF7F7F9));
    const char* items[] = {"Home",  "Documents", "Pictures", "Downloads",
                           "Music", "Projects",  "Shared"};
    for (int i = 0; i < 7; ++i) {
        c.fill_circle({float(win.x + 24), float(win.y + 64 + 32 * i)}, 6, Color::rgb(0x3B82F6));
        zv::core::draw_text(c, **ui, {win.x + 40, win.y + 55 + 32 * i}, items[i],
                            Color::rgb(0x333333));
    }
    paragraphs(c, **ui, {win.x + 240, win.y + 60, 840, 820}, 0);
    const zv::core::Rect ed{1220, 120, 660, 820};
    c.fill_rect(ed, Color::rgb(0x1E1E1E));
    const char* code[] = {"for (std::uint32_t y = 0; y < view.height; ++y) {",
                          "    convert_row(view.row(y), view.width, rgba, cur);",
                          "    filter.filter(cur, prev, out + y * (row_bytes + 1));",
                          "    std::swap(cur, prev);",
                          "}",
                          "return out;",
                          ""};
    const Color colours[] = {Color::rgb(0x569CD6), Color::rgb(0xD4D4D4), Color::rgb(0xCE9178),
                             Color::rgb(0x6A9955), Color::rgb(0xDCDCAA)};
    // Seven lines of text against five colours, so a line comes back in the same colour only after
    // 35 rows. The condition gives 44 rows: the last starts at 130 + 18 * 43 = 904, below the
    // limit of 920.
    for (int i = 0; ed.y + 10 + 18 * i < ed.bottom() - 20; ++i) {
        zv::core::draw_text(c, **mono, {ed.x + 12, ed.y + 10 + 18 * i}, code[i % 7],
                            colours[i % 5]);
    }
    std::vector<zv::core::PointF> pts;
    // The curve runs from x 260 to 1060 and between y 760 and 880, across the text of the white
    // window, so its soft edges meet both paper and glyphs.
    for (int i = 0; i <= 40; ++i)
        pts.push_back({float(260 + 20 * i), float(820 - 60 * std::sin(i * 0.4f))});
    c.draw_polyline(pts, 3, Color::rgb(0xF87171));
    return img;
}

// A window captured with its shadow: opaque inside, a soft translucent border around it.
Image shadowed_window() {
    // The window sits 8 pixels above the centre, which leaves 32 pixels of shadow over it and 40
    // under it. The distances below and the rectangle drawn afterwards both carry that 8 and have
    // to change together.
    constexpr std::uint32_t kW = 1000, kH = 700, kShadow = 40;
    Image img = zv::core::make_image(kW, kH);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            // The distance to the window along one axis, 0 for columns inside it: column 20 is 20
            // pixels from the left edge at 40.
            const float dx =
                std::max({0.0f, float(kShadow) - float(x), float(x) - float(kW - 1 - kShadow)});
            const float dy = std::max(
                {0.0f, float(kShadow) - 8.0f - float(y), float(y) - float(kH - 1 - kShadow)});
            const float d = std::sqrt(dx * dx + dy * dy);
            std::uint8_t* p = img.pixel(x, y);
            p[0] = p[1] = p[2] = 0;
            // The alpha falls off as a bell curve: 109 one pixel from the edge, 28 at 20 pixels
            // and 0 at 40, so the shadow has faded out at the left, right and bottom borders of
            // the picture.
            p[3] = static_cast<std::uint8_t>(
                std::clamp(110.0f * std::exp(-d * d / 300.0f), 0.0f, 255.0f));
        }
    }
    // Drawn after the shadow because the loop also gave the inside, at distance 0, an alpha of
    // 110; the opaque fill replaces it.
    Canvas c(img);
    const zv::core::Rect win{kShadow, kShadow - 8, kW - 2 * kShadow, kH - 2 * kShadow + 8};
    c.fill_rect(win, Color::rgb(0xFAFAFA));
    c.fill_rect({win.x, win.y, win.w, 32}, Color::rgb(0xE8E8E8));
    // Without the font the window stays blank but keeps its shadow, the part this picture is there
    // for.
    if (auto ui = zv::core::open_font({"Segoe UI", 400, 13.0f})) {
        zv::core::draw_text(c, **ui, {win.x + 12, win.y + 8}, "Settings", Color::rgb(0x111111));
        paragraphs(c, **ui, {win.x + 24, win.y + 60, win.w - 48, win.h - 80}, 5);
    }
    return img;
}

// Slow waves stand in for the shapes and light of a photograph, and random grain for its noise.
// The grain is what makes it hard for a lossless encoder, since neighbouring pixels then seldom
// match or predict each other exactly.
Image photo() {
    Image img = zv::core::make_image(1920, 1080);
    // A fixed seed, so that repeated runs compress the same picture.
    std::mt19937 rng(7);
    std::normal_distribution<float> grain(0.0f, 4.0f);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const float u = float(x) / float(img.width), v = float(y) / float(img.height);
            const float base = 110 + 60 * std::sin(u * 7.1f + v * 2.3f) * std::cos(v * 5.7f - u);
            const float sky = 90 * (1 - v) + 40 * std::sin(u * 19.0f) * std::sin(v * 23.0f);
            std::uint8_t* p = img.pixel(x, y);
            const float ch[3] = {base + sky * 0.8f, base * 0.9f + sky * 0.4f, base * 0.7f + 30};
            // The grain is drawn separately for each channel, so it is coloured noise. The clamp
            // has to come before the conversion, because a float outside the range of a byte has
            // no defined result.
            for (int k = 0; k < 3; ++k)
                p[k] = std::uint8_t(std::clamp(ch[k] + grain(rng), 0.0f, 255.0f));
            p[3] = 255;
        }
    }
    return img;
}

// Stacks numbered sections down the page. A section takes 640 pixels, and one in three adds a
// chart of 340, so three take 2260. Section 24 starts at 100 + 8 * 2260 = 18180 and section 25 at
// 18820; its chart moves y to 19800, which ends the loop with nothing drawn past the bottom.
Image scrolling_page() {
    Image img = zv::core::make_image(1920, 20000, Color::rgb(0xFFFFFF));
    Canvas c(img);
    auto ui = zv::core::open_font({"Segoe UI", 400, 14.0f});
    auto bold = zv::core::open_font({"Segoe UI", 600, 22.0f});
    if (!ui || !bold) return img;
    c.fill_rect({0, 0, 1920, 64}, Color::rgb(0x24292F));
    // The section number also seeds the text, so the sections do not begin with the same lines.
    for (std::int32_t y = 100, section = 0; y < 19800; ++section) {
        zv::core::draw_text(c, **bold, {360, y},
                            fmt::format("Section {}: results and notes", section),
                            Color::rgb(0x0B0B0B));
        y += 40;
        paragraphs(c, **ui, {360, y, 1200, 600}, section);
        y += 600;
        if (section % 3 == 1) {
            c.fill_rounded_rect({360, y, 1200, 300}, 8, Color::rgb(0xF6F8FA));
            for (int i = 0; i < 8; ++i) {
                // The bars grow from 30 to 240 pixels and stand on a common base 20 pixels above
                // the panel's lower edge: y falls by as much as the height rises.
                c.fill_rect({400 + 140 * i, y + 280 - 30 * (i + 1), 80, 30 * (i + 1)},
                            Color::rgb(0x2DA44E));
            }
            y += 340;
        }
    }
    return img;
}

// A rounded shape with a dot, both sized from the shorter side so that they fit any proportions:
// 96 x 28 gets corners and a dot of radius 7. In files this small the fixed cost of headers and
// chunks weighs most.
Image icon(std::uint32_t w, std::uint32_t h) {
    Image img = zv::core::make_image(w, h);
    Canvas c(img);
    c.fill_rounded_rect({0, 0, std::int32_t(w), std::int32_t(h)}, float(std::min(w, h)) / 4,
                        Color::rgb(0x3B82F6));
    c.fill_circle({float(w) / 2, float(h) / 2}, float(std::min(w, h)) / 4, Color::rgb(0xFFFFFF));
    return img;
}

// A 3840 x 2160 screen: the desktop, the photograph, the desktop with other text and the
// photograph mirrored, one in each quarter.
Image screen_4k() {
    // Both sources must be 1920 x 1080, since the loops read that many pixels from each without
    // looking at their sizes.
    Image img = zv::core::make_image(3840, 2160);
    const Image a = desktop(), b = photo();
    for (std::uint32_t y = 0; y < 1080; ++y) {
        for (std::uint32_t x = 0; x < 1920; ++x) {
            std::memcpy(img.pixel(x, y), a.pixel(x, y), 4);
            std::memcpy(img.pixel(1920 + x, y), b.pixel(x, y), 4);
            // The lower left is the desktop mirrored left to right, with column 0 read from column
            // 1919, so its glyphs are not copies of those above.
            std::memcpy(img.pixel(x, 1080 + y), a.pixel(1919 - x, y), 4);
            // The lower right is the photograph turned by 180 degrees, as both coordinates run
            // backwards.
            std::memcpy(img.pixel(1920 + x, 1080 + y), b.pixel(1919 - x, 1079 - y), 4);
        }
    }
    return img;
}

// UI shots of the kind that hold at most 256 colours: text antialiased against one background
// each, flat panels and lines.
Image settings_dialog() {
    // The text has a single colour on a single background: antialiasing adds a set of in-between
    // shades for each such pair, and further pairs would push the picture towards the 256 colours
    // a PNG palette can hold.
    Image img = zv::core::make_image(1280, 860, Color::rgb(0xFFFFFF));
    Canvas c(img);
    auto ui = zv::core::open_font({"Segoe UI", 400, 14.0f});
    auto bold = zv::core::open_font({"Segoe UI", 600, 18.0f});
    if (!ui || !bold) return img;
    c.fill_rect({0, 0, 1280, 1}, Color::rgb(0xD0D0D0));
    zv::core::draw_text(c, **bold, {40, 24}, "Settings", Color::rgb(0x202124));
    const char* labels[] = {"Save folder",    "File name pattern", "Image format",
                            "JPEG quality",   "Show preview",      "Copy to clipboard",
                            "Play a sound",   "Capture delay",     "Hotkey: region",
                            "Hotkey: window", "Language",          "Start with the system"};
    for (int i = 0; i < 12; ++i) {
        const std::int32_t y = 90 + 60 * i;
        zv::core::draw_text(c, **ui, {40, y}, labels[i], Color::rgb(0x202124));
        zv::core::draw_text(c, **ui, {40, y + 20},
                            "Where and how the capture is kept once it has been taken",
                            Color::rgb(0x202124));
        // Four one-pixel strips frame a field of 600 x 37: the lower one lies 36 rows under the
        // upper, the right one at 640 + 599 = 1239.
        c.fill_rect({640, y - 2, 600, 1}, Color::rgb(0xD0D0D0));
        c.fill_rect({640, y + 34, 600, 1}, Color::rgb(0xD0D0D0));
        c.fill_rect({640, y - 2, 1, 37}, Color::rgb(0xD0D0D0));
        c.fill_rect({1239, y - 2, 1, 37}, Color::rgb(0xD0D0D0));
        zv::core::draw_text(c, **ui, {652, y + 6}, fmt::format("value {} of the setting", i),
                            Color::rgb(0x202124));
    }
    return img;
}

// The text starts at x 290 and y 50, clear of the grey header and side panel, so it is blended
// with white alone and the number of shades stays low. The last of the 44 rows starts at 953,
// inside the 1000 pixels.
Image file_list() {
    Image img = zv::core::make_image(1600, 1000, Color::rgb(0xFFFFFF));
    Canvas c(img);
    auto ui = zv::core::open_font({"Segoe UI", 400, 13.0f});
    if (!ui) return img;
    c.fill_rect({0, 0, 1600, 40}, Color::rgb(0xF3F3F3));
    c.fill_rect({0, 40, 260, 960}, Color::rgb(0xF3F3F3));
    for (int i = 0; i < 44; ++i) {
        const std::int32_t y = 50 + 21 * i;
        const char* kinds[] = {"PNG image", "Text document", "Folder", "Archive"};
        // The day wraps after 28 to stay a valid date, while the second number keeps the names
        // distinct: row 28 is day 01 again, but number 28.
        zv::core::draw_text(c, **ui, {290, y},
                            fmt::format("capture-2024-05-{:02} {:02}.png", 1 + i % 28, i),
                            Color::rgb(0x1B1B1B));
        zv::core::draw_text(c, **ui, {800, y}, kinds[i % 4], Color::rgb(0x1B1B1B));
        zv::core::draw_text(c, **ui, {1100, y}, fmt::format("{} KB", 37 * i + 12),
                            Color::rgb(0x1B1B1B));
    }
    return img;
}

// Six lines repeated eight times in one colour. A repeat comes 108 rows later, which even at half
// a byte per pixel is over 75,000 bytes, beyond the 32 KiB that deflate looks back, so the
// repetition itself gains little.
Image terminal() {
    Image img = zv::core::make_image(1400, 900, Color::rgb(0x1E1E1E));
    Canvas c(img);
    auto mono = zv::core::open_font({"Consolas", 400, 14.0f});
    if (!mono) return img;
    const char* lines[] = {"$ cmake --build build -j 3",
                           "[12/514] Building CXX object zv-core/CMakeFiles/zv_core.dir/png.cpp.o",
                           "[13/514] Building CXX object zv-core/CMakeFiles/zv_core.dir/zip.cpp.o",
                           "$ ctest -R Stitch --output-on-failure",
                           "    Start 1: StitchGroundTruth.ConstantShift ... Passed 0.02 sec",
                           "100% tests passed, 0 tests failed out of 12"};
    for (int i = 0; i < 48; ++i) {
        zv::core::draw_text(c, **mono, {12, 8 + 18 * i}, lines[i % 6], Color::rgb(0xCCCCCC));
    }
    return img;
}

// The number of colours of a picture, counted up to 257.
std::size_t colours_of(const Image& img) {
    // A plain list searched from the start is enough, because the loop stops at the 257th entry.
    // That result stands for "more than 256", not for a count. Pixels are compared with their
    // alpha, so one colour at two opacities counts twice.
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i < img.data.size() && seen.size() <= 256; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, &img.data[i], 4);
        if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
    }
    return seen.size();
}

// The name does more than label the tables: it is matched by --only, forms the names of the
// scratch files, and its prefix decides whether the picture counts towards the goal. It therefore
// has to be unique and usable as a file name.
struct Picture {
    std::string name;
    Image image;
};

// Builds the pictures in table order. Renaming one can take it out of the goal, since main()
// recognises the screen-like pictures by "ui-" and a few full names.
std::vector<Picture> corpus() {
    std::vector<Picture> out;
    out.push_back({"ui-text", desktop()});
    out.push_back({"ui-settings", settings_dialog()});
    out.push_back({"ui-file-list", file_list()});
    out.push_back({"ui-terminal", terminal()});
    out.push_back({"window-shadow", shadowed_window()});
    out.push_back({"photo", photo()});
    out.push_back({"screen-3840x2160", screen_4k()});
    out.push_back({"scroll-1920x20000", scrolling_page()});
    out.push_back({"tiny-icon-16", icon(16, 16)});
    out.push_back({"tiny-button-96x28", icon(96, 28)});
    return out;
}

// ---- Running ----------------------------------------------------------------------------------

void write_file(const fs::path& p, const Bytes& b) {
    // The stream is a temporary and closes at the end of the statement, so a tool started next
    // reads the complete file.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A missing file counts as 0 bytes, which print_rows() takes as "no result".
std::uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Wall time of a shell command in milliseconds; negative when it failed.
double timed_command(const std::string& cmd) {
    const auto t0 = Clock::now();
    // The tool's output is discarded so that it does not mix with the tables. The measured time
    // includes starting the shell and the tool.
    const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // An end by a signal counts as failed too, not just a non-zero exit code.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

// Sorts its own copy, so the caller's runs keep their order. With an even count it averages the
// middle two: 10, 20, 30 and 90 give 25, which one slow run hardly moves. No runs give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The in-process counterpart of timed_command(). What the function returns is dropped, so callers
// pass results out through captured references.
template <typename Fn>
double timed(Fn&& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A 1920 x 1080 picture has 2,073,600 pixels and is under this; 3840 x 2160 has 8,294,400 and the
// scrolling page 38,400,000, so both wait for --zopfli-all.
constexpr std::uint64_t kZopfliMaxPixels = 4'000'000;

// Quotes a path for the shell, so spaces and other special characters reach the tool unchanged. It
// holds for paths with no single quote of their own.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A binary PPM (or PAM with alpha) for the tools that read neither our PNGs' nor TIFF input.
void write_netpbm(const fs::path& p, const Image& img, bool alpha) {
    std::string head =
        alpha ? fmt::format(
                    "P7\nWIDTH {}\nHEIGHT {}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                    img.width, img.height)
              : fmt::format("P6\n{} {}\n255\n", img.width, img.height);
    Bytes b(head.begin(), head.end());
    // The same flag picks the header and the sample layout; they must agree, because a reader
    // finds the pixels by the header's depth alone: four bytes a pixel in the PAM, three in the
    // PPM.
    const Bytes rgb = zv::encode::to_rgb_bytes(img.view(), alpha);
    b.insert(b.end(), rgb.begin(), rgb.end());
    write_file(p, b);
}

// One line of a table. 0 tool bytes or a negative tool time mark a tool that gave no result. The
// tool's text is also a key: main() judges the goal on the rows that say "optipng -o2".
struct Row {
    std::string what;
    std::uint64_t ours_bytes;
    double ours_ms;
    std::uint64_t tool_bytes;
    double tool_ms;
    std::string tool;
};

void print_rows(const std::string& title, const std::vector<Row>& rows) {
    fmt::print("\n{}\n", title);
    fmt::print("{:<34} {:>12} {:>10}   {:>12} {:>10}   {:>6} {:>6}  {}\n", "picture", "ours bytes",
               "ours ms", "tool bytes", "tool ms", "size", "time", "tool");
    for (const Row& r : rows) {
        // Ratios below 1 favour ours: 50,000 bytes against 100,000 print as 0.500. Where the tool
        // gave nothing the ratio is printed as 0 instead of being divided.
        const double size = r.tool_bytes ? double(r.ours_bytes) / double(r.tool_bytes) : 0;
        const double time = r.tool_ms > 0 ? r.ours_ms / r.tool_ms : 0;
        fmt::print("{:<34} {:>12} {:>10.1f}   {:>12} {:>10.1f}   {:>6.3f} {:>6.3f}  {}\n", r.what,
                   r.ours_bytes, r.ours_ms, r.tool_bytes, r.tool_ms, size, time, r.tool);
    }
}

}  // namespace

// Builds the pictures, runs the optimisers and then the encoders on each, and prints both tables
// at the end with the verdict between them. Unknown arguments are ignored. The exit code is 0
// whether the goal is met or not; 1 means that no scratch folder could be made.
int main(int argc, char** argv) {
    bool zopfli = true;
    bool zopfli_large = false;
    bool keep = false;
    bool optimiser_only = false;
    int runs = 3;
    std::string only;
    std::string shots;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-zopfli") zopfli = false;
        if (a == "--keep") keep = true;
        if (a == "--zopfli-all") zopfli_large = true;
        // Options with a value step over it, so it is not read as an option itself; one given
        // last, without its value, has no effect.
        if (a == "--only" && i + 1 < argc) only = argv[++i];
        if (a == "--optimiser-only") optimiser_only = true;
        // Text that is no number reads as 0 and is raised to one run, so the medians have
        // something to work on.
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (a == "--shots" && i + 1 < argc) shots = argv[++i];
    }
    std::vector<Picture> pictures = corpus();
    // Screenshots from a folder join the screen-like pictures, named "shot:" and their file name.
    if (!shots.empty()) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(shots)) {
            if (e.path().extension() == ".png") files.push_back(e.path());
        }
        // The order of a directory listing is unspecified; sorting keeps the tables comparable
        // between runs.
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            // The limit is 268,435,456 pixels. A file that cannot be decoded within it is left out
            // without a message.
            auto img = zv::core::decode_png(bytes, 1u << 28);
            if (img) pictures.push_back({"shot:" + f.stem().string(), std::move(*img)});
        }
    }
    std::string tmpl = (fs::temp_directory_path() / "zv-encode-bench-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in place, which is why it gets the string's
    // own buffer and the path is taken only afterwards.
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    fmt::print("scratch folder {}\n", dir.string());

    std::vector<Row> optimiser_rows;
    std::vector<Row> encoder_rows;
    for (const Picture& pic : pictures) {
        if (!only.empty() && pic.name != only) continue;
        const bool alpha = zv::encode::has_alpha(pic.image.view());
        // The common starting point: our optimiser gets these bytes from memory, the tools get the
        // same bytes from the input file.
        const Bytes saved = zv::core::encode_png(pic.image.view(), true).value();
        const fs::path input = dir / (pic.name + ".png");
        write_file(input, saved);
        const std::size_t colours = colours_of(pic.image);
        fmt::print("{}: {}x{}, {} colours, quick PNG {} bytes\n", pic.name, pic.image.width,
                   pic.image.height,
                   colours > 256 ? std::string("over 256") : std::to_string(colours), saved.size());

        // The optimisers: ours and optipng one after the other, `runs` times, the medians kept.
        std::optional<Bytes> ours;
        std::vector<double> ours_runs, bare_runs, opti_runs;
        const fs::path opti = dir / (pic.name + ".optipng.png");
        for (int run = 0; run < runs; ++run) {
            ours_runs.push_back(timed([&] { ours = zv::encode::optimize_png(saved, false, 20); }));
            // The same work without the check of the pixels. It must be given the same settings as
            // the call above, or the difference between the two printed times is no longer the
            // cost of the verification. Only the verified time goes into the table.
            bare_runs.push_back(timed([&] {
                (void)zv::encode::run_png_optimiser(saved,
                                                    zv::encode::optimiser_settings(false, 20));
            }));
            std::error_code ec;
            // A file left by the run before must not stand in optipng's way or be measured as the
            // result of a failed run. The error code absorbs the first run, when there is nothing
            // to remove.
            fs::remove(opti, ec);
            opti_runs.push_back(
                timed_command(fmt::format("optipng -quiet -o2 -out {} {}", q(opti), q(input))));
        }
        const double ours_ms = median(ours_runs), bare_ms = median(bare_runs);
        const double opti_ms = median(opti_runs);
        fmt::print(
            "  optimiser alone {:.1f} ms, with the pixel verification {:.1f} ms, optipng {:.1f} "
            "ms (medians of {})\n",
            bare_ms, ours_ms, opti_ms, runs);
        // With no result from our optimiser the quick PNG is what remains, so its size is the one
        // compared.
        const std::uint64_t ours_bytes = ours ? ours->size() : saved.size();
        // Byte 25 of a PNG is its colour type: 8 bytes of signature, 8 of chunk length and name, 4
        // each of width and height, and 1 of bit depth come before it. Type 3 is a palette and 6
        // is RGB with alpha; -1 stands for a file too short to have one.
        const auto colour_type = [](const Bytes& png) { return png.size() > 25 ? png[25] : -1; };
        {
            std::ifstream in(opti, std::ios::binary);
            const Bytes theirs((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
            fmt::print("  colour type: ours {}, optipng {}\n", colour_type(ours ? *ours : saved),
                       colour_type(theirs));
        }
        if (ours) write_file(dir / (pic.name + ".ours.png"), *ours);
        optimiser_rows.push_back(
            {pic.name, ours_bytes, ours_ms, size_of(opti), opti_ms, "optipng -o2"});
        // zopflipng takes many minutes on the long page; it runs there only when asked.
        if (zopfli && (zopfli_large ||
                       std::uint64_t{pic.image.width} * pic.image.height <= kZopfliMaxPixels)) {
            // Run once, not --runs times, and set against the median of ours measured above. The
            // -y lets it overwrite without asking.
            const fs::path zop = dir / (pic.name + ".zopfli.png");
            const double zop_ms =
                timed_command(fmt::format("zopflipng -y {} {}", q(input), q(zop)));
            optimiser_rows.push_back(
                {pic.name, ours_bytes, ours_ms, size_of(zop), zop_ms, "zopflipng"});
        }

        // The encoders, on the pictures the tools can read at the same settings.
        if (optimiser_only) continue;
        if (pic.image.height > 16383)
            continue;  // beyond WebP; the other encoders are timed on the rest
        const fs::path ppm = dir / (pic.name + (alpha ? ".pam" : ".ppm"));
        write_netpbm(ppm, pic.image, alpha);
        // The copy without alpha that ppm2tiff reads below. For a translucent picture the TIFF
        // tool therefore stores three channels to our four, which the row's label points out.
        const fs::path ppm3 = dir / (pic.name + ".rgb.ppm");
        write_netpbm(ppm3, pic.image, false);
        zv::encode::ImageMetadata none;
        // Takes the options by value, so turning metadata off here leaves the caller's copy as it
        // was. A failed encode shows as 0 bytes. The file name comes from the extension, so two
        // settings of one format need different ones to be kept side by side.
        const auto encode = [&](zv::encode::FormatOptions o, const std::string& ext) {
            o.strip_metadata = true;
            std::uint64_t bytes = 0;
            const double ms = timed([&] {
                auto r = zv::encode::encode_image(pic.image.view(), o, none);
                if (r) {
                    bytes = r->bytes.size();
                    write_file(dir / (pic.name + ".ours." + ext), r->bytes);
                }
            });
            return std::pair{bytes, ms};
        };
        using zv::encode::ImageFormat;
        // Ours and the library at the tools' settings in turn, three times each; medians.
        const auto side_by_side = [&](const zv::encode::FormatOptions& o, const std::string& ext,
                                      const std::string& what, const std::string& library,
                                      const std::function<std::uint64_t()>& theirs) {
            std::vector<double> ours_ms, lib_ms;
            std::uint64_t ours_bytes = 0, lib_bytes = 0;
            // Taking turns spreads a passing load on the machine over both sides. The count is
            // fixed at three and does not follow --runs.
            for (int run = 0; run < 3; ++run) {
                const auto [bytes, ms] = encode(o, ext);
                ours_bytes = bytes;
                ours_ms.push_back(ms);
                lib_ms.push_back(timed([&] { lib_bytes = theirs(); }));
            }
            // A library that returned 0 bytes gets a time of -1, so that neither ratio is computed
            // from it.
            encoder_rows.push_back({pic.name + " " + what, ours_bytes, median(ours_ms), lib_bytes,
                                    lib_bytes ? median(lib_ms) : -1.0, library});
        };
        const zv::core::ImageView view = pic.image.view();
        {
            zv::encode::FormatOptions o;
            // The quality in the label is not set here but comes from the defaults of
            // FormatOptions: were those to change, the row would measure something else under the
            // same label. The WebP and AVIF rows below depend on their defaults in the same way.
            o.format = ImageFormat::Jpeg;
            side_by_side(o, "jpg", "jpeg q90 444", "libjpeg-turbo (as cjpeg)",
                         [&] { return zv::bench::libjpeg_encode(view); });
        }
        {
            zv::encode::FormatOptions o;
            o.format = ImageFormat::Webp;
            side_by_side(o, "webp", "webp lossless", "libwebp (as cwebp)",
                         [&] { return zv::bench::libwebp_encode(view, true); });
            // Only this field separates the two WebP rows, so the first needs lossless to be the
            // default. The other extension keeps the lossless file from being overwritten.
            o.webp_lossless = false;
            side_by_side(o, "lossy.webp", "webp q90", "libwebp (as cwebp)",
                         [&] { return zv::bench::libwebp_encode(view, false); });
        }
        {
            zv::encode::FormatOptions o;
            o.format = ImageFormat::Avif;
            // Turns the quality of 80 into the quantizer the library is called with. The 80 has to
            // stay equal to the default quality our side encodes at, or the row compares two
            // different settings.
            const int qz = zv::encode::avif_quantizer(80);
            side_by_side(o, "avif", "avif q80 s8", "libavif (as avifenc)",
                         [&] { return zv::bench::libavif_encode(view, qz); });
        }
        {
            zv::encode::FormatOptions o;
            o.format = ImageFormat::Tiff;
            const auto [b, ms] = encode(o, "tif");
            const fs::path raw = dir / (pic.name + ".raw.tif");
            const fs::path out = dir / (pic.name + ".tiffcp.tif");
            // Prepares an uncompressed TIFF outside the measurement, so that only the compression
            // by tiffcp is timed. If this step fails, tiffcp has no input and its row shows the
            // failure.
            timed_command(fmt::format("ppm2tiff -c none {} {}", q(ppm3), q(raw)));
            // Deflate at level 6 with predictor 2, which stores the differences between
            // neighbouring pixels. Both sides of this row are single runs, not medians.
            const double t = timed_command(fmt::format("tiffcp -c zip:2:p6 {} {}", q(raw), q(out)));
            encoder_rows.push_back({pic.name + " tiff deflate" + (alpha ? " (tool: RGB)" : ""), b,
                                    ms, size_of(out), t, "tiffcp"});
        }
    }
    print_rows("Lossless PNG optimisation (ours includes the pixel verification)", optimiser_rows);
    bool goal = true;
    std::string judged;
    // The verdict covers the optipng rows of the screen-like pictures; the photograph and the tiny
    // images are in the table but not in the goal.
    for (const Row& r : optimiser_rows) {
        if (r.tool != "optipng -o2") continue;
        const bool screen = r.what.starts_with("ui-") || r.what.starts_with("shot:") ||
                            r.what == "window-shadow" || r.what == "screen-3840x2160" ||
                            r.what == "scroll-1920x20000";
        if (!screen) continue;
        judged += " " + r.what;
        // Size and time must both hold for each picture, and one miss decides the whole. If
        // optipng takes 500 ms, ours may take 200. A failed optipng has a negative time and counts
        // as a miss, not as a win by default.
        if (!(r.tool_ms > 0 && r.ours_bytes <= r.tool_bytes && r.ours_ms <= 0.4 * r.tool_ms))
            goal = false;
    }
    // With --only on a picture outside the goal nothing was judged; saying "met" then would be
    // empty, so the line is left out.
    if (!judged.empty()) {
        fmt::print("Goal on{} (<= optipng -o2's size in <= 0.4x its time): {}\n", judged,
                   goal ? "met" : "NOT met");
    }
    print_rows("Encoders (ratios: ours / tool)", encoder_rows);
    std::error_code ec;
    // With --keep the files stay in the folder printed at the start, for looking at the results.
    // The error code keeps a failed removal from ending the program with an exception.
    if (!keep) fs::remove_all(dir, ec);
    return 0;
}
