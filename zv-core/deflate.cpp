#include "zv-core/deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace zv::core {

namespace {

constexpr std::size_t kWindowSize = 32768;
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr int kHashBits = 15;
constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kMaxMatch = 258;
// The farthest a match of kMinMatch bytes is taken from.
constexpr std::uint64_t kShortMatchReach = 8192;
constexpr std::size_t kInsertWithinMatch = 64;
constexpr std::size_t kLazyBelow = 32;
constexpr int kSkipShift = 5;
constexpr std::uint32_t kHashMultiplier = 0x9E3779B1u;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxCodeLengthBits = 7;
constexpr std::uint32_t kMatchFlag = 0x80000000u;
constexpr int kEndOfBlock = 256;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

struct Tables {
    std::array<std::uint8_t, 256> length_code{};  // by length - 3
    std::array<std::uint8_t, 256> dist_small{};   // by distance - 1, below 256
    std::array<std::uint8_t, 256> dist_large{};   // by (distance - 1) >> 7
    constexpr Tables() {
        for (int c = 0; c < 29; ++c) {
            const int end = c == 28 ? 259 : kLengthBase[c] + (1 << kLengthExtra[c]);
            for (int len = kLengthBase[c]; len < end && len <= 258; ++len) {
                length_code[std::size_t(len - 3)] = std::uint8_t(c);
            }
        }
        for (int c = 0; c < 30; ++c) {
            const int end = kDistBase[c] + (1 << kDistExtra[c]);
            for (int d = kDistBase[c]; d < end; ++d) {
                if (d - 1 < 256)
                    dist_small[std::size_t(d - 1)] = std::uint8_t(c);
                else
                    dist_large[std::size_t((d - 1) >> 7)] = std::uint8_t(c);
            }
        }
    }
};
constexpr Tables kTables;

inline int dist_code(std::uint32_t dist) {
    return dist <= 256 ? kTables.dist_small[dist - 1] : kTables.dist_large[(dist - 1) >> 7];
}

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Length of the common run of a and b, at most `max` bytes. Reads up to 7 bytes past a + max,
// which the window leaves room for.
inline std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
    for (std::size_t n = 0; n < max; n += 8) {
        const std::uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) return std::min(max, n + std::size_t(std::countr_zero(x) / 8));
    }
    return max;
}

// Code lengths (at most `limit` bits) for the given symbol counts: a Huffman code, with lengths
// beyond the limit folded back while keeping the code complete.
void build_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lengths) {
    std::fill(lengths, lengths + n, 0);
    std::array<int, 288> order{};
    int m = 0;
    for (int s = 0; s < n; ++s) {
        if (freq[s] > 0) order[std::size_t(m++)] = s;
    }
    if (m == 0) return;
    if (m == 1) {
        lengths[order[0]] = 1;
        return;
    }
    std::stable_sort(order.begin(), order.begin() + m,
                     [&](int a, int b) { return freq[a] < freq[b]; });
    // Two-queue Huffman construction over leaves sorted by weight.
    std::array<std::uint64_t, 576> weight{};
    std::array<int, 576> parent{};
    for (int i = 0; i < m; ++i) weight[std::size_t(i)] = freq[order[std::size_t(i)]];
    int leaf = 0, inner = m, next = m;
    const auto take = [&]() {
        if (leaf < m &&
            (inner >= next || weight[std::size_t(leaf)] <= weight[std::size_t(inner)])) {
            return leaf++;
        }
        return inner++;
    };
    for (; next < 2 * m - 1; ++next) {
        const int a = take(), b = take();
        weight[std::size_t(next)] = weight[std::size_t(a)] + weight[std::size_t(b)];
        parent[std::size_t(a)] = parent[std::size_t(b)] = next;
    }
    std::array<int, 576> depth{};
    depth[std::size_t(2 * m - 2)] = 0;
    for (int i = 2 * m - 3; i >= 0; --i)
        depth[std::size_t(i)] = depth[std::size_t(parent[std::size_t(i)])] + 1;

    std::array<int, 577> count{};
    int max_depth = 0;
    for (int i = 0; i < m; ++i) {
        ++count[std::size_t(depth[std::size_t(i)])];
        max_depth = std::max(max_depth, depth[std::size_t(i)]);
    }
    for (int i = max_depth; i > limit; --i) {
        while (count[std::size_t(i)] > 0) {
            int j = i - 2;
            while (count[std::size_t(j)] == 0) --j;
            count[std::size_t(i)] -= 2;
            count[std::size_t(i - 1)] += 1;
            count[std::size_t(j + 1)] += 2;
            count[std::size_t(j)] -= 1;
        }
    }
    // The most frequent symbols take the shortest lengths.
    int idx = m - 1;
    for (int len = 1; len <= std::min(max_depth, limit); ++len) {
        for (int k = 0; k < count[std::size_t(len)]; ++k)
            lengths[order[std::size_t(idx--)]] = std::uint8_t(len);
    }
}

// Canonical codes for the lengths, bit-reversed for writing least significant bit first.
void build_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
    std::array<std::uint16_t, 16> count{}, next{};
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    std::uint16_t code = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
        code = std::uint16_t((code + count[std::size_t(len - 1)]) << 1);
        next[std::size_t(len)] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0) {
            codes[s] = 0;
            continue;
        }
        std::uint16_t c = next[std::size_t(len)]++;
        std::uint16_t r = 0;
        for (int i = 0; i < len; ++i) r = std::uint16_t(r << 1 | ((c >> i) & 1));
        codes[s] = r;
    }
}

// Makes sure a code has at least two symbols, so that every decoder takes it as complete.
void ensure_two_symbols(std::uint32_t* freq, int n) {
    int used = 0;
    for (int s = 0; s < n; ++s) used += freq[s] > 0;
    for (int s = 0; s < n && used < 2; ++s) {
        if (freq[s] == 0) freq[s] = 1, ++used;
    }
}

}  // namespace

void FastDeflate::BitWriter::start(std::size_t bytes) {
    if (bytes > capacity) {
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
        capacity = bytes;
    }
    at = buffer.get();
}

void FastDeflate::BitWriter::drain() {
    out->insert(out->end(), buffer.get(), at);
    at = buffer.get();
}

inline void FastDeflate::BitWriter::put(std::uint32_t value, int count) {
    acc |= std::uint64_t{value} << bits;
    bits += count;
    if (bits >= 32) {
        const std::uint32_t low = static_cast<std::uint32_t>(acc);
        const std::uint8_t b[4] = {std::uint8_t(low), std::uint8_t(low >> 8),
                                   std::uint8_t(low >> 16), std::uint8_t(low >> 24)};
        std::memcpy(at, b, 4);
        at += 4;
        acc >>= 32;
        bits -= 32;
    }
}

void FastDeflate::BitWriter::align() {
    while (bits > 0) {
        out->push_back(std::uint8_t(acc));
        acc >>= 8;
        bits = std::max(bits - 8, 0);
    }
    acc = 0;
}

FastDeflate::FastDeflate(std::vector<std::uint8_t>& out, std::size_t row_size, std::size_t bpp,
                         Part part)
    : m_out(&out),
      m_row_size(row_size),
      m_bpp(bpp),
      m_part(part),
      m_chunk(std::max(kChunkBytes, row_size)),
      m_window(kWindowSize + m_chunk + row_size + 8, 0),
      m_hash(std::size_t{1} << kHashBits, 0) {
    m_symbols.reserve(m_chunk + 1);
    begin_part();
}

void FastDeflate::restart(std::vector<std::uint8_t>& out, Part part) {
    m_out = &out;
    m_part = part;
    // The hash table keeps its entries: the new part's offsets start beyond the farthest match
    // from any of them, so find_match takes none.
    m_base += m_fill + kWindowSize + 1;
    m_history = 0;
    m_fill = 0;
    m_adler = 1;
    m_finished = false;
    m_symbols.clear();
    std::fill(std::begin(m_lit_freq), std::end(m_lit_freq), 0);
    std::fill(std::begin(m_dist_freq), std::end(m_dist_freq), 0);
    m_bits.acc = 0;
    m_bits.bits = 0;
    begin_part();
}

void FastDeflate::begin_part() {
    if (m_part == Part::Whole) {
        m_out->push_back(0x78);  // deflate, 32 KiB window
        m_out->push_back(0x01);  // fastest compression, no dictionary
    }
    m_bits.out = m_out;
}

std::uint8_t* FastDeflate::next_row() { return m_window.data() + m_fill; }

void FastDeflate::commit_row() {
    m_adler = libdeflate_adler32(m_adler, m_window.data() + m_fill, m_row_size);
    m_fill += m_row_size;
    if (m_fill - m_history >= m_chunk) encode_pending(false);
}

void FastDeflate::finish() {
    if (m_finished) return;
    m_finished = true;
    if (m_part == Part::Segment) {
        // An empty stored block: three header bits, then the byte boundary, LEN 0 and NLEN.
        encode_pending(false);
        m_bits.start(8);
        m_bits.put(0, 3);
        m_bits.drain();
        m_bits.align();
        for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) m_out->push_back(b);
        return;
    }
    encode_pending(true);
    m_bits.align();
    if (m_part == Part::Whole) {
        for (int s = 24; s >= 0; s -= 8) m_out->push_back(std::uint8_t(m_adler >> s));
    }
}

void FastDeflate::encode_pending(bool final_block) {
    parse(m_history, m_fill);
    write_block(final_block);
    const std::size_t keep = std::min(kWindowSize, m_fill);
    std::memmove(m_window.data(), m_window.data() + (m_fill - keep), keep);
    m_base += m_fill - keep;
    m_history = keep;
    m_fill = keep;
}

FastDeflate::Match FastDeflate::find_match(std::size_t i, std::size_t end) {
    Match best;
    const std::size_t avail = end - i;
    if (avail < kMinMatch) return best;
    const std::uint8_t* w = m_window.data();
    const std::size_t max = std::min(avail, kMaxMatch);
    const std::uint32_t head = load32(w + i);
    // Where filtered pictures repeat: a run, the pixel to the left, the row above.
    const std::size_t near[3] = {1, m_bpp, m_row_size};
    for (const std::size_t d : near) {
        if (d > i || d > kWindowSize || load32(w + i - d) != head) continue;
        const std::size_t len = match_length(w + i, w + i - d, max);
        if (len > best.length) best = {len, d};
        if (len == max) break;
    }
    const std::uint32_t h = (head * kHashMultiplier) >> (32 - kHashBits);
    const std::uint64_t pos = m_base + i;
    const std::uint32_t prev = m_hash[h];
    m_hash[h] = static_cast<std::uint32_t>(pos + 1);
    if (best.length < max && prev != 0) {
        const std::uint64_t d = pos - (prev - 1);
        if (d > 0 && d <= kWindowSize && d <= i && load32(w + i - d) == head) {
            // Four bytes from far away cost about what four literals cost, and in noisy data
            // (photographs) they turn up by chance and make the literal code worse.
            const std::size_t len = match_length(w + i, w + i - d, max);
            if (len > best.length && (len > kMinMatch || d <= kShortMatchReach))
                best = {len, std::size_t(d)};
        }
    }
    return best;
}

void FastDeflate::parse(std::size_t begin, std::size_t end) {
    const std::uint8_t* w = m_window.data();
    std::size_t i = begin;
    Match m = i < end ? find_match(i, end) : Match{};
    std::size_t misses = 0;  // literals since the last match
    while (i < end) {
        if (m.length < kMinMatch) {
            // Where nothing has matched for a while (photographs, noise), the search steps over
            // more and more bytes, which are written as literals.
            const std::size_t step = 1 + (misses >> kSkipShift);
            for (std::size_t k = 0; k < step && i < end; ++k, ++i) {
                ++m_lit_freq[w[i]];
                m_symbols.push_back(w[i]);
            }
            misses += step;
            if (i < end) m = find_match(i, end);
            continue;
        }
        misses = 0;
        // One step of lazy matching: a longer match starting at the next byte wins over this one.
        if (m.length < kLazyBelow && i + 1 < end) {
            const Match next = find_match(i + 1, end);
            if (next.length > m.length) {
                ++m_lit_freq[w[i]];
                m_symbols.push_back(w[i]);
                ++i;
                m = next;
                continue;
            }
        }
        add_match(m);
        // Positions inside a short match join the hash table too: they are where the next
        // repetitions of small patterns start.
        if (m.length <= kInsertWithinMatch) {
            const std::size_t stop = std::min(i + m.length, end - std::min<std::size_t>(end, 3));
            for (std::size_t k = i + 2; k < stop; ++k) {
                m_hash[(load32(w + k) * kHashMultiplier) >> (32 - kHashBits)] =
                    static_cast<std::uint32_t>(m_base + k + 1);
            }
        }
        i += m.length;
        // A match as long as there are goes on at the same distance while the data repeats
        // (flat areas, rows repeating the one above), with no search in between.
        if (m.length == kMaxMatch) {
            while (end - i >= kMaxMatch) {
                if (m.distance != 1 && match_length(w + i, w + i - 1, kMaxMatch) == kMaxMatch)
                    m.distance = 1;  // a run: the shortest distance code there is
                else if (match_length(w + i, w + i - m.distance, kMaxMatch) != kMaxMatch)
                    break;
                add_match(m);
                i += kMaxMatch;
            }
        }
        if (i < end) m = find_match(i, end);
    }
}

inline void FastDeflate::add_match(const Match& m) {
    const int lc = kTables.length_code[m.length - 3];
    ++m_lit_freq[257 + lc];
    ++m_dist_freq[dist_code(std::uint32_t(m.distance))];
    m_symbols.push_back(kMatchFlag | std::uint32_t(m.length - 3) << 16 |
                        std::uint32_t(m.distance - 1));
}

void FastDeflate::write_block(bool final_block) {
    m_lit_freq[kEndOfBlock] = 1;
    ensure_two_symbols(m_lit_freq, 286);
    ensure_two_symbols(m_dist_freq, 30);
    std::uint8_t lit_len[286], dist_len[30];
    build_lengths(m_lit_freq, 286, kMaxCodeBits, lit_len);
    build_lengths(m_dist_freq, 30, kMaxCodeBits, dist_len);
    std::uint16_t lit_code[286], dist_code_bits[30];
    build_codes(lit_len, 286, lit_code);
    build_codes(dist_len, 30, dist_code_bits);

    int hlit = 286, hdist = 30;
    while (hlit > 257 && lit_len[hlit - 1] == 0) --hlit;
    while (hdist > 1 && dist_len[hdist - 1] == 0) --hdist;

    // The code lengths, run-length coded with the code-length alphabet.
    std::uint8_t all[316];
    std::memcpy(all, lit_len, std::size_t(hlit));
    std::memcpy(all + hlit, dist_len, std::size_t(hdist));
    const int total = hlit + hdist;
    struct ClSym {
        std::uint8_t sym, extra;
    };
    std::vector<ClSym> cl;
    std::uint32_t cl_freq[19] = {};
    for (int i = 0; i < total;) {
        const std::uint8_t v = all[i];
        int run = 1;
        while (i + run < total && all[i + run] == v) ++run;
        int left = run;
        if (v == 0) {
            while (left >= 11) {
                const int k = std::min(left, 138);
                cl.push_back({18, std::uint8_t(k - 11)}), ++cl_freq[18], left -= k;
            }
            if (left >= 3) cl.push_back({17, std::uint8_t(left - 3)}), ++cl_freq[17], left = 0;
        } else {
            cl.push_back({v, 0}), ++cl_freq[v], --left;
            while (left >= 3) {
                const int k = std::min(left, 6);
                cl.push_back({16, std::uint8_t(k - 3)}), ++cl_freq[16], left -= k;
            }
        }
        for (; left > 0; --left) cl.push_back({v, 0}), ++cl_freq[v];
        i += run;
    }
    std::uint8_t cl_len[19];
    std::uint16_t cl_code[19];
    build_lengths(cl_freq, 19, kMaxCodeLengthBits, cl_len);
    build_codes(cl_len, 19, cl_code);
    int hclen = 19;
    while (hclen > 4 && cl_len[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

    BitWriter& b = m_bits;
    // Header, code lengths and at most 15 + 5 + 15 + 13 bits per symbol.
    b.start(512 + cl.size() * 2 + (m_symbols.size() + 1) * 6);
    b.put(final_block ? 1 : 0, 1);
    b.put(2, 2);  // dynamic Huffman codes
    b.put(std::uint32_t(hlit - 257), 5);
    b.put(std::uint32_t(hdist - 1), 5);
    b.put(std::uint32_t(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) b.put(cl_len[kCodeLengthOrder[i]], 3);
    for (const ClSym& s : cl) {
        b.put(cl_code[s.sym], cl_len[s.sym]);
        if (s.sym == 16)
            b.put(s.extra, 2);
        else if (s.sym == 17)
            b.put(s.extra, 3);
        else if (s.sym == 18)
            b.put(s.extra, 7);
    }

    for (const std::uint32_t s : m_symbols) {
        if ((s & kMatchFlag) == 0) {
            b.put(lit_code[s], lit_len[s]);
            continue;
        }
        const std::uint32_t len = ((s >> 16) & 0xFF) + 3;
        const std::uint32_t dist = (s & 0xFFFF) + 1;
        const int lc = kTables.length_code[len - 3];
        b.put(std::uint32_t(lit_code[257 + lc]) | (len - kLengthBase[lc]) << lit_len[257 + lc],
              lit_len[257 + lc] + kLengthExtra[lc]);
        const int dc = dist_code(dist);
        b.put(std::uint32_t(dist_code_bits[dc]) | (dist - kDistBase[dc]) << dist_len[dc],
              dist_len[dc] + kDistExtra[dc]);
    }
    b.put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
    b.drain();

    m_symbols.clear();
    std::fill(std::begin(m_lit_freq), std::end(m_lit_freq), 0);
    std::fill(std::begin(m_dist_freq), std::end(m_dist_freq), 0);
}

std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::uint64_t len_b) {
    constexpr std::uint64_t kBase = 65521;
    const std::uint64_t rem = len_b % kBase;
    const std::uint64_t a1 = adler_a & 0xFFFF, b1 = adler_a >> 16;
    const std::uint64_t a2 = adler_b & 0xFFFF, b2 = adler_b >> 16;
    // A's sums continue through B: s1 = a1 + a2 - 1, s2 = b1 + b2 + rem * a1 - rem (mod base).
    const std::uint64_t s1 = (a1 + a2 + kBase - 1) % kBase;
    const std::uint64_t s2 = (b1 + b2 + rem * a1 % kBase + kBase - rem) % kBase;
    return static_cast<std::uint32_t>(s2 << 16 | s1);
}

}  // namespace zv::core
