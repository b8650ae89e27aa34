// The PNG encoder against libpng on screenshot-like pictures: a desktop with windows and text, a
// photograph-like picture and a smooth gradient, at 1920 x 1080 and 3840 x 2160. Our fast and
// level-6 modes run against libpng at zlib levels 1 and 6 (libpng's own adaptive filtering), and
// one summary at the end gives time and size as ratios to libpng at level 6 (medians of five
// interleaved repetitions).
//
// Goal: the fast mode at least 3x faster than libpng at level 6, with files at most 1.3x its size.
// At 3840 x 2160 the fast mode on four threads at least 12x faster and on one thread at least 7x,
// at most 1.05x the size, and libpng, pngcheck and our own decoder all read its files back.

#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-core/png.h"
#include "zv-core/text.h"

namespace {

using zv::core::Canvas;
using zv::core::Color;
using zv::core::Image;

// ---------------------------------------------------------------------------------------------
// Pictures

Image desktop(std::uint32_t w, std::uint32_t h) {
    Image img = zv::core::make_image(w, h, Color::rgb(0x2B4C6F));
    Canvas c(img);
    const std::int32_t W = std::int32_t(w), H = std::int32_t(h);
    // The layout is written for a picture 1920 wide and scaled from there, fonts included: at 3840
    // s is 2, so px(48) gives 96 and the 13-unit font opens at 26. Both sizes therefore show the
    // same scene, the larger one with finer detail.
    const float s = float(w) / 1920.0f;  // layout scale
    const auto px = [s](float v) { return std::int32_t(std::lround(v * s)); };
    auto ui = zv::core::open_font({"Segoe UI", 400, 13.0f * s});
    auto ui_bold = zv::core::open_font({"Segoe UI", 600, 15.0f * s});
    auto mono = zv::core::open_font({"Consolas", 400, 13.0f * s});
    // When any of the three fonts does not open, the picture stays one flat background colour, and
    // the ui_text figures then describe that instead of text.
    if (!ui || !ui_bold || !mono) return img;

    // Taskbar.
    c.fill_rect({0, H - px(48), W, px(48)}, Color::rgb(0x202020));
    // The twelve buttons cycle through three greys, 0x3A3A3A, 0x4A4A4A and 0x5A5A5A. At scale 1
    // the last one starts at 12 + 56 * 11 = 628.
    for (int i = 0; i < 12; ++i) {
        c.fill_rounded_rect({px(12 + 56 * i), H - px(42), px(36), px(36)}, 6 * s,
                            Color::rgb(0x3A3A3A + 0x101010 * (i % 3)));
    }
    zv::core::draw_text(c, **ui, {W - px(120), H - px(34)}, "14:32  12/05/2024",
                        Color::rgb(0xFFFFFF));

    // A document window with a sidebar and paragraphs of text.
    const zv::core::Rect win{px(80), px(60), px(1100), px(900)};
    c.fill_rect(win, Color::rgb(0xFFFFFF));
    c.fill_rect({win.x, win.y, win.w, px(36)}, Color::rgb(0xF3F3F3));
    zv::core::draw_text(c, **ui_bold, {win.x + px(12), win.y + px(8)}, "Quarterly report - Editor",
                        Color::rgb(0x1F1F1F));
    c.fill_rect({win.x, win.y + px(36), px(220), win.h - px(36)}, Color::rgb(0xF7F7F9));
    const char* items[] = {"Home",     "Documents", "Pictures", "Downloads", "Music",
                           "Projects", "Shared",    "Recent",   "Trash"};
    for (int i = 0; i < 9; ++i) {
        // The highlight of the third entry has to be drawn before its dot and label, which would
        // otherwise be covered by it.
        if (i == 2) {
            c.fill_rounded_rect({win.x + px(8), win.y + px(50 + 32 * i), px(204), px(28)}, 4 * s,
                                Color::rgb(0xDCE8FB));
        }
        c.fill_circle({float(win.x + px(24)), float(win.y + px(64 + 32 * i))}, 6 * s,
                      Color::rgb(0x3B82F6));
        zv::core::draw_text(c, **ui, {win.x + px(40), win.y + px(55 + 32 * i)}, items[i],
                            Color::rgb(0x333333));
    }
    const char* words =
        "The capture engine turns a request into pixels and a result: monitors and windows are "
        "grabbed, the selection overlay snaps to windows, and every image is encoded right after "
        "it is taken while the user waits for the clipboard or a preview. ";
    std::int32_t y = win.y + px(60);
    // Both loops test the same lower limit, since a paragraph may be cut off after any of its
    // lines and the gap added after it can also carry y past the limit.
    for (int para = 0; y < win.bottom() - px(40); ++para) {
        for (int line = 0; line < 4 && y < win.bottom() - px(40); ++line, y += px(20)) {
            const std::string text(words + (para * 7 + line * 13) % 60, 110);
            zv::core::draw_text(c, **ui, {win.x + px(240), y}, text, Color::rgb(0x202124));
        }
        y += px(14);
    }

    // A code editor window on the right.
    const zv::core::Rect ed{px(1220), px(120), px(660), px(820)};
    c.fill_rect(ed, Color::rgb(0x1E1E1E));
    c.frame_rect(ed, 1, Color::rgb(0x3C3C3C));
    const char* code[] = {"for (std::uint32_t y = 0; y < view.height; ++y) {",
                          "    convert_row(view.row(y), view.width, rgba, cur);",
                          "    filter.filter(cur, prev, out + y * (row_bytes + 1));",
                          "    std::swap(cur, prev);",
                          "}",
                          "return out;",
                          ""};
    const Color colours[] = {Color::rgb(0x569CD6), Color::rgb(0xD4D4D4), Color::rgb(0xCE9178),
                             Color::rgb(0x6A9955), Color::rgb(0xDCDCAA)};
    // Seven code lines against five colours repeat as a pair only after 35 rows, which keeps the
    // editor from being one short block copied down the window. The row at i % 7 == 6 is empty and
    // leaves a gap.
    for (int i = 0; ed.y + px(10 + 18 * i) < ed.bottom() - px(20); ++i) {
        zv::core::draw_text(c, **mono, {ed.x + px(12), ed.y + px(10 + 18 * i)}, code[i % 7],
                            colours[i % 5]);
    }
    // A chart with thick lines.
    std::vector<zv::core::PointF> pts;
    // 41 points 20 units apart run from x = 260 to 1060, swinging 60 units around y = 820. The
    // curve is drawn last, so it crosses the paragraphs of the document window.
    for (int i = 0; i <= 40; ++i) {
        pts.push_back({float(px(260 + 20 * i)), float(px(820) - px(60) * std::sin(i * 0.4f))});
    }
    c.draw_polyline(pts, 3 * s, Color::rgb(0xF87171));
    return img;
}

Image photo(std::uint32_t w, std::uint32_t h) {
    Image img = zv::core::make_image(w, h);
    // The seed is fixed so that the grain, and with it the compressed size, repeats from run to
    // run.
    std::mt19937 rng(7);
    std::normal_distribution<float> grain(0.0f, 4.0f);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // The waves are functions of the position as a fraction of the picture, so they
            // stretch with the resolution, while the grain below is drawn anew for every channel
            // of every pixel and does not.
            const float u = float(x) / float(w), v = float(y) / float(h);
            const float base = 110 + 60 * std::sin(u * 7.1f + v * 2.3f) * std::cos(v * 5.7f - u);
            const float sky = 90 * (1 - v) + 40 * std::sin(u * 19.0f) * std::sin(v * 23.0f);
            std::uint8_t* p = img.pixel(x, y);
            const float ch[3] = {base + sky * 0.8f, base * 0.9f + sky * 0.4f, base * 0.7f + 30};
            for (int k = 0; k < 3; ++k) {
                // The sum can leave the range of a byte: near the top, base can approach 170 and
                // sky 124, which gives about 269 for the first channel. Converting such a float to
                // uint8_t without the clamp would be undefined.
                p[k] = std::uint8_t(std::clamp(ch[k] + grain(rng), 0.0f, 255.0f));
            }
            // Every picture here has to be opaque. libpng_encode drops the fourth byte and
            // libpng_decode gives back 255 for it, so another alpha would make the comparison in
            // decoders_agree fail.
            p[3] = 255;
        }
    }
    return img;
}

Image gradient(std::uint32_t w, std::uint32_t h) {
    Image img = zv::core::make_image(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            // Dividing by w rather than w - 1 keeps the top value at 254: for w = 1920 the last
            // column gives 1919 * 255 / 1920 = 254. The integer division makes steps of 7 or 8
            // equal pixels at that width.
            p[0] = std::uint8_t(x * 255 / w);
            p[1] = std::uint8_t(y * 255 / h);
            p[2] = std::uint8_t((x + y) * 255 / (w + h));
            p[3] = 255;
        }
    }
    return img;
}

// ---------------------------------------------------------------------------------------------
// Encoders

void append_bytes(png_structp png, png_bytep data, png_size_t len) {
    // The pointer is the `out` vector that libpng_encode handed to png_set_write_fn; libpng calls
    // this repeatedly with pieces of the file in order.
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// libpng at a zlib level with its default (adaptive) filtering, writing RGB from BGRA rows.
std::vector<std::uint8_t> libpng_encode(const Image& img, int level) {
    std::vector<std::uint8_t> out;
    // Room for a quarter of the raw pixels, about 2 MB at 1920 x 1080, so that regrowing the
    // vector weighs less on the measured time. A larger file still fits, as the vector grows.
    out.reserve(img.data.size() / 4);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point with a nonzero value, so a failure in
    // any of the calls below ends in this branch, which frees both structs and returns an empty
    // file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append_bytes, nullptr);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    // These two describe the rows passed in, not the file: four bytes in BGR order, of which the
    // last is dropped. They come after png_write_info because the header must first settle on
    // three channels; the filler value 0 has no effect when writing.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(img.pixel(0, y)));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The values serve as indices into kModeNames, and main casts 0 to kModes - 1 back to a Mode. A
// new mode needs its name at the same position, a larger kModes and a case in encode.
enum class Mode { OursFast, OursLevel6, Libpng1, Libpng6, OursFast1, OursFast4 };
constexpr int kModes = 6;
const char* const kModeNames[] = {"ours_fast", "ours_level6",    "libpng_z1",
                                  "libpng_z6", "ours_fast_1thr", "ours_fast_4thr"};

std::vector<std::uint8_t> encode(const Image& img, Mode mode) {
    switch (mode) {
        case Mode::OursFast:
            // The three fast modes differ only in the last argument: its default here, 1 or 4 in
            // the two cases below.
            return *zv::core::encode_png(img.view(), true);
        case Mode::OursFast1:
            return *zv::core::encode_png(img.view(), true, 1);
        case Mode::OursFast4:
            return *zv::core::encode_png(img.view(), true, 4);
        case Mode::OursLevel6:
            return *zv::core::encode_png(img.view(), false);
        case Mode::Libpng1:
            return libpng_encode(img, 1);
        case Mode::Libpng6:
            return libpng_encode(img, 6);
    }
    return {};
}

// The picture libpng reads back from `png`, as BGRA (alpha 255), or empty when it refuses it.
Image libpng_decode(const std::vector<std::uint8_t>& png) {
    // The version must be set before the first call. That call reads the header and fills in the
    // size; the output format is chosen only afterwards, and PNG_IMAGE_SIZE depends on both.
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    Image out;
    if (!png_image_begin_read_from_memory(&pi, png.data(), png.size())) return out;
    // The same byte order as Image uses, so that the result can be compared with the source
    // directly.
    pi.format = PNG_FORMAT_BGRA;
    out.width = pi.width;
    out.height = pi.height;
    out.data.resize(PNG_IMAGE_SIZE(pi));
    // A row stride of 0 means tightly packed rows. This call also releases what libpng holds, and
    // on failure the partly filled picture is discarded for an empty one.
    if (!png_image_finish_read(&pi, nullptr, out.data.data(), 0, nullptr)) return Image{};
    return out;
}

// Whether libpng, pngcheck and our own decoder all read `png` back as `img`.
bool decoders_agree(const Image& img, const std::vector<std::uint8_t>& png,
                    const std::string& name) {
    const bool by_libpng = libpng_decode(png) == img;
    const auto own = zv::core::decode_png(png, zv::core::kMaxPngPixels);
    const bool by_ours = own && *own == img;
    // pngcheck is given a file, named after the process so that two runs at once do not overwrite
    // each other's. It is removed again below, which lets one name serve every call.
    const std::string path = "/tmp/zv_png_bench_" + std::to_string(::getpid()) + ".png";
    bool by_pngcheck = false;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
        // Closing flushes the buffered bytes, so it has to come before pngcheck opens the file.
        // After a short write pngcheck is not run at all, and a machine without pngcheck counts as
        // a refusal, since the shell then returns a nonzero status.
        std::fclose(f);
        by_pngcheck = written && std::system(("pngcheck -q " + path + " >/dev/null").c_str()) == 0;
        std::remove(path.c_str());
    }
    if (!(by_libpng && by_ours && by_pngcheck)) {
        std::printf("%s: libpng %s, pngcheck %s, ours %s\n", name.c_str(),
                    by_libpng ? "agrees" : "DIFFERS", by_pngcheck ? "accepts" : "REFUSES",
                    by_ours ? "agrees" : "DIFFERS");
    }
    return by_libpng && by_ours && by_pngcheck;
}

// The name is the first half of a benchmark's name, joined by "/" to an entry of kModeNames.
// `sizes` is filled before the benchmarks run, so the tables have a size even for a benchmark that
// was filtered out.
struct Subject {
    std::string name;
    Image image;
    std::map<Mode, std::size_t> sizes;
};

// The registered benchmarks keep plain pointers to these subjects, so entries must stay until the
// last run. Holding them by unique_ptr leaves their addresses unchanged when the vector grows.
std::vector<std::unique_ptr<Subject>>& subjects() {
    static std::vector<std::unique_ptr<Subject>> all;
    return all;
}

// Keeps every repetition's time so that the summary can put the medians side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions the library also reports aggregates such as the mean and the
            // deviation; they are skipped here so that they do not enter the median as if they
            // were timings. function_name is the name as registered, without the suffixes for
            // minimum time and repetitions, which is what time_of is asked for.
            if (r.run_type == Run::RT_Iteration)
                m_ms[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        }
    }
    // Gives the median in milliseconds, the unit the benchmarks are registered with, or NAN when
    // nothing ran under that name. It sorts a copy: five times give the third, and four such as 1,
    // 2, 4, 9 give (2 + 4) / 2 = 3.
    double time_of(const std::string& name) const {
        auto it = m_ms.find(name);
        if (it == m_ms.end() || it->second.empty()) return NAN;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> m_ms;
};

}  // namespace

int main(int argc, char** argv) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1920, 1080}, {3840, 2160}};
    for (auto [w, h] : sizes) {
        const std::string res = std::to_string(w) + "x" + std::to_string(h);
        subjects().push_back(
            std::make_unique<Subject>(Subject{"ui_text_" + res, desktop(w, h), {}}));
        subjects().push_back(std::make_unique<Subject>(Subject{"photo_" + res, photo(w, h), {}}));
        subjects().push_back(
            std::make_unique<Subject>(Subject{"gradient_" + res, gradient(w, h), {}}));
    }
    for (auto& s : subjects()) {
        for (int m = 0; m < kModes; ++m) {
            const Mode mode = Mode(m);
            // Encoded once outside the timing, for the size columns of the summary.
            s->sizes[mode] = encode(s->image, mode).size();
            const Subject* subject = s.get();
            // Real time is measured rather than processor time, because the encoder may spread its
            // work over several threads and the gain shows only on the wall clock.
            benchmark::RegisterBenchmark(
                (s->name + "/" + kModeNames[m]).c_str(),
                [subject, mode](benchmark::State& state) {
                    std::size_t bytes = 0;
                    for (auto _ : state) {
                        auto out = encode(subject->image, mode);
                        bytes = out.size();
                        benchmark::DoNotOptimize(out.data());
                    }
                    // The throughput counts the raw pixels taken in, 8,294,400 bytes per picture
                    // at 1920 x 1080, and not the PNG bytes produced, so modes with different file
                    // sizes stay comparable.
                    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                                            std::int64_t(subject->image.data.size()));
                    state.counters["png_bytes"] = double(bytes);
                })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2)
                ->UseRealTime();
        }
    }
    // Five repetitions of every benchmark, interleaved at random, so that a busy spell of the
    // machine falls on all of them alike; the summary compares medians. Flags given override.
    std::vector<char*> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions);
    args.push_back(interleave);
    // The flags given come last because the library parses them in order and a later value
    // replaces an earlier one.
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int all = static_cast<int>(args.size());
    benchmark::Initialize(&all, args.data());
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf(
        "\nRatios to libpng at zlib level 6 (speed-up: its time / ours; size: ours / its)\n");
    std::printf("%-22s %10s %10s %10s %10s %10s %10s %10s\n", "picture", "z6 ms", "fast ms",
                "speed-up", "size", "lvl6 ms", "speed-up", "size");
    bool goal = true;
    for (auto& s : subjects()) {
        // Rebuilds the name under which the benchmark was registered; both places must form it
        // alike, or time_of finds nothing and returns NAN.
        const auto t = [&](Mode m) { return reporter.time_of(s->name + "/" + kModeNames[int(m)]); };
        const double ref_t = t(Mode::Libpng6);
        const double ref_s = double(s->sizes[Mode::Libpng6]);
        const double fast_up = ref_t / t(Mode::OursFast);
        const double fast_size = double(s->sizes[Mode::OursFast]) / ref_s;
        std::printf("%-22s %10.2f %10.2f %9.2fx %9.3fx %10.2f %9.2fx %9.3fx\n", s->name.c_str(),
                    ref_t, t(Mode::OursFast), fast_up, fast_size, t(Mode::OursLevel6),
                    ref_t / t(Mode::OursLevel6), double(s->sizes[Mode::OursLevel6]) / ref_s);
        // Written as a negated test so that a NAN, from a benchmark that did not run, counts as a
        // miss: every comparison with NAN is false.
        if (!(fast_up >= 3.0 && fast_size <= 1.3)) goal = false;
    }
    std::printf(
        "\nThe fast mode on one and on four threads, against libpng at level 6 (goal at 3840 x "
        "2160:"
        "\n>= 12x with 4 threads, >= 7x on one, <= 1.05x the size; every decoder reads it "
        "back):\n");
    std::printf("%-22s %10s %10s %10s %10s %10s %10s %10s\n", "picture", "z6 ms", "1 thr ms",
                "speed-up", "4 thr ms", "speed-up", "size 1thr", "size 4thr");
    bool threads_goal = true;
    for (auto& s : subjects()) {
        const auto t = [&](Mode m) { return reporter.time_of(s->name + "/" + kModeNames[int(m)]); };
        const double ref_t = t(Mode::Libpng6);
        const double ref_s = double(s->sizes[Mode::Libpng6]);
        const double up1 = ref_t / t(Mode::OursFast1), up4 = ref_t / t(Mode::OursFast4);
        const double size1 = double(s->sizes[Mode::OursFast1]) / ref_s;
        const double size4 = double(s->sizes[Mode::OursFast4]) / ref_s;
        bool agree = true;
        for (const Mode m : {Mode::OursFast1, Mode::OursFast4}) {
            // The file is encoded again here, outside the timing. The call stands before `&&
            // agree` so that the second mode is still checked, and its differences printed, after
            // the first one failed.
            agree =
                decoders_agree(s->image, encode(s->image, m), s->name + "/" + kModeNames[int(m)]) &&
                agree;
        }
        std::printf("%-22s %10.2f %10.2f %9.2fx %10.2f %9.2fx %9.3fx %9.3fx%s\n", s->name.c_str(),
                    ref_t, t(Mode::OursFast1), up1, t(Mode::OursFast4), up4, size1, size4,
                    agree ? "" : "  (decoders disagree)");
        // Speed and size count towards this goal only for the 3840-wide pictures, and the smaller
        // ones are just printed. The test below on the decoders applies to every picture.
        if (s->image.width >= 3840 &&
            !(up4 >= 12.0 && up1 >= 7.0 && size1 <= 1.05 && size4 <= 1.05)) {
            threads_goal = false;
        }
        if (!agree) threads_goal = false;
    }
    std::printf(
        "Goal at 3840 x 2160 (>= 12x on 4 threads, >= 7x on one, <= 1.05x the size, "
        "decoders agree): %s\n",
        threads_goal ? "met" : "NOT met");

    std::printf("\nlibpng at zlib level 1, for reference:\n");
    for (auto& s : subjects()) {
        const auto t = [&](Mode m) { return reporter.time_of(s->name + "/" + kModeNames[int(m)]); };
        std::printf("%-22s %10.2f ms, size %.3fx of level 6\n", s->name.c_str(), t(Mode::Libpng1),
                    double(s->sizes[Mode::Libpng1]) / double(s->sizes[Mode::Libpng6]));
    }
    std::printf("\nGoal (fast mode >= 3x faster, <= 1.3x the size, on every picture): %s\n",
                goal ? "met" : "NOT met");
    benchmark::Shutdown();
    // The goals are reported only in the printed text; the exit status is 0 whether they are met
    // or not.
    return 0;
}
