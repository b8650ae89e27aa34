#include "zv-core/stitch.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace zv::core {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Rows hashed side by side, so the multiplications of different rows overlap.
constexpr std::uint32_t kRowsAtOnce = 4;
// Tiles of the transpose, in pixels each way.
constexpr std::uint32_t kTransposeTile = 32;
// Buffers from this size on are advised to use huge pages.
constexpr std::uintptr_t kHugeAdviceMinBytes = 8u << 20;
// The stitch's work that splits (hashing the frames, faulting in the stitched image) runs on at
// most this many threads, the calling one among them, and only where there is this much of it.
constexpr unsigned kStitchThreads = 4;
constexpr std::uint64_t kStitchParallelMinPixels = 4'000'000;
// What one thread faults in at a time: whole huge pages.
constexpr std::uintptr_t kPopulateChunkBytes = 32u << 20;

// A pixel's colour as one number: blue + green * 256 + red * 65536; alpha is ignored.
inline std::uint32_t colour_at(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v) >> 8;
    return v & 0xFFFFFFu;
}

// One step of the row hash.
inline std::uint64_t fnv_step(std::uint64_t h, std::uint32_t colour) {
    return (h ^ colour) * kFnvPrime;
}

// Whether any of the first `count` pixels of the row differs in colour from the first one. Four
// pixels at a time where the processor has vector registers, with a look between blocks of 32:
// a row with detail mostly shows it within its first block, a flat row is read to its end.
bool row_has_detail(const std::uint8_t* row, std::uint32_t count) {
    const std::uint32_t first = colour_at(row);
    std::uint32_t x = 0;
#if defined(__SSE2__)
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t first_word;
        std::memcpy(&first_word, row, sizeof first_word);
        const __m128i want = _mm_set1_epi32(static_cast<int>(first_word));
        const __m128i colour = _mm_set1_epi32(0x00FFFFFF);  // alpha never counts
        constexpr std::uint32_t kBlock = 32;
        for (; x + kBlock <= count; x += kBlock) {
            __m128i differ = _mm_setzero_si128();
            for (std::uint32_t i = 0; i < kBlock; i += 4) {
                const __m128i px = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(row + std::size_t{x + i} * kBytesPerPixel));
                differ = _mm_or_si128(differ, _mm_xor_si128(px, want));
            }
            differ = _mm_and_si128(differ, colour);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) != 0xFFFF)
                return true;
        }
    }
#endif
    std::uint32_t differ = 0;
    for (; x < count; ++x) differ |= colour_at(row + std::size_t{x} * kBytesPerPixel) ^ first;
    return differ != 0;
}

// How many threads the stitch's work of `pixels` pixels runs on.
unsigned stitch_threads(std::uint64_t pixels) {
    if (pixels < kStitchParallelMinPixels) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kStitchThreads);
}

// body(i) for every i below `count`: the calling thread and up to `threads` - 1 more each take
// the next i not yet taken until none is left. The first exception a body throws is thrown here
// once every thread has ended; the others then take no more.
template <class Body>
void in_turn(std::size_t count, unsigned threads, const Body& body) {
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    std::exception_ptr error;
    std::atomic_flag error_taken;
    const auto work = [&] {
        for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next++) < count;) {
            try {
                body(i);
            } catch (...) {
                if (!error_taken.test_and_set()) error = std::current_exception();
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads && t < count; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: those running and this one do the rest
            }
        }
        work();
    }
    if (error) std::rethrow_exception(error);
}

// Reserves a large buffer, asks for it to be backed by huge pages and has its pages made (zeroed
// by the kernel) on several threads before the rows are copied in: a stitched image runs to
// hundreds of megabytes, and faulting it in page by page on one thread costs several times the
// copy itself. Where the kernel makes no pages ahead, the copy faults them in as before.
void reserve_huge(std::vector<std::uint8_t>& buffer, std::size_t bytes, unsigned threads) {
    buffer.reserve(bytes);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(buffer.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer.data()) + bytes) / page * page;
    if (end <= begin + kHugeAdviceMinBytes) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (threads < 2) return;
    const std::size_t chunks = (end - begin + kPopulateChunkBytes - 1) / kPopulateChunkBytes;
    in_turn(chunks, threads, [&](std::size_t i) {
        const std::uintptr_t from = begin + i * kPopulateChunkBytes;
        const std::uintptr_t to = std::min(end, from + kPopulateChunkBytes);
        // The pages only: nothing is read or written through the buffer before the copy.
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
#else
    (void)threads;
#endif
}

void remove_repeats(std::vector<std::uint32_t>& v) {
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

RowHashes hash_rows(const ImageView& view) {
    RowHashes out;
    out.hashes.resize(view.height);
    out.detail.resize(view.height);
    if (view.width == 0 || view.height == 0) return out;
    const std::uint32_t count = view.width > kScrollBarColumns ? view.width - kScrollBarColumns : 1;
    // Each row's hash is one chain of multiplications; four rows side by side, in registers, keep
    // the multiplier busy while each chain waits for its last product.
    std::uint32_t y = 0;
    for (; y + kRowsAtOnce <= view.height; y += kRowsAtOnce) {
        const std::uint8_t* r0 = view.data + std::size_t{y} * view.stride;
        const std::uint8_t* r1 = r0 + view.stride;
        const std::uint8_t* r2 = r1 + view.stride;
        const std::uint8_t* r3 = r2 + view.stride;
        std::uint64_t h0 = kFnvOffset, h1 = kFnvOffset, h2 = kFnvOffset, h3 = kFnvOffset;
        for (std::uint32_t x = 0; x < count; ++x) {
            const std::size_t at = std::size_t{x} * kBytesPerPixel;
            h0 = fnv_step(h0, colour_at(r0 + at));
            h1 = fnv_step(h1, colour_at(r1 + at));
            h2 = fnv_step(h2, colour_at(r2 + at));
            h3 = fnv_step(h3, colour_at(r3 + at));
        }
        out.hashes[y] = h0;
        out.hashes[y + 1] = h1;
        out.hashes[y + 2] = h2;
        out.hashes[y + 3] = h3;
        // While the rows are still in the cache.
        out.detail[y] = row_has_detail(r0, count) ? 1 : 0;
        out.detail[y + 1] = row_has_detail(r1, count) ? 1 : 0;
        out.detail[y + 2] = row_has_detail(r2, count) ? 1 : 0;
        out.detail[y + 3] = row_has_detail(r3, count) ? 1 : 0;
    }
    for (; y < view.height; ++y) {
        const std::uint8_t* row = view.data + std::size_t{y} * view.stride;
        std::uint64_t h = kFnvOffset;
        for (std::uint32_t x = 0; x < count; ++x) {
            h = fnv_step(h, colour_at(row + std::size_t{x} * kBytesPerPixel));
        }
        out.hashes[y] = h;
        out.detail[y] = row_has_detail(row, count) ? 1 : 0;
    }
    return out;
}

ScrollOffset find_scroll_offset(const RowHashes& a, const RowHashes& b) {
    const std::size_t n = a.rows();
    if (n == 0 || b.rows() != n) return {};
    if (a.hashes == b.hashes) return {0, 1.0f, 0, 0, true};

    const std::size_t cap = kBandCapNumerator * n / kBandCapDenominator;
    std::size_t header = 0;
    while (header < n && a.hashes[header] == b.hashes[header]) ++header;
    std::size_t footer = 0;
    while (footer < n && a.hashes[n - 1 - footer] == b.hashes[n - 1 - footer]) ++footer;
    header = std::min(header, cap);
    footer = std::min(footer, cap);

    const std::size_t end = n - footer;  // header + footer <= 4n/5 < n
    const std::size_t band = end > header ? end - header : 0;
    const std::size_t min_rows = std::max<std::size_t>(band / kMinCompareDivisor, kMinCompareRows);
    if (band < 2)
        return {0, 0.0f, static_cast<std::uint32_t>(header), static_cast<std::uint32_t>(footer),
                false};

    // At shift s the rows compared are the detailed rows of A from header + s up to the band's
    // end, and a match is a detailed row r of A whose hash equals B's at r - s. The compared
    // counts come from a running count of detailed rows; the matches from pairing every row of B
    // with the detailed rows of A below it that carry the same hash, found through a table of
    // A's hashes. That is a pass over the band plus one step per matching pair: rows of a page
    // recur rarely, so the search grows with the frame height, not with its square.
    std::vector<std::uint32_t> compared(band + 1, 0);  // detailed A rows from header + i to end
    for (std::size_t i = band; i-- > 0;) {
        compared[i] = compared[i + 1] + (a.detail[header + i] ? 1u : 0u);
    }
    std::size_t slots = 16;
    while (slots < 2 * band) slots *= 2;
    const std::size_t mask = slots - 1;
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::vector<std::uint32_t> first(slots, kEmpty);  // a hash's lowest detailed A row, by slot
    std::vector<std::uint32_t> next(band, kEmpty);    // the next detailed A row with its hash
    // Rows are entered bottom up, so each chain runs top down.
    for (std::size_t i = band; i-- > 0;) {
        const std::size_t r = header + i;
        if (!a.detail[r]) continue;
        const std::uint64_t h = a.hashes[r];
        std::size_t slot = static_cast<std::size_t>(h ^ (h >> 29)) & mask;
        while (first[slot] != kEmpty && a.hashes[header + first[slot]] != h) {
            slot = (slot + 1) & mask;
        }
        next[i] = first[slot];
        first[slot] = static_cast<std::uint32_t>(i);
    }
    std::vector<std::uint32_t> matches(band, 0);
    for (std::size_t o = 0; o + 1 < band; ++o) {
        const std::uint64_t h = b.hashes[header + o];
        std::size_t slot = static_cast<std::size_t>(h ^ (h >> 29)) & mask;
        while (first[slot] != kEmpty && a.hashes[header + first[slot]] != h) {
            slot = (slot + 1) & mask;
        }
        for (std::uint32_t i = first[slot]; i != kEmpty; i = next[i]) {
            if (i > o) ++matches[i - o];
        }
    }

    std::uint32_t best_shift = 0;
    float best_ratio = 0;
    std::size_t best_rows = 0;
    for (std::size_t s = 1; s < band; ++s) {
        const std::size_t k = compared[s];
        if (k < min_rows || matches[s] == 0) continue;
        const float ratio = static_cast<float>(matches[s]) / static_cast<float>(k);
        const bool better = ratio > best_ratio + kRatioEpsilon ||
                            (std::abs(ratio - best_ratio) <= kRatioEpsilon && k > best_rows);
        if (better) {
            best_shift = static_cast<std::uint32_t>(s);
            best_ratio = ratio;
            best_rows = k;
        }
    }
    return {best_shift, best_shift == 0 ? 0.0f : best_ratio, static_cast<std::uint32_t>(header),
            static_cast<std::uint32_t>(footer), false};
}

Image transpose_image(const Image& image) {
    Image out;
    out.width = image.height;
    out.height = image.width;
    out.data.resize(image.data.size());
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    for (std::uint32_t ty = 0; ty < h; ty += kTransposeTile) {
        const std::uint32_t ey = std::min(h, ty + kTransposeTile);
        for (std::uint32_t tx = 0; tx < w; tx += kTransposeTile) {
            const std::uint32_t ex = std::min(w, tx + kTransposeTile);
            for (std::uint32_t y = ty; y < ey; ++y) {
                const std::uint8_t* src = image.data.data() + std::size_t{y} * w * kBytesPerPixel;
                for (std::uint32_t x = tx; x < ex; ++x) {
                    std::memcpy(out.data.data() + (std::size_t{x} * h + y) * kBytesPerPixel,
                                src + std::size_t{x} * kBytesPerPixel, kBytesPerPixel);
                }
            }
        }
    }
    return out;
}

StitchResult stitch_frames(std::span<const Image> frames, std::uint64_t max_pixels) {
    StitchResult result;
    if (frames.empty()) {
        result.status = StitchStatus::Failed;
        return result;
    }
    const std::size_t n = frames.size();
    const Image& first = frames[0];
    const std::int64_t height = first.height;
    const std::uint32_t width = first.width;
    const std::uint64_t max_rows = width > 0 ? max_pixels / width : 0;

    // Each frame's hashes are its own: the frames are hashed side by side.
    const unsigned threads = stitch_threads(std::uint64_t{width} * first.height * n);
    std::vector<RowHashes> hashes(n);
    in_turn(n, threads, [&](std::size_t i) { hashes[i] = hash_rows(frames[i].view()); });

    // The stitch is planned as a list of row ranges first and copied once, into a buffer of its
    // final size: growing the buffer frame by frame would copy and fault in the large stitched
    // image several times over.
    struct Segment {
        std::size_t frame;
        std::uint32_t from, to;
    };
    std::vector<Segment> plan;
    std::int64_t rows = 0;
    const auto add = [&](std::size_t frame, std::int64_t from, std::int64_t to) {
        if (to <= from) return;
        plan.push_back({frame, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
        rows += to - from;
    };

    std::size_t j = 0;
    std::size_t k = 1;
    bool written = false;
    bool placed = false;
    std::int64_t footer = 0;
    for (;;) {
        std::optional<std::size_t> next;
        ScrollOffset off;
        while (k < n) {
            off = find_scroll_offset(hashes[j], hashes[k]);
            ++k;
            if (!off.identical) {
                next = k - 1;
                break;
            }
        }
        if (!next) {
            if (!written) {
                result.image = first;
                result.status = StitchStatus::Success;
                return result;
            }
            break;
        }
        const std::size_t f = *next;
        if (!written) {
            footer = off.footer;
            add(0, 0, height - footer);
            written = true;
        }
        const std::int64_t e = height - footer;
        const std::int64_t shift = off.shift;
        const std::int64_t header = off.header;
        std::int64_t s = 0;
        if (shift >= 1 && e - header >= shift && off.confidence >= kSoundConfidence) {
            s = e - shift;
            placed = true;
        } else {
            result.weak_frames.push_back(static_cast<std::uint32_t>(f + 1));
            result.seam_rows.push_back(static_cast<std::uint32_t>(rows));
            if (shift >= 1) {
                s = std::max(header, std::max<std::int64_t>(e - shift, 0));
                placed = true;
            } else {
                s = header;
            }
        }
        const std::int64_t adding = s > e ? 0 : e - s;
        if (static_cast<std::uint64_t>(rows + adding) > max_rows) {
            result.weak_frames.push_back(static_cast<std::uint32_t>(f + 1));
            break;
        }
        add(f, s, e);
        j = f;
    }
    add(j, height - footer, height);

    // Appended into the reserved buffer, so no byte is written twice (a resize would clear the
    // whole image first).
    std::vector<std::uint8_t> out;
    reserve_huge(out, static_cast<std::size_t>(rows) * first.stride(),
                 stitch_threads(std::uint64_t{width} * static_cast<std::uint64_t>(rows)));
    for (const auto& seg : plan) {
        const Image& frame = frames[seg.frame];
        const std::uint8_t* from = frame.data.data() + std::size_t{seg.from} * frame.stride();
        out.insert(out.end(), from, from + std::size_t{seg.to - seg.from} * frame.stride());
    }
    result.image.width = width;
    result.image.height = static_cast<std::uint32_t>(rows);
    result.image.data = std::move(out);
    remove_repeats(result.weak_frames);
    remove_repeats(result.seam_rows);
    if (!placed) {
        result.status = StitchStatus::Failed;
    } else {
        result.status = result.weak_frames.empty() ? StitchStatus::Success : StitchStatus::Partial;
    }
    return result;
}

std::optional<StitchResult> finish_scroll(std::span<const Image> frames, bool horizontal,
                                          std::uint64_t max_pixels) {
    if (frames.empty()) return std::nullopt;
    for (const auto& f : frames) {
        if (f.width != frames[0].width || f.height != frames[0].height) return std::nullopt;
    }
    if (!horizontal) return stitch_frames(frames, max_pixels);
    std::vector<Image> turned;
    turned.reserve(frames.size());
    for (const auto& f : frames) turned.push_back(transpose_image(f));
    StitchResult result = stitch_frames(turned, max_pixels);
    turned.clear();
    result.image = transpose_image(result.image);
    return result;
}

std::optional<std::string> scroll_notice(const StitchResult& result, std::size_t frame_count,
                                         bool horizontal) {
    switch (result.status) {
        case StitchStatus::Success:
            if (frame_count == 1) return std::string("scroll.noMovement");
            return std::nullopt;
        case StitchStatus::Failed:
            return std::string("scroll.failed");
        case StitchStatus::Partial:
            break;
    }
    std::string rows;
    const std::size_t count = std::min(result.seam_rows.size(), kNoticeSeamRows);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) rows += ',';
        rows += std::to_string(result.seam_rows[i]);
    }
    const std::uint32_t first_weak = result.weak_frames.empty() ? 0 : result.weak_frames[0];
    return fmt::format("scroll.partial:{};seams={}:{}", first_weak, horizontal ? 'h' : 'v', rows);
}

}  // namespace zv::core
