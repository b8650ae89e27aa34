/*
 * Checks a compressor that splits its input into parts for several threads, and a search for the
 * last block of a raw DEFLATE stream. The first test compresses each input at four thread counts,
 * inflates the result with both zlib and libdeflate, compares the bytes, and then counts the
 * markers left between parts. The second builds raw streams with libdeflate and checks the bit
 * positions the search reports, then damages the streams and expects no result. Random data comes
 * from fixed seeds, so a failure repeats.
 */
#include "zv-encode/deflate_parts.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/inflate.h"

namespace zv::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Inflated by zlib itself, independently of libdeflate; nothing when zlib refuses the stream
// or finds data after its end.
std::optional<Bytes> zlib_inflate(const Bytes& stream, std::size_t size) {
    // The spare byte exposes a stream that inflates to more than `size` bytes, since the result
    // then has the wrong length or zlib runs out of room. It also keeps the buffer non-empty when
    // `size` is 0.
    Bytes out(size + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call, so a truncated stream or a full buffer gives
    // something other than Z_STREAM_END.
    const int r = inflate(&z, Z_FINISH);
    const std::size_t got = z.total_out;
    const bool all_read = z.avail_in == 0;
    inflateEnd(&z);
    if (r != Z_STREAM_END || !all_read) return std::nullopt;
    out.resize(got);
    return out;
}

using zv::test::libdeflate_inflate;

// Screen-like bytes: flat stretches, repeated rows and letters of noise.
Bytes screen_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = i / 3001;
        // Rows are 3001 bytes long. Rows 3, 10, 17 and so on hold noise from 0 to 4; the others
        // are filled with their row number modulo 256.
        b[i] = row % 7 == 3 ? static_cast<std::uint8_t>(rng() % 5) : static_cast<std::uint8_t>(row);
        // Rows 5, 16, 27 and so on copy their first 1500 bytes from the row above, which gives
        // long matches; row 60, for one, repeats the noise of row 59. The first such row is 5, so
        // the index can't go below zero.
        if (row % 11 == 5 && i % 3001 < 1500) b[i] = b[i - 3001];
    }
    return b;
}

TEST(DeflateParts, PartsJoinIntoOneStreamEveryInflaterReads) {
    std::mt19937 rng(3);
    Bytes noise(3'500'000);
    for (auto& v : noise) v = static_cast<std::uint8_t>(rng());
    struct Case {
        const char* name;
        Bytes data;
        int level;
    };
    const Case kCases[] = {
        {"nothing", {}, 11},
        {"one byte", {7}, 11},
        {"screen bytes, one part", screen_bytes(900'000, 1), 11},
        {"screen bytes in parts", screen_bytes(4'300'000, 2), 11},
        {"zeros in parts", Bytes(5'000'000, 0), 6},
        {"noise in parts (stored blocks)", noise, 0},
        {"noise in parts", noise, 1},
    };
    for (const Case& c : kCases) {
        for (const unsigned threads : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const auto stream = zlib_compress_in_parts(c.data, c.level, threads);
            ASSERT_TRUE(stream);
            const auto by_zlib = zlib_inflate(*stream, c.data.size());
            ASSERT_TRUE(by_zlib);
            EXPECT_TRUE(*by_zlib == c.data);
            const auto by_libdeflate = libdeflate_inflate(*stream, c.data.size());
            ASSERT_TRUE(by_libdeflate);
            EXPECT_TRUE(*by_libdeflate == c.data);
            // Every part but the last ends on an empty stored block.
            const std::size_t parts = std::clamp<std::size_t>(
                std::min<std::size_t>(threads, c.data.size() / kMinDeflatePartBytes), 1, 64);
            // An empty stored block carries length 0 and its complement 0xFFFF on a byte boundary,
            // hence these four bytes.
            const Bytes flush = {0x00, 0x00, 0xFF, 0xFF};
            std::size_t flushes = 0;
            for (auto it = stream->begin();
                 (it = std::search(it, stream->end(), flush.begin(), flush.end())) != stream->end();
                 ++it) {
                ++flushes;
            }
            // This is a lower bound because the same four bytes can also turn up by chance inside
            // the data. Empty input clamps to one part, so `parts - 1` doesn't wrap.
            EXPECT_GE(flushes, parts - 1);
        }
    }
    // The parts cost little: each starts without history, nothing more.
    const Bytes screen = screen_bytes(4'300'000, 4);
    const std::size_t one = zlib_compress_in_parts(screen, 11, 1)->size();
    const std::size_t four = zlib_compress_in_parts(screen, 11, 4)->size();
    // Four parts may cost 2 percent plus 64 bytes: 100,000 bytes in one part allow just under
    // 102,064 in four.
    EXPECT_LT(double(four), double(one) * 1.02 + 64) << one << " in one part, " << four;
}

TEST(DeflateParts, FinalBlockIsFoundInEveryBlockKind) {
    std::mt19937 rng(8);
    Bytes noise(200'000);
    for (auto& v : noise) v = static_cast<std::uint8_t>(rng());
    struct Case {
        const char* name;
        Bytes data;
        int level;
    };
    const Case kCases[] = {
        {"empty", {}, 6},     {"a few bytes (fixed codes)", {1, 2, 3, 1, 2, 3, 1, 2, 3}, 6},
        {"stored", noise, 0}, {"dynamic, several blocks", screen_bytes(2'000'000, 5), 9},
        {"noise", noise, 12},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        libdeflate_compressor* comp = libdeflate_alloc_compressor(c.level);
        Bytes raw(libdeflate_deflate_compress_bound(comp, c.data.size()));
        // libdeflate returns 0 when the output doesn't fit. The buffer has the size of its own
        // bound, and the check for an empty `raw` would catch a 0.
        raw.resize(libdeflate_deflate_compress(comp, c.data.data(), c.data.size(), raw.data(),
                                               raw.size()));
        libdeflate_free_compressor(comp);
        ASSERT_FALSE(raw.empty());
        // `end_bit` counts from the start of the stream and points just past the block: an end at
        // bit 17 means (17 + 7) / 8 = 3 bytes.
        const auto last = find_final_block(raw);
        ASSERT_TRUE(last);
        // The final block ends in the stream's last byte, and its flag is set.
        EXPECT_EQ((last->end_bit + 7) / 8, raw.size());
        EXPECT_LT(last->header_bit, last->end_bit);
        // DEFLATE fills each byte from its lowest bit, so bit 10 of the stream is bit 2 of byte 1.
        EXPECT_TRUE(raw[last->header_bit / 8] >> (last->header_bit % 8) & 1);
        // Cut short, or with the final flag cleared, the stream has no final block to find.
        if (raw.size() > 2) {
            EXPECT_FALSE(find_final_block({raw.data(), raw.size() - 2}));
            Bytes unflagged = raw;
            // The flag is 1 here, so the XOR clears it. The search then has to look for a further
            // block and runs out of data.
            unflagged[last->header_bit / 8] ^= std::uint8_t(1u << (last->header_bit % 8));
            EXPECT_FALSE(find_final_block(unflagged));
        }
    }
    // Bytes that are no DEFLATE stream: block type 3.
    EXPECT_FALSE(find_final_block(Bytes{0x07, 0x00}));
}

}  // namespace
}  // namespace zv::encode
