#include "zv-qr/passes.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

namespace zv::qr {
namespace {

constexpr ZXing::BarcodeFormat kBarcodeFormats[] = {
    ZXing::BarcodeFormat::Codabar, ZXing::BarcodeFormat::Code39, ZXing::BarcodeFormat::Code93,
    ZXing::BarcodeFormat::Code128, ZXing::BarcodeFormat::EAN8,   ZXing::BarcodeFormat::EAN13,
    ZXing::BarcodeFormat::ITF,     ZXing::BarcodeFormat::UPCA,   ZXing::BarcodeFormat::UPCE,
};
static_assert(std::size(kBarcodeFormats) == std::size(kBarcodeFormatNames));

ZXing::BarcodeFormats barcode_format_set() {
    ZXing::BarcodeFormats formats;
    for (auto format : kBarcodeFormats) formats |= format;
    return formats;
}

// One searched plane: its pixels, how many of its pixels make one of the capture's, and where
// its top-left corner lies in the capture; or, for a turned plane, where its centre lies and by
// how much it is turned (turned_plane).
struct Plane {
    const std::uint8_t* data;
    std::uint32_t width, height;
    float scale_x, scale_y;
    float x, y;
    bool turned = false;
    float cos_a = 1, sin_a = 0;

    std::array<float, 2> to_capture(float u, float v) const {
        if (!turned) return {x + u / scale_x, y + v / scale_y};
        const float du = (u + 0.5f) / scale_x - static_cast<float>(width) / scale_x / 2;
        const float dv = (v + 0.5f) / scale_y - static_cast<float>(height) / scale_y / 2;
        return {x + cos_a * du - sin_a * dv, y + sin_a * du + cos_a * dv};
    }
};

struct Found {
    RawCode code;
    float right, bottom;
    std::array<std::array<float, 2>, 4> corners;  // in the capture, in the reader's order
};

void read_into(const Plane& plane, const ZXing::DecodeHints& hints, bool qr,
               std::vector<Found>& out) {
    const ZXing::ImageView view(plane.data, static_cast<int>(plane.width),
                                static_cast<int>(plane.height), ZXing::ImageFormat::Lum);
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        Found found;
        if (qr) {
            const auto& bytes = result.bytes();
            found.code.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else {
            const auto* it =
                std::find(std::begin(kBarcodeFormats), std::end(kBarcodeFormats), result.format());
            if (it == std::end(kBarcodeFormats)) continue;
            found.code.format = static_cast<int>(it - std::begin(kBarcodeFormats));
            found.code.bytes = result.text();
        }
        float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = -x0, y1 = -x0;
        const auto& position = result.position();
        for (std::size_t i = 0; i < 4; ++i) {
            const auto [cx, cy] = plane.to_capture(static_cast<float>(position[i].x),
                                                   static_cast<float>(position[i].y));
            found.corners[i] = {cx, cy};
            x0 = std::min(x0, cx), y0 = std::min(y0, cy);
            x1 = std::max(x1, cx), y1 = std::max(y1, cy);
        }
        found.code.left = x0;
        found.code.top = y0;
        found.code.right = found.right = x1;
        found.code.bottom = found.bottom = y1;
        out.push_back(std::move(found));
    }
}

// The same code read by two passes: same format and content, and places that meet (a barcode's
// corners lie on one scan line, so a margin stands in for its height).
bool same_code(const Found& a, const Found& b) {
    if (a.code.format != b.code.format || a.code.bytes != b.code.bytes) return false;
    constexpr float kMargin = 8;
    return a.code.left <= b.right + kMargin && b.code.left <= a.right + kMargin &&
           a.code.top <= b.bottom + kMargin && b.code.top <= a.bottom + kMargin;
}

// Whether the point lies inside the quadrilateral (corners in order round it, either way) or
// within `margin` pixels of it.
bool within(const std::array<std::array<float, 2>, 4>& quad, std::array<float, 2> p, float margin) {
    float area2 = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& a = quad[i];
        const auto& b = quad[(i + 1) % 4];
        area2 += a[0] * b[1] - b[0] * a[1];
    }
    if (area2 == 0) return false;
    // The inside lies on the same side of every edge: the side the corners turn to.
    const float side = area2 > 0 ? 1.0f : -1.0f;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& a = quad[i];
        const auto& b = quad[(i + 1) % 4];
        const float ex = b[0] - a[0], ey = b[1] - a[1];
        const float len = std::hypot(ex, ey);
        if (len == 0) continue;
        if (side * (ex * (p[1] - a[1]) - ey * (p[0] - a[0])) / len < -margin) return false;
    }
    return true;
}

// A barcode read across a QR code read is the QR code's modules misread: its scan line lies
// within the QR code.
bool inside_a_qr_code(const Found& bar, const std::vector<Found>& qr) {
    constexpr float kMargin = 4;
    return std::any_of(qr.begin(), qr.end(), [&](const Found& q) {
        return std::all_of(bar.corners.begin(), bar.corners.end(),
                           [&](const auto& p) { return within(q.corners, p, kMargin); });
    });
}

std::vector<std::uint8_t> negative(const std::uint8_t* plane, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(255 - plane[i]);
    return out;
}

struct Pass {
    const Plane* plane;
    ZXing::DecodeHints hints;
    bool qr;
};

// The passes are independent: a few threads take them in turn, and each pass's codes go to its
// own list, so the merged outcome does not depend on which thread finished first. Other work
// that needs none of their codes (`jobs`) is taken first, on the same threads.
std::vector<std::vector<Found>> run_passes(const std::vector<Pass>& passes,
                                           const std::vector<std::function<void()>>& jobs = {}) {
    std::vector<std::vector<Found>> found(passes.size());
    std::atomic<std::size_t> next{0};
    const std::size_t count = jobs.size() + passes.size();
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            if (i < jobs.size()) {
                jobs[i]();
                continue;
            }
            const Pass& pass = passes[i - jobs.size()];
            read_into(*pass.plane, pass.hints, pass.qr, found[i - jobs.size()]);
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u,
                                        static_cast<unsigned>(std::min<std::size_t>(
                                            kMaxReaderThreads, std::max<std::size_t>(1, count))));
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    return found;
}

}  // namespace

void enlarged_planes(const std::uint8_t* plane, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& up, std::vector<std::uint8_t>* inverse) {
    enlarged_planes(plane, width, width, height, up, inverse);
}

void enlarged_planes(const std::uint8_t* plane, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, std::vector<std::uint8_t>& up,
                     std::vector<std::uint8_t>* inverse) {
    const std::size_t w2 = std::size_t{width} * 2;
    up.resize(w2 * height * 2);
    if (inverse) inverse->resize(up.size());
    // Output pixel centres fall a quarter of a source pixel either side of each source centre.
    // Cubic convolution with a = -1 there gives the weights -3, 19, 57, -9 (/64) from two pixels
    // before to one after, mirrored for the other phase; edges are clamped. Each output row first
    // blends four source rows, then four neighbouring columns (64 x 64 in all). The negative
    // lobes steepen edges a little beyond their source, which keeps bars and modules of one to
    // two pixels apart where bilinear interpolation would run them together.
    std::vector<std::int32_t> blend(std::size_t{width} + 4);
    const auto row_at = [&](long y) {
        return plane + std::size_t(std::clamp<long>(y, 0, long{height} - 1)) * stride;
    };
    for (std::uint32_t y = 0; y < height * 2; ++y) {
        const long ya = y / 2;
        const bool even = y % 2 == 0;
        const std::uint8_t* r0 = row_at(even ? ya - 2 : ya - 1);
        const std::uint8_t* r1 = row_at(even ? ya - 1 : ya);
        const std::uint8_t* r2 = row_at(even ? ya : ya + 1);
        const std::uint8_t* r3 = row_at(even ? ya + 1 : ya + 2);
        const int w0 = even ? -3 : -9, w1 = even ? 19 : 57, w2v = even ? 57 : 19,
                  w3 = even ? -9 : -3;
        std::int32_t* b = blend.data() + 2;
        for (std::uint32_t x = 0; x < width; ++x)
            b[x] = w0 * r0[x] + w1 * r1[x] + w2v * r2[x] + w3 * r3[x];
        b[-2] = b[-1] = b[0];
        b[width] = b[width + 1] = b[width - 1];
        std::uint8_t* o = up.data() + std::size_t{y} * w2;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::int32_t l =
                -3 * b[long{x} - 2] + 19 * b[long{x} - 1] + 57 * b[x] - 9 * b[x + 1];
            const std::int32_t r = -9 * b[long{x} - 1] + 57 * b[x] + 19 * b[x + 1] - 3 * b[x + 2];
            o[2 * x] = static_cast<std::uint8_t>(std::clamp((l + 2048) >> 12, 0, 255));
            o[2 * x + 1] = static_cast<std::uint8_t>(std::clamp((r + 2048) >> 12, 0, 255));
        }
        if (inverse) {
            std::uint8_t* n = inverse->data() + std::size_t{y} * w2;
            for (std::size_t x = 0; x < w2; ++x) n[x] = static_cast<std::uint8_t>(255 - o[x]);
        }
    }
}

std::vector<std::uint8_t> enlarged_plane(const std::uint8_t* plane, std::uint32_t width,
                                         std::uint32_t height) {
    std::vector<std::uint8_t> up;
    enlarged_planes(plane, width, height, up, nullptr);
    return up;
}

namespace {

// Which tiles of the plane look like part of a code too fine for its own size (passes.h), 1 for
// those: the part of the search that does not depend on the codes read.
struct FineTiles {
    std::uint32_t cols = 0, rows = 0;
    std::vector<std::uint8_t> fine;
};

// The mean of a tile's pixels, and their absolute deviations from it summed.
std::pair<int, std::uint32_t> tile_spread(const std::uint8_t* plane, std::uint32_t width,
                                          std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                                          std::uint32_t h) {
    std::uint32_t sum = 0;
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
        const std::uint8_t* row = plane + std::size_t{y} * width;
        for (std::uint32_t x = x0; x < x0 + w; ++x) sum += row[x];
    }
    const int mean = static_cast<int>(sum / (w * h));
    std::uint32_t spread = 0;
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
        const std::uint8_t* row = plane + std::size_t{y} * width;
        for (std::uint32_t x = x0; x < x0 + w; ++x)
            spread += static_cast<std::uint32_t>(std::abs(row[x] - mean));
    }
    return {mean, spread};
}

FineTiles fine_tiles(const std::uint8_t* plane, std::uint32_t width, std::uint32_t height) {
    FineTiles tiles;
    if (width == 0 || height == 0) return tiles;
    const std::uint32_t cols = (width + kTile - 1) / kTile, rows = (height + kTile - 1) / kTile;
    tiles.cols = cols, tiles.rows = rows;
    std::vector<std::uint8_t>& fine = tiles.fine;
    fine.assign(std::size_t{cols} * rows, 0);
    for (std::uint32_t ty = 0; ty < rows; ++ty)
        for (std::uint32_t tx = 0; tx < cols; ++tx) {
            const std::uint32_t x0 = tx * kTile, y0 = ty * kTile;
            const std::uint32_t w = std::min(kTile, width - x0), h = std::min(kTile, height - y0);
            if (w < kTile / 2 || h < kTile / 2) continue;
            const std::uint32_t n = w * h;
            // Text leaves most of a tile to its ground and noise on a flat ground has little
            // spread (mean absolute deviation); a code's modules and bars cover about half of
            // it with full contrast.
            const std::uint32_t spread = tile_spread(plane, width, x0, y0, w, h).second;
            if (spread < kMinTileSpread * n) continue;
            // The middle of the tile's range, its few darkest and lightest pixels aside.
            std::array<std::uint16_t, 256> histogram{};
            for (std::uint32_t y = y0; y < y0 + h; ++y) {
                const std::uint8_t* row = plane + std::size_t{y} * width;
                for (std::uint32_t x = x0; x < x0 + w; ++x) ++histogram[row[x]];
            }
            const std::uint32_t cut = n * kTileRangePercent / 100;
            int lo = 0, hi = 255;
            for (std::uint32_t seen = histogram[0]; lo < 255 && seen <= cut;)
                seen += histogram[++lo];
            for (std::uint32_t seen = histogram[255]; hi > 0 && seen <= cut;)
                seen += histogram[--hi];
            const int middle = (lo + hi + 1) / 2;
            // Dark share and edges against the middle.
            std::uint32_t dark = 0, across = 0, down = 0;
            for (std::uint32_t y = y0; y < y0 + h; ++y) {
                const std::uint8_t* row = plane + std::size_t{y} * width;
                const std::uint8_t* next = y + 1 < y0 + h ? row + width : nullptr;
                for (std::uint32_t x = x0; x < x0 + w; ++x) {
                    const bool d = row[x] < middle;
                    dark += d;
                    if (x + 1 < x0 + w) across += d != (row[x + 1] < middle);
                    if (next) down += d != (next[x] < middle);
                }
            }
            // Small modules and bars cross the middle often along rows or columns; noise on the
            // ground of text seldom reaches it.
            const bool balanced = dark * 10 >= n * 3 && dark * 10 <= n * 7;
            const bool dense = across >= kMinTileCrossings * h || down >= kMinTileCrossings * w;
            fine[std::size_t{ty} * cols + tx] = balanced && dense;
        }
    return tiles;
}

std::vector<Region> regions_of(FineTiles tiles, std::uint32_t width, std::uint32_t height,
                               const std::vector<Region>& read) {
    const std::uint32_t cols = tiles.cols, rows = tiles.rows;
    std::vector<std::uint8_t>& fine = tiles.fine;
    if (fine.empty()) return {};
    // Codes already read need no second look.
    for (const Region& r : read)
        for (std::uint32_t ty = 0; ty < rows; ++ty)
            for (std::uint32_t tx = 0; tx < cols; ++tx) {
                const std::uint32_t cx = tx * kTile + kTile / 2, cy = ty * kTile + kTile / 2;
                if (cx + kReadMargin >= r.x && cx < r.x + r.width + kReadMargin &&
                    cy + kReadMargin >= r.y && cy < r.y + r.height + kReadMargin)
                    fine[std::size_t{ty} * cols + tx] = 0;
            }
    // Neighbouring fine tiles make one region, with room around it for the quiet zone.
    std::vector<Region> regions;
    std::vector<std::uint32_t> stack;
    for (std::uint32_t start = 0; start < fine.size(); ++start) {
        if (fine[start] != 1) continue;
        std::uint32_t tx0 = cols, ty0 = rows, tx1 = 0, ty1 = 0;
        fine[start] = 2;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::uint32_t t = stack.back();
            stack.pop_back();
            const std::uint32_t tx = t % cols, ty = t / cols;
            tx0 = std::min(tx0, tx), ty0 = std::min(ty0, ty);
            tx1 = std::max(tx1, tx), ty1 = std::max(ty1, ty);
            for (std::uint32_t ny = ty == 0 ? 0 : ty - 1; ny <= std::min(ty + 1, rows - 1); ++ny)
                for (std::uint32_t nx = tx == 0 ? 0 : tx - 1; nx <= std::min(tx + 1, cols - 1);
                     ++nx)
                    if (fine[std::size_t{ny} * cols + nx] == 1) {
                        fine[std::size_t{ny} * cols + nx] = 2;
                        stack.push_back(ny * cols + nx);
                    }
        }
        const std::uint32_t x0 = tx0 * kTile > kRegionMargin ? tx0 * kTile - kRegionMargin : 0;
        const std::uint32_t y0 = ty0 * kTile > kRegionMargin ? ty0 * kTile - kRegionMargin : 0;
        const std::uint32_t x1 = std::min(width, (tx1 + 1) * kTile + kRegionMargin);
        const std::uint32_t y1 = std::min(height, (ty1 + 1) * kTile + kRegionMargin);
        regions.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    // Overlapping regions are joined, so that no pixel is searched twice.
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t i = 0; i < regions.size() && !joined; ++i)
            for (std::size_t j = i + 1; j < regions.size() && !joined; ++j) {
                Region& a = regions[i];
                const Region& b = regions[j];
                if (a.x >= b.x + b.width || b.x >= a.x + a.width || a.y >= b.y + b.height ||
                    b.y >= a.y + a.height)
                    continue;
                const std::uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
                const std::uint32_t x1 = std::max(a.x + a.width, b.x + b.width);
                const std::uint32_t y1 = std::max(a.y + a.height, b.y + b.height);
                a = {x0, y0, x1 - x0, y1 - y0};
                regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
                joined = true;
            }
    }
    std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
        return std::pair(a.y, a.x) < std::pair(b.y, b.x);
    });
    // Regions covering most of the picture are searched as one.
    std::uint64_t area = 0;
    for (const Region& r : regions) area += std::uint64_t{r.width} * r.height;
    if (area * 2 > std::uint64_t{width} * height) return {Region{0, 0, width, height}};
    return regions;
}

}  // namespace

std::vector<Region> fine_structure_regions(const std::uint8_t* plane, std::uint32_t width,
                                           std::uint32_t height, const std::vector<Region>& read) {
    return regions_of(fine_tiles(plane, width, height), width, height, read);
}

namespace {

// Whether the centre of the tile at (tx, ty) lies near a code already read.
bool near_read(std::uint32_t tx, std::uint32_t ty, const std::vector<Region>& read) {
    const std::uint32_t cx = tx * kTile + kTile / 2, cy = ty * kTile + kTile / 2;
    return std::any_of(read.begin(), read.end(), [&](const Region& r) {
        return cx + kReadMargin >= r.x && cx < r.x + r.width + kReadMargin &&
               cy + kReadMargin >= r.y && cy < r.y + r.height + kReadMargin;
    });
}

// How far apart two line directions are, in radians (0 to pi/2).
float lines_apart(float a, float b) {
    float d = std::fmod(std::fabs(a - b), std::numbers::pi_v<float>);
    return std::min(d, std::numbers::pi_v<float> - d);
}

// The tiles of the plane that look like bars (passes.h), with their gradients' structure
// tensors: the part of the search that does not depend on the codes read.
struct BarTile {
    double jxx = 0, jyy = 0, jxy = 0;  // the gradients' structure tensor
    float angle = 0;                   // of the gradients' main direction
    std::uint8_t state = 0;            // 1 bars, 2 taken into a barcode
};
struct BarTiles {
    std::uint32_t cols = 0, rows = 0;
    std::vector<BarTile> tiles;
};

BarTiles bar_tiles(const std::uint8_t* plane, std::uint32_t width, std::uint32_t height) {
    BarTiles out;
    if (width < kTile || height < kTile) return out;
    const std::uint32_t cols = width / kTile, rows = height / kTile;
    out.cols = cols, out.rows = rows;
    out.tiles.resize(std::size_t{cols} * rows);
    constexpr std::uint32_t n = kTile * kTile;
    for (std::uint32_t ty = 0; ty < rows; ++ty)
        for (std::uint32_t tx = 0; tx < cols; ++tx) {
            const std::uint32_t x0 = tx * kTile, y0 = ty * kTile;
            const auto [mean, spread] = tile_spread(plane, width, x0, y0, kTile, kTile);
            if (spread < kMinTileSpread * n) continue;
            std::uint32_t across = 0, down = 0;
            std::int64_t jxx = 0, jyy = 0, jxy = 0;
            for (std::uint32_t y = y0; y < y0 + kTile; ++y) {
                const std::uint8_t* row = plane + std::size_t{y} * width;
                const std::uint8_t* above = y > 0 ? row - width : row;
                const std::uint8_t* below = y + 1 < height ? row + width : row;
                for (std::uint32_t x = x0; x < x0 + kTile; ++x) {
                    const bool d = row[x] < mean;
                    if (x + 1 < x0 + kTile) across += d != (row[x + 1] < mean);
                    if (y + 1 < y0 + kTile) down += d != (below[x] < mean);
                    const int gx =
                        (x + 1 < width ? row[x + 1] : row[x]) - (x > 0 ? row[x - 1] : row[x]);
                    const int gy = below[x] - above[x];
                    jxx += gx * gx, jyy += gy * gy, jxy += gx * gy;
                }
            }
            BarTile& t = out.tiles[std::size_t{ty} * cols + tx];
            t.jxx = static_cast<double>(jxx), t.jyy = static_cast<double>(jyy);
            t.jxy = static_cast<double>(jxy);
            const double energy = t.jxx + t.jyy;
            if (energy <= 0) continue;
            const double coherence =
                std::sqrt((t.jxx - t.jyy) * (t.jxx - t.jyy) + 4 * t.jxy * t.jxy) / energy;
            t.angle = static_cast<float>(0.5 * std::atan2(2 * t.jxy, t.jxx - t.jyy));
            // Bars, not one edge: lines along the axis nearest the normal cross several.
            const bool upright = std::fabs(t.angle) < std::numbers::pi_v<float> / 4;
            const bool striped = (upright ? across : down) >= kMinBarTileCrossings;
            t.state = coherence >= kMinBarCoherence && striped;
        }
    return out;
}

std::vector<SkewedBars> skewed_bars_of(BarTiles found, const std::uint8_t* plane,
                                       std::uint32_t width, std::uint32_t height,
                                       const std::vector<Region>& read) {
    const std::uint32_t cols = found.cols, rows = found.rows;
    std::vector<BarTile>& tiles = found.tiles;
    constexpr std::uint32_t n = kTile * kTile;
    if (tiles.empty()) return {};
    std::vector<SkewedBars> out;
    std::vector<std::uint32_t> stack, members;
    std::vector<double> sums;
    std::vector<std::uint32_t> counts;
    for (std::uint32_t start = 0; start < tiles.size(); ++start) {
        if (tiles[start].state != 1) continue;
        // The bars: tiles of like direction within two tiles of each other.
        const float seed = tiles[start].angle;
        std::uint32_t tx0 = cols, ty0 = rows, tx1 = 0, ty1 = 0;
        double jxx = 0, jyy = 0, jxy = 0;
        bool explained = false;
        tiles[start].state = 2;
        stack.assign(1, start);
        members.clear();
        while (!stack.empty()) {
            const std::uint32_t t = stack.back();
            stack.pop_back();
            members.push_back(t);
            const std::uint32_t tx = t % cols, ty = t / cols;
            tx0 = std::min(tx0, tx), ty0 = std::min(ty0, ty);
            tx1 = std::max(tx1, tx), ty1 = std::max(ty1, ty);
            jxx += tiles[t].jxx, jyy += tiles[t].jyy, jxy += tiles[t].jxy;
            explained = explained || near_read(tx, ty, read);
            for (std::uint32_t ny = ty < 2 ? 0 : ty - 2; ny <= std::min(ty + 2, rows - 1); ++ny)
                for (std::uint32_t nx = tx < 2 ? 0 : tx - 2; nx <= std::min(tx + 2, cols - 1);
                     ++nx) {
                    BarTile& nt = tiles[std::size_t{ny} * cols + nx];
                    if (nt.state == 1 && lines_apart(nt.angle, seed) <= kMaxBarAngleSpread) {
                        nt.state = 2;
                        stack.push_back(ny * cols + nx);
                    }
                }
        }
        // Bars that reach a code read already are that code (a barcode's place is its scan
        // line, so most of its bars lie outside it).
        if (members.size() < kMinBarTiles || explained) continue;
        // The bars' normal. A difference of neighbours answers less than in proportion to a
        // fast change, so the gradients' estimate runs steep for fine bars (up to half as much
        // again): the direction whose profile across the bars (their pixels summed along lines
        // at that turn, in half-pixel bins) varies most is taken instead, searched in whole
        // degrees back to kBarAngleSearch short of half the estimated turn and as far beyond
        // it, then in quarter degrees around the best.
        const float quarter = std::numbers::pi_v<float> / 2;
        const auto normal = static_cast<float>(0.5 * std::atan2(2 * jxy, jxx - jyy));
        const float axis = quarter * std::round(normal / quarter);
        const float cx = static_cast<float>(tx0 + tx1 + 1) * kTile / 2;
        const float cy = static_cast<float>(ty0 + ty1 + 1) * kTile / 2;
        const float reach = static_cast<float>(tx1 - tx0 + ty1 - ty0 + 2) * kTile;
        const auto bins = static_cast<std::size_t>(reach * 4) + 2;
        const auto sharpness = [&](float a) {
            const float c = std::cos(a), sn = std::sin(a);
            sums.assign(bins, 0);
            counts.assign(bins, 0);
            double total = 0;
            for (std::uint32_t t : members) {
                const std::uint32_t x0 = (t % cols) * kTile, y0 = (t / cols) * kTile;
                for (std::uint32_t y = y0; y < y0 + kTile; ++y) {
                    const std::uint8_t* row = plane + std::size_t{y} * width;
                    for (std::uint32_t x = x0; x < x0 + kTile; ++x) {
                        const float along =
                            (static_cast<float>(x) - cx) * c + (static_cast<float>(y) - cy) * sn;
                        const auto bin = static_cast<std::size_t>((along + reach) * 2);
                        if (bin >= bins) continue;
                        sums[bin] += row[x];
                        ++counts[bin];
                        total += row[x];
                    }
                }
            }
            const double mean = total / (static_cast<double>(members.size()) * n);
            double score = 0;
            for (std::size_t b = 0; b < bins; ++b)
                if (counts[b]) {
                    const double m = sums[b] / counts[b] - mean;
                    score += m * m * counts[b];
                }
            return score;
        };
        const float degree = std::numbers::pi_v<float> / 180;
        const float turn = normal - axis;
        const float from = turn / 2 - std::copysign(kBarAngleSearch, turn);
        const float to = turn + std::copysign(kBarAngleSearch, turn);
        float angle = turn;
        double best = -1;
        const int whole_steps = static_cast<int>(std::fabs(to - from) / degree);
        for (int k = 0; k <= whole_steps; ++k) {
            const float a = from + std::copysign(degree, turn) * static_cast<float>(k);
            const double score = sharpness(axis + a);
            if (score > best) best = score, angle = a;
        }
        const float coarse = angle;
        for (int k = -3; k <= 3; ++k) {
            const float a = coarse + degree / 4 * static_cast<float>(k);
            if (k == 0) continue;
            const double score = sharpness(axis + a);
            if (score > best) best = score, angle = a;
        }
        if (std::fabs(angle) < kMinBarSkew) continue;
        const std::uint32_t x0 = tx0 * kTile > kBarMargin ? tx0 * kTile - kBarMargin : 0;
        const std::uint32_t y0 = ty0 * kTile > kBarMargin ? ty0 * kTile - kBarMargin : 0;
        const std::uint32_t x1 = std::min(width, (tx1 + 1) * kTile + kBarMargin);
        const std::uint32_t y1 = std::min(height, (ty1 + 1) * kTile + kBarMargin);
        out.push_back({{x0, y0, x1 - x0, y1 - y0}, angle});
    }
    std::sort(out.begin(), out.end(), [](const SkewedBars& a, const SkewedBars& b) {
        return std::pair(a.box.y, a.box.x) < std::pair(b.box.y, b.box.x);
    });
    return out;
}

}  // namespace

std::vector<SkewedBars> skewed_bar_regions(const std::uint8_t* plane, std::uint32_t width,
                                           std::uint32_t height, const std::vector<Region>& read) {
    return skewed_bars_of(bar_tiles(plane, width, height), plane, width, height, read);
}

std::vector<std::uint8_t> turned_plane(const std::uint8_t* plane, std::uint32_t width,
                                       std::uint32_t height, const SkewedBars& bars,
                                       std::uint32_t scale, std::uint32_t& ow, std::uint32_t& oh) {
    const float c = std::cos(bars.angle), sn = std::sin(bars.angle);
    const auto bw = static_cast<float>(bars.box.width), bh = static_cast<float>(bars.box.height);
    // The turned box's own width and height.
    ow = static_cast<std::uint32_t>((bw * std::fabs(c) + bh * std::fabs(sn)) * scale);
    oh = static_cast<std::uint32_t>((bw * std::fabs(sn) + bh * std::fabs(c)) * scale);
    std::vector<std::uint8_t> out(std::size_t{ow} * oh);
    if (width == 0 || height == 0) return out;
    const float cx = static_cast<float>(bars.box.x) + bw / 2;
    const float cy = static_cast<float>(bars.box.y) + bh / 2;
    const auto s = static_cast<float>(scale);
    const float half_w = static_cast<float>(ow) / s / 2, half_h = static_cast<float>(oh) / s / 2;
    for (std::uint32_t v = 0; v < oh; ++v) {
        const float dv = (static_cast<float>(v) + 0.5f) / s - half_h;
        std::uint8_t* o = out.data() + std::size_t{v} * ow;
        for (std::uint32_t u = 0; u < ow; ++u) {
            const float du = (static_cast<float>(u) + 0.5f) / s - half_w;
            // Pixel centres lie at half-pixel coordinates; the plane's edge is repeated outside.
            const float sx =
                std::clamp(cx + c * du - sn * dv - 0.5f, 0.0f, static_cast<float>(width - 1));
            const float sy =
                std::clamp(cy + sn * du + c * dv - 0.5f, 0.0f, static_cast<float>(height - 1));
            const auto ix = static_cast<std::uint32_t>(sx), iy = static_cast<std::uint32_t>(sy);
            const std::uint32_t ix1 = std::min(ix + 1, width - 1);
            const std::uint32_t iy1 = std::min(iy + 1, height - 1);
            const float fx = sx - static_cast<float>(ix), fy = sy - static_cast<float>(iy);
            const std::uint8_t* r0 = plane + std::size_t{iy} * width;
            const std::uint8_t* r1 = plane + std::size_t{iy1} * width;
            const float top = r0[ix] + fx * static_cast<float>(r0[ix1] - r0[ix]);
            const float bottom = r1[ix] + fx * static_cast<float>(r1[ix1] - r1[ix]);
            o[u] = static_cast<std::uint8_t>(top + fy * (bottom - top) + 0.5f);
        }
    }
    return out;
}

std::vector<RawCode> read_plane_codes(const std::uint8_t* plane, std::uint32_t width,
                                      std::uint32_t height, const ReadOptions& options) {
    const std::size_t len = std::size_t{width} * height;
    const std::vector<std::uint8_t> inverse = negative(plane, len);
    const Plane as_is{plane, width, height, 1, 1, 0, 0},
        inverted{inverse.data(), width, height, 1, 1, 0, 0};

    ZXing::DecodeHints qr;
    qr.setFormats(ZXing::BarcodeFormat::QRCode);
    qr.setTryHarder(true);
    qr.setTryRotate(false);  // the grid finder is indifferent to rotation already
    qr.setTryDownscale(false);
    // The local threshold loses fine codes in low contrast, where one global threshold still
    // separates the modules.
    ZXing::DecodeHints qr_global = qr;
    qr_global.setBinarizer(ZXing::Binarizer::GlobalHistogram);
    ZXing::DecodeHints bars;
    bars.setFormats(barcode_format_set());
    bars.setTryHarder(options.barcode_try_harder);
    bars.setTryRotate(true);
    bars.setTryDownscale(false);

    // First the plane at its own size, both ways round.
    std::vector<Pass> passes;
    for (const Plane* p : {&as_is, &inverted}) {
        if (options.qr) {
            passes.push_back({p, qr_global, true});
            passes.push_back({p, qr, true});
        }
        if (options.barcodes) passes.push_back({p, bars, false});
    }
    // Beside them, the look at the plane's tiles that tells where to search further.
    FineTiles fine;
    BarTiles askew;
    const std::vector<std::function<void()>> looks{[&] { fine = fine_tiles(plane, width, height); },
                                                   [&] {
                                                       if (options.barcodes)
                                                           askew = bar_tiles(plane, width, height);
                                                   }};
    std::vector<std::vector<Found>> found = run_passes(passes, looks);

    // Then, enlarged twice, only the parts of it that look like codes too fine to be read at
    // their own size and that were not read already; a plane where every code was read, or
    // that shows none, is done.
    std::vector<Region> read;
    for (const auto& list : found)
        for (const Found& f : list) {
            const auto x0 = static_cast<std::uint32_t>(std::max(0.0f, f.code.left));
            const auto y0 = static_cast<std::uint32_t>(std::max(0.0f, f.code.top));
            const auto x1 = static_cast<std::uint32_t>(std::max(f.right, f.code.left));
            const auto y1 = static_cast<std::uint32_t>(std::max(f.bottom, f.code.top));
            read.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1});
        }
    std::vector<Region> regions = regions_of(std::move(fine), width, height, read);
    std::uint64_t budget = kMaxUpscaledPixels;
    std::erase_if(regions, [&](const Region& r) {
        const std::uint64_t pixels = std::uint64_t{r.width} * r.height;
        if (pixels > budget) return true;
        budget -= pixels;
        return false;
    });
    struct Enlarged {
        std::vector<std::uint8_t> up, inverse;
    };
    std::vector<Enlarged> enlarged(regions.size());
    {
        std::vector<std::jthread> builders;
        for (std::size_t i = 0; i < regions.size(); ++i)
            builders.emplace_back([&, i] {
                const Region& r = regions[i];
                enlarged_planes(plane + std::size_t{r.y} * width + r.x, width, r.width, r.height,
                                enlarged[i].up, &enlarged[i].inverse);
            });
    }
    std::vector<Plane> planes;
    planes.reserve(regions.size() * 2);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        const auto x = static_cast<float>(r.x), y = static_cast<float>(r.y);
        planes.push_back({enlarged[i].up.data(), r.width * 2, r.height * 2, 2, 2, x, y});
        planes.push_back({enlarged[i].inverse.data(), r.width * 2, r.height * 2, 2, 2, x, y});
    }
    std::vector<Pass> fine_passes;
    for (const Plane& p : planes) {
        if (options.qr) fine_passes.push_back({&p, qr, true});
        if (options.barcodes) fine_passes.push_back({&p, bars, false});
    }

    // Barcodes standing askew that no code read explains, turned upright and scaled up twice,
    // both ways round: in the same round as the enlarged parts.
    std::vector<SkewedBars> skewed;
    if (options.barcodes) skewed = skewed_bars_of(std::move(askew), plane, width, height, read);
    std::uint64_t turn_budget = kMaxTurnedPixels;
    std::erase_if(skewed, [&](const SkewedBars& b) {
        const std::uint64_t pixels = std::uint64_t{b.box.width} * b.box.height;
        if (pixels > turn_budget) return true;
        turn_budget -= pixels;
        return false;
    });
    struct Turned {
        std::vector<std::uint8_t> up, inverse;
    };
    std::vector<Turned> turned(skewed.size());
    std::vector<Plane> turned_planes;
    turned_planes.reserve(skewed.size() * 2);
    for (std::size_t i = 0; i < skewed.size(); ++i) {
        const SkewedBars& b = skewed[i];
        std::uint32_t tw = 0, th = 0;
        turned[i].up = turned_plane(plane, width, height, b, 2, tw, th);
        turned[i].inverse = negative(turned[i].up.data(), turned[i].up.size());
        if (tw == 0 || th == 0) continue;
        Plane p{turned[i].up.data(),
                tw,
                th,
                2,
                2,
                static_cast<float>(b.box.x) + static_cast<float>(b.box.width) / 2,
                static_cast<float>(b.box.y) + static_cast<float>(b.box.height) / 2};
        p.turned = true;
        p.cos_a = std::cos(b.angle), p.sin_a = std::sin(b.angle);
        turned_planes.push_back(p);
        p.data = turned[i].inverse.data();
        turned_planes.push_back(p);
    }
    for (const Plane& p : turned_planes) fine_passes.push_back({&p, bars, false});

    std::vector<std::vector<Found>> fine_found = run_passes(fine_passes);
    for (std::size_t i = 0; i < fine_passes.size(); ++i) {
        passes.push_back(fine_passes[i]);
        found.push_back(std::move(fine_found[i]));
    }

    std::vector<RawCode> out;
    std::vector<Found> qr_kept;
    for (const bool want_qr : {true, false}) {
        std::vector<Found> kept;
        for (std::size_t i = 0; i < passes.size(); ++i) {
            if (passes[i].qr != want_qr) continue;
            for (Found& f : found[i]) {
                const bool seen = std::any_of(kept.begin(), kept.end(),
                                              [&](const Found& k) { return same_code(k, f); });
                if (seen || (!want_qr && inside_a_qr_code(f, qr_kept))) continue;
                kept.push_back(std::move(f));
            }
        }
        for (const Found& k : kept) out.push_back(k.code);
        if (want_qr) qr_kept = std::move(kept);
    }
    return out;
}

}  // namespace zv::qr
