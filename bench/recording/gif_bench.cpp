// The GIF encoder on 10 seconds of screen-like frames and of a page scrolled smoothly (rendered
// with the program's own text engine), each at 15 and 30 frames a second, side by side with
// ffmpeg (palettegen and paletteuse with its default dithering) and gifsicle -O3: encode time,
// file size and PSNR of what a viewer shows at each captured frame's time against the captured
// frame, and whether pure white and pure black are shown exactly.
//
// Goal: at least ffmpeg's PSNR over time, white and black exact, at at most 0.1x its time on the
// screen-like frames and 0.2x on the scrolling page.
//
// The PSNR is taken three ways. Over time: the squared error of what is on screen against the
// frame of each moment, weighted by how long it is on screen. Mid-frame: the picture shown half a
// frame after each capture, which leaves out timing errors under half a frame and so measures
// the pictures alone. At the capture instants: delays are whole hundredths, so every file shows
// a frame a little before or after its capture time, and at the instant itself a frame shown a
// few milliseconds late counts as the whole frame missed while one shown early is not seen at
// all; this figure turns on which way the hundredths were rounded and is shown only beside the
// others. White and black are checked mid-frame.
//
// Where ours and ffmpeg's differ, and what the palette rule allows (printed under each table):
// a frame's palette has at most 255 entries, made by median cut over a histogram of 5-bit cells
// (8 x 8 x 8 values of red, green and blue), and only the changed rectangle of a frame gets a new
// one; ffmpeg makes one palette for the whole recording from the exact colours and dithers with
// it. So the error is split mid-frame over the still background (the pixels that keep the first
// frame's colour all through, drawn by the first frame's palette alone and on screen for the
// whole recording) and the pixels that change; and for the first picture the bench prints how
// many 5-bit cells its pixels fill against the 255 entries, and the PSNR one entry per filled
// cell at its pixels' mean would give: the most any palette of one colour per cell reaches
// there, before the 255-entry limit merges cells.
//
// Usage: gif_bench [width height]   (default 1280 x 720). Needs ffmpeg and gifsicle on PATH.

#include <fmt/format.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-core/text.h"
#include "zv-media/gif_encoder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;  // BGRA

constexpr int kSeconds = 10;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void fill_rect(Frame& f, std::uint32_t w, std::uint32_t h, int x0, int y0, int rw, int rh,
               std::uint32_t rgb) {
    for (int y = std::max(0, y0); y < std::min<int>(h, y0 + rh); ++y) {
        for (int x = std::max(0, x0); x < std::min<int>(w, x0 + rw); ++x) {
            std::uint8_t* p = &f[(std::size_t(y) * w + x) * 4];
            p[0] = rgb & 0xFF;
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = (rgb >> 16) & 0xFF;
            p[3] = 255;
        }
    }
}

// Glyph-like marks along a text line.
void text_line(Frame& f, std::uint32_t w, std::uint32_t h, int x0, int y0, int chars,
               std::mt19937& rng, std::uint32_t rgb) {
    for (int c = 0; c < chars; ++c) {
        const int gx = x0 + c * 8;
        for (int s = 0; s < 4; ++s) {
            fill_rect(f, w, h, gx + static_cast<int>(rng() % 6), y0 + static_cast<int>(rng() % 10),
                      1 + static_cast<int>(rng() % 2), 1 + static_cast<int>(rng() % 4), rgb);
        }
    }
}

// A desktop: wallpaper gradient, a browser-like window with text that scrolls now and then, an
// editor where text is typed, a clock, and the pointer moving about.
std::vector<Frame> screen_frames(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    std::mt19937 rng(42);
    Frame desk(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &desk[(std::size_t(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(120 + 100 * x / w);
            p[1] = static_cast<std::uint8_t>(60 + 80 * y / h);
            p[2] = static_cast<std::uint8_t>(40 + 60 * (x + y) / (w + h));
            p[3] = 255;
        }
    }
    const int bx = static_cast<int>(w / 20), by = static_cast<int>(h / 12);
    const int bw = static_cast<int>(w * 55 / 100), bh = static_cast<int>(h * 80 / 100);
    const int ex = bx + bw + 20, ey = by + 40;
    const int ew = static_cast<int>(w) - ex - 30, eh = static_cast<int>(h / 2);
    // A long page for the browser.
    std::vector<Frame> page_lines;
    const int line_h = 18;
    Frame page(std::size_t(bw) * (bh * 4) * 4, 255);
    {
        const std::uint32_t pw = static_cast<std::uint32_t>(bw);
        const std::uint32_t ph = static_cast<std::uint32_t>(bh * 4);
        for (int y = 10; y + line_h < static_cast<int>(ph); y += line_h) {
            if (rng() % 9 == 0) {
                fill_rect(page, pw, ph, 20, y, bw / 2, line_h * 4, 0x3366AA + (rng() % 64));
                y += line_h * 4;
            } else {
                text_line(page, pw, ph, 20, y, (bw - 60) / 8 - static_cast<int>(rng() % 20), rng,
                          0x202020);
            }
        }
    }
    const std::uint32_t total = static_cast<std::uint32_t>(kSeconds) * fps;
    std::vector<Frame> frames;
    frames.reserve(total);
    int scroll = 0;
    int typed = 0;
    for (std::uint32_t i = 0; i < total; ++i) {
        const double t = double(i) / fps;
        Frame f = desk;
        // Browser chrome and its visible part of the page.
        fill_rect(f, w, h, bx, by, bw, 36, 0xDDDDDD);
        if (i % (fps * 2) == fps) scroll += bh / 3;  // a wheel scroll every two seconds
        scroll = std::min(scroll, bh * 3 - 40);
        for (int y = 0; y < bh - 36; ++y) {
            std::memcpy(&f[(std::size_t(by + 36 + y) * w + bx) * 4],
                        &page[(std::size_t(scroll + y) * bw) * 4], std::size_t(bw) * 4);
        }
        // The editor: one more character every other frame.
        fill_rect(f, w, h, ex, ey, ew, eh, 0x1E1E1E);
        if (i % 2 == 0) ++typed;
        std::mt19937 text_rng(7);
        int left = typed;
        for (int line = 0; left > 0 && line * line_h + 20 < eh; ++line) {
            const int n = std::min(left, (ew - 20) / 8);
            text_line(f, w, h, ex + 10, ey + 10 + line * line_h, n, text_rng, 0x9CDCFE);
            left -= n;
        }
        // A clock in the corner, changing each second.
        const int sec = static_cast<int>(t);
        fill_rect(f, w, h, static_cast<int>(w) - 90, static_cast<int>(h) - 30, 80, 24, 0x101010);
        std::mt19937 clock_rng(static_cast<std::uint32_t>(sec));
        text_line(f, w, h, static_cast<int>(w) - 85, static_cast<int>(h) - 25, 8, clock_rng,
                  0xFFFFFF);
        // The pointer.
        const int px = static_cast<int>((0.5 + 0.4 * std::sin(t * 0.9)) * w);
        const int py = static_cast<int>((0.5 + 0.4 * std::cos(t * 0.7)) * h);
        fill_rect(f, w, h, px, py, 12, 18, 0xFFFFFF);
        fill_rect(f, w, h, px + 2, py + 2, 8, 14, 0x000000);
        frames.push_back(std::move(f));
    }
    return frames;
}

// A page scrolled as a hand scrolls it: rendered with the program's own text engine (DejaVu,
// anti-aliased) in a browser-like window, black text on white with headings, links, a code
// block and a photograph-like figure, moved by smooth wheel scrolls that ease in and out over
// 0.6 s with pauses between them, and the pointer resting on the page.
std::vector<Frame> scrolling_frames(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    using zv::core::Canvas;
    using zv::core::Color;
    const std::uint32_t page_h = h * 6;
    zv::core::Image page = zv::core::make_image(w, page_h, Color::rgb(0xFFFFFF));
    {
        Canvas c(page);
        auto body = zv::core::open_font({"Segoe UI", 400, 15.0f});
        auto head = zv::core::open_font({"Segoe UI", 600, 24.0f});
        auto mono = zv::core::open_font({"Consolas", 400, 14.0f});
        if (!body || !head || !mono) return {};
        const char* words =
            "Each capture is encoded right after it is taken while the user waits for the "
            "clipboard or the preview card; recordings keep their frames in memory and write "
            "them when the recording stops, so the encoder's speed is time the user waits. ";
        std::mt19937 rng(3);
        int y = 90;
        for (int section = 0; y < int(page_h) - 200; ++section) {
            zv::core::draw_text(
                c, **head, {60, y},
                "Section " + std::to_string(section + 1) + " - encoders and their settings",
                Color::rgb(0x000000));
            y += 44;
            const int paras = 2 + int(rng() % 3);
            for (int p = 0; p < paras && y < int(page_h) - 200; ++p) {
                for (int line = 0; line < 4; ++line, y += 22) {
                    const std::size_t at = rng() % 60;
                    zv::core::draw_text(c, **body, {60, y},
                                        std::string(words + at, std::min<std::size_t>(
                                                                    110, std::strlen(words) - at)),
                                        Color::rgb(line == 3 && p == 0 ? 0x1A0DAB : 0x202124));
                }
                y += 14;
            }
            if (section % 3 == 1) {  // a code block
                c.fill_rect({60, y, int(w) - 120, 5 * 20 + 16}, Color::rgb(0xF6F8FA));
                for (int line = 0; line < 5; ++line) {
                    zv::core::draw_text(c, **mono, {72, y + 8 + line * 20},
                                        "for (std::uint32_t y = 0; y < view.height; ++y) {",
                                        Color::rgb(0x24292E));
                }
                y += 5 * 20 + 40;
            } else if (section % 3 == 2) {  // a figure
                const int fw = int(w) / 2, fh = int(h) / 3;
                for (int fy = 0; fy < fh && y + fy < int(page_h); ++fy) {
                    for (int fx = 0; fx < fw; ++fx) {
                        std::uint8_t* px =
                            page.pixel(std::uint32_t(60 + fx), std::uint32_t(y + fy));
                        const float u = float(fx) / fw, v = float(fy) / fh;
                        const float g = 40.0f * float(int(rng() % 5) - 2) / 10.0f;
                        px[0] = std::uint8_t(std::clamp(90 + 120 * u * v + g, 0.0f, 255.0f));
                        px[1] =
                            std::uint8_t(std::clamp(140 + 80 * std::sin(u * 6) + g, 0.0f, 255.0f));
                        px[2] = std::uint8_t(std::clamp(200 - 150 * v + g, 0.0f, 255.0f));
                    }
                }
                y += fh + 30;
            }
        }
    }
    // The window around the page: a title bar and a tab strip.
    const std::uint32_t chrome = 72;
    const std::uint32_t view_h = h - chrome;
    const std::uint32_t total = static_cast<std::uint32_t>(kSeconds) * fps;
    std::vector<Frame> frames;
    frames.reserve(total);
    const double period = 1.6, moving = 0.6;  // a scroll every 1.6 s, each over 0.6 s
    const double step = double(h) * 0.45;     // pixels each scroll moves the page
    for (std::uint32_t i = 0; i < total; ++i) {
        const double t = double(i) / fps;
        const double done_scrolls = std::floor(t / period);
        const double in = std::min(1.0, std::fmod(t, period) / moving);
        const double eased = in * in * (3 - 2 * in);
        const auto scroll = static_cast<std::uint32_t>(
            std::min<double>((done_scrolls + eased) * step, double(page_h - view_h)));
        Frame f(std::size_t(w) * h * 4);
        fill_rect(f, w, h, 0, 0, int(w), 36, 0xDEE1E6);
        fill_rect(f, w, h, 0, 36, int(w), int(chrome) - 36, 0xF1F3F4);
        fill_rect(f, w, h, 120, 44, int(w) - 240, 22, 0xFFFFFF);
        for (std::uint32_t y = 0; y < view_h; ++y) {
            std::memcpy(&f[(std::size_t(chrome + y) * w) * 4], page.pixel(0, scroll + y),
                        std::size_t(w) * 4);
        }
        const int px = int(w) * 2 / 3, py = int(h) / 2;
        fill_rect(f, w, h, px, py, 12, 18, 0x000000);
        fill_rect(f, w, h, px + 1, py + 1, 10, 16, 0xFFFFFF);
        for (std::size_t p = 3; p < f.size(); p += 4) f[p] = 255;
        frames.push_back(std::move(f));
    }
    return frames;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What a viewer shows: RGB canvases with their display time in hundredths.
struct Shown {
    std::vector<std::vector<std::uint8_t>> canvases;
    std::vector<std::uint32_t> delays;
};

std::optional<Shown> decode(const std::vector<std::uint8_t>& bytes) {
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at;
    } reader{&bytes, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(
        &reader,
        [](GifFileType* g, GifByteType* buf, int n) -> int {
            auto* r = static_cast<Reader*>(g->UserData);
            const std::size_t take = std::min<std::size_t>(r->bytes->size() - r->at, n);
            std::memcpy(buf, r->bytes->data() + r->at, take);
            r->at += take;
            return static_cast<int>(take);
        },
        &err);
    if (!gif || DGifSlurp(gif) != GIF_OK) return std::nullopt;
    Shown shown;
    std::vector<std::uint8_t> canvas(std::size_t(gif->SWidth) * gif->SHeight * 3, 0);
    std::vector<std::uint8_t> before;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& img = gif->SavedImages[i];
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &gcb);
        if (gcb.DisposalMode == DISPOSE_PREVIOUS) before = canvas;
        const ColorMapObject* map =
            img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
        for (int y = 0; y < img.ImageDesc.Height; ++y) {
            for (int x = 0; x < img.ImageDesc.Width; ++x) {
                const int idx = img.RasterBits[y * img.ImageDesc.Width + x];
                if (idx == gcb.TransparentColor) continue;
                const GifColorType c = map->Colors[idx];
                std::uint8_t* p = &canvas[((img.ImageDesc.Top + y) * std::size_t(gif->SWidth) +
                                           img.ImageDesc.Left + x) *
                                          3];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
            }
        }
        shown.canvases.push_back(canvas);
        shown.delays.push_back(static_cast<std::uint32_t>(std::max(gcb.DelayTime, 0)));
        if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
            for (int y = 0; y < img.ImageDesc.Height; ++y) {
                std::memset(&canvas[((img.ImageDesc.Top + y) * std::size_t(gif->SWidth) +
                                     img.ImageDesc.Left) *
                                    3],
                            0, std::size_t(img.ImageDesc.Width) * 3);
            }
        } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
            canvas = before;
        }
    }
    DGifCloseFile(gif, &err);
    return shown;
}

// PSNR over every captured frame against the picture shown `offset` frames after its capture
// time.
double psnr(const std::vector<Frame>& frames, std::uint32_t fps, const Shown& shown,
            double offset) {
    double se = 0;
    std::size_t n = 0;
    std::size_t k = 0;
    double shown_until = shown.delays.empty() ? 0 : shown.delays[0] / 100.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double t = (double(i) + offset) / fps + 1e-6;
        while (k + 1 < shown.canvases.size() && t >= shown_until) {
            ++k;
            shown_until += shown.delays[k] / 100.0;
        }
        const auto& c = shown.canvases[k];
        const auto& f = frames[i];
        for (std::size_t p = 0, q = 0; p < f.size(); p += 4, q += 3) {
            for (int ch = 0; ch < 3; ++ch) {
                const double d = double(f[p + 2 - ch]) - double(c[q + ch]);
                se += d * d;
            }
            n += 3;
        }
    }
    const double mse = se / double(n);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// PSNR over time: each captured frame stands for its interval [i / fps, (i + 1) / fps), and
// every picture shown during it counts for the part of the interval it is on screen.
double psnr_over_time(const std::vector<Frame>& frames, std::uint32_t fps, const Shown& shown) {
    std::vector<double> starts(shown.canvases.size() + 1, 0.0);
    for (std::size_t k = 0; k < shown.delays.size(); ++k) {
        starts[k + 1] = starts[k] + shown.delays[k] / 100.0;
    }
    starts.back() = std::numeric_limits<double>::infinity();  // the last picture stays
    double se = 0, weight = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double a = double(i) / fps, b = double(i + 1) / fps;
        while (k + 1 < shown.canvases.size() && starts[k + 1] <= a) ++k;
        for (std::size_t j = k; j < shown.canvases.size() && starts[j] < b; ++j) {
            const double part = (std::min(b, starts[j + 1]) - std::max(a, starts[j])) * fps;
            if (part <= 0) continue;
            const auto& c = shown.canvases[j];
            const auto& f = frames[i];
            double frame_se = 0;
            for (std::size_t p = 0, q = 0; p < f.size(); p += 4, q += 3) {
                for (int ch = 0; ch < 3; ++ch) {
                    const double d = double(f[p + 2 - ch]) - double(c[q + ch]);
                    frame_se += d * d;
                }
            }
            se += part * frame_se;
            weight += part * double(f.size() / 4 * 3);
        }
    }
    const double mse = se / weight;
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Row {
    std::string name;
    double ms;
    std::size_t bytes;
    double psnr;  // at the capture instants
    double psnr_mid;
    double psnr_time;
};

Row measured(std::string name, double ms, std::size_t bytes, const std::vector<Frame>& frames,
             std::uint32_t fps, const std::optional<Shown>& shown) {
    if (!shown) return {std::move(name), ms, bytes, 0, 0, 0};
    return {std::move(name),
            ms,
            bytes,
            psnr(frames, fps, *shown, 0),
            psnr(frames, fps, *shown, 0.5),
            psnr_over_time(frames, fps, *shown)};
}

bool run_cmd(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Where a file's error lies, mid-frame: on the pixels that keep the first frame's colour all
// through (the still background, which only the first frame's palette draws) and on those that
// change at some time (drawn by the later frames' palettes too). MSE of each part and its share
// of the pixels.
struct Split {
    double still_mse = 0, changing_mse = 0, still_share = 0;
};
std::vector<bool> changing_pixels(const std::vector<Frame>& frames) {
    std::vector<bool> changing(frames.front().size() / 4, false);
    for (const Frame& f : frames) {
        for (std::size_t p = 0; p < changing.size(); ++p) {
            if (std::memcmp(&f[p * 4], &frames.front()[p * 4], 3) != 0) changing[p] = true;
        }
    }
    return changing;
}
Split split_error(const std::vector<Frame>& frames, std::uint32_t fps, const Shown& shown,
                  const std::vector<bool>& changing) {
    double se[2] = {0, 0};
    std::size_t n[2] = {0, 0};
    std::size_t k = 0;
    double shown_until = shown.delays.empty() ? 0 : shown.delays[0] / 100.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double t = (double(i) + 0.5) / fps + 1e-6;
        while (k + 1 < shown.canvases.size() && t >= shown_until) {
            ++k;
            shown_until += shown.delays[k] / 100.0;
        }
        const auto& c = shown.canvases[k];
        const auto& f = frames[i];
        for (std::size_t p = 0; p < changing.size(); ++p) {
            const int part = changing[p] ? 1 : 0;
            for (int ch = 0; ch < 3; ++ch) {
                const double d = double(f[p * 4 + 2 - ch]) - double(c[p * 3 + ch]);
                se[part] += d * d;
            }
            n[part] += 3;
        }
    }
    return {n[0] ? se[0] / double(n[0]) : 0, n[1] ? se[1] / double(n[1]) : 0,
            double(n[0]) / double(n[0] + n[1])};
}

double db_of(double mse) { return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); }

// What a palette made from the 5-bit cell histogram can reach on the first frame: the number of
// cells its pixels fill (against the 255 entries a frame may have), and the PSNR if every filled
// cell had an entry of its own at the mean of its pixels' true colours (the best any one colour
// per cell does; more cells than entries only lowers it).
struct CellBound {
    std::size_t cells = 0;
    double db = 0;
};
CellBound cell_bound(const Frame& f) {
    std::vector<double> sum(32768 * 3, 0.0);
    std::vector<std::uint64_t> count(32768, 0);
    const auto key = [](const std::uint8_t* p) {
        return (std::size_t(p[2] >> 3) << 10) | (std::size_t(p[1] >> 3) << 5) | (p[0] >> 3);
    };
    for (std::size_t p = 0; p < f.size(); p += 4) {
        const std::size_t k = key(&f[p]);
        ++count[k];
        for (int ch = 0; ch < 3; ++ch) sum[k * 3 + ch] += f[p + ch];
    }
    CellBound b;
    for (const auto c : count) b.cells += c != 0;
    double se = 0;
    for (std::size_t p = 0; p < f.size(); p += 4) {
        const std::size_t k = key(&f[p]);
        for (int ch = 0; ch < 3; ++ch) {
            const double d = double(f[p + ch]) - sum[k * 3 + ch] / double(count[k]);
            se += d * d;
        }
    }
    b.db = db_of(se / double(f.size() / 4 * 3));
    return b;
}

// The first picture of a file against the first frame.
double first_picture_db(const Frame& f, const Shown& shown) {
    if (shown.canvases.empty()) return 0;
    const auto& c = shown.canvases.front();
    double se = 0;
    for (std::size_t p = 0, q = 0; p < f.size(); p += 4, q += 3) {
        for (int ch = 0; ch < 3; ++ch) {
            const double d = double(f[p + 2 - ch]) - double(c[q + ch]);
            se += d * d;
        }
    }
    return db_of(se / double(f.size() / 4 * 3));
}

// Pixels of the captured frames that are pure white or pure black, and how many of them the
// viewer shows otherwise at that frame's time.
struct Extremes {
    std::uint64_t pixels = 0;
    std::uint64_t wrong = 0;
};
Extremes extremes(const std::vector<Frame>& frames, std::uint32_t fps, const Shown& shown,
                  double offset) {
    Extremes e;
    std::size_t k = 0;
    double shown_until = shown.delays.empty() ? 0 : shown.delays[0] / 100.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double t = (double(i) + offset) / fps + 1e-6;
        while (k + 1 < shown.canvases.size() && t >= shown_until) {
            ++k;
            shown_until += shown.delays[k] / 100.0;
        }
        const auto& c = shown.canvases[k];
        const auto& f = frames[i];
        for (std::size_t p = 0, q = 0; p < f.size(); p += 4, q += 3) {
            const bool white = f[p] == 255 && f[p + 1] == 255 && f[p + 2] == 255;
            const bool black = f[p] == 0 && f[p + 1] == 0 && f[p + 2] == 0;
            if (!white && !black) continue;
            ++e.pixels;
            const std::uint8_t want = white ? 255 : 0;
            if (c[q] != want || c[q + 1] != want || c[q + 2] != want) ++e.wrong;
        }
    }
    return e;
}

void run(const std::string& what, double time_share, const std::vector<Frame>& frames,
         std::uint32_t w, std::uint32_t h, std::uint32_t fps, const fs::path& dir) {
    std::vector<Row> rows;
    Extremes ours_extremes;
    std::optional<Shown> ours_shown, ffmpeg_shown;

    // Ours, as the recording runs it: frames with their capture times through the worker. The
    // frames are copied into their messages before the clock starts, as the recorder hands over
    // buffers it grabbed.
    {
        std::vector<zv::media::GifFrameMsg> msgs;
        msgs.reserve(frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto at = zv::platform::Instant(
                std::chrono::nanoseconds(static_cast<std::int64_t>(i) * 1'000'000'000LL / fps));
            msgs.push_back({frames[i], at});
        }
        const auto t = Clock::now();
        zv::media::GifFrameChannel channel(frames.size() + 1);
        for (auto& m : msgs) channel.try_send(std::move(m));
        channel.close();
        const auto file = zv::media::gif_encode_thread(channel, w, h, fps);
        const double ms = ms_since(t);
        std::ofstream(dir / "ours.gif", std::ios::binary)
            .write(reinterpret_cast<const char*>(file->bytes.data()),
                   static_cast<std::streamsize>(file->bytes.size()));
        const auto shown = decode(file->bytes);
        rows.push_back(measured("zarvelle", ms, file->bytes.size(), frames, fps, shown));
        if (shown) ours_extremes = extremes(frames, fps, *shown, 0.5);
        ours_shown = shown;
    }

    // ffmpeg from the raw frames.
    const auto raw = dir / "frames.bgra";
    {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& f : frames) {
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
    }
    {
        const auto t = Clock::now();
        const bool ok = run_cmd(fmt::format(
            "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s {}x{} -r {} -i '{}' -filter_complex "
            "\"split[a][b];[a]palettegen[p];[b][p]paletteuse\" '{}' </dev/null",
            w, h, fps, raw.string(), (dir / "ffmpeg.gif").string()));
        const double ms = ms_since(t);
        const auto bytes = ok ? read_file(dir / "ffmpeg.gif") : std::vector<std::uint8_t>{};
        const auto shown = decode(bytes);
        rows.push_back(
            measured("ffmpeg palettegen/paletteuse", ms, bytes.size(), frames, fps, shown));
        ffmpeg_shown = shown;
    }
    // gifsicle -O3 over each file.
    for (const auto& [name, file] : {std::pair{"gifsicle -O3 on zarvelle", "ours.gif"},
                                     std::pair{"gifsicle -O3 on ffmpeg", "ffmpeg.gif"}}) {
        const auto t = Clock::now();
        const bool ok = run_cmd(fmt::format("gifsicle -O3 '{}' -o '{}'", (dir / file).string(),
                                            (dir / "opt.gif").string()));
        const double ms = ms_since(t);
        const auto bytes = ok ? read_file(dir / "opt.gif") : std::vector<std::uint8_t>{};
        const auto shown = decode(bytes);
        rows.push_back(measured(name, ms, bytes.size(), frames, fps, shown));
    }
    fs::remove(raw);

    fmt::print("{}, {}x{}, {} s at {} fps ({} frames):\n", what, w, h, kSeconds, fps,
               frames.size());
    fmt::print("  {:<30} {:>10} {:>12} {:>14} {:>14} {:>14}\n", "encoder", "time ms", "bytes",
               "over time dB", "mid-frame dB", "instants dB");
    for (const auto& r : rows) {
        fmt::print("  {:<30} {:>10.0f} {:>12} {:>14.2f} {:>14.2f} {:>14.2f}\n", r.name, r.ms,
                   r.bytes, r.psnr_time, r.psnr_mid, r.psnr);
    }
    const Row& ours = rows[0];
    const Row& ffmpeg = rows[1];
    fmt::print(
        "  ours against ffmpeg: {:+.2f} dB over time ({:+.2f} mid-frame, {:+.2f} at the capture "
        "instants) at {:.3f}x its time; white and black shown exactly: {} ({} of {} such pixels "
        "otherwise)\n",
        ours.psnr_time - ffmpeg.psnr_time, ours.psnr_mid - ffmpeg.psnr_mid, ours.psnr - ffmpeg.psnr,
        ours.ms / ffmpeg.ms, ours_extremes.wrong == 0 ? "yes" : "NO", ours_extremes.wrong,
        ours_extremes.pixels);
    if (ours_shown && ffmpeg_shown) {
        const auto changing = changing_pixels(frames);
        const Split o = split_error(frames, fps, *ours_shown, changing);
        const Split f = split_error(frames, fps, *ffmpeg_shown, changing);
        const CellBound cells = cell_bound(frames.front());
        fmt::print(
            "  where it lies (mid-frame): still background ({:.0f} % of the pixels) ours {:.2f} "
            "dB, ffmpeg {:.2f} dB; changing pixels ours {:.2f} dB, ffmpeg {:.2f} dB\n",
            100.0 * o.still_share, db_of(o.still_mse), db_of(f.still_mse), db_of(o.changing_mse),
            db_of(f.changing_mse));
        fmt::print(
            "  first picture: ours {:.2f} dB, ffmpeg {:.2f} dB; its pixels fill {} 5-bit cells "
            "(255 entries a frame); one entry per cell at its pixels' mean would give {:.2f} dB\n",
            first_picture_db(frames.front(), *ours_shown),
            first_picture_db(frames.front(), *ffmpeg_shown), cells.cells, cells.db);
    }
    fmt::print(
        "  goal (at least ffmpeg's PSNR over time at at most {}x its time, white and black "
        "exact): {}\n",
        time_share,
        ours.psnr_time >= ffmpeg.psnr_time && ours.ms <= time_share * ffmpeg.ms &&
                ours_extremes.wrong == 0
            ? "met"
            : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t w = 1280, h = 720;
    if (argc == 3) {
        w = static_cast<std::uint32_t>(std::atoi(argv[1]));
        h = static_cast<std::uint32_t>(std::atoi(argv[2]));
    }
    const fs::path dir = fs::temp_directory_path() / ("zv-gif-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const std::uint32_t fps : {15u, 30u}) {
        run("screen-like frames", 0.1, screen_frames(w, h, fps), w, h, fps, dir);
        run("a scrolling page", 0.2, scrolling_frames(w, h, fps), w, h, fps, dir);
    }
    fs::remove_all(dir);
    return 0;
}
