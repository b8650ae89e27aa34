#include "zv-encode/deflate_parts.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace zv::encode {

namespace {

constexpr int kMaxCodeBits = 15;
constexpr int kFastBits = 9;
constexpr int kEndOfBlock = 256;

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bits of the stream, least significant first, through a 64-bit accumulator. Reading past the
// end gives zero bits and is seen by past_end().
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> in) : m_in(in) {}

    std::uint32_t peek(int n) {
        if (m_count < n) refill();
        return static_cast<std::uint32_t>(m_acc & ((std::uint64_t{1} << n) - 1));
    }
    void drop(int n) {
        m_acc >>= n;
        m_count -= n;
    }
    std::uint32_t take(int n) {
        const std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    std::uint64_t position() const { return std::uint64_t{m_next} * 8 - std::uint64_t(m_count); }
    bool past_end() const { return position() > std::uint64_t{m_in.size()} * 8; }
    // Skips to the next byte boundary, then `bytes` whole bytes.
    void skip_to_byte(std::size_t bytes) {
        m_next = static_cast<std::size_t>((position() + 7) / 8) + bytes;
        m_acc = 0;
        m_count = 0;
    }

private:
    void refill() {
        while (m_count <= 56) {
            const std::uint64_t b = m_next < m_in.size() ? m_in[m_next] : 0;
            m_acc |= b << m_count;
            m_count += 8;
            ++m_next;
        }
    }

    std::span<const std::uint8_t> m_in;
    std::uint64_t m_acc = 0;
    int m_count = 0;
    std::size_t m_next = 0;
};

// A canonical Huffman code for decoding: the codes of up to kFastBits bits through a table
// indexed by the next bits, longer ones by walking the counts per length.
class Huffman {
public:
    // False for lengths that over-subscribe the code.
    bool build(const std::uint8_t* lengths, int n) {
        m_count.fill(0);
        for (int s = 0; s < n; ++s) ++m_count[lengths[s]];
        m_count[0] = 0;
        int left = 1;
        for (int len = 1; len <= kMaxCodeBits; ++len) {
            left = left * 2 - m_count[std::size_t(len)];
            if (left < 0) return false;
        }
        std::array<std::uint16_t, kMaxCodeBits + 2> offset{};
        for (int len = 1; len <= kMaxCodeBits; ++len)
            offset[std::size_t(len + 1)] =
                std::uint16_t(offset[std::size_t(len)] + m_count[std::size_t(len)]);
        for (int s = 0; s < n; ++s) {
            if (lengths[s] != 0) m_symbol[offset[lengths[s]]++] = std::uint16_t(s);
        }
        // The table: for each code of up to kFastBits bits, every index whose low bits are the
        // code (bit-reversed, as the stream holds it) gives the symbol and length.
        m_fast.fill(0);
        std::uint32_t code = 0;
        int index = 0;
        for (int len = 1; len <= kFastBits; ++len) {
            for (int k = 0; k < m_count[std::size_t(len)]; ++k, ++code, ++index) {
                std::uint32_t reversed = 0;
                for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
                const std::uint16_t entry = std::uint16_t(m_symbol[std::size_t(index)] << 4 | len);
                for (std::uint32_t fill = reversed; fill < (1u << kFastBits); fill += 1u << len)
                    m_fast[fill] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol, or -1 for bits that are no code.
    int decode(BitReader& in) const {
        const std::uint32_t bits = in.peek(kMaxCodeBits);
        const std::uint16_t entry = m_fast[bits & ((1u << kFastBits) - 1)];
        if (entry != 0) {
            in.drop(entry & 0xF);
            return entry >> 4;
        }
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxCodeBits; ++len) {
            code |= static_cast<int>((bits >> (len - 1)) & 1);
            const int count = m_count[std::size_t(len)];
            if (code - first < count) {
                in.drop(len);
                return m_symbol[std::size_t(index + code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<std::uint16_t, kMaxCodeBits + 1> m_count{};
    std::array<std::uint16_t, 288> m_symbol{};
    std::array<std::uint16_t, 1u << kFastBits> m_fast{};
};

// The codes of a dynamic block's header; false for a damaged header.
bool read_dynamic_codes(BitReader& in, Huffman& lit, Huffman& dist) {
    const int hlit = static_cast<int>(in.take(5)) + 257;
    const int hdist = static_cast<int>(in.take(5)) + 1;
    const int hclen = static_cast<int>(in.take(4)) + 4;
    if (hlit > 286 || hdist > 30) return false;
    std::uint8_t cl_lengths[19] = {};
    for (int i = 0; i < hclen; ++i) cl_lengths[kCodeLengthOrder[i]] = std::uint8_t(in.take(3));
    Huffman cl;
    if (!cl.build(cl_lengths, 19)) return false;
    std::uint8_t lengths[286 + 30] = {};
    for (int i = 0; i < hlit + hdist;) {
        const int sym = cl.decode(in);
        if (sym < 0 || in.past_end()) return false;
        if (sym < 16) {
            lengths[i++] = std::uint8_t(sym);
            continue;
        }
        std::uint8_t value = 0;
        int repeat = 0;
        if (sym == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(in.take(2));
        } else if (sym == 17) {
            repeat = 3 + static_cast<int>(in.take(3));
        } else {
            repeat = 11 + static_cast<int>(in.take(7));
        }
        if (i + repeat > hlit + hdist) return false;
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    if (lengths[kEndOfBlock] == 0) return false;
    return lit.build(lengths, hlit) && dist.build(lengths + hlit, hdist);
}

// Walks the symbols of one block up to its end-of-block code.
bool skip_symbols(BitReader& in, const Huffman& lit, const Huffman& dist) {
    for (;;) {
        const int sym = lit.decode(in);
        if (sym < 0 || in.past_end()) return false;
        if (sym < kEndOfBlock) continue;
        if (sym == kEndOfBlock) return true;
        if (sym > 285) return false;
        in.take(kLengthExtra[sym - 257]);
        const int d = dist.decode(in);
        if (d < 0 || d >= 30) return false;
        in.take(kDistExtra[d]);
    }
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One part as raw DEFLATE; empty when compression fails.
std::vector<std::uint8_t> compress_part(std::span<const std::uint8_t> data, int level) {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
    if (!c) return {};
    const std::size_t bound = libdeflate_deflate_compress_bound(c.get(), data.size());
    // Far above what the parts compress to: an uninitialised buffer, copied out.
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bound]);
    const std::size_t n =
        libdeflate_deflate_compress(c.get(), data.data(), data.size(), buffer.get(), bound);
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + n);
}

// Marks the last block of `raw` as not final and ends the stream with an empty stored block,
// on a byte boundary. False when the stream cannot be walked.
bool make_continuable(std::vector<std::uint8_t>& raw) {
    const auto last = find_final_block(raw);
    if (!last) return false;
    raw[last->header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (last->header_bit % 8)));
    // The bits after the end-of-block code are cleared; the stored block's three header bits
    // (not final, stored) follow it, then the byte boundary, LEN 0 and NLEN 0xFFFF.
    const std::uint64_t header_end = last->end_bit + 3;
    raw.resize(static_cast<std::size_t>((header_end + 7) / 8), 0);
    const unsigned used = static_cast<unsigned>(last->end_bit % 8);
    if (used != 0) raw[last->end_bit / 8] &= static_cast<std::uint8_t>((1u << used) - 1);
    for (std::size_t i = static_cast<std::size_t>((last->end_bit + 7) / 8); i < raw.size(); ++i)
        raw[i] = 0;
    for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) raw.push_back(b);
    return true;
}

}  // namespace

std::optional<FinalBlock> find_final_block(std::span<const std::uint8_t> raw) {
    BitReader in(raw);
    Huffman lit, dist;
    for (;;) {
        const std::uint64_t header = in.position();
        const bool final_block = in.take(1) != 0;
        const std::uint32_t type = in.take(2);
        if (in.past_end()) return std::nullopt;
        if (type == 0) {
            in.skip_to_byte(0);
            const std::uint32_t len = in.take(16);
            const std::uint32_t nlen = in.take(16);
            if (in.past_end() || (len ^ 0xFFFF) != nlen) return std::nullopt;
            in.skip_to_byte(len);
        } else if (type == 1) {
            static const auto fixed = [] {
                std::array<Huffman, 2> codes;
                std::uint8_t lengths[288];
                std::fill(lengths, lengths + 144, 8);
                std::fill(lengths + 144, lengths + 256, 9);
                std::fill(lengths + 256, lengths + 280, 7);
                std::fill(lengths + 280, lengths + 288, 8);
                codes[0].build(lengths, 288);
                std::fill(lengths, lengths + 30, 5);
                codes[1].build(lengths, 30);
                return codes;
            }();
            if (!skip_symbols(in, fixed[0], fixed[1])) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic_codes(in, lit, dist) || !skip_symbols(in, lit, dist))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.past_end()) return std::nullopt;
        if (final_block) return FinalBlock{header, in.position()};
    }
}

std::optional<std::vector<std::uint8_t>> zlib_compress_in_parts(std::span<const std::uint8_t> data,
                                                                int level, unsigned threads) {
    if (level < 0 || level > 12) return std::nullopt;
    const std::size_t parts = std::clamp<std::size_t>(
        std::min<std::size_t>(threads, data.size() / kMinDeflatePartBytes), 1, 64);
    const std::size_t each = (data.size() + parts - 1) / parts;
    std::vector<std::vector<std::uint8_t>> out(parts);
    std::atomic<bool> failed = false;
    const auto run = [&](std::size_t i) {
        try {
            const std::size_t begin = std::min(data.size(), i * each);
            const std::size_t end = std::min(data.size(), begin + each);
            out[i] = compress_part(data.subspan(begin, end - begin), level);
            if (out[i].empty() || (i + 1 < parts && !make_continuable(out[i]))) failed = true;
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    };
    {
        std::vector<std::jthread> workers;
        std::vector<std::size_t> here{0};
        for (std::size_t i = 1; i < parts; ++i) {
            try {
                workers.emplace_back(run, i);
            } catch (const std::system_error&) {
                here.push_back(i);  // no thread to be had: compressed here instead
            }
        }
        for (const std::size_t i : here) run(i);
    }
    if (failed) return std::nullopt;
    std::size_t total = 6;
    for (const auto& p : out) total += p.size();
    std::vector<std::uint8_t> stream;
    stream.reserve(total);
    stream.push_back(0x78);  // deflate, 32 KiB window
    stream.push_back(0xDA);  // maximum compression, no dictionary
    for (auto& p : out) {
        stream.insert(stream.end(), p.begin(), p.end());
        std::vector<std::uint8_t>().swap(p);
    }
    const std::uint32_t adler = libdeflate_adler32(1, data.data(), data.size());
    for (int s = 24; s >= 0; s -= 8) stream.push_back(static_cast<std::uint8_t>(adler >> s));
    return stream;
}

}  // namespace zv::encode
