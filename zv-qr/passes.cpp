#include "zv-qr/passes.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <atomic>
#include <limits>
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
// its top-left corner lies in the capture.
struct Plane {
    const std::uint8_t* data;
    std::uint32_t width, height;
    float scale_x, scale_y;
    float x, y;
};

struct Found {
    RawCode code;
    float right, bottom;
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
        for (const auto& point : result.position()) {
            x0 = std::min(x0, static_cast<float>(point.x));
            y0 = std::min(y0, static_cast<float>(point.y));
            x1 = std::max(x1, static_cast<float>(point.x));
            y1 = std::max(y1, static_cast<float>(point.y));
        }
        found.code.left = plane.x + x0 / plane.scale_x;
        found.code.top = plane.y + y0 / plane.scale_y;
        found.right = plane.x + x1 / plane.scale_x;
        found.bottom = plane.y + y1 / plane.scale_y;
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
// own list, so the merged outcome does not depend on which thread finished first.
std::vector<std::vector<Found>> run_passes(const std::vector<Pass>& passes) {
    std::vector<std::vector<Found>> found(passes.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < passes.size();)
            read_into(*passes[i].plane, passes[i].hints, passes[i].qr, found[i]);
    };
    const unsigned threads =
        std::clamp(std::thread::hardware_concurrency(), 1u,
                   static_cast<unsigned>(std::min<std::size_t>(
                       kMaxReaderThreads, std::max<std::size_t>(1, passes.size()))));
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

std::vector<Region> fine_structure_regions(const std::uint8_t* plane, std::uint32_t width,
                                           std::uint32_t height, const std::vector<Region>& read) {
    if (width == 0 || height == 0) return {};
    const std::uint32_t cols = (width + kTile - 1) / kTile, rows = (height + kTile - 1) / kTile;
    std::vector<std::uint8_t> fine(std::size_t{cols} * rows, 0);
    for (std::uint32_t ty = 0; ty < rows; ++ty)
        for (std::uint32_t tx = 0; tx < cols; ++tx) {
            const std::uint32_t x0 = tx * kTile, y0 = ty * kTile;
            const std::uint32_t w = std::min(kTile, width - x0), h = std::min(kTile, height - y0);
            if (w < kTile / 2 || h < kTile / 2) continue;
            const std::uint32_t n = w * h;
            std::uint32_t sum = 0;
            for (std::uint32_t y = y0; y < y0 + h; ++y) {
                const std::uint8_t* row = plane + std::size_t{y} * width;
                for (std::uint32_t x = x0; x < x0 + w; ++x) sum += row[x];
            }
            const int mean = static_cast<int>(sum / n);
            // Spread (mean absolute deviation), dark share and edges, all against the mean.
            std::uint32_t spread = 0, dark = 0, across = 0, down = 0;
            for (std::uint32_t y = y0; y < y0 + h; ++y) {
                const std::uint8_t* row = plane + std::size_t{y} * width;
                const std::uint8_t* next = y + 1 < y0 + h ? row + width : nullptr;
                for (std::uint32_t x = x0; x < x0 + w; ++x) {
                    const bool d = row[x] < mean;
                    spread += static_cast<std::uint32_t>(std::abs(row[x] - mean));
                    dark += d;
                    if (x + 1 < x0 + w) across += d != (row[x + 1] < mean);
                    if (next) down += d != (next[x] < mean);
                }
            }
            // Text leaves most of a tile to its ground and noise on a flat ground has little
            // spread; a code's modules and bars cover about half of it with full contrast.
            // Small modules and bars cross the mean often along rows or columns.
            const bool contrast = spread >= kMinTileSpread * n;
            const bool balanced = dark * 10 >= n * 3 && dark * 10 <= n * 7;
            const bool dense = across >= kMinTileCrossings * h || down >= kMinTileCrossings * w;
            fine[std::size_t{ty} * cols + tx] = contrast && balanced && dense;
        }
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
    std::vector<std::vector<Found>> found = run_passes(passes);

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
    std::vector<Region> regions = fine_structure_regions(plane, width, height, read);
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
    std::vector<std::vector<Found>> fine_found = run_passes(fine_passes);
    for (std::size_t i = 0; i < fine_passes.size(); ++i) {
        passes.push_back(fine_passes[i]);
        found.push_back(std::move(fine_found[i]));
    }

    std::vector<RawCode> out;
    for (const bool want_qr : {true, false}) {
        std::vector<Found> kept;
        for (std::size_t i = 0; i < passes.size(); ++i) {
            if (passes[i].qr != want_qr) continue;
            for (Found& f : found[i]) {
                const bool seen = std::any_of(kept.begin(), kept.end(),
                                              [&](const Found& k) { return same_code(k, f); });
                if (!seen) kept.push_back(std::move(f));
            }
        }
        for (Found& k : kept) out.push_back(std::move(k.code));
    }
    return out;
}

}  // namespace zv::qr
