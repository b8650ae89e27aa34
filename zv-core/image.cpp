/*
 * Checks, crops, shrinks, converts and darkens 4-byte B, G, R, A pixels, and tells a few file
 * formats by their first bytes. The crop, scale and bitmap functions read a borrowed view row by
 * row through its stride and return newly allocated, packed bytes; the ring, alpha and dimming
 * passes write into memory the caller owns. Dimming and the 4-byte alpha pass go through
 * run_in_pieces, which spreads disjoint ranges over threads for large buffers and otherwise runs
 * on the caller.
 */
#include "zv-core/image.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "zv-core/pixel_words.h"

namespace zv::core {

namespace {

constexpr std::size_t kDibHeaderSize = 40;
// 96 / 0.0254 = 3779.5 pixels per metre, rounded up.
constexpr std::int32_t kDibPixelsPerMetre = 3780;  // 96 DPI
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ANDs the alpha bytes together: one alpha below 255 clears a bit that stays cleared.
bool row_has_translucency(const std::uint8_t* row, std::uint32_t width) {
    std::uint8_t all = 0xFF;
    for (std::uint32_t x = 0; x < width; ++x) all &= row[x * kBytesPerPixel + 3];
    return all != 0xFF;
}

// Each shift drops its own remainder: 255 gives 127 + 31 = 158, and 15 gives 7 + 1 = 8.
inline std::uint8_t dim_byte(std::uint8_t c) {
    return static_cast<std::uint8_t>((c >> 1) + (c >> 3));
}

// Whole pixels take the word-wise pass; up to three bytes left over are dimmed singly. Such a tail
// is too short to reach an alpha byte, provided the range starts on a pixel.
void dim_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
    const std::size_t whole = n / 4 * 4;
    pixel_words::dim(src, dst, whole / 4);
    for (std::size_t i = whole; i < n; ++i) dst[i] = dim_byte(src[i]);
}

// Linear mix by coverage: 0.5 of 255 over 0 is 127.5, which rounds to 128.
std::uint8_t blend_channel(float coverage, std::uint8_t colour, std::uint8_t old) {
    const float v = std::round(coverage * colour + (1.0f - coverage) * old);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Clamps a float pixel range [lo, hi] to 0 .. limit - 1; false when nothing is left.
bool clamp_range(float lo, float hi, std::uint32_t limit, std::uint32_t& first,
                 std::uint32_t& last) {
    // A limit of 0 has to leave here, since limit - 1 below would wrap.
    if (limit == 0 || !(lo <= hi)) return false;  // also rejects NaN
    const float max_index = static_cast<float>(limit - 1);
    if (hi < 0.0f || lo > max_index) return false;
    // Both ends are inclusive: -3 to 5 with a limit of 4 becomes 0 to 3.
    first = static_cast<std::uint32_t>(std::max(lo, 0.0f));
    last = static_cast<std::uint32_t>(std::min(hi, max_index));
    return first <= last;
}

}  // namespace

Result<Image> image_from_raw(std::uint32_t width, std::uint32_t height,
                             std::vector<std::uint8_t> bytes) {
    // Widened before multiplying, so a product beyond 32 bits does not wrap to a small count that
    // happens to match.
    const std::uint64_t expected = std::uint64_t{width} * height * kBytesPerPixel;
    if (width == 0 || height == 0 || bytes.size() != expected) {
        // Read before the swap empties the vector, because the error text reports it.
        const std::size_t len = bytes.size();
        std::vector<std::uint8_t>().swap(bytes);
        return fail(CoreError::invalid_image(fmt::format("{}x{} len {}", width, height, len)));
    }
    return Image{width, height, std::move(bytes)};
}

Result<Image> crop_view(const ImageView& view, const Rect& rect) {
    // Signed 64-bit edges let negative rect positions and unsigned view sides be compared without
    // wrapping. A rect from -10 to 20 on a view 100 wide keeps columns 0 to 19.
    const std::int64_t left = std::max<std::int64_t>(rect.left(), 0);
    const std::int64_t top = std::max<std::int64_t>(rect.top(), 0);
    const std::int64_t right = std::min<std::int64_t>(rect.right(), view.width);
    const std::int64_t bottom = std::min<std::int64_t>(rect.bottom(), view.height);
    if (right <= left || bottom <= top) return fail(CoreError::empty_selection());

    const auto w = static_cast<std::uint32_t>(right - left);
    const auto h = static_cast<std::uint32_t>(bottom - top);
    const std::size_t row_bytes = std::size_t{w} * kBytesPerPixel;
    const std::size_t offset = static_cast<std::size_t>(left) * kBytesPerPixel;
    // Every row read is checked against the view's length before anything is allocated.
    if (view.data == nullptr ||
        std::uint64_t(bottom - 1) * view.stride + offset + row_bytes > view.len) {
        // The last row ends furthest into the buffer, so testing it alone covers the rows above.
        return fail(CoreError::invalid_image("view row outside its buffer"));
    }
    std::vector<std::uint8_t> out(row_bytes * h);
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint8_t* src = view.data + (std::size_t(top) + r) * view.stride + offset;
        std::memcpy(out.data() + std::size_t{r} * row_bytes, src, row_bytes);
    }
    return Image{w, h, std::move(out)};
}

// One factor serves both sides, which keeps the proportions: 1920 x 1080 into 320 x 240 takes the
// smaller of 0.167 and 0.222 and gives 320 x 180.
Image scale_to_fit(const ImageView& view, std::uint32_t max_w, std::uint32_t max_h) {
    const double fh = double(max_h) / double(view.height);
    const double fw = double(max_w) / double(view.width);
    // A limit and a side that are both 0 give NaN; the other ratio then decides, or 1.0 when both
    // are NaN.
    double f = std::isnan(fh) ? fw : std::min(fh, fw);
    if (std::isnan(f)) f = 1.0;
    f = std::min(f, 1.0);
    auto scaled = [f](std::uint32_t side) {
        const double v = std::round(double(side) * f);
        const double c = std::clamp(v, 0.0, double(std::numeric_limits<std::uint32_t>::max()));
        // A thin side can round to 0: 1000 x 2 into 100 x 100 scales the height to 0.2, which is
        // raised to 1.
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(c), 1);
    };
    const std::uint32_t nw = scaled(view.width);
    const std::uint32_t nh = scaled(view.height);

    // Nothing to average at equal size. If crop_view refuses the view because rows pass its
    // buffer, control falls through to the averaging, which tolerates missing rows.
    if (nw == view.width && nh == view.height) {
        if (auto copy = crop_view(
                view, Rect{0, 0, std::int32_t(std::min<std::uint32_t>(view.width, INT32_MAX)),
                           std::int32_t(std::min<std::uint32_t>(view.height, INT32_MAX))})) {
            return std::move(*copy);
        }
    }

    const std::uint64_t sw = view.width, sh = view.height;
    Image out{nw, nh, std::vector<std::uint8_t>(std::size_t{nw} * nh * kBytesPerPixel)};
    if (sw == 0 || sh == 0) {
        for (std::size_t i = 3; i < out.data.size(); i += 4) out.data[i] = 255;
        return out;
    }
    // One total per source column and channel. Each output row first adds up its band of source
    // rows here, then sums across columns, so overlapping boxes do not read the view again.
    std::vector<std::uint64_t> sums(sw * 4);
    for (std::uint32_t j = 0; j < nh; ++j) {
        // The band's start is rounded down and its end up, so bands can overlap: 5 source rows
        // into 2 give rows 0 to 2 and 2 to 4, with row 2 counted fully in both.
        const std::uint64_t y0 = j * sh / nh;
        const std::uint64_t y1 =
            std::min(std::max((std::uint64_t{j} + 1) * sh / nh +
                                  ((std::uint64_t{j} + 1) * sh % nh != 0 ? 1 : 0),
                              y0 + 1),
                     sh);
        std::fill(sums.begin(), sums.end(), 0);
        for (std::uint64_t y = y0; y < y1; ++y) {
            const std::uint8_t* src = view.row(static_cast<std::uint32_t>(y));
            if (src == nullptr) continue;  // rows beyond the buffer count as black
            for (std::uint64_t x = 0; x < sw; ++x) {
                for (int c = 0; c < 4; ++c) sums[x * 4 + c] += src[x * 4 + c];
            }
        }
        std::uint8_t* dst = out.data.data() + std::size_t{j} * nw * kBytesPerPixel;
        for (std::uint32_t i = 0; i < nw; ++i) {
            const std::uint64_t x0 = i * sw / nw;
            const std::uint64_t x1 =
                std::min(std::max((std::uint64_t{i} + 1) * sw / nw +
                                      ((std::uint64_t{i} + 1) * sw % nw != 0 ? 1 : 0),
                                  x0 + 1),
                         sw);
            std::uint64_t acc[3] = {0, 0, 0};
            for (std::uint64_t x = x0; x < x1; ++x) {
                for (int c = 0; c < 3; ++c) acc[c] += sums[x * 4 + c];
            }
            // The area includes skipped rows, which is how they count as black. Division
            // truncates: 100 and 101 average to 100.
            const std::uint64_t count = std::max<std::uint64_t>((x1 - x0) * (y1 - y0), 1);
            for (int c = 0; c < 3; ++c) dst[i * 4 + c] = static_cast<std::uint8_t>(acc[c] / count);
            dst[i * 4 + 3] = 255;
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_dib(const ImageView& view) {
    // Rows are padded to a multiple of 4 bytes: 5 pixels need 15 bytes, and 18 with its low two
    // bits cleared is 16.
    const std::size_t row_size = (std::size_t{view.width} * 3 + 3) & ~std::size_t{3};
    const std::size_t image_size = row_size * view.height;
    std::vector<std::uint8_t> out(kDibHeaderSize + image_size);
    std::uint8_t* h = out.data();
    put_le32(h + 0, kDibHeaderSize);
    put_le32(h + 4, view.width);
    // A positive height declares the rows bottom-up, so the copy loop below must flip them.
    put_le32(h + 8, view.height);
    put_le16(h + 12, 1);   // planes
    put_le16(h + 14, 24);  // bits per pixel
    put_le32(h + 16, 0);   // BI_RGB
    put_le32(h + 20, static_cast<std::uint32_t>(image_size));
    put_le32(h + 24, kDibPixelsPerMetre);
    put_le32(h + 28, kDibPixelsPerMetre);
    put_le32(h + 32, 0);
    put_le32(h + 36, 0);

    // One translucent pixel anywhere sends the whole view through compositing; otherwise colour
    // bytes are copied directly.
    bool translucent = false;
    for (std::uint32_t y = 0; y < view.height && !translucent; ++y) {
        if (const std::uint8_t* row = view.row(y))
            translucent = row_has_translucency(row, view.width);
    }
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* src = view.row(y);
        if (src == nullptr) continue;  // rows beyond the buffer stay black
        // Row 0 lands last: with a height of 3 it goes to slot 2.
        std::uint8_t* dst = out.data() + kDibHeaderSize + (view.height - 1 - y) * row_size;
        if (!translucent) {
            for (std::uint32_t x = 0; x < view.width; ++x) std::memcpy(dst + x * 3, src + x * 4, 3);
            continue;
        }
        for (std::uint32_t x = 0; x < view.width; ++x) {
            const std::uint8_t* p = src + x * 4;
            const unsigned a = p[3];
            // Source over white in integers, where 127 rounds to nearest: black at alpha 128 gives
            // (127 * 255 + 127) / 255 = 127.
            for (int c = 0; c < 3; ++c) {
                dst[x * 3 + c] =
                    a == 255 ? p[c]
                             : static_cast<std::uint8_t>(((255 - a) * 255 + p[c] * a + 127) / 255);
            }
        }
    }
    return out;
}

void set_alpha_opaque(std::span<std::uint8_t> buffer, std::size_t bytes_per_pixel) {
    if (bytes_per_pixel < 4) return;
    if (bytes_per_pixel == 4) {
        std::uint8_t* p = buffer.data();
        // Rewrites pixels in place; the parts are disjoint, so no two threads touch the same
        // pixel.
        for_each_part(buffer.size() / 4, 4, [p](std::size_t first, std::size_t last) {
            pixel_words::copy_opaque(p + first * 4, p + first * 4, last - first);
        });
        return;
    }
    for (std::size_t i = 0; i + bytes_per_pixel <= buffer.size(); i += bytes_per_pixel) {
        buffer[i + 3] = 255;
    }
}

void draw_ring(Image& image, float cx, float cy, float radius, float stroke, std::uint32_t color,
               float fill) {
    // The ring fades out at radius + stroke / 2 + 0.5, and the box built from this extent takes in
    // every pixel centre that near.
    const float e = radius + stroke;
    std::uint32_t c0, c1, r0, r1;
    if (!clamp_range(std::floor(cx - e), std::ceil(cx + e), image.width, c0, c1)) return;
    if (!clamp_range(std::floor(cy - e), std::ceil(cy + e), image.height, r0, r1)) return;
    // Image::pixel checks no bounds, so a buffer that does not match its sides is turned away
    // before the loop.
    if (image.data.size() != std::size_t{image.width} * image.height * kBytesPerPixel) return;
    // Lowest byte first, so the entries run blue, green, red like the pixel bytes.
    const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(color),
                                 static_cast<std::uint8_t>(color >> 8),
                                 static_cast<std::uint8_t>(color >> 16)};
    for (std::uint32_t row = r0; row <= r1; ++row) {
        for (std::uint32_t col = c0; col <= c1; ++col) {
            const float dx = float(col) + 0.5f - cx;
            const float dy = float(row) + 0.5f - cy;
            const float d = std::sqrt(dx * dx + dy * dy);
            // Falls off over one pixel at the stroke's edges: with a stroke of 2, coverage is 1 on
            // the radius, 0.5 one pixel away and 0 at 1.5.
            const float ring = std::clamp(stroke * 0.5f + 0.5f - std::fabs(d - radius), 0.0f, 1.0f);
            const float inside = d < radius ? fill : 0.0f;
            // The larger value, not the sum, so the stroke's inner half is not counted twice over
            // the fill.
            const float coverage = std::max(ring, inside);
            if (!(coverage > 0.0f)) continue;
            std::uint8_t* p = image.pixel(col, row);
            for (int c = 0; c < 3; ++c) p[c] = blend_channel(coverage, rgb[c], p[c]);
        }
    }
}

namespace {

// A pass over a whole frame goes in pieces of about this size, which a core's cache holds. The
// threads take the next piece when they are done with one, so a thread the machine holds back
// for a while does not keep the others waiting at the end.
constexpr std::size_t kPieceBytes = 512 * 1024;

// Calls `part` once on the caller for small work or a single processor, else from several threads
// at once, so `part` must bear concurrent calls on separate ranges. An exception leaving it on a
// helper thread would end the program.
void run_in_pieces(std::size_t count, std::size_t unit_bytes, unsigned processors,
                   const std::function<void(std::size_t first, std::size_t last)>& part) {
    if (count == 0) return;
    const std::size_t threads = std::min<std::size_t>({processors, kDimMaxThreads, count});
    if (threads <= 1 || count * unit_bytes < kDimParallelMinBytes) {
        part(0, count);
        return;
    }
    // With 4-byte units a piece is 131072 units, so 2 MiB makes 4 pieces. A unit larger than a
    // piece still gets one to itself.
    const std::size_t per_piece =
        std::max<std::size_t>(1, kPieceBytes / std::max<std::size_t>(1, unit_bytes));
    const std::size_t pieces = (count + per_piece - 1) / per_piece;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index to one thread. Relaxed order is enough, as joining the
        // helpers is what makes their writes visible to the caller.
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < pieces;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            part(i * per_piece, std::min(count, (i + 1) * per_piece));
        }
    };
    // Declared after `next` and `work`, so the helpers are joined before the counter they refer to
    // goes away.
    std::vector<std::jthread> helpers;
    helpers.reserve(std::min(threads, pieces) - 1);
    // Starts at 1 because the caller is one of the threads: 8 processors and 4 pieces start 3
    // helpers.
    for (std::size_t t = 1; t < std::min(threads, pieces); ++t) helpers.emplace_back(work);
    work();
    // The helpers join as the vector goes out of scope.
}

}  // namespace

void dim_pixels_with_processors(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                unsigned processors) {
    const std::size_t n = std::min(src.size(), dst.size());
    // Whole pixels in the pieces; a tail of fewer than four bytes goes with the last.
    const std::size_t pixels = n / 4;
    run_in_pieces(pixels, 4, processors, [&](std::size_t first, std::size_t last) {
        // Only the last piece reaches n: 10 bytes are 2 pixels, and the range ending at pixel 2
        // runs on to byte 10.
        const std::size_t end = last == pixels ? n : last * 4;
        dim_kernel(src.data() + first * 4, dst.data() + first * 4, end - first * 4);
    });
    // With no whole pixel run_in_pieces never calls back, so one to three bytes are dimmed here.
    if (pixels == 0) dim_kernel(src.data(), dst.data(), n);
}

void for_each_part(std::size_t count, std::size_t unit_bytes,
                   const std::function<void(std::size_t first, std::size_t last)>& part) {
    run_in_pieces(count, unit_bytes, std::max(1u, std::thread::hardware_concurrency()), part);
}

void dim_pixels(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
    // hardware_concurrency may return 0 when the count is unknown; that selects the
    // single-threaded path.
    dim_pixels_with_processors(src, dst, std::thread::hardware_concurrency());
}

std::optional<std::string_view> sniff_image_extension(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 8 &&
        std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return "png";
    }
    if (bytes.size() < 3) return std::nullopt;
    if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return "jpg";
    // The four bytes between the two tags hold the RIFF size, which varies and is not compared.
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
        std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
        return "webp";
    }
    return std::nullopt;
}

CoreError unsupported_bitmap_error() { return CoreError::encode("unsupported bitmap"); }

}  // namespace zv::core
