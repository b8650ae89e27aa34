#pragma once
// Test pictures with codes on them: a screenshot-like canvas and codes pasted onto it, QR codes
// from the program's own encoder and barcodes from the reader library's writer.

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "zv-core/image.h"
#include "zv-qr/contained.h"
#include "zv-qr/render.h"

namespace zv::qr::test {

#ifdef ZV_CODE_READER_PATH
// The real reader helper, one for the whole test program as the program keeps one.
inline CodeReader& reader() {
    static CodeReader shared(ZV_CODE_READER_PATH);
    return shared;
}
#endif

// A light desktop-like picture: a flat grey with darker bands, like a window and its title bar.
inline core::Image canvas(std::uint32_t w, std::uint32_t h, std::uint8_t grey = 236) {
    core::Image img;
    img.width = w;
    img.height = h;
    img.data.assign(std::size_t{w} * h * 4, 255);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            const std::uint8_t v = (y % 200) < 24 ? std::uint8_t(grey - 40) : grey;
            p[0] = p[1] = p[2] = v;
        }
    return img;
}

// Pastes `src` with its top-left corner at (x, y).
inline void paste(core::Image& dst, const core::Image& src, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t r = 0; r < src.height && y + r < dst.height; ++r)
        for (std::uint32_t c = 0; c < src.width && x + c < dst.width; ++c)
            std::memcpy(dst.pixel(x + c, y + r), src.pixel(c, r), 4);
}

// The QR code of `payload`, `scale` pixels per module, four modules of quiet zone.
inline core::Image qr_image(std::string_view payload, std::uint32_t scale = 4,
                            EccLevel level = EccLevel::M) {
    auto m = encode_matrix(payload, level);
    Style style;
    style.size = (m->width + 8) * scale;
    return *render_image(*m, style);
}

// A barcode drawn by the reader library's writer: dark bars on white, `height` pixels tall.
inline core::Image barcode_image(ZXing::BarcodeFormat format, const std::string& text, int width,
                                 int height) {
    const ZXing::BitMatrix bits =
        ZXing::MultiFormatWriter(format).setMargin(20).encode(text, width, height);
    core::Image img;
    img.width = static_cast<std::uint32_t>(bits.width());
    img.height = static_cast<std::uint32_t>(bits.height());
    img.data.assign(std::size_t{img.width} * img.height * 4, 255);
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
            if (bits.get(static_cast<int>(x), static_cast<int>(y))) {
                std::uint8_t* p = img.pixel(x, y);
                p[0] = p[1] = p[2] = 0;
            }
    return img;
}

// Every colour byte inverted (light bars on a dark ground).
inline core::Image inverted(core::Image img) {
    for (std::size_t i = 0; i < img.data.size(); i += 4)
        for (int k = 0; k < 3; ++k)
            img.data[i + k] = static_cast<std::uint8_t>(255 - img.data[i + k]);
    return img;
}

// The picture scaled by `f` (below 1), each pixel the average of the area it covers, as a
// desktop scaled down on a viewer or a video call shows it.
inline core::Image scaled(const core::Image& src, double f) {
    core::Image out;
    out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src.width * f));
    out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src.height * f));
    out.data.assign(std::size_t{out.width} * out.height * 4, 255);
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const auto x0 = static_cast<std::uint32_t>(x / f),
                       y0 = static_cast<std::uint32_t>(y / f);
            const auto x1 =
                std::min(src.width, std::max(x0 + 1, static_cast<std::uint32_t>((x + 1) / f)));
            const auto y1 =
                std::min(src.height, std::max(y0 + 1, static_cast<std::uint32_t>((y + 1) / f)));
            unsigned acc[3] = {0, 0, 0}, n = 0;
            for (std::uint32_t sy = y0; sy < y1; ++sy)
                for (std::uint32_t sx = x0; sx < x1; ++sx, ++n)
                    for (int k = 0; k < 3; ++k) acc[k] += src.pixel(sx, sy)[k];
            for (int k = 0; k < 3; ++k) out.pixel(x, y)[k] = static_cast<std::uint8_t>(acc[k] / n);
        }
    return out;
}

// The picture softened by a 3 x 3 box blur, as a video call or a soft-focus screen shows it.
inline core::Image blurred(const core::Image& src) {
    core::Image out = src;
    for (std::uint32_t y = 1; y + 1 < src.height; ++y)
        for (std::uint32_t x = 1; x + 1 < src.width; ++x)
            for (int k = 0; k < 3; ++k) {
                unsigned acc = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) acc += src.pixel(x + dx, y + dy)[k];
                out.pixel(x, y)[k] = static_cast<std::uint8_t>(acc / 9);
            }
    return out;
}

// The picture turned a quarter clockwise.
inline core::Image turned(const core::Image& src) {
    core::Image out;
    out.width = src.height;
    out.height = src.width;
    out.data.assign(src.data.size(), 255);
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < src.width; ++x)
            std::memcpy(out.pixel(src.height - 1 - y, x), src.pixel(x, y), 4);
    return out;
}

// The picture turned by `degrees` about its centre (positive turns its x axis towards its y
// axis: clockwise on the screen), bilinear, on a canvas grown to hold it, filled with `ground`.
inline core::Image rotated(const core::Image& src, double degrees, std::uint8_t ground) {
    const double a = degrees * 3.14159265358979 / 180, c = std::cos(a), s = std::sin(a);
    core::Image out;
    out.width =
        static_cast<std::uint32_t>(std::ceil(src.width * std::fabs(c) + src.height * std::fabs(s)));
    out.height =
        static_cast<std::uint32_t>(std::ceil(src.width * std::fabs(s) + src.height * std::fabs(c)));
    out.data.assign(std::size_t{out.width} * out.height * 4, 255);
    const double sx0 = src.width / 2.0, sy0 = src.height / 2.0;
    const double ox0 = out.width / 2.0, oy0 = out.height / 2.0;
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const double dx = x + 0.5 - ox0, dy = y + 0.5 - oy0;
            // The source point this pixel shows: the turn undone.
            const double sx = c * dx + s * dy + sx0 - 0.5, sy = -s * dx + c * dy + sy0 - 0.5;
            std::uint8_t* p = out.pixel(x, y);
            if (sx < 0 || sy < 0 || sx > src.width - 1.0 || sy > src.height - 1.0) {
                p[0] = p[1] = p[2] = ground;
                continue;
            }
            const auto ix = static_cast<std::uint32_t>(sx), iy = static_cast<std::uint32_t>(sy);
            const std::uint32_t ix1 = std::min(ix + 1, src.width - 1);
            const std::uint32_t iy1 = std::min(iy + 1, src.height - 1);
            const double fx = sx - ix, fy = sy - iy;
            for (int k = 0; k < 3; ++k) {
                const double v = (1 - fx) * (1 - fy) * src.pixel(ix, iy)[k] +
                                 fx * (1 - fy) * src.pixel(ix1, iy)[k] +
                                 (1 - fx) * fy * src.pixel(ix, iy1)[k] +
                                 fx * fy * src.pixel(ix1, iy1)[k];
                p[k] = static_cast<std::uint8_t>(v + 0.5);
            }
        }
    return out;
}

// Gaussian noise of `sigma` grey levels added to every pixel, the same to its three colours.
inline core::Image with_noise(core::Image img, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, sigma);
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        const double d = n(rng);
        for (int k = 0; k < 3; ++k)
            img.data[i + k] =
                static_cast<std::uint8_t>(std::clamp(img.data[i + k] + d, 0.0, 255.0));
    }
    return img;
}

// A filled rectangle of one grey.
inline void fill(core::Image& img, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                 std::uint32_t h, std::uint8_t grey) {
    for (std::uint32_t r = y; r < y + h && r < img.height; ++r)
        for (std::uint32_t c = x; c < x + w && c < img.width; ++c) {
            std::uint8_t* p = img.pixel(c, r);
            p[0] = p[1] = p[2] = grey;
        }
}

}  // namespace zv::qr::test
