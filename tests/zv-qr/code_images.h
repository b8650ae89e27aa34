#pragma once
// Test pictures with codes on them: a screenshot-like canvas and codes pasted onto it, QR codes
// from the program's own encoder and barcodes from the reader library's writer.

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cstdint>
#include <random>
#include <string>

#include "zv-core/image.h"
#include "zv-qr/render.h"

namespace zv::qr::test {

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

}  // namespace zv::qr::test
