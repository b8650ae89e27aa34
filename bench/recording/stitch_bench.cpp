// Scroll stitching at screen sizes: 80 frames of a text-like page scrolled behind a fixed header
// and footer, at 1920 x 1080 and 3840 x 2160. Prints the time of each stage per step.

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "zv-core/stitch.h"

namespace {

using Clock = std::chrono::steady_clock;
using zv::core::Image;

constexpr std::uint32_t kFrames = 80;
constexpr int kRepeats = 3;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A page of text lines: glyph-like dark runs on white, blank gaps, an occasional picture band.
Image make_document(std::uint32_t width, std::uint32_t rows, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Image doc;
    doc.width = width;
    doc.height = rows;
    doc.data.assign(std::size_t{width} * rows * 4, 255);
    for (std::uint32_t y = 0; y < rows;) {
        const std::uint32_t kind = rng() % 10;
        const std::uint32_t line = kind == 0 ? 120 : 18;
        for (std::uint32_t i = 0; i < line && y < rows; ++i, ++y) {
            std::uint8_t* row = doc.data.data() + std::size_t{y} * width * 4;
            if (kind == 0) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    row[x * 4] = static_cast<std::uint8_t>(x + y);
                    row[x * 4 + 1] = static_cast<std::uint8_t>(x * 3 + y * 7 + (rng() & 3));
                    row[x * 4 + 2] = static_cast<std::uint8_t>(y * 2);
                }
            } else if (i >= 3 && i < 14) {
                for (std::uint32_t x = 40; x + 40 < width; x += 1 + rng() % 9) {
                    std::memset(row + x * 4, 30, 3);
                }
            }
        }
    }
    return doc;
}

void run(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t header = 80;
    const std::uint32_t footer = 40;
    const std::uint32_t band = height - header - footer;
    const std::uint32_t shift = band * 6 / 10;
    const Image doc = make_document(width, band + shift * kFrames, 1);

    std::vector<Image> frames;
    frames.reserve(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        Image f;
        f.width = width;
        f.height = height;
        f.data.assign(std::size_t{width} * height * 4, 200);
        const std::uint32_t pos = i * shift;
        std::memcpy(f.data.data() + std::size_t{header} * width * 4,
                    doc.data.data() + std::size_t{pos} * width * 4, std::size_t{band} * width * 4);
        frames.push_back(std::move(f));
    }

    double hash_ms = 1e300, offset_ms = 1e300, stitch_ms = 1e300, transpose_ms = 1e300;
    std::uint32_t out_rows = 0;
    zv::core::StitchStatus status{};
    for (int rep = 0; rep < kRepeats; ++rep) {
        auto t = Clock::now();
        std::vector<zv::core::RowHashes> hashes;
        for (const auto& f : frames) hashes.push_back(zv::core::hash_rows(f.view()));
        hash_ms = std::min(hash_ms, ms_since(t) / kFrames);

        t = Clock::now();
        std::uint64_t sum = 0;
        for (std::uint32_t i = 1; i < kFrames; ++i) {
            sum += zv::core::find_scroll_offset(hashes[i - 1], hashes[i]).shift;
        }
        offset_ms = std::min(offset_ms, ms_since(t) / (kFrames - 1));
        if (sum != std::uint64_t{shift} * (kFrames - 1)) fmt::print("  (unexpected shift)\n");

        t = Clock::now();
        const auto r = zv::core::stitch_frames(frames);
        stitch_ms = std::min(stitch_ms, ms_since(t) / (kFrames - 1));
        out_rows = r.image.height;
        status = r.status;

        t = Clock::now();
        const Image turned = zv::core::transpose_image(frames[0]);
        transpose_ms = std::min(transpose_ms, ms_since(t));
        if (turned.width != height) fmt::print("  (bad transpose)\n");
    }
    fmt::print("{}x{}, {} frames, shift {} rows:\n", width, height, kFrames, shift);
    fmt::print("  hash_rows            {:8.3f} ms per frame\n", hash_ms);
    fmt::print("  find_scroll_offset   {:8.3f} ms per step\n", offset_ms);
    fmt::print("  stitch_frames        {:8.3f} ms per step (whole stitch {:.1f} ms, {} rows, {})\n",
               stitch_ms, stitch_ms * (kFrames - 1), out_rows,
               status == zv::core::StitchStatus::Success ? "success" : "partial");
    fmt::print("  transpose_image      {:8.3f} ms per frame\n", transpose_ms);
}

}  // namespace

int main() {
    run(1920, 1080);
    run(3840, 2160);
    return 0;
}
