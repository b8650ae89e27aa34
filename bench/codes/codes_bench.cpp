// The code scan (QR codes and barcodes, as text recognition runs it) against zbarimg on the same
// generated files: screenshots with 1 to 4 codes, degraded by downscaling, rotation, blur, JPEG,
// noise and low contrast. For each bucket: recall (codes read back / codes drawn) and time per
// image for both. JPEG buckets are written by ImageMagick and read back through PNG, so both
// readers see the same decoded pixels.
//
//   codes_bench [images per bucket] [scratch folder]

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zv-core/png.h"
#include "zv-qr/reader.h"
#include "zv-qr/render.h"

namespace fs = std::filesystem;
using zv::core::Image;

namespace {

Image blank(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
    // A screenshot-like background: a light window, a darker title bar and some "text" strokes.
    const std::uint8_t base = static_cast<std::uint8_t>(225 + rng() % 25);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            std::uint8_t v = y < 30 ? std::uint8_t(base - 60) : base;
            if (y > 40 && (y % 22) < 9 && (x * 7 + y) % 13 < 6 && (x / 90) % 3 != 2) v = 70;
            p[0] = p[1] = p[2] = v;
        }
    return img;
}

void paste(Image& dst, const Image& src, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t r = 0; r < src.height && y + r < dst.height; ++r)
        for (std::uint32_t c = 0; c < src.width && x + c < dst.width; ++c)
            std::copy_n(src.pixel(c, r), 4, dst.pixel(x + c, y + r));
}

Image from_bits(const ZXing::BitMatrix& bits) {
    Image img{
        static_cast<std::uint32_t>(bits.width()), static_cast<std::uint32_t>(bits.height()), {}};
    img.data.assign(std::size_t{img.width} * img.height * 4, 255);
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
            if (bits.get(int(x), int(y))) {
                std::uint8_t* p = img.pixel(x, y);
                p[0] = p[1] = p[2] = 0;
            }
    return img;
}

// One code picture and its text.
std::pair<Image, std::string> make_code(std::mt19937& rng, int i) {
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0) {
        const std::string text = "https://example.com/item/" + std::to_string(100000 + i) +
                                 "?r=" + std::to_string(rng() % 1000);
        auto m = *zv::qr::encode_matrix(text, zv::qr::EccLevel::M);
        zv::qr::Style style;
        style.size = (m.width + 8) * (3 + rng() % 3);
        return {*zv::qr::render_image(m, style), text};
    }
    if (kind == 1) {
        std::string digits = std::to_string(400000000000ull + rng() % 99999999999ull).substr(0, 12);
        int sum = 0;
        for (int k = 0; k < 12; ++k) sum += (digits[k] - '0') * (k % 2 ? 3 : 1);
        digits += char('0' + (10 - sum % 10) % 10);
        return {from_bits(ZXing::MultiFormatWriter(ZXing::BarcodeFormat::EAN13)
                              .setMargin(12)
                              .encode(digits, 260 + rng() % 80, 70 + rng() % 40)),
                digits};
    }
    const std::string text = "ZV-" + std::to_string(rng() % 1000000);
    return {from_bits(ZXing::MultiFormatWriter(ZXing::BarcodeFormat::Code128)
                          .setMargin(12)
                          .encode(text, 240 + rng() % 80, 60 + rng() % 40)),
            text};
}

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
                    for (int k = 0; k < 3; ++k) acc[k] += src.pixel(sx, sy)[k];
                    ++n;
                }
            for (int k = 0; k < 3; ++k)
                out.pixel(x, y)[k] = std::uint8_t(acc[k] / std::max(n, 1.0));
        }
    return out;
}

Image rotated(const Image& src, double degrees) {
    const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
    Image out{src.width, src.height, std::vector<std::uint8_t>(src.data.size(), 235)};
    const double cx = src.width / 2.0, cy = src.height / 2.0;
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < src.width; ++x) {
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
            out.pixel(x, y)[3] = 255;
        }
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

struct Sample {
    fs::path file;
    std::vector<std::string> texts;
};

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int per_bucket = argc > 1 ? std::atoi(argv[1]) : 20;
    const fs::path dir =
        argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "zv-codes-bench";
    fs::create_directories(dir);
    if (std::system("command -v zbarimg >/dev/null && command -v convert >/dev/null") != 0) {
        std::fprintf(stderr, "zbarimg (zbar-tools) and convert (imagemagick) are needed\n");
        return 2;
    }
    const char* buckets[] = {"clean",  "down0.8", "down0.67", "rotate7",     "blur",
                             "jpeg50", "jpeg30",  "noise",    "lowcontrast", "multi2-4"};
    std::printf("%-12s %8s %8s %12s %12s\n", "bucket", "ours", "zbarimg", "ours ms/img",
                "zbar ms/img");
    int worse = 0;
    for (int b = 0; b < 10; ++b) {
        std::mt19937 rng(1000 + b);
        std::vector<Sample> samples;
        for (int i = 0; i < per_bucket; ++i) {
            Image shot = blank(1024, 640, rng);
            const int count = b == 9 ? 2 + int(rng() % 3) : 1;
            Sample s;
            for (int c = 0; c < count; ++c) {
                auto [code, text] = make_code(rng, i * 10 + c);
                const std::uint32_t slot_w = 1024 / count;
                const std::uint32_t x =
                    c * slot_w +
                    rng() % std::max<std::uint32_t>(1, slot_w - std::min(slot_w, code.width));
                const std::uint32_t y =
                    60 + rng() % std::max<std::uint32_t>(
                                     1, 560 - std::min<std::uint32_t>(560, code.height));
                paste(shot, code, x, y);
                s.texts.push_back(text);
            }
            const std::string name = std::string(buckets[b]) + "-" + std::to_string(i);
            switch (b) {
                case 1:
                    shot = resized(shot, 0.8);
                    break;
                case 2:
                    shot = resized(shot, 0.67);
                    break;
                case 3:
                    shot = rotated(shot, 7);
                    break;
                case 4:
                    shot = blurred(shot);
                    break;
                case 7:
                    shot = noisy(shot, rng);
                    break;
                case 8:
                    shot = low_contrast(shot);
                    break;
                default:
                    break;
            }
            s.file = dir / (name + ".png");
            write_png(s.file, shot);
            if (b == 5 || b == 6) {
                const fs::path jpg = dir / (name + ".jpg");
                run("convert " + s.file.string() + " -quality " + (b == 5 ? "50 " : "30 ") +
                    jpg.string());
                run("convert " + jpg.string() + " " + s.file.string());
            }
            samples.push_back(std::move(s));
        }
        int total = 0, ours = 0, zbar = 0;
        double ours_ms = 0;
        for (const Sample& s : samples) {
            const Image img = read_png(s.file);
            const auto t0 = std::chrono::steady_clock::now();
            const auto scan = zv::qr::scan_codes_job(img.view());
            ours_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            const std::set<std::string> got(scan.texts.begin(), scan.texts.end());
            for (const auto& t : s.texts) ours += got.count(t);
            total += int(s.texts.size());
        }
        // zbarimg reads the whole bucket in one run, so its start-up is paid once.
        std::string files;
        for (const Sample& s : samples) files += " " + s.file.string();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string out = run("zbarimg -q --raw" + files + " 2>/dev/null");
        const double zbar_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        std::multiset<std::string> lines;
        std::size_t pos = 0;
        while (pos < out.size()) {
            const auto nl = out.find('\n', pos);
            lines.insert(out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        for (const Sample& s : samples)
            for (const auto& t : s.texts)
                if (auto it = lines.find(t); it != lines.end()) {
                    ++zbar;
                    lines.erase(it);
                }
        const double r_ours = 100.0 * ours / total, r_zbar = 100.0 * zbar / total;
        worse += r_ours < r_zbar;
        std::printf("%-12s %7.1f%% %7.1f%% %12.1f %12.1f\n", buckets[b], r_ours, r_zbar,
                    ours_ms / per_bucket, zbar_ms / per_bucket);
    }
    std::printf("buckets where our recall is below zbarimg's: %d\n", worse);
    return 0;
}
