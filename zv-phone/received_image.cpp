#include "zv-phone/received_image.h"

#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// The message codes of the codec's warnings.
#include <jerror.h>

#include <string>
#include <vector>

#include "zv-core/pin.h"
#include "zv-core/png.h"
#include "zv-phone/http_head.h"

namespace zv::phone {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t i) {
    return static_cast<std::uint16_t>((d[i] << 8) | d[i + 1]);
}

std::uint8_t exif_orientation(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < 2) return 1;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return 1;
    if (tiff.size() < 8) return 1;
    const auto u16 = [&](std::size_t i) -> std::uint16_t {
        return little ? static_cast<std::uint16_t>(tiff[i] | (tiff[i + 1] << 8)) : be16(tiff, i);
    };
    const auto u32 = [&](std::size_t i) -> std::uint32_t {
        return little ? (std::uint32_t{tiff[i]} | (std::uint32_t{tiff[i + 1]} << 8) |
                         (std::uint32_t{tiff[i + 2]} << 16) | (std::uint32_t{tiff[i + 3]} << 24))
                      : ((std::uint32_t{tiff[i]} << 24) | (std::uint32_t{tiff[i + 1]} << 16) |
                         (std::uint32_t{tiff[i + 2]} << 8) | std::uint32_t{tiff[i + 3]});
    };
    const std::uint64_t dir = u32(4);
    if (dir + 2 > tiff.size()) return 1;
    const std::uint16_t count = u16(static_cast<std::size_t>(dir));
    const unsigned examined = std::min<unsigned>(count, 64);
    for (unsigned i = 0; i < examined; ++i) {
        const std::uint64_t entry = dir + 2 + std::uint64_t{i} * 12;
        if (entry + 2 > tiff.size()) return 1;
        if (u16(static_cast<std::size_t>(entry)) != 0x0112) continue;
        const std::uint64_t value = entry + 8;
        if (value + 2 > tiff.size()) return 1;
        // The low-order byte of the 16-bit value in the segment's byte order.
        const std::uint8_t low = little ? tiff[value] : tiff[value + 1];
        return low >= 1 && low <= 8 ? low : 1;
    }
    return 1;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    std::string text;
    // Until every row is delivered; a stream that only lacks its end marker after that is whole.
    bool rows_pending = true;
};

[[noreturn]] void on_jpeg_error(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    err->text = text;
    std::longjmp(err->jump, 1);
}

// The codec goes on after a stream that ends early, or whose data a marker cuts short, padding
// the missing samples, and only warns; such a stream has not delivered its pixels and is refused
// at the first such warning, before the padding costs any further time. A Huffman decoder reads
// ahead of what it needs, so the end of the bytes alone is no loss there (a stream may lack only
// its end marker) until a block needs bits that are not there; the arithmetic decoder pads what
// is missing without a warning of its own, so for it the end of the bytes before the last row
// decides. So is a progression that refines coefficients no scan has begun, which would let a
// few bytes stand for a whole frame.
void on_jpeg_message(j_common_ptr info, int level) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    if (level != -1 || !err->rows_pending) return;
    const int code = info->err->msg_code;
    const bool arithmetic = reinterpret_cast<j_decompress_ptr>(info)->arith_code;
    if (code == JWRN_HIT_MARKER || (code == JWRN_JPEG_EOF && arithmetic)) {
        err->text = "jpeg: truncated";
        std::longjmp(err->jump, 1);
    }
    if (code == JWRN_BOGUS_PROGRESSION) {
        err->text = "jpeg: scans out of order";
        std::longjmp(err->jump, 1);
    }
}

// Whether the stream is long enough for the frame its header describes. Every Huffman-coded scan
// spends at least one bit on each block of each component it covers, so the data holds at least
// one bit per block of the component with the fewest. Arithmetic coding has no such floor; its
// frames are bounded by the pixel limit and by the truncation check alone.
bool long_enough_for_frame(const jpeg_decompress_struct& cinfo, std::size_t bytes) {
    if (cinfo.arith_code) return true;
    std::uint64_t fewest = UINT64_MAX;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        fewest = std::min(
            fewest, std::uint64_t{comp.width_in_blocks} * std::uint64_t{comp.height_in_blocks});
    }
    return fewest <= std::uint64_t{bytes} * 8;
}

core::PinOrientation turn_for(std::uint8_t orientation) {
    switch (orientation) {
        case 2:
            return {0, true, false};
        case 3:
            return {2, false, false};
        case 4:
            return {0, false, true};
        case 5:
            return {1, true, false};
        case 6:
            return {1, false, false};
        case 7:
            return {1, false, true};
        case 8:
            return {3, false, false};
        default:
            return {0, false, false};
    }
}

// Decodes into `out`; kept apart from the caller so that nothing with a destructor lives across
// the codec's long jump.
bool run_decoder(jpeg_decompress_struct& cinfo, std::span<const std::uint8_t> jpeg,
                 std::uint64_t max_pixels, core::Image& out, std::string& error,
                 std::vector<std::uint8_t>& row, JpegError& err) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        error = "jpeg: no header";
        return false;
    }
    int layout;  // 0 grey, 1 RGB, 2 CMYK
    if (cinfo.num_components == 1) {
        cinfo.out_color_space = JCS_GRAYSCALE;
        layout = 0;
    } else if (cinfo.num_components == 4) {
        cinfo.out_color_space = JCS_CMYK;
        layout = 2;
    } else if (cinfo.num_components == 3) {
        cinfo.out_color_space = JCS_RGB;
        layout = 1;
    } else {
        error = "jpeg: unsupported sample layout";
        return false;
    }
    const std::uint64_t w = cinfo.image_width, h = cinfo.image_height;
    if (w * h > max_pixels) {
        error = "image too large";
        return false;
    }
    if (!long_enough_for_frame(cinfo, jpeg.size())) {
        error = "jpeg: truncated";
        return false;
    }
    jpeg_start_decompress(&cinfo);
    const std::size_t comps = static_cast<std::size_t>(cinfo.output_components);
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    // Reserved whole, written row by row: memory follows the rows the stream really delivers.
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    out.data.reserve(static_cast<std::size_t>(h) * row_bytes);
    row.resize(static_cast<std::size_t>(w) * comps);
    std::uint32_t rows = 0;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW line = row.data();
        if (jpeg_read_scanlines(&cinfo, &line, 1) != 1) break;
        out.data.resize(out.data.size() + row_bytes);
        std::uint8_t* dst = out.data.data() + std::size_t{rows} * row_bytes;
        const std::uint8_t* src = row.data();
        for (std::uint64_t x = 0; x < w; ++x, dst += 4, src += comps) {
            if (layout == 0) {
                dst[0] = dst[1] = dst[2] = src[0];
            } else if (layout == 1) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            } else {
                const std::uint32_t k = src[3];
                const auto mul = [k](std::uint32_t v) {
                    return static_cast<std::uint8_t>((v * k * 32897u) >> 23);
                };
                dst[0] = mul(src[2]);
                dst[1] = mul(src[1]);
                dst[2] = mul(src[0]);
            }
            dst[3] = 255;
        }
        ++rows;
    }
    if (rows < h) {
        error = "jpeg: truncated";
        return false;
    }
    err.rows_pending = false;
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

std::uint8_t read_exif_orientation(std::span<const std::uint8_t> d) {
    if (d.size() < 6) return 1;
    std::size_t i = 2;
    for (;;) {
        if (i + 1 >= d.size() || d[i] != 0xFF) return 1;
        const std::uint8_t marker = d[i + 1];
        if (marker == 0xDA || marker == 0xD9) return 1;
        if (i + 4 > d.size()) return 1;
        const std::uint16_t length = be16(d, i + 2);
        const std::size_t end = i + 2 + length;
        if (length < 2 || end > d.size()) return 1;
        const auto payload = d.subspan(i + 4, length - 2);
        if (marker == 0xE1 && payload.size() >= 6 && payload[0] == 'E' && payload[1] == 'x' &&
            payload[2] == 'i' && payload[3] == 'f' && payload[4] == 0 && payload[5] == 0)
            return exif_orientation(payload.subspan(6));
        if (end + 4 > d.size()) return 1;
        i = end;
    }
}

std::uint64_t received_pixel_bound(std::uint64_t physical_bytes, unsigned count) {
    const std::uint64_t share =
        physical_bytes / kReceivedMemoryShare / std::max(count, 1u) / kReceivedBytesPerPixel;
    return std::clamp(share, kMinReceivedPixels, kMaxReceivedPixels);
}

std::uint64_t machine_received_pixel_bound(unsigned count) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return kMinReceivedPixels;
    return received_pixel_bound(
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page), count);
}

core::Result<core::Image> decode_jpeg_pixels(std::span<const std::uint8_t> jpeg,
                                             std::uint64_t max_pixels) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    err.mgr.emit_message = on_jpeg_message;
    core::Image out;
    std::string error;
    std::vector<std::uint8_t> row;
    volatile bool ok = false;
    if (setjmp(err.jump) == 0) {
        ok = run_decoder(cinfo, jpeg, max_pixels, out, error, row, err);
    } else {
        error = err.text.empty() ? "jpeg: decoding failed" : err.text;
    }
    jpeg_destroy_decompress(&cinfo);
    if (!ok) return core::fail(core::CoreError::decode(error));
    return out;
}

core::Result<core::Image> decode_received_image(std::span<const std::uint8_t> bytes,
                                                std::uint64_t max_pixels) {
    switch (sniff_image_type(bytes)) {
        case ImageType::Png: {
            auto png = core::decode_png(bytes, max_pixels);
            if (!png && png.error().kind == core::CoreError::Kind::TooLarge) {
                return core::fail(core::CoreError::decode("image too large"));
            }
            return png;
        }
        case ImageType::Jpeg: {
            core::Image pixels = ZV_TRY(decode_jpeg_pixels(bytes, max_pixels));
            const std::uint8_t orientation = read_exif_orientation(bytes);
            if (orientation == 1) return pixels;
            return core::orient_pixels(pixels, turn_for(orientation));
        }
        case ImageType::Unsupported:
            break;
    }
    return core::fail(core::CoreError::decode("unsupported image format"));
}

}  // namespace zv::phone
