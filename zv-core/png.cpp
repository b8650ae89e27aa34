#include "zv-core/png.h"

#include <libdeflate.h>
#include <png.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "zv-core/byte_order.h"
#include "zv-core/deflate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include <tmmintrin.h>
#define ZV_PNG_SSSE3 1
#endif

namespace zv::core {

namespace {

// ---------------------------------------------------------------------------------------------
// Encoder: our own filtering and chunk layout, compression by libdeflate.

constexpr int kStandardLevel = 6;  // standard DEFLATE level 6 (libdeflate)
constexpr std::size_t kIdatChunkBytes = 256 * 1024;
constexpr std::uint64_t kReserveCapPixels = 67'108'864;
constexpr std::uint8_t kColourTypeRgb = 2;
constexpr std::uint8_t kColourTypeRgba = 6;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

bool view_is_opaque(const ImageView& view) {
    // Two pixels at a time: the alpha bytes of a word of eight bytes are its bytes 3 and 7.
    constexpr std::uint64_t kNotAlpha = 0x00FFFFFF00FFFFFFull;
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* row = view.row(y);
        std::uint64_t all = ~std::uint64_t{0};
        std::uint32_t x = 0;
        for (; x + 2 <= view.width; x += 2) {
            std::uint64_t two;
            std::memcpy(&two, row + std::size_t{x} * 4, 8);
            all &= two;
        }
        if (x < view.width) all &= ~std::uint64_t{0xFF000000} | std::uint64_t{row[x * 4 + 3]} << 24;
        if ((all | kNotAlpha) != ~std::uint64_t{0}) return false;
    }
    return true;
}

#if defined(ZV_PNG_SSSE3)
// The row kernels below convert and filter 16 (SSSE3) or 32 (AVX2) bytes at a time and leave the
// rest of a row to the plain loops. Their stores run past the bytes they keep (RGB stores 16 or 32
// bytes for every 12 or 24), so every row they write has kRowPad bytes of slack behind it.
struct Converted {
    std::uint32_t pixels = 0;  // converted from the start of the row
    bool opaque = true;        // every one of them has alpha 255 (RGB form only)
};

__attribute__((target("ssse3"))) Converted convert_row_ssse3(const std::uint8_t* bgra,
                                                             std::uint32_t width, bool rgba,
                                                             std::uint8_t* out) {
    std::uint32_t x = 0;
    if (rgba) {
        const __m128i swap = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        for (; x + 4 <= width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + x * 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_shuffle_epi8(v, swap));
        }
        return {x, true};
    }
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    __m128i all = _mm_set1_epi8(-1);
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + x * 4));
        all = _mm_and_si128(all, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 3), _mm_shuffle_epi8(v, pack));
    }
    const __m128i alpha = _mm_or_si128(all, _mm_set1_epi32(0x00FFFFFF));
    return {x, _mm_movemask_epi8(_mm_cmpeq_epi8(alpha, _mm_set1_epi8(-1))) == 0xFFFF};
}

__attribute__((target("avx2"))) Converted convert_row_avx2(const std::uint8_t* bgra,
                                                           std::uint32_t width, bool rgba,
                                                           std::uint8_t* out) {
    std::uint32_t x = 0;
    if (rgba) {
        const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,
                                              2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        for (; x + 8 <= width; x += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + x * 4));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4),
                                _mm256_shuffle_epi8(v, swap));
        }
        return {x, true};
    }
    // Each half packs its four pixels into its first 12 bytes; the two twelves are then moved
    // next to each other.
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    __m256i all = _mm256_set1_epi8(-1);
    for (; x + 8 <= width; x += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + x * 4));
        all = _mm256_and_si256(all, v);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 3), packed);
    }
    const __m256i alpha = _mm256_or_si256(all, _mm256_set1_epi32(0x00FFFFFF));
    return {x, _mm256_testc_si256(alpha, _mm256_set1_epi8(-1)) != 0};
}

bool have_ssse3() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return yes;
}

bool have_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif

// One row of BGRA pixels as RGB or RGBA into `out` (which has kRowPad bytes of slack behind the
// row). Answers, for the RGB form, whether every pixel of the row is opaque.
bool convert_row(const std::uint8_t* bgra, std::uint32_t width, bool rgba, std::uint8_t* out) {
    Converted done;
#if defined(ZV_PNG_SSSE3)
    if (have_avx2())
        done = convert_row_avx2(bgra, width, rgba, out);
    else if (have_ssse3())
        done = convert_row_ssse3(bgra, width, rgba, out);
#endif
    if (rgba) {
        for (std::uint32_t x = done.pixels; x < width; ++x) {
            out[x * 4 + 0] = bgra[x * 4 + 2];
            out[x * 4 + 1] = bgra[x * 4 + 1];
            out[x * 4 + 2] = bgra[x * 4 + 0];
            out[x * 4 + 3] = bgra[x * 4 + 3];
        }
        return true;
    }
    std::uint8_t alpha = done.opaque ? 0xFF : 0;
    for (std::uint32_t x = done.pixels; x < width; ++x) {
        out[x * 3 + 0] = bgra[x * 4 + 2];
        out[x * 3 + 1] = bgra[x * 4 + 1];
        out[x * 3 + 2] = bgra[x * 4 + 0];
        alpha &= bgra[x * 4 + 3];
    }
    return alpha == 0xFF;
}

inline std::uint32_t signed_abs(std::uint8_t v) {
    const int s = static_cast<std::int8_t>(v);
    return static_cast<std::uint32_t>(s < 0 ? -s : s);
}

inline std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int r = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    return static_cast<std::uint8_t>(r);
}

// Rows are held with this many zero bytes in front, so that the left neighbours of the first
// pixel read as 0, as the filters define them, and with the same slack behind.
constexpr std::size_t kRowPad = 16;

// The four filter outputs of one row and their sums of absolute values. The kernels below fill
// them from byte `start` on and answer where they stopped.
struct FilterOutputs {
    std::uint8_t* sub;
    std::uint8_t* up;
    std::uint8_t* avg;
    std::uint8_t* pae;
    std::uint64_t sums[4];
};

#if defined(__SSE2__)
std::size_t filter_sse2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                        std::size_t bpp, FilterOutputs& f, std::size_t start) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i acc[4] = {zero, zero, zero, zero};
    // |v| of a byte taken as signed, as an unsigned byte: min(v, -v).
    const auto sad = [&](__m128i v) {
        return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
    };
    const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    // Paeth in 16 bits: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|.
    const auto pick = [&](__m128i a16, __m128i b16, __m128i c16) {
        const __m128i bc = _mm_sub_epi16(b16, c16);
        const __m128i ac = _mm_sub_epi16(a16, c16);
        const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
        const __m128i bc_pick =
            _mm_or_si128(_mm_andnot_si128(not_b, b16), _mm_and_si128(not_b, c16));
        return _mm_or_si128(_mm_andnot_si128(not_a, a16), _mm_and_si128(not_a, bc_pick));
    };
    std::size_t i = start;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - bpp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - bpp));

        const __m128i f_sub = _mm_sub_epi8(x, a);
        const __m128i f_up = _mm_sub_epi8(x, b);
        // floor((a + b) / 2): the rounded-up average less the dropped low bit.
        const __m128i mean =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        const __m128i f_avg = _mm_sub_epi8(x, mean);
        const __m128i lo = pick(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                _mm_unpacklo_epi8(c, zero));
        const __m128i hi = pick(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                _mm_unpackhi_epi8(c, zero));
        const __m128i f_pae = _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));

        _mm_storeu_si128(reinterpret_cast<__m128i*>(f.sub + i), f_sub);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f.up + i), f_up);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f.avg + i), f_avg);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f.pae + i), f_pae);
        acc[0] = _mm_add_epi64(acc[0], sad(f_sub));
        acc[1] = _mm_add_epi64(acc[1], sad(f_up));
        acc[2] = _mm_add_epi64(acc[2], sad(f_avg));
        acc[3] = _mm_add_epi64(acc[3], sad(f_pae));
    }
    for (int k = 0; k < 4; ++k) {
        alignas(16) std::uint64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc[k]);
        f.sums[k] += lanes[0] + lanes[1];
    }
    return i;
}
#endif

#if defined(ZV_PNG_SSSE3)
// The same, 32 bytes at a time (the 16-bit steps work within each half, as packus does).
#define ZV_AVX2 __attribute__((target("avx2")))
ZV_AVX2 inline __m256i sad_avx2(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero);
}

ZV_AVX2 inline __m256i paeth_avx2(__m256i a16, __m256i b16, __m256i c16) {
    const __m256i bc = _mm256_sub_epi16(b16, c16);
    const __m256i ac = _mm256_sub_epi16(a16, c16);
    const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac),
                  pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i not_b = _mm256_cmpgt_epi16(pb, pc);
    return _mm256_blendv_epi8(a16, _mm256_blendv_epi8(b16, c16, not_b), not_a);
}

ZV_AVX2 std::size_t filter_avx2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                                std::size_t bpp, FilterOutputs& f, std::size_t start) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    __m256i acc[4] = {zero, zero, zero, zero};
    const auto sad = sad_avx2;
    const auto pick = paeth_avx2;
    std::size_t i = start;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i - bpp));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i - bpp));

        const __m256i f_sub = _mm256_sub_epi8(x, a);
        const __m256i f_up = _mm256_sub_epi8(x, b);
        const __m256i mean =
            _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
        const __m256i f_avg = _mm256_sub_epi8(x, mean);
        const __m256i lo = pick(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                _mm256_unpacklo_epi8(c, zero));
        const __m256i hi = pick(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                _mm256_unpackhi_epi8(c, zero));
        const __m256i f_pae = _mm256_sub_epi8(x, _mm256_packus_epi16(lo, hi));

        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f.sub + i), f_sub);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f.up + i), f_up);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f.avg + i), f_avg);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f.pae + i), f_pae);
        acc[0] = _mm256_add_epi64(acc[0], sad(f_sub));
        acc[1] = _mm256_add_epi64(acc[1], sad(f_up));
        acc[2] = _mm256_add_epi64(acc[2], sad(f_avg));
        acc[3] = _mm256_add_epi64(acc[3], sad(f_pae));
    }
    for (int k = 0; k < 4; ++k) {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
        f.sums[k] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    return i;
}
#endif

// Filters rows with each of Sub, Up, Average and Paeth and writes the one whose output has the
// smallest sum of absolute values (bytes taken as signed; the first of equal sums wins), filter
// byte first. Encoding filters read only unfiltered neighbours, so all of a row is computed in
// parallel, 16 or 32 bytes at a time.
class RowFilter {
public:
    RowFilter(std::size_t row_bytes, std::size_t bpp)
        : m_row_bytes(row_bytes),
          m_bpp(bpp),
          m_rows(2 * (row_bytes + 2 * kRowPad), 0),
          m_scratch(4 * (row_bytes + kRowPad)),
          m_cur(m_rows.data() + kRowPad),
          m_prev(m_cur + row_bytes + 2 * kRowPad) {}

    // Where the next row's unfiltered bytes go.
    std::uint8_t* current() { return m_cur; }
    // Makes the current row the previous one without filtering it: the row above a strip.
    void skip() { std::swap(m_cur, m_prev); }
    // Makes the previous row all zeros, as the filters take the row above the first one.
    void clear_previous() { std::memset(m_prev, 0, m_row_bytes); }

    // Filters the current row against the previous one into `out` (row_bytes + 1 bytes), then
    // makes it the previous row.
    void filter(std::uint8_t* out) {
        const std::size_t n = m_row_bytes, bpp = m_bpp, stride = n + kRowPad;
        const std::uint8_t* cur = m_cur;
        const std::uint8_t* prev = m_prev;
        std::swap(m_cur, m_prev);
        // A row equal to the one above (common on screens) needs no trials: Up gives all zeros,
        // the least sum there is, and only Sub, which comes first, can tie it, when the row is
        // all zeros too. Either way the output is zeros.
        if (std::memcmp(cur, prev, n) == 0) {
            const bool zeros = cur[0] == 0 && std::memcmp(cur, cur + 1, n - 1) == 0;
            out[0] = zeros ? kSub : kUp;
            std::memset(out + 1, 0, n);
            return;
        }
        FilterOutputs f{m_scratch.data(),
                        m_scratch.data() + stride,
                        m_scratch.data() + 2 * stride,
                        m_scratch.data() + 3 * stride,
                        {0, 0, 0, 0}};
        std::size_t i = 0;
#if defined(ZV_PNG_SSSE3)
        if (have_avx2()) i = filter_avx2(cur, prev, n, bpp, f, i);
#endif
#if defined(__SSE2__)
        i = filter_sse2(cur, prev, n, bpp, f, i);
#endif
        for (; i < n; ++i) {
            const std::uint8_t x = cur[i], a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
            f.sub[i] = static_cast<std::uint8_t>(x - a);
            f.up[i] = static_cast<std::uint8_t>(x - b);
            f.avg[i] = static_cast<std::uint8_t>(x - ((a + b) >> 1));
            f.pae[i] = static_cast<std::uint8_t>(x - paeth(a, b, c));
            f.sums[0] += signed_abs(f.sub[i]);
            f.sums[1] += signed_abs(f.up[i]);
            f.sums[2] += signed_abs(f.avg[i]);
            f.sums[3] += signed_abs(f.pae[i]);
        }
        int best = 0;
        for (int k = 1; k < 4; ++k) {
            if (f.sums[k] < f.sums[best]) best = k;
        }
        out[0] = static_cast<std::uint8_t>(kSub + best);
        std::memcpy(out + 1, m_scratch.data() + std::size_t(best) * stride, n);
    }

private:
    std::size_t m_row_bytes;
    std::size_t m_bpp;
    std::vector<std::uint8_t> m_rows;
    std::vector<std::uint8_t> m_scratch;
    std::uint8_t* m_cur;
    std::uint8_t* m_prev;
};

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// How the fast mode splits a picture: up to `workers` threads (the calling one among them) take
// strips of rows from the top, each the next rows not yet taken, a strip being a share of the
// rows left (one kPngStripShare-th per thread): the strips start long and end short. The work of
// a row varies a lot (a photograph's rows cost several times a text's) and on a busy machine a
// thread may wait for a core: whoever runs takes the next strip, and the last strips, short, end
// close together. A thread that finds no rows left takes the back half of the rows another
// thread's strip has not reached yet, so that a thread that lost its core while holding a strip
// leaves the others nothing but the row it is in.
struct StripPlan {
    unsigned workers = 1;
    std::uint32_t min_rows = 0;  // the fewest rows of a strip
};

// One strip below kPngParallelMinPixels, with one thread asked for, or for a picture of fewer
// than two strips of kPngMinStripRows rows and kPngMinStripBytes bytes of pixels; else up to
// `threads` workers (0: the machine's cores, at most kPngMaxThreads).
StripPlan png_strip_plan(const ImageView& view, unsigned threads) {
    if (std::uint64_t{view.width} * view.height < kPngParallelMinPixels) return {};
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kPngMaxThreads);
    if (threads == 1) return {};
    const std::uint64_t row_bytes = std::uint64_t{view.width} * kBytesPerPixel;
    const auto min_rows = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(kPngMinStripRows, (kPngMinStripBytes + row_bytes - 1) / row_bytes));
    if (view.height / 2 < min_rows) return {};
    return {threads, min_rows};
}

// Part of the zlib stream with the checksums of its IDAT chunks: its bytes are cut into chunks of
// kIdatChunkBytes from its own start (the last one shorter), crcs[k] being the CRC-32 of chunk k's
// type and data. The thread that compresses a strip computes its checksums too, so that joining
// the pieces into the file is only copying.
struct Piece {
    std::span<const std::uint8_t> bytes;
    std::vector<std::uint32_t> crcs;
};

constexpr std::uint8_t kIdatType[4] = {'I', 'D', 'A', 'T'};

// The checksums of the chunks of `bytes`.
std::vector<std::uint32_t> chunk_crcs(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> crcs;
    crcs.reserve(bytes.size() / kIdatChunkBytes + 1);
    for (std::size_t at = 0; at < bytes.size(); at += kIdatChunkBytes) {
        const std::size_t len = std::min(kIdatChunkBytes, bytes.size() - at);
        crcs.push_back(libdeflate_crc32(libdeflate_crc32(0, kIdatType, 4), bytes.data() + at, len));
    }
    return crcs;
}

// What one thread compresses strips with, made once for all the strips it takes.
struct StripWorker {
    RowFilter filter;
    std::optional<FastDeflate> deflate;
};

// Every row through the filters and the fast compressor into `out` as one whole stream. Answers
// false as soon as a row of the RGB form holds a translucent pixel.
bool compress_whole(const ImageView& view, bool rgba, std::vector<std::uint8_t>& out) {
    const std::size_t bpp = rgba ? 4 : 3;
    const std::size_t row_bytes = std::size_t{view.width} * bpp;
    RowFilter filter(row_bytes, bpp);
    filter.clear_previous();
    // Rows are compressed as they are filtered, so the filtered picture never exists whole.
    FastDeflate deflate(out, row_bytes + 1, bpp, FastDeflate::Part::Whole);
    for (std::uint32_t y = 0; y < view.height; ++y) {
        if (!convert_row(view.row(y), view.width, rgba, filter.current())) return false;
        filter.filter(deflate.next_row());
        deflate.commit_row();
    }
    deflate.finish();
    return true;
}

// Rows of a picture that one thread compresses as one segment of the stream, filtered against
// the row above it exactly as one pass would filter them.
struct Strip {
    // The rows not compressed yet, next | end << 32: the owner takes them one at a time from the
    // front, a thread with no other work the back half.
    std::atomic<std::uint64_t> rows = 0;
    std::uint32_t y0 = 0;
    std::uint32_t y1 = 0;  // once compressed
    unsigned slot = 0;     // whose bytes hold it
    std::size_t offset = 0;
    std::size_t size = 0;
    std::vector<std::uint32_t> crcs;
    std::uint32_t adler = 1;
};

constexpr std::uint64_t pack_rows(std::uint32_t next, std::uint32_t end) {
    return std::uint64_t{next} | std::uint64_t{end} << 32;
}

// One picture's strips and the threads that compress them. The helper threads hold it shared, so
// that the last one out can still signal the caller after the caller has the picture.
class StripJob {
public:
    StripJob(const ImageView& view, bool rgba, StripPlan plan, std::size_t reserve)
        : m_view(view),
          m_rgba(rgba),
          m_plan(plan),
          m_reserve(reserve / plan.workers),
          m_bpp(rgba ? 4 : 3),
          m_row_bytes(std::size_t{view.width} * m_bpp),
          m_capacity(view.height / plan.min_rows + 2),
          m_strips(std::make_unique<Strip[]>(m_capacity)),
          m_active(std::make_unique<std::atomic<Strip*>[]>(plan.workers)),
          m_bytes(plan.workers) {}

    // Takes strips until none is left (or the picture turns out translucent). Every thread
    // that comes takes a slot of its own.
    void take_part() {
        const unsigned slot = m_joined.fetch_add(1, std::memory_order_relaxed);
        if (slot >= m_plan.workers) return;
        try {
            StripWorker worker{RowFilter(m_row_bytes, m_bpp), std::nullopt};
            std::vector<std::uint8_t>& out = m_bytes[slot];
            out.reserve(m_reserve);
            while (!m_stop.load(std::memory_order_relaxed)) {
                Strip* strip = take_rows(slot);
                if (strip == nullptr) break;
                m_active[slot].store(strip, std::memory_order_release);
                compress(*strip, worker, out);
                m_active[slot].store(nullptr, std::memory_order_release);
            }
        } catch (const std::bad_alloc&) {
            m_out_of_memory = true;
            m_stop = true;  // the other threads stop early too
        }
    }

    // A helper thread is started (counted before it starts) and is done.
    void enter() { m_inside.fetch_add(1, std::memory_order_relaxed); }
    void leave() {
        if (m_inside.fetch_sub(1, std::memory_order_acq_rel) == 1) m_inside.notify_all();
    }

    // Waits until every helper thread is done, asleep: a caller spinning on its core would keep
    // a helper the kernel put behind it there from running.
    void wait_for_helpers() const {
        for (unsigned inside; (inside = m_inside.load(std::memory_order_acquire)) != 0;)
            m_inside.wait(inside, std::memory_order_acquire);
    }

    // After every thread has left: false when the RGB form was asked for and the picture is not
    // opaque; throws bad_alloc when memory ran out. Else the pieces of the stream in order, and
    // the Adler-32 checksum of the filtered rows to end it with.
    bool result(std::vector<Piece>& pieces, std::uint32_t& adler) {
        if (m_out_of_memory) throw std::bad_alloc();
        if (m_translucent) return false;
        const unsigned count = std::min(m_count.load(std::memory_order_acquire), m_capacity);
        std::vector<Strip*> order;
        order.reserve(count);
        for (unsigned i = 0; i < count; ++i) order.push_back(&m_strips[i]);
        std::sort(order.begin(), order.end(),
                  [](const Strip* a, const Strip* b) { return a->y0 < b->y0; });
        pieces.clear();
        adler = 1;
        for (Strip* s : order) {
            adler =
                adler32_combine(adler, s->adler, std::uint64_t{s->y1 - s->y0} * (m_row_bytes + 1));
            pieces.push_back({{m_bytes[s->slot].data() + s->offset, s->size}, std::move(s->crcs)});
        }
        return true;
    }

private:
    // The next strip for the thread in `slot`: rows from the top not yet taken, else the back
    // half of the rows a strip of another thread has not reached; null when there are none.
    Strip* take_rows(unsigned slot) {
        const std::uint32_t height = m_view.height, min_rows = m_plan.min_rows;
        std::uint32_t y = m_frontier.load(std::memory_order_relaxed);
        while (y < height) {
            const std::uint32_t left = height - y;
            const std::uint32_t share = m_plan.workers * kPngStripShare;
            std::uint32_t n = std::max(min_rows, (left + share - 1) / share);
            if (left - std::min(n, left) < min_rows) n = left;
            if (m_frontier.compare_exchange_weak(y, y + n, std::memory_order_relaxed))
                return new_strip(y, y + n, slot);
        }
        for (;;) {
            Strip* victim = nullptr;
            std::uint64_t rows = 0;
            std::uint32_t most = 0;
            for (unsigned k = 0; k < m_plan.workers; ++k) {
                Strip* s = m_active[k].load(std::memory_order_acquire);
                if (s == nullptr) continue;
                const std::uint64_t r = s->rows.load(std::memory_order_acquire);
                const auto next = static_cast<std::uint32_t>(r),
                           end = static_cast<std::uint32_t>(r >> 32);
                if (end > next && end - next >= 2 * min_rows && end - next > most) {
                    victim = s, rows = r, most = end - next;
                }
            }
            if (victim == nullptr || m_count.load(std::memory_order_relaxed) >= m_capacity)
                return nullptr;
            const auto next = static_cast<std::uint32_t>(rows),
                       end = static_cast<std::uint32_t>(rows >> 32);
            const std::uint32_t mid = next + (end - next) / 2;
            if (victim->rows.compare_exchange_strong(rows, pack_rows(next, mid),
                                                     std::memory_order_acq_rel))
                return new_strip(mid, end, slot);
        }
    }

    Strip* new_strip(std::uint32_t y0, std::uint32_t y1, unsigned slot) {
        Strip& s = m_strips[m_count.fetch_add(1, std::memory_order_relaxed)];
        s.y0 = y0;
        s.slot = slot;
        s.rows.store(pack_rows(y0, y1), std::memory_order_release);
        return &s;
    }

    // The next row of `strip` for its owner into `y`; false when none is left (its end then
    // stays where it is: no one takes fewer than 2 * min_rows rows).
    static bool claim(Strip& strip, std::uint32_t& y) {
        std::uint64_t r = strip.rows.load(std::memory_order_acquire);
        for (;;) {
            const auto next = static_cast<std::uint32_t>(r),
                       end = static_cast<std::uint32_t>(r >> 32);
            if (next >= end) {
                strip.y1 = end;
                return false;
            }
            if (strip.rows.compare_exchange_weak(r, pack_rows(next + 1, end),
                                                 std::memory_order_acq_rel)) {
                y = next;
                return true;
            }
        }
    }

    void compress(Strip& strip, StripWorker& worker, std::vector<std::uint8_t>& out) {
        strip.offset = out.size();
        if (strip.y0 == 0) {
            out.push_back(0x78);  // deflate, 32 KiB window
            out.push_back(0x01);  // fastest compression, no dictionary
        }
        RowFilter& filter = worker.filter;
        if (strip.y0 > 0) {
            convert_row(m_view.row(strip.y0 - 1), m_view.width, m_rgba, filter.current());
            filter.skip();
        } else {
            filter.clear_previous();
        }
        if (worker.deflate)
            worker.deflate->restart(out, FastDeflate::Part::Segment);
        else
            worker.deflate.emplace(out, m_row_bytes + 1, m_bpp, FastDeflate::Part::Segment);
        FastDeflate& deflate = *worker.deflate;
        for (std::uint32_t y; claim(strip, y);) {
            if (!convert_row(m_view.row(y), m_view.width, m_rgba, filter.current())) {
                m_translucent = true;
                m_stop = true;
                return;
            }
            if (m_stop.load(std::memory_order_relaxed)) return;
            filter.filter(deflate.next_row());
            deflate.commit_row();
        }
        if (strip.y1 == m_view.height) deflate.end_stream();
        deflate.finish();
        strip.size = out.size() - strip.offset;
        strip.crcs = chunk_crcs({out.data() + strip.offset, strip.size});
        strip.adler = deflate.adler();
    }

    const ImageView m_view;
    const bool m_rgba;
    const StripPlan m_plan;
    const std::size_t m_reserve;
    const std::size_t m_bpp;
    const std::size_t m_row_bytes;
    // Every strip holds at least min_rows rows, so there are never more than this.
    const unsigned m_capacity;
    std::unique_ptr<Strip[]> m_strips;
    std::atomic<unsigned> m_count = 0;
    std::atomic<std::uint32_t> m_frontier = 0;
    std::unique_ptr<std::atomic<Strip*>[]> m_active;  // by slot
    std::vector<std::vector<std::uint8_t>> m_bytes;   // by slot, the strips one after another
    std::atomic<unsigned> m_joined = 0;
    std::atomic<unsigned> m_inside = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_translucent = false;
    std::atomic<bool> m_out_of_memory = false;
};

// The fast mode's zlib stream into `pieces`, their bytes in `storage` or the strips' `job`, and
// `tail`, the bytes that end it after them (the Adler-32 checksum the strips' checksums make);
// false when the RGB form was asked for and the picture is not opaque. Throws bad_alloc when
// memory runs out.
bool fast_stream(const ImageView& view, bool rgba, StripPlan plan, std::size_t reserve,
                 std::vector<Piece>& pieces, std::vector<std::uint8_t>& storage,
                 std::shared_ptr<StripJob>& job, std::span<const std::uint8_t>& tail) {
    pieces.clear();
    if (plan.workers == 1) {
        storage.clear();
        storage.reserve(reserve);
        if (!compress_whole(view, rgba, storage)) return false;
        pieces.push_back({storage, chunk_crcs(storage)});
        return true;
    }
    // Threads started for the picture: the kernel puts a new thread on the least busy core,
    // where a thread woken from a pool goes where it ran before or next to its waker. Each holds
    // the job until it is done; the caller does not wait for them to end.
    job = std::make_shared<StripJob>(view, rgba, plan, reserve);
    for (unsigned t = 1; t < plan.workers; ++t) {
        job->enter();
        try {
            std::thread([job] {
                ::pthread_setname_np(::pthread_self(), "zv-png-strips");
                job->take_part();
                job->leave();
            }).detach();
        } catch (const std::exception&) {
            job->leave();
            break;  // no more threads to be had: the ones running and this one do the rest
        }
    }
    job->take_part();
    job->wait_for_helpers();
    std::uint32_t adler = 1;
    if (!job->result(pieces, adler)) return false;
    storage.clear();
    for (int sh = 24; sh >= 0; sh -= 8) storage.push_back(std::uint8_t(adler >> sh));
    tail = storage;
    return true;
}

// The zlib stream made of `pieces` one after another, each cut into IDAT chunks as its checksums
// say, then `tail` (a few bytes), in the last chunk where it has room: each byte copied once,
// straight from its piece.
void write_idat_chunks(std::vector<std::uint8_t>& out, std::span<const Piece> pieces,
                       std::span<const std::uint8_t> tail) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        for (std::size_t k = 0; k < p.crcs.size(); ++k) {
            const std::size_t at = k * kIdatChunkBytes;
            const std::size_t len = std::min(kIdatChunkBytes, p.bytes.size() - at);
            const bool with_tail = !tail.empty() && i + 1 == pieces.size() &&
                                   k + 1 == p.crcs.size() && len + tail.size() <= kIdatChunkBytes;
            append_be32(out, static_cast<std::uint32_t>(len + (with_tail ? tail.size() : 0)));
            out.insert(out.end(), kIdatType, kIdatType + 4);
            out.insert(out.end(), p.bytes.data() + at, p.bytes.data() + at + len);
            if (with_tail) {
                out.insert(out.end(), tail.begin(), tail.end());
                append_be32(out, libdeflate_crc32(p.crcs[k], tail.data(), tail.size()));
                tail = {};
            } else {
                append_be32(out, p.crcs[k]);
            }
        }
    }
    if (!tail.empty()) write_png_chunk(out, "IDAT", tail);
}

Result<std::vector<std::uint8_t>> encode_png_unchecked(const ImageView& view, bool fast,
                                                       unsigned threads) {
    const std::size_t reserve =
        std::min<std::uint64_t>(std::uint64_t{view.width} * view.height, kReserveCapPixels) / 2;
    // The zlib stream in pieces, cut into IDAT chunks afterwards; their bytes are in `storage`
    // and the strips' `job`.
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> storage;
    std::shared_ptr<StripJob> job;
    std::unique_ptr<std::uint8_t[]> packed;
    std::span<const std::uint8_t> tail;
    bool rgba = false;
    if (fast) {
        // Screens are opaque: the rows are written as RGB, checked as they are converted, and a
        // translucent pixel starts the picture over as RGBA.
        const StripPlan plan = png_strip_plan(view, threads);
        if (!fast_stream(view, false, plan, reserve, pieces, storage, job, tail)) {
            rgba = true;
            fast_stream(view, true, plan, reserve, pieces, storage, job, tail);
        }
    } else {
        rgba = !view_is_opaque(view);
        const std::size_t bpp = rgba ? 4 : 3;
        const std::size_t row_bytes = std::size_t{view.width} * bpp;
        const std::size_t filtered_size = (row_bytes + 1) * view.height;
        RowFilter filter(row_bytes, bpp);
        // Written in full before it is read: no need to clear it first.
        auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(filtered_size);
        for (std::uint32_t y = 0; y < view.height; ++y) {
            convert_row(view.row(y), view.width, rgba, filter.current());
            filter.filter(filtered.get() + std::size_t{y} * (row_bytes + 1));
        }
        std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
            libdeflate_alloc_compressor(kStandardLevel));
        if (!compressor) return fail(CoreError::encode("compressor allocation failed"));
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
        packed = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
        const std::size_t n = libdeflate_zlib_compress(compressor.get(), filtered.get(),
                                                       filtered_size, packed.get(), bound);
        if (n == 0) return fail(CoreError::encode("compression failed"));
        filtered.reset();
        const std::span<const std::uint8_t> stream(packed.get(), n);
        pieces.push_back({stream, chunk_crcs(stream)});
    }

    std::size_t stream_size = 0, chunks = 0;
    for (const Piece& p : pieces) stream_size += p.bytes.size(), chunks += p.crcs.size();
    stream_size += tail.size(), chunks += 1;
    std::vector<std::uint8_t> out(kPngSignature.begin(), kPngSignature.end());
    out.reserve(out.size() + 64 + stream_size + chunks * 12);
    std::uint8_t ihdr[13];
    store_be32(ihdr, view.width);
    store_be32(ihdr + 4, view.height);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = rgba ? kColourTypeRgba : kColourTypeRgb;
    ihdr[10] = 0;  // compression
    ihdr[11] = 0;  // filter method
    ihdr[12] = 0;  // no interlace
    write_png_chunk(out, "IHDR", ihdr);
    const std::uint8_t perceptual = 0;
    write_png_chunk(out, "sRGB", {&perceptual, 1});
    write_idat_chunks(out, pieces, tail);
    write_png_chunk(out, "IEND", {});
    return out;
}

// ---------------------------------------------------------------------------------------------
// Decoder: libpng, with the pixel limit checked before the pixel buffer exists and libpng's own
// allocations counted against a fixed budget.

struct DecodeState {
    std::span<const std::uint8_t> input;
    std::size_t pos = 0;
    std::uint64_t max_pixels = 0;
    std::uint64_t decoder_bytes = 0;  // live allocations made by libpng
    std::string error;
    bool too_large = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int colour_type = 0;
    std::size_t row_bytes = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
};

// Each allocation carries its size in a header so that frees can be counted.
constexpr std::size_t kAllocHeader = alignof(std::max_align_t);

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
    auto* st = static_cast<DecodeState*>(png_get_mem_ptr(png));
    if (size > kPngDecoderMemoryLimit || st->decoder_bytes + size > kPngDecoderMemoryLimit) {
        return nullptr;  // libpng reports "Out of memory" through png_error
    }
    auto* block = static_cast<std::uint8_t*>(std::malloc(size + kAllocHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    st->decoder_bytes += size;
    return block + kAllocHeader;
}

void counted_free(png_structp png, png_voidp ptr) {
    if (ptr == nullptr) return;
    auto* block = static_cast<std::uint8_t*>(ptr) - kAllocHeader;
    png_alloc_size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    auto* st = static_cast<DecodeState*>(png_get_mem_ptr(png));
    st->decoder_bytes -= size;
    std::free(block);
}

[[noreturn]] void on_png_error(png_structp png, png_const_charp msg) {
    auto* st = static_cast<DecodeState*>(png_get_error_ptr(png));
    if (st->error.empty()) st->error = msg != nullptr ? msg : "unknown error";
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, png_size_t len) {
    auto* st = static_cast<DecodeState*>(png_get_io_ptr(png));
    if (st->input.size() - st->pos < len) png_error(png, "Read Error: truncated file");
    std::memcpy(out, st->input.data() + st->pos, len);
    st->pos += len;
}

// Allocates the pixel buffer and the row table; false (with st.error) when memory is short.
// Runs outside the longjmp frame so that C++ objects are never skipped by a jump.
bool allocate_pixels(DecodeState& st) {
    if (st.height != 0 && st.row_bytes > SIZE_MAX / st.height) {
        st.error = "out of memory";
        return false;
    }
    try {
        st.pixels.assign(st.row_bytes * st.height, 0);
        st.rows.resize(st.height);
        for (std::uint32_t y = 0; y < st.height; ++y) {
            st.rows[y] = st.pixels.data() + std::size_t{y} * st.row_bytes;
        }
        return true;
    } catch (const std::bad_alloc&) {
        st.error = "out of memory";
        return false;
    }
}

// DEFLATE gives at most 1032 bytes for each byte it reads (a 258-byte match in two one-bit codes),
// so the file's length bounds what its image data can hold: a header that claims more pixel bytes
// than that is refused before its pixel buffer is allocated.
constexpr std::uint64_t kMaxInflateRatio = 1032;

bool data_can_hold_pixels(png_structp png, png_infop info, const DecodeState& st) {
    const std::uint64_t bits_per_pixel =
        std::uint64_t{png_get_bit_depth(png, info)} * png_get_channels(png, info);
    const std::uint64_t pixel_bytes = (std::uint64_t{st.width} * bits_per_pixel + 7) / 8;
    // Each row of a plain image starts with its filter byte; the seven passes of an interlaced
    // one hold at least the pixels' bits.
    const std::uint64_t least =
        png_get_interlace_type(png, info) == PNG_INTERLACE_NONE
            ? (pixel_bytes + 1) * st.height
            : (std::uint64_t{st.width} * st.height * bits_per_pixel + 7) / 8;
    return least <= std::uint64_t{st.input.size()} * kMaxInflateRatio;
}

// Only trivially destructible locals live in the frames libpng may jump out of.
bool read_header(png_structp png, png_infop info, DecodeState& st) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, kPngDecoderMemoryLimit);
    png_set_read_fn(png, &st, on_png_read);
    png_read_info(png, info);
    st.width = png_get_image_width(png, info);
    st.height = png_get_image_height(png, info);
    if (std::uint64_t{st.width} * st.height > st.max_pixels) {
        st.too_large = true;
        return false;
    }
    if (!data_can_hold_pixels(png, info, st)) {
        st.error = "image data too short for its size";
        return false;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    st.colour_type = png_get_color_type(png, info);
    st.row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool read_pixels(png_structp png, png_infop, DecodeState& st) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, st.rows.data());
    return true;
}

Result<Image> to_bgra(DecodeState& st) {
    const std::uint32_t w = st.width, h = st.height;
    const std::size_t packed = std::size_t{w} * 4;
    if (st.colour_type == PNG_COLOR_TYPE_RGBA && st.row_bytes == packed) {
        std::uint8_t* p = st.pixels.data();
        for (std::size_t i = 0; i + 3 < st.pixels.size(); i += 4) std::swap(p[i], p[i + 2]);
        st.rows.clear();
        return image_from_raw(w, h, std::move(st.pixels));
    }
    std::size_t channels = 0;
    switch (st.colour_type) {
        case PNG_COLOR_TYPE_GRAY:
            channels = 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            channels = 2;
            break;
        case PNG_COLOR_TYPE_RGB:
            channels = 3;
            break;
        case PNG_COLOR_TYPE_RGBA:
            channels = 4;
            break;
        case PNG_COLOR_TYPE_PALETTE:
            return fail(CoreError::decode("unexpanded palette"));
        default:
            return fail(CoreError::decode("unsupported colour type"));
    }
    std::vector<std::uint8_t> out;
    try {
        out.assign(packed * h, 0);
    } catch (const std::bad_alloc&) {
        return fail(CoreError::decode("out of memory"));
    }
    const std::size_t rows =
        std::min<std::size_t>(st.row_bytes ? st.pixels.size() / st.row_bytes : 0, h);
    const std::size_t cols = std::min<std::size_t>(st.row_bytes / channels, w);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* s = st.pixels.data() + y * st.row_bytes;
        std::uint8_t* d = out.data() + y * packed;
        for (std::size_t x = 0; x < cols; ++x, s += channels, d += 4) {
            switch (channels) {
                case 1:
                    d[0] = d[1] = d[2] = s[0], d[3] = 255;
                    break;
                case 2:
                    d[0] = d[1] = d[2] = s[0], d[3] = s[1];
                    break;
                case 3:
                    d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
                    break;
                default:
                    d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
                    break;
            }
        }
    }
    std::vector<std::uint8_t>().swap(st.pixels);
    return image_from_raw(w, h, std::move(out));
}

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() {
        if (png != nullptr) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const ImageView& view, bool fast, unsigned threads) {
    if (std::uint64_t{view.width} * view.height > kMaxPngPixels) {
        return fail(CoreError::too_large(view.width, view.height));
    }
    if (view.width == 0) return fail(CoreError::encode("Zero width not allowed"));
    if (view.height == 0) return fail(CoreError::encode("Zero height not allowed"));
    if (!view.well_formed()) return fail(CoreError::encode("view rows outside its buffer"));
    try {
        return encode_png_unchecked(view, fast, threads);
    } catch (const std::bad_alloc&) {
        return fail(CoreError::encode("out of memory"));
    }
}

void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                     std::span<const std::uint8_t> data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.begin() + 4);
    out.insert(out.end(), data.begin(), data.end());
    append_be32(out, libdeflate_crc32(0, out.data() + type_at, out.size() - type_at));
}

Result<Image> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    DecodeState st;
    st.input = bytes;
    st.max_pixels = max_pixels;
    if (bytes.size() < kPngSignature.size() ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return fail(CoreError::decode("Not a PNG file"));
    }
    ReadStructs rs;
    rs.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &st, on_png_error, on_png_warning, &st,
                                      counted_malloc, counted_free);
    if (rs.png == nullptr) return fail(CoreError::decode("decoder allocation failed"));
    rs.info = png_create_info_struct(rs.png);
    if (rs.info == nullptr) return fail(CoreError::decode("decoder allocation failed"));

    if (!read_header(rs.png, rs.info, st)) {
        if (st.too_large) return fail(CoreError::too_large(st.width, st.height));
        return fail(CoreError::decode(st.error));
    }
    if (!allocate_pixels(st)) return fail(CoreError::decode(st.error));
    if (!read_pixels(rs.png, rs.info, st)) return fail(CoreError::decode(st.error));
    return to_bgra(st);
}

}  // namespace zv::core
