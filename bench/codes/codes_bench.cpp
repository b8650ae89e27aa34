// The code scan as the program runs it (QR codes and barcodes through the reader's helper
// process) against zbarimg on the same generated files, and against zbarimg given each file's
// negative as well, the strongest outside anchor.
//
// The corpus: screenshots of a made-up desktop application (title bar, toolbar, side bar, text
// drawn with the program's own fonts, cards around the codes), a quarter of them in a dark theme
// with light-on-dark codes. Each holds one to three codes with known payloads: QR codes of
// versions 1 to 40 at all four levels (links, plain and UTF-8 text), EAN-13, UPC-A, Code 128 and
// Code 39. Every screenshot is seen clean and in nine degradations: scaled to 80 % and 67 %,
// rotated 7° and 90°, blurred, JPEG 50 and 30, noise and low contrast. Screens without any code
// count false positives. JPEG files are written by ImageMagick and read back through PNG, so
// every reader sees the same pixels.
//
// Recall is the share of drawn codes whose exact payload was read, per degradation, per code
// type and per theme; a false positive is a text read that the picture does not hold. Time is
// wall time per image: ours through the program's road (the capture's pixels to the finished
// scan, the helper already running; also with the PNG file decoded first, as zbarimg must),
// zbarimg over the whole bucket in one run (its start-up paid once), and twice that for zbarimg
// with negatives; the two take turns bucket by bucket. Processor time is shown beside it (ours:
// the program and its helper, whose passes run on several threads), and the helper's start-up.
// Last, each goal of the code reader with what was measured for it: every degradation and the
// light-on-dark codes read at 95 % or more, no false read, ahead of zbarimg with its negative.
//
//   codes_bench [screenshots] [scratch folder]      (default 20: 200 images and 20 empty screens)
//
// ZV_BENCH_MISSES=1 lists every code missed; ZV_BENCH_OURS_ONLY=1 leaves zbarimg out (its
// columns stay empty), ZV_BENCH_HELPER=path measures another helper executable.

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <iconv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-core/png.h"
#include "zv-core/text.h"
#include "zv-qr/contained.h"
#include "zv-qr/reader.h"
#include "zv-qr/render.h"

namespace fs = std::filesystem;
using zv::core::Color;
using zv::core::Image;
using zv::core::Rect;

namespace {

// ---- drawing -------------------------------------------------------------------------------

struct Theme {
    Color window, panel, title, text, dim, accent, card, ink;
    bool dark;
};
const Theme kLight{Color::rgb(0xf3f3f3), Color::rgb(0xe6e6e6), Color::rgb(0xdadada),
                   Color::rgb(0x202020), Color::rgb(0x707070), Color::rgb(0x2f6fd6),
                   Color::rgb(0xffffff), Color::rgb(0x000000), false};
const Theme kDark{Color::rgb(0x1f1f1f), Color::rgb(0x2b2b2b), Color::rgb(0x181818),
                  Color::rgb(0xe8e8e8), Color::rgb(0x9a9a9a), Color::rgb(0x5aa0ff),
                  Color::rgb(0x262626), Color::rgb(0xf0f0f0), true};

const char* const kWords[] = {"capture", "history",  "settings",   "region", "window", "monitor",
                              "export",  "library",  "Zarvelle",   "scan",   "code",   "label",
                              "order",   "shipment", "invoice",    "ticket", "Grüße",  "über",
                              "total",   "EUR",      "2026-12-16", "#4821",  "item",   "price",
                              "stock",   "backorder"};

struct Fonts {
    std::unique_ptr<zv::core::Font> ui, bold, mono;
};

std::string words(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

// The desktop application around the codes; returns the content area where codes go.
Rect draw_chrome(Image& img, const Theme& t, Fonts& f, std::mt19937& rng) {
    zv::core::Canvas c(img);
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    c.clear(t.window);
    c.fill_rect({0, 0, w, 32}, t.title);
    zv::core::draw_text(c, *f.bold, {12, 8}, "Zarvelle — " + words(rng, 2), t.text);
    for (int i = 0; i < 3; ++i) c.fill_rect({w - 40 * (i + 1), 8, 16, 16}, t.dim);
    // Toolbar with buttons.
    c.fill_rect({0, 32, w, 40}, t.panel);
    for (int x = 12, i = 0; i < 8; ++i) {
        const std::string label = kWords[rng() % std::size(kWords)];
        const int bw = zv::core::measure_text(*f.ui, label).width + 20;
        c.fill_rounded_rect({x, 38, bw, 28}, 4, i == 0 ? t.accent : t.window);
        zv::core::draw_text(c, *f.ui, {x + 10, 44}, label, i == 0 ? Color::rgb(0xffffff) : t.text);
        x += bw + 8;
    }
    // Side bar with a list.
    c.fill_rect({0, 72, 200, h - 72}, t.panel);
    for (int y = 84; y < h - 20; y += 26) {
        zv::core::draw_text(c, *f.ui, {16, y}, words(rng, 2), t.text);
        if (rng() % 5 == 0) c.fill_rect({4, y, 3, 18}, t.accent);
    }
    // Paragraphs of text behind the cards, in the content area.
    for (int y = 88; y < h - 16; y += 19)
        zv::core::draw_text(c, rng() % 6 == 0 ? *f.mono : *f.ui, {220, y},
                            words(rng, 4 + static_cast<int>(rng() % 10)), t.dim);
    return {216, 80, w - 226, h - 90};
}

// A code drawn dark on light in a card with a caption; `ink` true for a dark module or bar.
struct CodePicture {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> ink;
};

CodePicture from_matrix(const zv::qr::QrMatrix& m, std::uint32_t px) {
    CodePicture p;
    p.w = p.h = (m.width + 8) * px;
    p.ink.assign(std::size_t{p.w} * p.h, 0);
    for (std::uint32_t y = 0; y < m.width * px; ++y)
        for (std::uint32_t x = 0; x < m.width * px; ++x)
            p.ink[std::size_t{y + 4 * px} * p.w + x + 4 * px] = m.dark(x / px, y / px);
    return p;
}

CodePicture from_bars(const ZXing::BitMatrix& bits, std::uint32_t px, std::uint32_t height) {
    CodePicture p;
    const auto modules = static_cast<std::uint32_t>(bits.width());
    p.w = (modules + 20) * px;
    p.h = height;
    p.ink.assign(std::size_t{p.w} * p.h, 0);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < modules * px; ++x)
            p.ink[std::size_t{y} * p.w + x + 10 * px] = bits.get(static_cast<int>(x / px), 0);
    return p;
}

void draw_code(Image& img, const CodePicture& p, int x0, int y0, const Theme& t, Fonts& f,
               const std::string& caption) {
    zv::core::Canvas c(img);
    c.fill_rounded_rect({x0 - 8, y0 - 8, static_cast<int>(p.w) + 16, static_cast<int>(p.h) + 34}, 6,
                        t.card);
    const Color ink = t.ink, ground = t.dark ? Color::rgb(0x141414) : Color::rgb(0xffffff);
    for (std::uint32_t y = 0; y < p.h; ++y)
        for (std::uint32_t x = 0; x < p.w; ++x) {
            std::uint8_t* px =
                img.pixel(static_cast<std::uint32_t>(x0) + x, static_cast<std::uint32_t>(y0) + y);
            const Color v = p.ink[std::size_t{y} * p.w + x] ? ink : ground;
            px[0] = v.b, px[1] = v.g, px[2] = v.r, px[3] = 255;
        }
    zv::core::draw_text(c, *f.ui, {x0, y0 + static_cast<int>(p.h) + 6}, caption, t.dim);
}

// ---- codes ---------------------------------------------------------------------------------

enum Kind { kQr, kEan13, kUpcA, kCode128, kCode39, kKinds };
const char* const kKindNames[] = {"QR", "EAN-13", "UPC-A", "Code 128", "Code 39"};

struct Drawn {
    Kind kind;
    std::string text;
};

std::string digits(std::mt19937& rng, int n, bool lead_nonzero) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += char('0' + (i == 0 && lead_nonzero ? 1 + rng() % 9 : rng() % 10));
    return s;
}

std::string with_gtin_check(std::string d) {
    int sum = 0;
    for (std::size_t k = 0; k < d.size(); ++k)
        sum += (d[d.size() - 1 - k] - '0') * (k % 2 == 0 ? 3 : 1);
    return d + char('0' + (10 - sum % 10) % 10);
}

std::size_t capacity_of(int version, zv::qr::EccLevel level) {
    std::size_t lo = 1, hi = 3000;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        auto m = zv::qr::encode_matrix(std::string(mid, 'a'), level);
        (m && m->version <= version ? lo : hi) = mid;
    }
    return lo;
}

std::string qr_payload(std::mt19937& rng, std::size_t bytes) {
    static const char* const kPieces[] = {"https://example.com/o/",
                                          "Grüße aus Köln ",
                                          "世界 ",
                                          "order 4821 ",
                                          "ticket=",
                                          "WIFI ",
                                          "ünïcödé ",
                                          "abc"};
    std::string s = rng() % 2 ? "https://zarvelle.example/item/" : "";
    while (s.size() < bytes)
        s += kPieces[rng() % std::size(kPieces)] + std::to_string(rng() % 1000);
    // Cut back to whole UTF-8 characters and no outer white space.
    while (s.size() > bytes || (!s.empty() && ((s.back() & 0xC0) == 0x80 || (s.back() & 0x80))))
        s.pop_back();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? "x" : s;
}

// One code that fits within max_w x max_h pixels, or nothing.
std::optional<std::pair<CodePicture, Drawn>> make_code(Kind kind, std::mt19937& rng, int version,
                                                       std::uint32_t max_w, std::uint32_t max_h) {
    if (kind == kQr) {
        const zv::qr::EccLevel levels[] = {zv::qr::EccLevel::L, zv::qr::EccLevel::M,
                                           zv::qr::EccLevel::Q, zv::qr::EccLevel::H};
        const auto level = levels[rng() % 4];
        const std::size_t lo = version > 1 ? capacity_of(version - 1, level) + 1 : 1;
        const std::size_t hi = capacity_of(version, level);
        std::string text = qr_payload(rng, lo + rng() % (hi - lo + 1));
        auto m = zv::qr::encode_matrix(text, level);
        if (!m) return std::nullopt;
        // 2 to 5 pixels a module, as much as the place allows.
        std::uint32_t px = 2 + rng() % 4;
        while (px > 2 && (m->width + 8) * px > std::min(max_w, max_h)) --px;
        if ((m->width + 8) * px > std::min(max_w, max_h)) return std::nullopt;
        return std::pair{from_matrix(*m, px), Drawn{kind, text}};
    }
    std::string text;
    ZXing::BarcodeFormat format{};
    switch (kind) {
        case kEan13:
            text = with_gtin_check(digits(rng, 12, true));
            format = ZXing::BarcodeFormat::EAN13;
            break;
        case kUpcA:
            text = with_gtin_check(digits(rng, 11, true));
            format = ZXing::BarcodeFormat::UPCA;
            break;
        case kCode128:
            text = "ZV-" + std::to_string(rng() % 100000) + "-" + char('A' + rng() % 26);
            format = ZXing::BarcodeFormat::Code128;
            break;
        default:
            text = "ZV" + std::to_string(rng() % 1000000);
            format = ZXing::BarcodeFormat::Code39;
            break;
    }
    const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(format).setMargin(0).encode(text, 0, 1);
    std::uint32_t px = 2 + rng() % 3;
    while (px > 2 && (bits.width() + 20) * px > max_w) --px;
    const std::uint32_t height = std::min<std::uint32_t>(max_h, 40 + rng() % 60);
    if ((bits.width() + 20) * px > max_w || height < 30) return std::nullopt;
    return std::pair{from_bars(bits, px, height), Drawn{kind, text}};
}

// ---- degradations --------------------------------------------------------------------------

Image resized(const Image& src, double f) {
    const auto w = std::max<std::uint32_t>(1, std::uint32_t(src.width * f));
    const auto h = std::max<std::uint32_t>(1, std::uint32_t(src.height * f));
    Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Area average over the source pixels this one covers.
            const double x0 = x / f, x1 = (x + 1) / f, y0 = y / f, y1 = (y + 1) / f;
            double acc[3] = {0, 0, 0}, n = 0;
            for (auto sy = std::uint32_t(y0); sy < std::min<double>(std::ceil(y1), src.height);
                 ++sy)
                for (auto sx = std::uint32_t(x0); sx < std::min<double>(std::ceil(x1), src.width);
                     ++sx) {
                    const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                    const double wx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
                    for (int k = 0; k < 3; ++k) acc[k] += wx * wy * src.pixel(sx, sy)[k];
                    n += wx * wy;
                }
            for (int k = 0; k < 3; ++k)
                out.pixel(x, y)[k] = std::uint8_t(std::lround(acc[k] / std::max(n, 1e-9)));
        }
    return out;
}

Image rotated(const Image& src, double degrees, std::uint8_t fill) {
    const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
    Image out{src.width, src.height, std::vector<std::uint8_t>(src.data.size(), fill)};
    const double cx = src.width / 2.0, cy = src.height / 2.0;
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < src.width; ++x) {
            out.pixel(x, y)[3] = 255;
            const double sx = c * (x - cx) + s * (y - cy) + cx,
                         sy = -s * (x - cx) + c * (y - cy) + cy;
            if (sx < 0 || sy < 0 || sx >= src.width - 1 || sy >= src.height - 1) continue;
            const auto ix = std::uint32_t(sx), iy = std::uint32_t(sy);
            const double fx = sx - ix, fy = sy - iy;
            for (int k = 0; k < 3; ++k) {
                const double v = (1 - fx) * (1 - fy) * src.pixel(ix, iy)[k] +
                                 fx * (1 - fy) * src.pixel(ix + 1, iy)[k] +
                                 (1 - fx) * fy * src.pixel(ix, iy + 1)[k] +
                                 fx * fy * src.pixel(ix + 1, iy + 1)[k];
                out.pixel(x, y)[k] = std::uint8_t(v);
            }
        }
    return out;
}

Image quarter_turn(const Image& src) {
    Image out{src.height, src.width, std::vector<std::uint8_t>(src.data.size())};
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < src.width; ++x)
            std::copy_n(src.pixel(x, y), 4, out.pixel(src.height - 1 - y, x));
    return out;
}

Image blurred(const Image& src) {
    Image out = src;
    for (std::uint32_t y = 1; y + 1 < src.height; ++y)
        for (std::uint32_t x = 1; x + 1 < src.width; ++x)
            for (int k = 0; k < 3; ++k) {
                int acc = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) acc += src.pixel(x + dx, y + dy)[k];
                out.pixel(x, y)[k] = std::uint8_t(acc / 9);
            }
    return out;
}

Image noisy(Image img, std::mt19937& rng) {
    std::normal_distribution<double> n(0, 18);
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        const double d = n(rng);
        for (int k = 0; k < 3; ++k)
            img.data[i + k] = std::uint8_t(std::clamp(img.data[i + k] + d, 0.0, 255.0));
    }
    return img;
}

Image low_contrast(Image img) {
    for (std::size_t i = 0; i < img.data.size(); i += 4)
        for (int k = 0; k < 3; ++k)
            img.data[i + k] = std::uint8_t(110 + img.data[i + k] * 60 / 255);
    return img;
}

Image negative(Image img) {
    for (std::size_t i = 0; i < img.data.size(); i += 4)
        for (int k = 0; k < 3; ++k) img.data[i + k] = std::uint8_t(255 - img.data[i + k]);
    return img;
}

// ---- files and tools -----------------------------------------------------------------------

void write_png(const fs::path& p, const Image& img) {
    auto bytes = *zv::core::encode_png(img.view(), true);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Image read_png(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    return *zv::core::decode_png(bytes, zv::core::kMaxPngPixels);
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The processor time of this program's children still running (the reader's helper; zbarimg and
// convert are reaped at once and counted by RUSAGE_CHILDREN instead).
double running_children_cpu_ms() {
    double ms = 0;
    const long tick = ::sysconf(_SC_CLK_TCK);
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (int pid; children >> pid;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            // Fields 3 to 13, then utime and stime (fields 14 and 15).
            for (int i = 3; i <= 13 && rest >> field;) ++i;
            long utime = 0, stime = 0;
            rest >> utime >> stime;
            ms += (utime + stime) * 1e3 / tick;
        }
    }
    return ms;
}

// zbarimg's texts per file. The time is one run over the whole list (its start-up paid once);
// the texts come from one --raw run per file, because its XML report garbles the bytes of codes
// it took for binary.
struct Cost {
    double wall = 0, cpu = 0;
};

std::vector<std::set<std::string>> zbar_texts(const std::vector<fs::path>& files, Cost& cost) {
    std::string list;
    for (const auto& f : files) list += " '" + f.string() + "'";
    const double c0 = cpu_ms(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    run("zbarimg -q --raw" + list + " 2>/dev/null");
    cost.wall += ms_since(t0);
    cost.cpu += cpu_ms(RUSAGE_CHILDREN) - c0;
    std::vector<std::set<std::string>> out(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string text = run("zbarimg -q --raw '" + files[i].string() + "' 2>/dev/null");
        std::size_t pos = 0;
        while (pos < text.size()) {
            const auto nl = text.find('\n', pos);
            out[i].insert(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    return out;
}

// `text` converted from UTF-8 to `charset`, or "" when it does not convert.
std::string convert_to(const std::string& text, const char* charset) {
    iconv_t cd = ::iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    char* o = out.data();
    std::size_t in_left = text.size(), out_left = out.size();
    const bool ok = ::iconv(cd, &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    if (!ok) return {};
    out.resize(out.size() - out_left);
    return out;
}

// zbar reports a UPC-A as the EAN-13 with a leading zero, and guesses the character set of a QR
// code that does not name one: UTF-8 bytes come out read as Shift JIS or Latin-1. A text whose
// bytes are the payload's counts as read, which favours zbar.
bool zbar_read(const std::set<std::string>& got, const Drawn& d) {
    if (got.count(d.text) || (d.kind == kUpcA && got.count("0" + d.text))) return true;
    if (d.kind != kQr) return false;
    return std::any_of(got.begin(), got.end(), [&](const std::string& t) {
        return convert_to(t, "SHIFT_JIS") == d.text || convert_to(t, "ISO-8859-1") == d.text;
    });
}

struct Sample {
    fs::path file, negative_file;
    std::vector<Drawn> codes;
    bool dark;
};

struct Tally {
    int drawn = 0, ours = 0, zbar = 0, zbar_neg = 0;
    void add(bool a, bool b, bool c) {
        ++drawn;
        ours += a, zbar += b, zbar_neg += c;
    }
};

void print_row(const std::string& name, const Tally& t) {
    auto pct = [&](int n) { return t.drawn ? 100.0 * n / t.drawn : 0.0; };
    std::printf("%-16s %6d %8.1f%% %8.1f%% %10.1f%%\n", name.c_str(), t.drawn, pct(t.ours),
                pct(t.zbar), pct(t.zbar_neg));
}

}  // namespace

int main(int argc, char** argv) {
    const int shots = argc > 1 ? std::atoi(argv[1]) : 20;
    const fs::path dir =
        argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "zv-codes-bench";
    fs::create_directories(dir);
    if (std::system("command -v zbarimg >/dev/null && command -v convert >/dev/null") != 0) {
        std::fprintf(stderr, "zbarimg (zbar-tools) and convert (imagemagick) are needed\n");
        return 2;
    }
    Fonts fonts;
    fonts.ui = *zv::core::open_font({"Segoe UI", 400, 13});
    fonts.bold = *zv::core::open_font({"Segoe UI", 700, 14});
    fonts.mono = *zv::core::open_font({"Consolas", 400, 13});

    // The screenshots, each with its codes.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1280, 800}, {1440, 900}, {1920, 1080}};
    std::mt19937 rng(4821);
    std::vector<std::pair<Image, std::vector<Drawn>>> originals;
    std::vector<bool> dark_theme;
    int qr_index = 0;
    for (int i = 0; i < shots; ++i) {
        const auto [w, h] = sizes[rng() % 3];
        Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
        const bool dark = i % 4 == 3;
        const Theme& theme = dark ? kDark : kLight;
        const Rect area = draw_chrome(img, theme, fonts, rng);
        std::vector<Drawn> codes;
        const int count = 1 + static_cast<int>(rng() % 3);
        const int cell_w = area.w / count;
        for (int c = 0; c < count; ++c) {
            // Every kind in turn; QR versions walk 1 to 40 across the corpus.
            const Kind kind = static_cast<Kind>((i * 3 + c) % kKinds);
            const int version = 1 + (qr_index * 7) % 40;
            auto code = make_code(kind, rng, version, static_cast<std::uint32_t>(cell_w - 40),
                                  static_cast<std::uint32_t>(area.h - 60));
            if (!code) continue;
            if (kind == kQr) ++qr_index;
            const auto& [pic, drawn] = *code;
            const int x = area.x + c * cell_w + 20 +
                          static_cast<int>(rng() % std::max<std::uint32_t>(1, cell_w - 40 - pic.w));
            const int y = area.y + 20 +
                          static_cast<int>(rng() % std::max<std::uint32_t>(1, area.h - 60 - pic.h));
            draw_code(img, pic, x, y, theme, fonts, words(rng, 2));
            codes.push_back(drawn);
        }
        originals.push_back({std::move(img), std::move(codes)});
        dark_theme.push_back(dark);
    }

    const char* const buckets[] = {"clean",    "scale0.8",    "scale0.67", "rotate7",
                                   "rotate90", "blur",        "jpeg50",    "jpeg30",
                                   "noise",    "lowcontrast", "no codes"};
    std::map<std::string, Tally> by_bucket, dark_by_bucket, by_kind, by_theme;
    std::map<std::string, std::pair<double, double>> bucket_ms;  // ours, zbarimg per image
    Tally total;
    int fp_ours = 0, fp_zbar = 0, fp_zbar_neg = 0, images = 0;
    // Ours: the capture's pixels to the finished scan (the program's road), and the same with
    // the PNG file decoded first (zbarimg's job); processor time of this program and the helper.
    Cost ours, ours_file, zbar_cost, zbar_neg_cost;
    // ZV_BENCH_HELPER names another helper executable to measure (a variant of the passes).
    const char* helper = std::getenv("ZV_BENCH_HELPER");
    const bool ours_only = std::getenv("ZV_BENCH_OURS_ONLY") != nullptr;
    zv::qr::CodeReader reader(helper && *helper ? helper : ZV_CODE_READER_PATH);
    double start_ms = 0, small_ms = 0;
    {
        // The program starts its helper once, on its first scan; the corpus measures the scans
        // after that. The first scan's extra time is the helper's start-up.
        const Image warm{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255)};
        auto t0 = std::chrono::steady_clock::now();
        zv::qr::scan_codes_job(reader, warm.view());
        start_ms = ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) zv::qr::scan_codes_job(reader, warm.view());
        small_ms = ms_since(t0) / 10;
    }
    for (std::size_t b = 0; b < std::size(buckets); ++b) {
        std::mt19937 drng(100 + static_cast<unsigned>(b));
        std::vector<Sample> samples;
        for (int i = 0; i < shots; ++i) {
            Image shot = originals[i].first;
            Sample s{dir / (std::string(buckets[b]) + "-" + std::to_string(i) + ".png"),
                     {},
                     originals[i].second,
                     dark_theme[i]};
            const std::uint8_t ground = dark_theme[i] ? 31 : 243;
            switch (b) {
                case 1:
                    shot = resized(shot, 0.8);
                    break;
                case 2:
                    shot = resized(shot, 0.67);
                    break;
                case 3:
                    shot = rotated(shot, 7, ground);
                    break;
                case 4:
                    shot = quarter_turn(shot);
                    break;
                case 5:
                    shot = blurred(shot);
                    break;
                case 8:
                    shot = noisy(shot, drng);
                    break;
                case 9:
                    shot = low_contrast(shot);
                    break;
                case 10: {
                    // The same application without its codes.
                    std::mt19937 crng(9000 + i);
                    draw_chrome(shot, dark_theme[i] ? kDark : kLight, fonts, crng);
                    s.codes.clear();
                    break;
                }
                default:
                    break;
            }
            write_png(s.file, shot);
            if (b == 6 || b == 7) {
                const fs::path jpg = s.file.string() + ".jpg";
                run("convert '" + s.file.string() + "' -quality " + (b == 6 ? "50 '" : "30 '") +
                    jpg.string() + "'");
                run("convert '" + jpg.string() + "' '" + s.file.string() + "'");
            }
            s.negative_file = s.file.string() + ".neg.png";
            if (!ours_only) write_png(s.negative_file, negative(read_png(s.file)));
            samples.push_back(std::move(s));
        }
        std::vector<fs::path> files, negatives;
        for (const auto& s : samples) files.push_back(s.file), negatives.push_back(s.negative_file);
        // Ours and zbarimg take turns on the same files, which goes first alternating by bucket,
        // so that a change in the machine's load falls on both.
        std::vector<zv::qr::CodeScan> scans(samples.size());
        const auto scan_ours = [&] {
            const double helper0 = running_children_cpu_ms();
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const double c0 = cpu_ms(RUSAGE_SELF);
                const auto t0 = std::chrono::steady_clock::now();
                const Image img = read_png(samples[i].file);
                const double c1 = cpu_ms(RUSAGE_SELF);
                const auto t1 = std::chrono::steady_clock::now();
                scans[i] = zv::qr::scan_codes_job(reader, img.view());
                ours.wall += ms_since(t1);
                ours_file.wall += ms_since(t0);
                const double c2 = cpu_ms(RUSAGE_SELF);
                ours.cpu += c2 - c1;
                ours_file.cpu += c2 - c0;
            }
            const double helper = running_children_cpu_ms() - helper0;
            ours.cpu += helper;
            ours_file.cpu += helper;
        };
        Cost zb, zn;
        std::vector<std::set<std::string>> zbar, zbar_neg;
        const double ours_before = ours.wall;
        if (b % 2 == 1) scan_ours();
        if (ours_only) {
            zbar.resize(files.size()), zbar_neg.resize(files.size());
        } else {
            zbar = zbar_texts(files, zb);
            zbar_neg = zbar_texts(negatives, zn);
        }
        if (b % 2 == 0) scan_ours();
        bucket_ms[buckets[b]] = {(ours.wall - ours_before) / shots, zb.wall / shots};
        zbar_cost.wall += zb.wall, zbar_cost.cpu += zb.cpu;
        zbar_neg_cost.wall += zb.wall + zn.wall, zbar_neg_cost.cpu += zb.cpu + zn.cpu;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Sample& s = samples[i];
            const auto& scan = scans[i];
            ++images;
            const std::set<std::string> got(scan.texts.begin(), scan.texts.end());
            std::set<std::string> both = zbar[i];
            both.insert(zbar_neg[i].begin(), zbar_neg[i].end());
            for (const Drawn& d : s.codes) {
                const bool a = got.count(d.text) > 0, z = zbar_read(zbar[i], d),
                           zn2 = zbar_read(both, d);
                if (std::getenv("ZV_BENCH_MISSES") && (!a || (!zn2 && !ours_only)))
                    std::printf("miss %s %s ours=%d zbar+neg=%d: %.60s\n", s.file.c_str(),
                                kKindNames[d.kind], a, zn2, d.text.c_str());
                by_bucket[buckets[b]].add(a, z, zn2);
                if (s.dark) dark_by_bucket[buckets[b]].add(a, z, zn2);
                by_kind[kKindNames[d.kind]].add(a, z, zn2);
                by_theme[s.dark ? "light on dark" : "dark on light"].add(a, z, zn2);
                total.add(a, z, zn2);
            }
            auto held = [&](const std::string& t) {
                return std::any_of(s.codes.begin(), s.codes.end(),
                                   [&](const Drawn& d) { return zbar_read({t}, d); });
            };
            for (const auto& t : got) {
                fp_ours += !held(t);
                if (std::getenv("ZV_BENCH_MISSES") && !held(t))
                    std::printf("false positive %s: %.60s\n", s.file.c_str(), t.c_str());
            }
            for (const auto& t : zbar[i]) fp_zbar += !held(t);
            for (const auto& t : both) fp_zbar_neg += !held(t);
        }
    }

    std::printf("%-16s %6s %9s %9s %11s\n", "recall", "codes", "ours", "zbarimg", "zbar+neg");
    for (std::size_t b = 0; b + 1 < std::size(buckets); ++b)
        print_row(buckets[b], by_bucket[buckets[b]]);
    std::printf("\n");
    for (const char* k : kKindNames) print_row(k, by_kind[k]);
    std::printf("\n");
    for (const auto& [name, t] : by_theme) print_row(name, t);
    std::printf("\n%-16s %6s %9s %9s %11s\n", "light on dark", "codes", "ours", "zbarimg",
                "zbar+neg");
    for (std::size_t b = 0; b + 1 < std::size(buckets); ++b)
        print_row(buckets[b], dark_by_bucket[buckets[b]]);
    std::printf("\n");
    print_row("overall", total);
    std::printf(
        "\nfalse positives (%d images, %d of them without codes): ours %d, zbarimg %d, "
        "zbar+neg %d\n",
        images, shots, fp_ours, fp_zbar, fp_zbar_neg);
    // The headline ratios are from the file, as zbarimg works: its PNG decode is in its time.
    std::printf(
        "ms per image (wall): ours from the file %.1f (the scan alone %.1f), zbarimg %.1f, "
        "zbar+neg %.1f (ours from the file / zbarimg %.2f; the scan alone %.2f)\n",
        ours_file.wall / images, ours.wall / images, zbar_cost.wall / images,
        zbar_neg_cost.wall / images, ours_file.wall / zbar_cost.wall, ours.wall / zbar_cost.wall);
    std::printf(
        "processor ms per image: ours from the file %.1f (program and helper; the scan alone "
        "%.1f), zbarimg %.1f, zbar+neg %.1f (ours from the file / zbarimg %.2f; the scan alone "
        "%.2f)\n",
        ours_file.cpu / images, ours.cpu / images, zbar_cost.cpu / images,
        zbar_neg_cost.cpu / images, ours_file.cpu / zbar_cost.cpu, ours.cpu / zbar_cost.cpu);
    std::printf("helper start-up: first scan %.1f ms, a small scan after it %.1f ms\n", start_ms,
                small_ms);
    std::printf("\n%-16s %9s %9s\n", "ms per image", "ours", "zbarimg");
    for (const char* name : buckets)
        std::printf("%-16s %9.1f %9.1f\n", name, bucket_ms[name].first, bucket_ms[name].second);

    // The goals, each with what was measured for it.
    int missed = 0;
    auto goal = [&](bool met, const std::string& what) {
        missed += !met;
        std::printf("  %-6s %s\n", met ? "met" : "MISSED", what.c_str());
    };
    auto share = [](const Tally& t) { return t.drawn ? double(t.ours) / t.drawn : 1.0; };
    std::printf("\ngoals\n");
    std::string lowest = buckets[0];
    for (std::size_t b = 0; b + 1 < std::size(buckets); ++b)
        if (share(by_bucket[buckets[b]]) < share(by_bucket[lowest])) lowest = buckets[b];
    char line[160];
    std::snprintf(line, sizeof line, "every degradation read at >= 95 %%: the lowest, %s, %.1f %%",
                  lowest.c_str(), 100 * share(by_bucket[lowest]));
    goal(share(by_bucket[lowest]) >= 0.95, line);
    std::snprintf(line, sizeof line, "light on dark read at >= 95 %%: %.1f %%",
                  100 * share(by_theme["light on dark"]));
    goal(share(by_theme["light on dark"]) >= 0.95, line);
    goal(fp_ours == 0, "no text read that the picture does not hold: " + std::to_string(fp_ours));
    if (!ours_only) {
        std::snprintf(line, sizeof line, "ahead of zbarimg with its negative: %.1f %% to %.1f %%",
                      100 * share(total), total.drawn ? 100.0 * total.zbar_neg / total.drawn : 0);
        goal(total.ours >= total.zbar_neg, line);
    }
    std::printf("%d goals missed\n", missed);
    return 0;
}
