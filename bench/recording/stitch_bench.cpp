// Scroll stitching at screen sizes against a copy of the same bytes: 80 frames of a text-like
// page scrolled behind a fixed header and footer, at 1920 x 1080 and 3840 x 2160.
//
// Measured, in turn within each round so both sides see the same machine (medians of kRounds):
// - the anchor: a warm memcpy of every frame, one after another, into one buffer already
//   written once (so no page faults), on one thread;
// - stitch_frames on the 80 frames (hashing every frame, the 79 offset searches, the stitched
//   image's pages made and the rows copied into it), as the program runs it (the hashing and the
//   making of pages on up to four threads), as a ratio to the anchor; its pixel cap raised to the
//   whole page where that is above kStitchMaxPixels (at 3840 x 2160, where the program's cap
//   would stop after some 57 frames), so that it stitches every frame the anchor copies;
// - its stages apart, on one thread: hash_rows per frame (ratio to a memcpy of one frame), and
//   find_scroll_offset per step, also per frame row, so that 1080 and 2160 rows show whether the
//   search grows with the frame height or with its square.
// - what the program itself does with such a page: the frames a scrolling capture keeps under
//   its limits (frame count, memory of the frames, stitched area: at 3840 x 2160 the area ends
//   the capture long before 80 frames), stitched with the program's own cap: every kept frame
//   must be placed whole, none left out for the cap.
//
// Goal: stitch_frames at most 4x the anchor at both sizes on a quiet machine (the load average
// is printed at the start and the end); the offset search per row about the same at both sizes;
// the kept frames stitched whole.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/common/proc.h"
#include "zv-core/stitch.h"
#include "zv-desktop/scroll.h"

namespace {

using Clock = std::chrono::steady_clock;
using zv::core::Image;

constexpr std::uint32_t kFrames = 80;
constexpr int kRounds = 7;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

    const std::size_t frame_bytes = frames[0].data.size();
    // Room for every frame: the first whole, the shift of each later one.
    const std::uint64_t whole_page =
        std::max<std::uint64_t>(zv::core::kStitchMaxPixels,
                                std::uint64_t{width} * (height + std::uint64_t{shift} * kFrames));
    std::vector<std::uint8_t> copy(frame_bytes * kFrames, 1);  // written once: no faults later
    std::vector<double> copy_ms, stitch_ms, hash_ms, offset_ms, transpose_ms;
    std::uint32_t out_rows = 0;
    zv::core::StitchStatus status{};
    std::uint64_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t = Clock::now();
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            std::memcpy(copy.data() + i * frame_bytes, frames[i].data.data(), frame_bytes);
        }
        copy_ms.push_back(ms_since(t));
        sink += copy[round];

        t = Clock::now();
        const auto r = zv::core::stitch_frames(frames, whole_page);
        stitch_ms.push_back(ms_since(t));
        out_rows = r.image.height;
        status = r.status;

        t = Clock::now();
        std::vector<zv::core::RowHashes> hashes;
        for (const auto& f : frames) hashes.push_back(zv::core::hash_rows(f.view()));
        hash_ms.push_back(ms_since(t) / kFrames);

        t = Clock::now();
        std::uint64_t sum = 0;
        for (std::uint32_t i = 1; i < kFrames; ++i) {
            sum += zv::core::find_scroll_offset(hashes[i - 1], hashes[i]).shift;
        }
        offset_ms.push_back(ms_since(t) / (kFrames - 1));
        if (sum != std::uint64_t{shift} * (kFrames - 1)) fmt::print("  (unexpected shift)\n");

        t = Clock::now();
        const Image turned = zv::core::transpose_image(frames[0]);
        transpose_ms.push_back(ms_since(t));
        if (turned.width != height) fmt::print("  (bad transpose)\n");
    }
    const double anchor = median(copy_ms);
    const double frame_copy = anchor / kFrames;
    const double stitch = median(stitch_ms), hash = median(hash_ms), offset = median(offset_ms);
    fmt::print("{}x{}, {} frames, shift {} rows (medians of {} rounds):\n", width, height, kFrames,
               shift, kRounds);
    fmt::print("  memcpy of the frames  {:8.2f} ms (anchor)\n", anchor);
    fmt::print("  stitch_frames         {:8.2f} ms  {:6.2f}x the anchor ({} rows, {})\n", stitch,
               stitch / anchor, out_rows,
               status == zv::core::StitchStatus::Success ? "success" : "partial");
    fmt::print("  hash_rows             {:8.3f} ms per frame  {:6.2f}x a memcpy of one frame\n",
               hash, hash / frame_copy);
    fmt::print("  find_scroll_offset    {:8.3f} ms per step, {:.2f} us per frame row\n", offset,
               offset * 1000 / height);
    fmt::print("  transpose_image       {:8.3f} ms per frame\n", median(transpose_ms));
    if (sink == 42) fmt::print(" ");

    // The frames a scrolling capture of this region keeps: it stops before a step whose frames
    // would not fit in memory, and after the step that takes the stitched area past its limit.
    const zv::desktop::ScrollLimits limits;
    std::uint32_t kept = 1;
    std::uint64_t stitched = height;
    while (kept < kFrames &&
           !zv::desktop::scroll_memory_exceeded(kept, frame_bytes, false, limits.memory_bytes)) {
        ++kept;
        stitched += shift;
        if (stitched * width > limits.stitched_pixels) break;
    }
    const auto own = zv::core::stitch_frames(std::span<const Image>(frames).first(kept));
    const bool whole = own.status == zv::core::StitchStatus::Success && own.weak_frames.empty() &&
                       own.image.height == height + std::uint64_t{shift} * (kept - 1);
    fmt::print(
        "  the program's own capture keeps {} of the {} frames (its limits), stitched at its cap: "
        "{} rows, {}\n",
        kept, kFrames, own.image.height, whole ? "every kept frame placed whole" : "NOT whole");
    fmt::print("  goal (at most 4x the anchor): {}\n",
               stitch / anchor <= 4 && whole ? "met" : "NOT met");
}

}  // namespace

int main() {
    fmt::print("load average at the start: {}\n", zv::bench::load_text());
    run(1920, 1080);
    run(3840, 2160);
    fmt::print("load average at the end: {}\n", zv::bench::load_text());
    return 0;
}
