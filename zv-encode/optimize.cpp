#include "zv-encode/optimize.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "zv-core/byte_order.h"
#include "zv-core/png.h"
#include "zv-encode/deflate_parts.h"
#include "zv-encode/metadata.h"

namespace zv::encode {

namespace {

constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr std::uint32_t kMaxPaletteEntries = 256;

// Why the input is refused, as its text.
std::unexpected<core::CoreError> refuse(std::string text) {
    return core::fail_text(std::move(text));
}

// ---- Reading the file -----------------------------------------------------------------------

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    std::uint8_t color_type = 0;
    std::uint8_t interlace = 0;
};

int channels_of(std::uint8_t color_type) {
    switch (color_type) {
        case 0:
            return 1;
        case 2:
            return 3;
        case 3:
            return 1;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 0;
    }
}

bool valid_depth(std::uint8_t color_type, std::uint8_t depth) {
    switch (color_type) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

// Where an ancillary chunk stood, so that the output keeps the order rules.
enum class Place : std::uint8_t { BeforePalette, BeforeImageData, AfterImageData };

struct PlacedChunk {
    Place place;
    Chunk chunk;
};

struct ParsedPng {
    Header header;
    std::vector<std::uint8_t> palette;  // RGB triples
    bool has_palette = false;
    std::vector<std::uint8_t> trns;
    bool has_trns = false;
    std::vector<std::uint8_t> idat;
    std::vector<PlacedChunk> ancillary;
    bool animated = false;     // acTL: frames in fdAT depend on the image's own format
    bool color_bound = false;  // bKGD, sBIT or hIST: their values depend on the format
};

bool keeps_chunk(const std::string& type, ChunkPolicy policy) {
    // Their contents describe one particular encoding of the image data.
    if (type == "iDOT" || type == "caBX") return false;
    if (policy == ChunkPolicy::KeepAll) return true;
    for (std::string_view kept : {"iCCP", "cICP", "sRGB", "pHYs", "acTL", "fcTL", "fdAT"}) {
        if (type == kept) return true;
    }
    return false;
}

core::Result<ParsedPng> parse_png(std::span<const std::uint8_t> png, ChunkPolicy policy) {
    if (png.size() < core::kPngSignature.size())
        return refuse("input shorter than a PNG signature");
    if (!std::equal(core::kPngSignature.begin(), core::kPngSignature.end(), png.begin())) {
        return refuse("no PNG signature");
    }
    ParsedPng out;
    std::size_t pos = core::kPngSignature.size();
    bool seen_header = false;
    bool seen_end = false;
    bool idat_done = false;
    bool in_idat = false;
    while (!seen_end) {
        if (png.size() - pos < 12) return refuse("truncated chunk");
        const std::uint32_t len = core::load_be32(png.data() + pos);
        if (len > kMaxChunkLength) return refuse("chunk length out of range");
        if (png.size() - pos - 12 < len) return refuse("truncated chunk");
        const std::uint8_t* type_bytes = png.data() + pos + 4;
        const std::uint8_t* data = type_bytes + 4;
        const std::uint32_t crc = core::load_be32(data + len);
        if (libdeflate_crc32(0, type_bytes, std::size_t{len} + 4) != crc) {
            return refuse("chunk checksum mismatch");
        }
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t c = type_bytes[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return refuse("bad chunk type");
        }
        std::string type(reinterpret_cast<const char*>(type_bytes), 4);
        pos += 12 + std::size_t{len};

        if (!seen_header) {
            if (type != "IHDR" || len != 13) return refuse("first chunk is not IHDR");
            Header& h = out.header;
            h.width = core::load_be32(data);
            h.height = core::load_be32(data + 4);
            h.depth = data[8];
            h.color_type = data[9];
            h.interlace = data[12];
            if (h.width == 0 || h.height == 0 || h.width > kMaxChunkLength ||
                h.height > kMaxChunkLength) {
                return refuse("bad image size");
            }
            if (!valid_depth(h.color_type, h.depth)) return refuse("bad colour type or depth");
            if (data[10] != 0 || data[11] != 0 || h.interlace > 1)
                return refuse("bad IHDR methods");
            seen_header = true;
            continue;
        }
        if (in_idat && type != "IDAT") {
            in_idat = false;
            idat_done = true;
        }
        if (type == "IHDR") return refuse("second IHDR");
        if (type == "IEND") {
            seen_end = true;
            continue;
        }
        if (type == "IDAT") {
            if (idat_done) return refuse("image data chunks are not consecutive");
            in_idat = true;
            out.idat.insert(out.idat.end(), data, data + len);
            continue;
        }
        if (type == "PLTE") {
            if (out.has_palette || idat_done || !out.idat.empty()) return refuse("misplaced PLTE");
            if (len == 0 || len % 3 != 0 || len / 3 > kMaxPaletteEntries) return refuse("bad PLTE");
            if (out.header.color_type == 0 || out.header.color_type == 4) {
                return refuse("PLTE in a greyscale image");
            }
            out.palette.assign(data, data + len);
            out.has_palette = true;
            continue;
        }
        if (type == "tRNS") {
            if (out.has_trns || !out.idat.empty() || idat_done) return refuse("misplaced tRNS");
            out.trns.assign(data, data + len);
            out.has_trns = true;
            continue;
        }
        if (!(type[0] & 0x20)) return refuse(fmt::format("unknown critical chunk {}", type));
        if (type == "acTL") out.animated = true;
        if (type == "bKGD" || type == "sBIT" || type == "hIST") out.color_bound = true;
        if (!keeps_chunk(type, policy)) continue;
        const Place place = (idat_done || in_idat) ? Place::AfterImageData
                            : out.has_palette      ? Place::BeforeImageData
                                                   : Place::BeforePalette;
        out.ancillary.push_back(
            {place, {std::move(type), std::vector<std::uint8_t>(data, data + len)}});
    }
    if (out.idat.empty()) return refuse("no image data");
    const Header& h = out.header;
    if (h.color_type == 3 && !out.has_palette) return refuse("palette image without PLTE");
    if (out.has_trns) {
        const std::size_t n = out.trns.size();
        const bool ok = (h.color_type == 0 && n == 2) || (h.color_type == 2 && n == 6) ||
                        (h.color_type == 3 && n <= out.palette.size() / 3);
        if (!ok) return refuse("bad tRNS");
    }
    return out;
}

// ---- Image data -----------------------------------------------------------------------------

struct Pass {
    std::uint32_t x0, y0, dx, dy;
};
constexpr std::array<Pass, 7> kAdam7{{
    {0, 0, 8, 8},
    {4, 0, 8, 8},
    {0, 4, 4, 8},
    {2, 0, 4, 4},
    {0, 2, 2, 4},
    {1, 0, 2, 2},
    {0, 1, 1, 2},
}};
constexpr Pass kWholeImage{0, 0, 1, 1};

std::uint64_t row_bytes(std::uint64_t width, int channels, int depth) {
    return (width * static_cast<std::uint64_t>(channels) * depth + 7) / 8;
}

std::uint32_t pass_extent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
    return size > start ? (size - start + step - 1) / step : 0;
}

std::vector<Pass> passes_of(const Header& h) {
    if (h.interlace == 0) return {kWholeImage};
    return {kAdam7.begin(), kAdam7.end()};
}

std::uint64_t raw_size(const Header& h) {
    const int ch = channels_of(h.color_type);
    std::uint64_t total = 0;
    for (const Pass& p : passes_of(h)) {
        const std::uint32_t pw = pass_extent(h.width, p.x0, p.dx);
        const std::uint32_t ph = pass_extent(h.height, p.y0, p.dy);
        if (pw == 0 || ph == 0) continue;
        total += std::uint64_t{ph} * (1 + row_bytes(pw, ch, h.depth));
    }
    return total;
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// Undoes the row filters of one pass in place; `prev` is null for its first row.
bool unfilter_row(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                  std::size_t bpp) {
    switch (type) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = bpp; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            if (prev) {
                for (std::size_t i = 0; i < n; ++i)
                    row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
            }
            return true;
        case 3:
            for (std::size_t i = 0; i < n; ++i) {
                const int left = i >= bpp ? row[i - bpp] : 0;
                const int up = prev ? prev[i] : 0;
                row[i] = static_cast<std::uint8_t>(row[i] + ((left + up) >> 1));
            }
            return true;
        case 4:
            for (std::size_t i = 0; i < n; ++i) {
                const int left = i >= bpp ? row[i - bpp] : 0;
                const int up = prev ? prev[i] : 0;
                const int ul = (prev && i >= bpp) ? prev[i - bpp] : 0;
                row[i] = static_cast<std::uint8_t>(row[i] + paeth(left, up, ul));
            }
            return true;
        default:
            return false;
    }
}

unsigned sample_at(const std::uint8_t* row, std::size_t index, int depth) {
    switch (depth) {
        case 8:
            return row[index];
        case 16:
            return (unsigned{row[2 * index]} << 8) | row[2 * index + 1];
        default: {
            const std::size_t bit = index * static_cast<std::size_t>(depth);
            const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
            return (row[bit / 8] >> shift) & ((1u << depth) - 1);
        }
    }
}

void put_sample(std::uint8_t* row, std::size_t index, int depth, unsigned v) {
    switch (depth) {
        case 8:
            row[index] = static_cast<std::uint8_t>(v);
            return;
        case 16:
            row[2 * index] = static_cast<std::uint8_t>(v >> 8);
            row[2 * index + 1] = static_cast<std::uint8_t>(v);
            return;
        default: {
            const std::size_t bit = index * static_cast<std::size_t>(depth);
            const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
            row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | (v << shift));
        }
    }
}

// Inflates and unfilters the image data; the rows of every pass, each led by its filter byte.
core::Result<std::vector<std::uint8_t>> inflate_image(const ParsedPng& png) {
    const Header& h = png.header;
    const std::uint64_t size = raw_size(h);
    if (size > kMaxOptimiseImageData) return refuse("image data beyond the size limit");
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(size));
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!d) return refuse("out of memory");
    std::size_t actual = 0;
    const auto r = libdeflate_zlib_decompress(d.get(), png.idat.data(), png.idat.size(), raw.data(),
                                              raw.size(), &actual);
    if (r != LIBDEFLATE_SUCCESS || actual != raw.size()) return refuse("bad image data");

    const int ch = channels_of(h.color_type);
    const std::size_t bpp = std::max<std::size_t>(1, static_cast<std::size_t>(ch) * h.depth / 8);
    std::size_t at = 0;
    for (const Pass& p : passes_of(h)) {
        const std::uint32_t pw = pass_extent(h.width, p.x0, p.dx);
        const std::uint32_t ph = pass_extent(h.height, p.y0, p.dy);
        if (pw == 0 || ph == 0) continue;
        const std::size_t n = static_cast<std::size_t>(row_bytes(pw, ch, h.depth));
        const std::uint8_t* prev = nullptr;
        for (std::uint32_t y = 0; y < ph; ++y) {
            std::uint8_t* row = raw.data() + at + 1;
            if (!unfilter_row(raw[at], row, prev, n, bpp)) return refuse("bad filter type");
            prev = row;
            at += n + 1;
        }
    }
    return raw;
}

// Calls fn(x, y, row, index) for every pixel, in storage order; `row` holds its pass row's
// samples and `index` is the pixel's place in it.
template <typename Fn>
void for_each_pixel(const Header& h, const std::vector<std::uint8_t>& raw, Fn&& fn) {
    const int ch = channels_of(h.color_type);
    std::size_t at = 0;
    for (const Pass& p : passes_of(h)) {
        const std::uint32_t pw = pass_extent(h.width, p.x0, p.dx);
        const std::uint32_t ph = pass_extent(h.height, p.y0, p.dy);
        if (pw == 0 || ph == 0) continue;
        const std::size_t n = static_cast<std::size_t>(row_bytes(pw, ch, h.depth));
        for (std::uint32_t j = 0; j < ph; ++j) {
            const std::uint8_t* row = raw.data() + at + 1;
            const std::uint32_t y = p.y0 + j * p.dy;
            for (std::uint32_t i = 0; i < pw; ++i) fn(p.x0 + i * p.dx, y, row, i);
            at += n + 1;
        }
    }
}

// ---- The pixels, every one as red, green, blue and alpha ------------------------------------

// Samples of `Bits` bits (8 or 16): four per pixel, rows top-down, no interlacing.
template <typename Sample>
struct Canvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Sample> px;  // R, G, B, A
};

unsigned expand_to_8(unsigned v, int depth) {
    switch (depth) {
        case 1:
            return v * 255;
        case 2:
            return v * 85;
        case 4:
            return v * 17;
        default:
            return v;
    }
}

template <typename Sample>
Canvas<Sample> to_canvas(const ParsedPng& png, const std::vector<std::uint8_t>& raw) {
    const Header& h = png.header;
    Canvas<Sample> c;
    c.width = h.width;
    c.height = h.height;
    c.px.resize(std::size_t{h.width} * h.height * 4);
    const unsigned max = h.depth == 16 ? 0xFFFF : 0xFF;
    const int d = h.depth;
    const bool keyed = png.has_trns && (h.color_type == 0 || h.color_type == 2);
    std::array<unsigned, 3> key{};
    if (keyed) {
        for (std::size_t k = 0; k < png.trns.size() / 2; ++k) {
            key[k] = (unsigned{png.trns[2 * k]} << 8) | png.trns[2 * k + 1];
        }
    }
    if constexpr (sizeof(Sample) == 1) {
        // Screenshots: 8-bit truecolour rows, whole rows at a time.
        if (h.depth == 8 && h.interlace == 0 &&
            (h.color_type == 6 || (h.color_type == 2 && !keyed))) {
            const std::size_t n =
                h.color_type == 6 ? std::size_t{h.width} * 4 : std::size_t{h.width} * 3;
            for (std::uint32_t y = 0; y < h.height; ++y) {
                const std::uint8_t* row = raw.data() + std::size_t{y} * (n + 1) + 1;
                Sample* out = c.px.data() + std::size_t{y} * h.width * 4;
                if (h.color_type == 6) {
                    std::memcpy(out, row, n);
                    continue;
                }
                for (std::uint32_t x = 0; x < h.width; ++x, row += 3, out += 4) {
                    out[0] = row[0];
                    out[1] = row[1];
                    out[2] = row[2];
                    out[3] = 0xFF;
                }
            }
            return c;
        }
    }
    for_each_pixel(
        h, raw, [&](std::uint32_t x, std::uint32_t y, const std::uint8_t* row, std::uint32_t i) {
            Sample* out = c.px.data() + (std::size_t{y} * h.width + x) * 4;
            switch (h.color_type) {
                case 0: {
                    const unsigned g = sample_at(row, i, d);
                    const auto v = static_cast<Sample>(d == 16 ? g : expand_to_8(g, d));
                    out[0] = out[1] = out[2] = v;
                    out[3] = static_cast<Sample>(keyed && g == key[0] ? 0 : max);
                    break;
                }
                case 2: {
                    const unsigned r = sample_at(row, 3 * std::size_t{i}, d);
                    const unsigned g = sample_at(row, 3 * std::size_t{i} + 1, d);
                    const unsigned b = sample_at(row, 3 * std::size_t{i} + 2, d);
                    out[0] = static_cast<Sample>(r);
                    out[1] = static_cast<Sample>(g);
                    out[2] = static_cast<Sample>(b);
                    out[3] = static_cast<Sample>(
                        keyed && r == key[0] && g == key[1] && b == key[2] ? 0 : max);
                    break;
                }
                case 3: {
                    const unsigned idx = sample_at(row, i, d);
                    out[0] = png.palette[3 * idx];
                    out[1] = png.palette[3 * idx + 1];
                    out[2] = png.palette[3 * idx + 2];
                    out[3] = static_cast<Sample>(idx < png.trns.size() ? png.trns[idx] : 255);
                    break;
                }
                case 4: {
                    const auto g = static_cast<Sample>(sample_at(row, 2 * std::size_t{i}, d));
                    out[0] = out[1] = out[2] = g;
                    out[3] = static_cast<Sample>(sample_at(row, 2 * std::size_t{i} + 1, d));
                    break;
                }
                default:
                    for (int k = 0; k < 4; ++k) {
                        out[k] = static_cast<Sample>(sample_at(row, 4 * std::size_t{i} + k, d));
                    }
            }
        });
    return c;
}

// Palette indices are checked before a canvas is built from them.
bool palette_indices_valid(const ParsedPng& png, const std::vector<std::uint8_t>& raw) {
    if (png.header.color_type != 3) return true;
    const unsigned entries = static_cast<unsigned>(png.palette.size() / 3);
    bool ok = true;
    for_each_pixel(png.header, raw,
                   [&](std::uint32_t, std::uint32_t, const std::uint8_t* row, std::uint32_t i) {
                       if (sample_at(row, i, png.header.depth) >= entries) ok = false;
                   });
    return ok;
}

// ---- Encodings the pixels could take --------------------------------------------------------

// One way of writing the image: its format, palette and tRNS, and its rows without filter bytes.
struct Encoding {
    Header header;
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> trns;
    std::vector<std::uint8_t> rows;  // height rows of row_bytes each
};

std::size_t encoding_row_bytes(const Header& h) {
    return static_cast<std::size_t>(row_bytes(h.width, channels_of(h.color_type), h.depth));
}

// The input's own format, rows de-interlaced.
Encoding original_encoding(const ParsedPng& png, const std::vector<std::uint8_t>& raw) {
    Encoding e;
    e.header = png.header;
    e.header.interlace = 0;
    if (png.has_palette) e.palette = png.palette;
    if (png.has_trns) e.trns = png.trns;
    const std::size_t n = encoding_row_bytes(e.header);
    const int ch = channels_of(png.header.color_type);
    if (png.header.interlace == 0) {
        e.rows.reserve(n * png.header.height);
        for (std::size_t at = 0; at < raw.size(); at += n + 1) {
            e.rows.insert(e.rows.end(), raw.begin() + at + 1, raw.begin() + at + 1 + n);
        }
        return e;
    }
    e.rows.assign(n * png.header.height, 0);
    const int d = png.header.depth;
    for_each_pixel(png.header, raw,
                   [&](std::uint32_t x, std::uint32_t y, const std::uint8_t* row, std::uint32_t i) {
                       std::uint8_t* dst = e.rows.data() + std::size_t{y} * n;
                       for (int k = 0; k < ch; ++k) {
                           put_sample(dst, std::size_t{x} * ch + k, d,
                                      sample_at(row, std::size_t{i} * ch + k, d));
                       }
                   });
    return e;
}

struct Analysis {
    bool opaque = true;
    bool grey = true;
    // Every alpha is 0 or full, every transparent pixel has one colour, and no opaque pixel has
    // it: the transparency fits a tRNS colour key.
    bool keyable = true;
    std::array<unsigned, 3> key{};
    bool have_key = false;
    // The smallest depth (1, 2, 4 or 8) that holds every grey value exactly.
    int grey_depth = 1;
    // The colours in order of first appearance, when there are at most 256 (8-bit only).
    std::vector<std::uint32_t> colors;
    bool few_colors = true;
};

template <typename Sample>
Analysis analyse(const Canvas<Sample>& c, bool want_palette) {
    Analysis a;
    const unsigned max = sizeof(Sample) == 2 ? 0xFFFF : 0xFF;
    a.few_colors = want_palette && sizeof(Sample) == 1;
    std::unordered_map<std::uint32_t, std::uint32_t> seen;
    std::uint32_t last = 0;
    bool have_last = false;
    // Opaque colours are collected so that the key colour can be checked against them.
    std::vector<std::array<unsigned, 3>> opaque_hits;
    const std::size_t count = std::size_t{c.width} * c.height;
    for (std::size_t i = 0; i < count; ++i) {
        const Sample* p = c.px.data() + 4 * i;
        const unsigned r = p[0], g = p[1], b = p[2], al = p[3];
        if (al != max) a.opaque = false;
        if (r != g || g != b) a.grey = false;
        if (a.keyable) {
            if (al == 0) {
                if (!a.have_key) {
                    a.key = {r, g, b};
                    a.have_key = true;
                } else if (a.key != std::array<unsigned, 3>{r, g, b}) {
                    a.keyable = false;
                }
            } else if (al != max) {
                a.keyable = false;
            }
        }
        if (sizeof(Sample) == 1 && a.grey) {
            while (a.grey_depth < 8 && r % (255 / ((1u << a.grey_depth) - 1)) != 0)
                a.grey_depth *= 2;
        }
        if (a.few_colors) {
            const std::uint32_t rgba = (r << 24) | (g << 16) | (b << 8) | al;
            if (!have_last || rgba != last) {
                last = rgba;
                have_last = true;
                if (seen.emplace(rgba, 0).second) {
                    a.colors.push_back(rgba);
                    if (a.colors.size() > kMaxPaletteEntries) {
                        a.few_colors = false;
                        a.colors.clear();
                        seen.clear();
                    }
                }
            }
        }
    }
    if (sizeof(Sample) == 2) a.grey_depth = 16;
    if (a.keyable && a.have_key) {
        // The key must not also be the colour of an opaque pixel.
        for (std::size_t i = 0; i < count && a.keyable; ++i) {
            const Sample* p = c.px.data() + 4 * i;
            if (p[3] == max && p[0] == a.key[0] && p[1] == a.key[1] && p[2] == a.key[2]) {
                a.keyable = false;
            }
        }
    }
    if (!a.have_key) a.keyable = false;
    return a;
}

template <typename Sample>
bool fits_8_bits(const Canvas<Sample>& c) {
    for (const Sample s : c.px) {
        if ((s >> 8) != (s & 0xFF)) return false;
    }
    return true;
}

Canvas<std::uint8_t> narrow(const Canvas<std::uint16_t>& c) {
    Canvas<std::uint8_t> out;
    out.width = c.width;
    out.height = c.height;
    out.px.resize(c.px.size());
    for (std::size_t i = 0; i < c.px.size(); ++i)
        out.px[i] = static_cast<std::uint8_t>(c.px[i] & 0xFF);
    return out;
}

// A greyscale or truecolour encoding, with alpha, a colour key or neither.
template <typename Sample>
Encoding direct_encoding(const Canvas<Sample>& c, const Analysis& a, bool grey, bool with_alpha,
                         bool keyed, int depth) {
    Encoding e;
    e.header.width = c.width;
    e.header.height = c.height;
    e.header.depth = static_cast<std::uint8_t>(depth);
    e.header.color_type =
        static_cast<std::uint8_t>(grey ? (with_alpha ? 4 : 0) : (with_alpha ? 6 : 2));
    const int shift = depth < 8 ? 8 - depth : 0;
    if (keyed) {
        if (grey) {
            core::append_be16(e.trns, static_cast<std::uint16_t>(a.key[0] >> shift));
        } else {
            for (int k = 0; k < 3; ++k)
                core::append_be16(e.trns, static_cast<std::uint16_t>(a.key[k]));
        }
    }
    const int ch = channels_of(e.header.color_type);
    const std::size_t n = encoding_row_bytes(e.header);
    e.rows.assign(n * c.height, 0);
    if (depth == 8 && !grey) {
        // The common case of screenshots, byte by byte.
        std::uint8_t* out = e.rows.data();
        const Sample* p = c.px.data();
        const std::size_t count = std::size_t{c.width} * c.height;
        for (std::size_t i = 0; i < count; ++i, p += 4) {
            *out++ = static_cast<std::uint8_t>(p[0]);
            *out++ = static_cast<std::uint8_t>(p[1]);
            *out++ = static_cast<std::uint8_t>(p[2]);
            if (with_alpha) *out++ = static_cast<std::uint8_t>(p[3]);
        }
        return e;
    }
    for (std::uint32_t y = 0; y < c.height; ++y) {
        std::uint8_t* row = e.rows.data() + std::size_t{y} * n;
        const Sample* p = c.px.data() + std::size_t{y} * c.width * 4;
        for (std::uint32_t x = 0; x < c.width; ++x, p += 4) {
            const std::size_t base = std::size_t{x} * ch;
            if (grey) {
                put_sample(row, base, depth, p[0] >> shift);
                if (with_alpha) put_sample(row, base + 1, depth, p[3]);
            } else {
                for (int k = 0; k < 3; ++k) put_sample(row, base + k, depth, p[k]);
                if (with_alpha) put_sample(row, base + 3, depth, p[3]);
            }
        }
    }
    return e;
}

Encoding palette_encoding(const Canvas<std::uint8_t>& c, const Analysis& a) {
    // How often each colour occurs, counted by runs of one colour along the rows.
    std::unordered_map<std::uint32_t, std::uint64_t> uses;
    for (const std::uint32_t rgba : a.colors) uses[rgba] = 0;
    const std::size_t count = std::size_t{c.width} * c.height;
    {
        const std::uint8_t* p = c.px.data();
        std::uint32_t run_colour = 0;
        std::uint64_t run = 0;
        for (std::size_t i = 0; i < count; ++i, p += 4) {
            const std::uint32_t rgba = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                       (std::uint32_t{p[2]} << 8) | p[3];
            if (run != 0 && rgba != run_colour) {
                uses[run_colour] += run;
                run = 0;
            }
            run_colour = rgba;
            ++run;
        }
        if (run != 0) uses[run_colour] += run;
    }
    // Translucent entries first, so that tRNS stays short; within each group the most used
    // colours first (ties in order of appearance). The indices' values mean nothing to the
    // image, but libdeflate's block splitting judges literals by their values: with the common
    // colours on the low indices a settings dialog's rows compress 5 % smaller than in order of
    // appearance.
    std::vector<std::uint32_t> order = a.colors;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const bool x_translucent = (x & 0xFF) != 0xFF;
        const bool y_translucent = (y & 0xFF) != 0xFF;
        if (x_translucent != y_translucent) return x_translucent;
        return uses[x] > uses[y];
    });
    std::unordered_map<std::uint32_t, std::uint8_t> index;
    Encoding e;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t rgba = order[i];
        index[rgba] = static_cast<std::uint8_t>(i);
        e.palette.push_back(static_cast<std::uint8_t>(rgba >> 24));
        e.palette.push_back(static_cast<std::uint8_t>(rgba >> 16));
        e.palette.push_back(static_cast<std::uint8_t>(rgba >> 8));
        if ((rgba & 0xFF) != 0xFF) e.trns.push_back(static_cast<std::uint8_t>(rgba));
    }
    const std::size_t entries = order.size();
    const int depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
    e.header.width = c.width;
    e.header.height = c.height;
    e.header.depth = static_cast<std::uint8_t>(depth);
    e.header.color_type = 3;
    const std::size_t n = encoding_row_bytes(e.header);
    e.rows.assign(n * c.height, 0);
    std::uint32_t last = 0;
    std::uint8_t last_index = 0;
    bool have_last = false;
    for (std::uint32_t y = 0; y < c.height; ++y) {
        std::uint8_t* row = e.rows.data() + std::size_t{y} * n;
        const std::uint8_t* p = c.px.data() + std::size_t{y} * c.width * 4;
        for (std::uint32_t x = 0; x < c.width; ++x, p += 4) {
            const std::uint32_t rgba = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                       (std::uint32_t{p[2]} << 8) | p[3];
            if (!have_last || rgba != last) {
                last = rgba;
                last_index = index.at(rgba);
                have_last = true;
            }
            put_sample(row, x, depth, last_index);
        }
    }
    return e;
}

template <typename Sample>
void add_reduced_encodings(const Canvas<Sample>& c, const OptimiserSettings& s,
                           std::vector<Encoding>& out) {
    const bool want_palette = s.palette_reduction && s.color_type_reduction;
    const Analysis a = analyse(c, want_palette);
    const int full = sizeof(Sample) == 2 ? 16 : 8;
    const bool grey = a.grey && s.grayscale_reduction;
    const bool drop_alpha = s.color_type_reduction && (a.opaque || a.keyable);
    const bool keyed = drop_alpha && !a.opaque;
    int depth = full;
    if (grey && drop_alpha && s.bit_depth_reduction && full == 8) depth = a.grey_depth;
    out.push_back(direct_encoding(c, a, grey, !drop_alpha, keyed, depth));
    if constexpr (sizeof(Sample) == 1) {
        if (want_palette && a.few_colors && !a.colors.empty()) {
            const std::size_t entries = a.colors.size();
            const int palette_depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
            // An opaque or keyed greyscale image of no more bits per pixel already is as small.
            const bool grey_as_small = grey && drop_alpha && depth <= palette_depth;
            if (!grey_as_small) out.push_back(palette_encoding(c, a));
        }
    }
}

// ---- Filtering ------------------------------------------------------------------------------

// One row through filter `type`; `prev` is null for the first row of the image (the row above
// then counts as zeros). The first pixel, whose left neighbour is zero, is done apart so that
// the loops over the rest have no tests in them.
void filter_row(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                std::size_t bpp, std::uint8_t* out) {
    const std::size_t lead = std::min(n, bpp);
    if (prev == nullptr) {
        // Up is None, and Paeth is Sub, against a row of zeros.
        if (type == 2) type = 0;
        if (type == 4) type = 1;
    }
    switch (type) {
        case 0:
            std::memcpy(out, row, n);
            return;
        case 1:
            std::memcpy(out, row, lead);
            for (std::size_t i = lead; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
            return;
        case 2:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            return;
        case 3:
            if (prev == nullptr) {
                std::memcpy(out, row, lead);
                for (std::size_t i = lead; i < n; ++i)
                    out[i] = static_cast<std::uint8_t>(row[i] - (row[i - bpp] >> 1));
                return;
            }
            for (std::size_t i = 0; i < lead; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
            for (std::size_t i = lead; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
            return;
        default:
            // Paeth of (0, up, 0) is up.
            for (std::size_t i = 0; i < lead; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            for (std::size_t i = lead; i < n; ++i)
                out[i] =
                    static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
    }
}

// Lower is better: the Shannon information of the row's bytes, in bits.
double entropy_cost(const std::uint8_t* bytes, std::size_t n) {
    std::array<std::uint32_t, 256> hist{};
    for (std::size_t i = 0; i < n; ++i) ++hist[bytes[i]];
    double sum = 0;
    for (const std::uint32_t c : hist) {
        if (c != 0) sum -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
    }
    return sum;
}

// Lower is better: the number of distinct pairs of neighbouring bytes. Each pair seen is stamped
// with the number of the count, so nothing needs clearing between counts.
class BigramCounter {
public:
    BigramCounter() : m_stamp(65536, 0) {}
    std::size_t count(const std::uint8_t* bytes, std::size_t n) {
        if (++m_now == 0) {
            std::fill(m_stamp.begin(), m_stamp.end(), 0);
            m_now = 1;
        }
        std::size_t distinct = 0;
        for (std::size_t i = 1; i < n; ++i) {
            std::uint16_t& stamp = m_stamp[(unsigned{bytes[i - 1]} << 8) | bytes[i]];
            distinct += stamp != m_now;
            stamp = m_now;
        }
        return distinct;
    }

private:
    std::vector<std::uint16_t> m_stamp;
    std::uint16_t m_now = 0;
};

struct RowBand {
    std::uint32_t first;
    std::uint32_t count;
};

// The rows of `band` with their filter bytes into `dst`, filtered as the strategy chooses. The
// first row of a band is filtered against the image row above it.
void filter_band(const Encoding& e, RowFilterStrategy strategy, RowBand band, std::uint8_t* dst) {
    const std::size_t n = encoding_row_bytes(e.header);
    const int bits = channels_of(e.header.color_type) * e.header.depth;
    const std::size_t bpp = std::max(1, bits / 8);
    const bool trials =
        strategy == RowFilterStrategy::Entropy || strategy == RowFilterStrategy::Bigrams;
    std::array<std::vector<std::uint8_t>, 5> trial;
    if (trials) {
        for (auto& t : trial) t.resize(n);
    }
    std::optional<BigramCounter> bigrams;
    if (strategy == RowFilterStrategy::Bigrams) bigrams.emplace();
    for (std::uint32_t y = band.first; y < band.first + band.count; ++y, dst += n + 1) {
        const std::uint8_t* row = e.rows.data() + std::size_t{y} * n;
        const std::uint8_t* prev = y > 0 ? row - n : nullptr;
        if (!trials) {
            const std::uint8_t type = strategy == RowFilterStrategy::Sub ? 1 : 0;
            dst[0] = type;
            filter_row(type, row, prev, n, bpp, dst + 1);
            continue;
        }
        double best = 0;
        std::uint8_t type = 0;
        for (std::uint8_t t = 0; t < 5; ++t) {
            filter_row(t, row, prev, n, bpp, trial[t].data());
            const double cost = strategy == RowFilterStrategy::Entropy
                                    ? entropy_cost(trial[t].data(), n)
                                    : static_cast<double>(bigrams->count(trial[t].data(), n));
            if (t == 0 || cost < best) {
                best = cost;
                type = t;
            }
        }
        dst[0] = type;
        std::memcpy(dst + 1, trial[type].data(), n);
    }
}

// The rows of the bands with their filter bytes, one band after another.
std::vector<std::uint8_t> filtered_rows(const Encoding& e, RowFilterStrategy strategy,
                                        std::span<const RowBand> bands) {
    const std::size_t n = encoding_row_bytes(e.header);
    std::size_t rows = 0;
    for (const RowBand& b : bands) rows += b.count;
    std::vector<std::uint8_t> out((n + 1) * rows);
    std::uint8_t* dst = out.data();
    for (const RowBand& band : bands) {
        filter_band(e, strategy, band, dst);
        dst += (n + 1) * band.count;
    }
    return out;
}

// Every row of the image with its filter byte, in bands of rows on up to `threads` threads.
std::vector<std::uint8_t> filtered_stream(const Encoding& e, RowFilterStrategy strategy,
                                          unsigned threads) {
    const std::size_t n = encoding_row_bytes(e.header);
    const std::uint32_t h = e.header.height;
    std::vector<std::uint8_t> out((n + 1) * h);
    const std::uint32_t bands = std::clamp<std::uint32_t>(threads, 1, std::max(1u, h / 64));
    const std::uint32_t each = (h + bands - 1) / bands;
    const auto band_of = [&](std::uint32_t i) {
        const std::uint32_t first = std::min(h, i * each);
        return RowBand{first, std::min(each, h - first)};
    };
    std::vector<std::uint8_t> redo(bands, 0);  // bands a worker could not do
    {
        std::vector<std::jthread> workers;
        for (std::uint32_t i = 1; i < bands; ++i) {
            try {
                workers.emplace_back([&, i] {
                    try {
                        filter_band(e, strategy, band_of(i),
                                    out.data() + (n + 1) * band_of(i).first);
                    } catch (const std::bad_alloc&) {
                        redo[i] = 1;
                    }
                });
            } catch (const std::system_error&) {
                redo[i] = 1;
            }
        }
        filter_band(e, strategy, band_of(0), out.data());
    }
    for (std::uint32_t i = 1; i < bands; ++i) {
        if (redo[i]) filter_band(e, strategy, band_of(i), out.data() + (n + 1) * band_of(i).first);
    }
    return out;
}

// Candidates are compared on the same rows: whole when the largest candidate's data is up to
// kWholeEvaluationBytes, else on evenly spread bands of rows that add up to about
// kEvaluationSampleBytes of the largest candidate. Sampling each candidate to the same number of
// bytes would judge a palette candidate on three or four times the rows of a truecolour one, and
// the truecolour one, judged on fewer rows, would look smaller than it is.
constexpr std::size_t kWholeEvaluationBytes = 512u << 10;
constexpr std::size_t kEvaluationSampleBytes = 512u << 10;
constexpr std::size_t kEvaluationBandBytes = 64u << 10;
// Trials of images with less data than this all run on the calling thread.
constexpr std::size_t kParallelTrialBytes = 128u << 10;
// Image data up to this size is compared at the final level itself: it costs next to nothing.
constexpr std::size_t kFinalLevelEvaluationBytes = 4u << 10;

// The rows every candidate is judged on; `row` is the largest candidate's filtered row length.
std::vector<RowBand> evaluation_bands(std::uint32_t height, std::size_t row) {
    if (row * height <= kWholeEvaluationBytes) return {{0, height}};
    const auto band_rows =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, kEvaluationBandBytes / row));
    const std::size_t bands =
        std::max<std::size_t>(1, kEvaluationSampleBytes / (std::size_t{band_rows} * row));
    const std::uint32_t step = height / static_cast<std::uint32_t>(bands);
    std::vector<RowBand> out;
    for (std::size_t i = 0; i < bands; ++i) {
        const std::uint32_t first = static_cast<std::uint32_t>(i) * step;
        out.push_back({first, std::min(band_rows, height - first)});
    }
    return out;
}

// ---- Writing --------------------------------------------------------------------------------

std::vector<std::uint8_t> assemble(const ParsedPng& png, const Encoding& e,
                                   const std::vector<std::uint8_t>& idat) {
    std::vector<std::uint8_t> out(core::kPngSignature.begin(), core::kPngSignature.end());
    std::vector<std::uint8_t> ihdr;
    core::append_be32(ihdr, e.header.width);
    core::append_be32(ihdr, e.header.height);
    ihdr.push_back(e.header.depth);
    ihdr.push_back(e.header.color_type);
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    write_png_chunk(out, "IHDR", ihdr);
    const auto write_place = [&](Place place) {
        for (const PlacedChunk& c : png.ancillary) {
            if (c.place == place) write_png_chunk(out, c.chunk.type, c.chunk.data);
        }
    };
    write_place(Place::BeforePalette);
    const std::uint8_t ct = e.header.color_type;
    if (ct == 3) {
        write_png_chunk(out, "PLTE", e.palette);
    } else if ((ct == 2 || ct == 6) && png.has_palette && png.header.color_type != 3) {
        // A suggested palette of a truecolour image stays with it.
        write_png_chunk(out, "PLTE", png.palette);
    }
    if (!e.trns.empty()) write_png_chunk(out, "tRNS", e.trns);
    write_place(Place::BeforeImageData);
    for (std::size_t at = 0; at < idat.size(); at += kMaxChunkLength) {
        const std::size_t len = std::min<std::size_t>(kMaxChunkLength, idat.size() - at);
        write_png_chunk(out, "IDAT", {idat.data() + at, len});
    }
    write_place(Place::AfterImageData);
    write_png_chunk(out, "IEND", {});
    return out;
}

unsigned optimiser_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxOptimiserThreads);
}

bool past(const OptimiserSettings& s) {
    return s.deadline && std::chrono::steady_clock::now() >= *s.deadline;
}

}  // namespace

namespace {

// One libdeflate compressor per level, made on first use: making one clears several megabytes of
// match-finder tables, which would dominate the trials of small images.
class Compressors {
public:
    libdeflate_compressor* at(int level) {
        if (level < 0 || level > kMaxDeflateLevel) return nullptr;
        auto& slot = m_by_level[static_cast<std::size_t>(level)];
        if (!slot) slot.reset(libdeflate_alloc_compressor(level));
        return slot.get();
    }

private:
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::array<std::unique_ptr<libdeflate_compressor, Free>, kMaxDeflateLevel + 1> m_by_level;
};

std::optional<std::vector<std::uint8_t>> compress_with(libdeflate_compressor* c,
                                                       std::span<const std::uint8_t> data,
                                                       std::size_t max_output) {
    if (c == nullptr) return std::nullopt;
    std::size_t cap = libdeflate_zlib_compress_bound(c, data.size());
    if (max_output != 0) cap = std::min(cap, max_output);
    // The bound is far above what screenshots compress to: an uninitialised buffer, copied out.
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[cap]);
    const std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), buffer.get(), cap);
    if (n == 0) return std::nullopt;
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + n);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> zlib_compress(std::span<const std::uint8_t> data,
                                                       int level, std::size_t max_output) {
    Compressors compressors;
    return compress_with(compressors.at(level), data, max_output);
}

OptimiserSettings optimiser_settings(bool strip_metadata, unsigned time_limit_seconds) {
    OptimiserSettings s;
    s.chunks = strip_metadata ? ChunkPolicy::Safe : ChunkPolicy::KeepAll;
    s.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    return s;
}

namespace {

// The encodings worth trying for the image: its reductions (colour type, bit depth, palette,
// grey), or its own encoding where none applies. `raw` is consumed.
std::vector<Encoding> candidate_encodings(const ParsedPng& png, std::vector<std::uint8_t>& raw,
                                          const OptimiserSettings& s) {
    std::vector<Encoding> candidates;
    // Frames of an animation and format-bound chunks are written for the image's own format,
    // so those files keep it.
    const bool reduce = !png.animated && !png.color_bound &&
                        (s.color_type_reduction || s.bit_depth_reduction || s.palette_reduction ||
                         s.grayscale_reduction);
    if (reduce && png.header.depth == 16) {
        Canvas<std::uint16_t> wide = to_canvas<std::uint16_t>(png, raw);
        raw = {};
        if (s.bit_depth_reduction && fits_8_bits(wide)) {
            add_reduced_encodings(narrow(wide), s, candidates);
        } else {
            add_reduced_encodings(wide, s, candidates);
        }
    } else if (reduce) {
        Canvas<std::uint8_t> canvas = to_canvas<std::uint8_t>(png, raw);
        raw = {};
        add_reduced_encodings(canvas, s, candidates);
    } else {
        candidates.push_back(original_encoding(png, raw));
        raw = {};
    }
    return candidates;
}

// The smallest trial of one candidate with one filter strategy.
struct Trial {
    bool have = false;
    std::size_t size = 0;
    std::size_t order = 0;  // the trial's place in candidate-then-filter order
    std::size_t candidate = 0;
    RowFilterStrategy filter = RowFilterStrategy::None;
    bool is_final = false;             // compressed from every row at the final level
    std::size_t sampled = 0;           // the filtered bytes of the rows it compressed
    std::vector<std::uint8_t> stream;  // the filtered rows, when the trial used them all
    std::vector<std::uint8_t> compressed;
};

// Fast evaluation: every candidate and filter strategy is compressed at a quick level (large
// images on a sample of their rows), and only the smallest is compressed at the final level.
// The trials run on several threads, each with its own compressors. Every thread keeps its own
// best; a trial whose output cannot beat the best found on any thread so far stops early. Of
// equal sizes the earliest trial wins, so the choice is the one a single pass in trial order
// makes. None when time ran out before any trial.
Trial best_trial(const std::vector<Encoding>& candidates,
                 const std::vector<RowFilterStrategy>& filters, const OptimiserSettings& s) {
    const std::size_t trial_count = candidates.size() * filters.size();
    std::size_t widest_row = 0;
    for (const Encoding& e : candidates)
        widest_row = std::max(widest_row, encoding_row_bytes(e.header) + 1);
    const std::uint32_t height = candidates.empty() ? 0 : candidates.front().header.height;
    const std::vector<RowBand> sample_bands = s.fast_evaluation
                                                  ? evaluation_bands(height, widest_row)
                                                  : std::vector<RowBand>{{0, height}};
    // One level for every trial, chosen by the largest candidate, so that no candidate is judged
    // at a better level than another.
    const int level = !s.fast_evaluation || widest_row * height <= kFinalLevelEvaluationBytes
                          ? s.deflate_level
                          : kEvaluationDeflateLevel;
    std::atomic<std::size_t> next_trial = 0;
    std::atomic<std::size_t> best_so_far = 0;  // 0 until a trial has succeeded
    const auto run_trials = [&](Trial& best) {
        Compressors compressors;
        for (std::size_t k; (k = next_trial++) < trial_count && !past(s);) {
            const std::size_t ci = k / filters.size();
            const RowFilterStrategy f = filters[k % filters.size()];
            const Encoding& e = candidates[ci];
            const bool whole = sample_bands.size() == 1 && sample_bands[0].count == height;
            std::vector<std::uint8_t> stream = filtered_rows(e, f, sample_bands);
            auto z = compress_with(compressors.at(level), stream, best_so_far.load());
            if (!z) continue;  // not smaller than the best so far
            const std::size_t size = z->size() + e.palette.size() + e.trns.size();
            if (best.have && (size > best.size || (size == best.size && k > best.order))) continue;
            best.have = true;
            best.size = size;
            best.order = k;
            best.candidate = ci;
            best.filter = f;
            best.is_final = whole && level == s.deflate_level;
            best.sampled = stream.size();
            best.stream = whole ? std::move(stream) : std::vector<std::uint8_t>{};
            best.compressed = std::move(*z);
            std::size_t seen = best_so_far.load();
            while ((seen == 0 || size < seen) && !best_so_far.compare_exchange_weak(seen, size)) {
            }
        }
    };
    // Small images take their trials on this thread: starting threads would cost more.
    std::size_t image_bytes = 0;
    for (const Encoding& e : candidates) image_bytes += e.rows.size();
    const unsigned threads =
        image_bytes < kParallelTrialBytes
            ? 1u
            : static_cast<unsigned>(std::min<std::size_t>(trial_count, optimiser_threads()));
    std::vector<Trial> bests(std::max(threads, 1u));
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                workers.emplace_back([&, t] {
                    try {
                        run_trials(bests[t]);
                    } catch (const std::bad_alloc&) {
                        bests[t] = Trial{};  // its trials are lost; the others still count
                    }
                });
            } catch (const std::system_error&) {
                break;  // no more threads: the ones running and this one take the trials
            }
        }
        run_trials(bests[0]);
    }
    Trial* chosen = nullptr;
    for (Trial& b : bests) {
        if (!b.have) continue;
        if (chosen == nullptr || b.size < chosen->size ||
            (b.size == chosen->size && b.order < chosen->order)) {
            chosen = &b;
        }
    }
    return chosen != nullptr ? std::move(*chosen) : Trial{};
}

// The final pass compresses every row of the best trial at the final level: on a detailed
// picture at 1920 x 1080 some 0.4 s for a file a few tenths of a percent smaller, if smaller at
// all. It runs only where the best trial, its sample scaled to every row, comes out at least
// kLeastPayingSaving smaller than the image data the file holds: on such pictures the final level
// gains less than a percent over the trials' level, where the sample of a picture with large
// plain areas errs to the small side.
constexpr double kLeastPayingSaving = 0.01;

bool pays_to_finish(const ParsedPng& png, const Encoding& e, const Trial& best) {
    if (best.sampled == 0 || png.idat.empty()) return true;
    const double every_row = static_cast<double>(e.rows.size() + e.header.height);
    const double estimate =
        static_cast<double>(best.compressed.size()) * every_row / static_cast<double>(best.sampled);
    return estimate + static_cast<double>(e.palette.size() + e.trns.size()) <
           (1.0 - kLeastPayingSaving) *
               static_cast<double>(png.idat.size() + png.palette.size() + png.trns.size());
}

}  // namespace

core::Result<std::vector<std::uint8_t>> run_png_optimiser(std::span<const std::uint8_t> input,
                                                          const OptimiserSettings& s) {
    if (s.deflate_level > kMaxDeflateLevel || s.deflate_level < 0) {
        return refuse("compression level out of range");
    }
    ParsedPng png = ZV_TRY(parse_png(input, s.chunks));
    std::vector<std::uint8_t> raw = ZV_TRY(inflate_image(png));
    if (!palette_indices_valid(png, raw)) return refuse("palette index out of range");
    const std::vector<Encoding> candidates = candidate_encodings(png, raw, s);
    const std::vector<RowFilterStrategy> filters =
        s.filters.empty() ? std::vector<RowFilterStrategy>{RowFilterStrategy::None} : s.filters;
    Trial best = best_trial(candidates, filters, s);
    if (!best.have) {
        // Out of time before any trial: the per-row heuristic is the safest single guess.
        best.candidate = 0;
        best.filter = RowFilterStrategy::Entropy;
    }
    if (best.have && !best.is_final && !pays_to_finish(png, candidates[best.candidate], best))
        return std::vector<std::uint8_t>(input.begin(), input.end());
    std::vector<std::uint8_t> idat;
    if (best.have && best.is_final) {
        idat = std::move(best.compressed);
    } else {
        if (best.stream.empty())
            best.stream =
                filtered_stream(candidates[best.candidate], best.filter, optimiser_threads());
        auto z = zlib_compress_in_parts(best.stream, s.deflate_level, optimiser_threads());
        if (!z) return refuse("compression failed");
        idat = std::move(*z);
    }
    std::vector<std::uint8_t> out = assemble(png, candidates[best.candidate], idat);
    if (out.size() >= input.size()) return std::vector<std::uint8_t>(input.begin(), input.end());
    return out;
}

// Inputs from this size on are decoded on a thread of their own for the check.
constexpr std::size_t kParallelCheckBytes = 64u << 10;

std::optional<std::vector<std::uint8_t>> accept_optimised(std::span<const std::uint8_t> input,
                                                          std::vector<std::uint8_t> output) {
    if (output.size() >= input.size()) return std::nullopt;
    // Checked independently of the optimiser: both files through the program's own decoder (the
    // input on a second thread meanwhile), compared on the BGRA bytes, hidden colours of
    // transparent pixels included.
    std::optional<core::Result<core::Image>> before;
    std::optional<core::Result<core::Image>> after;
    {
        std::jthread other;
        // A second thread pays off for files of some size only; small ones decode in no time.
        if (input.size() >= kParallelCheckBytes) {
            try {
                other = std::jthread([&] {
                    try {
                        before = core::decode_png(input, kMaxOptimiseVerifyPixels);
                    } catch (const std::bad_alloc&) {
                        before.reset();  // decoded again below
                    }
                });
            } catch (const std::system_error&) {
                // no thread to be had: decoded below
            }
        }
        after = core::decode_png(output, kMaxOptimiseVerifyPixels);
    }
    if (!before) before = core::decode_png(input, kMaxOptimiseVerifyPixels);
    if (!*before || !*after) return std::nullopt;
    const core::Image& a = **before;
    const core::Image& b = **after;
    if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size() ||
        a.data != b.data) {
        return std::nullopt;
    }
    return output;
}

std::optional<std::vector<std::uint8_t>> optimize_png(std::span<const std::uint8_t> png,
                                                      bool strip_metadata,
                                                      unsigned time_limit_seconds) {
    auto out = run_png_optimiser(png, optimiser_settings(strip_metadata, time_limit_seconds));
    if (!out) return std::nullopt;
    return accept_optimised(png, std::move(*out));
}

}  // namespace zv::encode
