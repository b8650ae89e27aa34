/*
 * Lets encoder tests read and write PNG data in memory through libpng, and supplies a generated
 * picture and an error measure. Decoding pulls bytes through a callback that moves a cursor over a
 * span and yields flat RGBA rows; encoding takes a spec with packed rows and appends the output to
 * a vector through another callback. In both directions a libpng error jumps back to the setjmp
 * point, and the caller gets no value or an empty vector. Decoded pixels are RGBA while the
 * pictures are BGRA, so red and blue must be swapped before the two are compared.
 */
#pragma once
// Shared helpers of the encoder tests: scratch folders and outside tools (from the shared test
// support), libpng as the independent PNG reader and writer of fixtures, and test pictures.

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/image.h"

namespace zv::encode::test {

using zv::test::CommandResult;
using zv::test::quote;
using zv::test::read_bytes;
using zv::test::run_command;
using zv::test::ScratchDir;

// ---- libpng ---------------------------------------------------------------------------------

// Pixels as libpng reads them with every sample kept: RGBA at 8 or 16 bits (16-bit samples
// big-endian), palette and greyscale expanded, tRNS turned into alpha.
struct PngPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;     // of the file
    int color_type = 0;    // of the file
    int interlace = 0;     // of the file
    // Decides the stride of `rgba`: 8 bytes per pixel when true, 4 when false.
    bool sixteen = false;  // samples are 16-bit
    std::vector<std::uint8_t> rgba;
};

// The cursor for png_read_from_memory. It doesn't own the bytes, so they must outlive the
// decoding.
struct PngReadState {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

inline void png_read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<PngReadState*>(png_get_io_ptr(png));
    // png_error doesn't return but jumps to the setjmp point in libpng_decode, so the copy below
    // is skipped. At position 8 of 10 bytes, a request for 4 ends here.
    if (s->pos + n > s->bytes.size()) png_error(png, "read past end");
    std::memcpy(out, s->bytes.data() + s->pos, n);
    s->pos += n;
}

inline std::optional<PngPixels> libpng_decode(std::span<const std::uint8_t> bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // These objects are declared before setjmp so that a jump back from libpng doesn't leave their
    // scope and skip their destructors.
    PngReadState state{bytes, 0};
    PngPixels out;
    std::vector<png_bytep> rows;
    // setjmp returns 0 on the first pass and a nonzero value when libpng jumps back after an
    // error.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &state, png_read_from_memory);
    png_read_info(png, info);
    // The header values are taken before any transform is set, so they describe the file and not
    // the expanded pixels.
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.color_type = png_get_color_type(png, info);
    out.interlace = png_get_interlace_type(png, info);
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    // Adds opaque alpha only where the pixels have none yet; alpha that came from tRNS stays. For
    // 8-bit samples the low byte, 0xFF, is used.
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    // Must be requested before png_read_update_info so that png_read_image goes through all passes
    // of an Adam7 file.
    png_set_interlace_handling(png);
    // Applies the transforms to `info`. The bit depth and row size read after this call are those
    // of the output: a row of 3 pixels takes 12 bytes at 8 bits and 24 at 16.
    png_read_update_info(png, info);
    out.sixteen = png_get_bit_depth(png, info) == 16;
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    out.rgba.resize(row_bytes * out.height);
    rows.resize(out.height);
    // The row pointers lead into one flat buffer, so `rgba` must not be resized until the image is
    // read.
    for (std::uint32_t y = 0; y < out.height; ++y) rows[y] = out.rgba.data() + row_bytes * y;
    png_read_image(png, rows.data());
    // Reads on to the end chunk, so a file cut off after its pixels is refused too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

// Describes the file libpng_encode writes. The packed rows passed with it must match its width,
// bit depth and colour type.
struct PngWriteSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 8;
    int color_type = PNG_COLOR_TYPE_RGB;
    bool interlace = false;
    int compression_level = 6;
    int filter = PNG_ALL_FILTERS;
    std::vector<png_color> palette;
    std::vector<std::uint8_t> trns_alpha;    // palette tRNS
    std::optional<png_color_16> trns_color;  // grey or RGB key
    std::vector<std::pair<std::string, std::string>> texts;
    // Pixels per metre, used for both axes; 3780 is about 96 dpi.
    std::optional<std::uint32_t> phys_ppm;
    std::optional<png_color_16> background;
};

inline void png_write_to_memory(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Memory output has nothing to flush, but with a null function libpng would fall back to its own,
// which expects a C file.
inline void png_flush_nothing(png_structp) {}

// A PNG written by libpng from packed rows in the file's own sample layout.
inline std::vector<std::uint8_t> libpng_encode(const PngWriteSpec& spec,
                                               const std::vector<std::uint8_t>& packed_rows) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_write_to_memory, png_flush_nothing);
    png_set_compression_level(png, spec.compression_level);
    png_set_filter(png, 0, spec.filter);
    // The header comes before the palette and transparency, which libpng checks against the colour
    // type.
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
                 spec.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty()) {
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    }
    // Palette alpha may be shorter than the palette; the remaining entries count as opaque. The
    // key colour is passed as a pointer to a local copy because libpng takes it non-const.
    if (!spec.trns_alpha.empty() || spec.trns_color) {
        png_color_16 c = spec.trns_color.value_or(png_color_16{});
        png_set_tRNS(png, info, spec.trns_alpha.empty() ? nullptr : spec.trns_alpha.data(),
                     static_cast<int>(spec.trns_alpha.size()), spec.trns_color ? &c : nullptr);
    }
    if (spec.phys_ppm) {
        png_set_pHYs(png, info, *spec.phys_ppm, *spec.phys_ppm, PNG_RESOLUTION_METER);
    }
    if (spec.background) {
        png_color_16 c = *spec.background;
        png_set_bKGD(png, info, &c);
    }
    std::vector<png_text> texts;
    // The loop binds by reference because each png_text keeps bare pointers into the strings of
    // `spec`. With a copy per iteration they would dangle before png_set_text runs.
    for (const auto& [k, v] : spec.texts) {
        png_text t{};
        t.compression = PNG_TEXT_COMPRESSION_NONE;
        t.key = const_cast<char*>(k.c_str());
        t.text = const_cast<char*>(v.c_str());
        texts.push_back(t);
    }
    if (!texts.empty()) png_set_text(png, info, texts.data(), static_cast<int>(texts.size()));
    // Writes out the chunks set so far, so the palette, transparency, resolution and background
    // must be set before it.
    png_write_info(png, info);
    // Rows are padded to whole bytes: 10 pixels of 1-bit grey take 2 bytes. `packed_rows` must
    // hold this many bytes times the height.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows(spec.height);
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        rows[y] = const_cast<png_bytep>(packed_rows.data() + row_bytes * y);
    }
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- Pictures -------------------------------------------------------------------------------

// A deterministic test picture: gradients, hard edges and, with `alpha`, a ramp of alpha that
// includes fully transparent pixels with colour behind them.
inline core::Image test_picture(std::uint32_t w, std::uint32_t h, bool alpha) {
    core::Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            // Runs from 0 in the first column to 255 in the last. The max keeps a picture one
            // pixel wide from dividing by zero.
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
            // A checkerboard of 8-pixel squares, which gives the hard edges.
            p[2] = static_cast<std::uint8_t>(((x / 8) + (y / 8)) % 2 ? 200 : 40);
            p[3] = 255;
            if (alpha) {
                // With a width of 64, columns 0 to 15 are fully transparent, 16 to 31 get a
                // varying alpha (80 at x = 16, y = 0) and the rest stay opaque.
                if (x < w / 4)
                    p[3] = 0;
                else if (x < w / 2)
                    p[3] = static_cast<std::uint8_t>((x * 37 + y * 11) % 256);
            }
        }
    }
    return img;
}

// The mean squared difference of the colour channels of two same-size BGRA buffers.
inline double mean_squared_error(const std::vector<std::uint8_t>& a,
                                 const std::vector<std::uint8_t>& b) {
    // Far above the largest real result, 255 * 255 = 65025, so buffers that can't be compared fail
    // an upper limit instead of passing as equal.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double d = double(a[i + c]) - double(b[i + c]);
            sum += d * d;
            ++n;
        }
    }
    // Averages over channels, not pixels: a single pixel that is off by 3 in one channel gives 9 /
    // 3 = 3.
    return sum / static_cast<double>(n);
}

}  // namespace zv::encode::test
