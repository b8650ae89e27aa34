#include "zv-core/deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/support/inflate.h"

namespace zv::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compresses `data` as rows of `row_size` bytes (the data is padded with zeros to whole rows).
Bytes compress_rows(Bytes data, std::size_t row_size, std::size_t bpp) {
    data.resize((data.size() + row_size - 1) / row_size * row_size);
    Bytes out;
    FastDeflate deflate(out, row_size, bpp);
    for (std::size_t off = 0; off < data.size(); off += row_size) {
        std::memcpy(deflate.next_row(), data.data() + off, row_size);
        deflate.commit_row();
    }
    deflate.finish();
    return out;
}

// Inflates with an independent decoder; nothing when the stream is refused.
std::optional<Bytes> inflate(const Bytes& stream, std::size_t size) {
    return test::libdeflate_inflate(stream, size);
}

TEST(FastDeflate, StreamsInflateBackOverEveryKindOfInput) {
    std::mt19937 rng(99);
    const auto random = [&](std::size_t n, int spread) {
        Bytes b(n);
        for (auto& v : b) v = static_cast<std::uint8_t>(rng() % std::uint32_t(spread));
        return b;
    };
    Bytes text;
    const std::string line = "filtered rows repeat; letters repeat far apart in the window. ";
    while (text.size() < 300000) {
        text.insert(text.end(), line.begin(), line.end());
        text.push_back(static_cast<std::uint8_t>(rng()));
    }
    Bytes far(80000);  // a pattern repeated exactly 32768 bytes later, and just beyond
    for (std::size_t i = 0; i < 4000; ++i) far[i] = far[i + 32768] = std::uint8_t(rng());
    for (std::size_t i = 0; i < 2000; ++i)
        far[i + 40000] = far[i + 40000 + 32769] = std::uint8_t(i * 7);
    Bytes stepped(600000);
    for (std::size_t i = 0; i < stepped.size(); ++i) stepped[i] = std::uint8_t(i / 5000);
    // Rows of a flat area behind their filter bytes, and copies of one row of noise with a few
    // bytes changed: long repeats at the row's distance that go on, switch to a run and break.
    Bytes flat_rows(500'000, 0);
    for (std::size_t i = 0; i < flat_rows.size(); i += 5001) flat_rows[i] = 2;
    Bytes edited_copies;
    const Bytes noise_row = random(3001, 256);
    for (int r = 0; r < 150; ++r) {
        Bytes row = noise_row;
        row[std::size_t(r * 97 % 3001)] ^= 0x5A;
        if (r % 3 == 0) std::fill(row.begin() + 1000, row.begin() + 1900, std::uint8_t(r));
        edited_copies.insert(edited_copies.end(), row.begin(), row.end());
    }

    struct Case {
        const char* name;
        Bytes data;
        std::size_t row_size, bpp;
    };
    const Case kCases[] = {
        {"one byte", {42}, 1, 3},
        {"one row of zeros, several blocks long", Bytes(1'000'000, 0), 1'000'000, 4},
        {"zeros in small rows", Bytes(300'001, 0), 11, 3},
        {"noise", random(700'000, 256), 3841, 3},
        {"narrow noise", random(500'000, 3), 5761, 3},
        {"text with far repeats", text, 1001, 4},
        {"patterns at the window's edge", far, 7000, 4},
        {"slow steps", stepped, 65537, 4},
        {"rows wider than a block", random(1'200'000, 2), 600'001, 4},
        {"flat rows behind filter bytes", flat_rows, 5001, 3},
        {"edited copies of a row", edited_copies, 3001, 3},
    };
    for (const Case& c : kCases) {
        const Bytes stream = compress_rows(c.data, c.row_size, c.bpp);
        ASSERT_GE(stream.size(), 6u) << c.name;
        EXPECT_EQ(stream[0], 0x78) << c.name;
        EXPECT_EQ(stream[1], 0x01) << c.name;
        Bytes padded = c.data;
        padded.resize((padded.size() + c.row_size - 1) / c.row_size * c.row_size);
        const auto back = inflate(stream, padded.size());
        ASSERT_TRUE(back) << c.name;
        EXPECT_TRUE(*back == padded) << c.name;
    }
}

TEST(FastDeflate, RepetitiveRowsCompressWell) {
    // Zeros shrink to almost nothing; a hundred copies of a row of noise cost less than two
    // rows (the longest match is 258 bytes, so each copy takes about 16 matches).
    EXPECT_LT(compress_rows(Bytes(4'000'000, 0), 4001, 4).size(), 20'000u);
    std::mt19937 rng(5);
    Bytes row(4001);
    for (auto& v : row) v = static_cast<std::uint8_t>(rng());
    Bytes rows;
    for (int i = 0; i < 100; ++i) rows.insert(rows.end(), row.begin(), row.end());
    EXPECT_LT(compress_rows(rows, 4001, 4).size(), 2 * 4001u);
    // A flat area behind filter bytes costs hardly more than zeros: the repeats run at distance
    // 1, not at the row's distance with its long code.
    Bytes flat(4'000'000, 0);
    for (std::size_t i = 0; i < flat.size(); i += 4001) flat[i] = 2;
    EXPECT_LT(compress_rows(flat, 4001, 4).size(), 10'000u);
}

// Feeds `data` (whole rows) to the compressor; finishes the part when asked.
void feed(FastDeflate& deflate, const Bytes& data, std::size_t row_size, bool finish) {
    for (std::size_t off = 0; off + row_size <= data.size(); off += row_size) {
        std::memcpy(deflate.next_row(), data.data() + off, row_size);
        deflate.commit_row();
    }
    if (finish) deflate.finish();
}

// A thread of the PNG writer compresses several strips with one compressor, restarted for each.
// A restarted compressor must write, byte for byte, what a new one writes: anything left of the
// part before (bits not yet written, symbol counts, checksum, matches into the old window, which
// the new part's reader never saw) makes a stream that reads back wrong. A segment told to end
// the stream (its strip turned out to hold the picture's last rows) ends as the last part does.
TEST(FastDeflate, RestartedCompressorWritesWhatANewOneWrites) {
    std::mt19937 rng(17);
    const std::size_t row = 3001;
    Bytes noise(std::size_t{row} * 40);
    for (auto& v : noise) v = static_cast<std::uint8_t>(rng() % 16);
    // Several blocks of the same rows: every position of the next part has a match in the old
    // window and in the hash table.
    Bytes long_repeats;
    for (int i = 0; i < 8; ++i) long_repeats.insert(long_repeats.end(), noise.begin(), noise.end());
    using Part = FastDeflate::Part;
    struct Case {
        const char* name;
        Bytes before;
        Part before_part;
        bool before_finished;
        Part part;
        bool end_stream = false;  // the part is told to end the stream at its end
    };
    const Case kCases[] = {
        {"a whole stream after a whole stream", noise, Part::Whole, true, Part::Whole},
        {"a segment after a segment", noise, Part::Segment, true, Part::Segment},
        {"the last part after a segment several blocks long", long_repeats, Part::Segment, true,
         Part::Last},
        {"a segment after the last part", noise, Part::Last, true, Part::Segment},
        {"a segment after a part left unfinished", long_repeats, Part::Segment, false,
         Part::Segment},
        {"a segment told to end the stream", long_repeats, Part::Segment, true, Part::Segment,
         true},
    };
    for (const Case& c : kCases) {
        Bytes first, restarted, fresh;
        FastDeflate reused(first, row, 3, c.before_part);
        feed(reused, c.before, row, c.before_finished);
        reused.restart(restarted, c.part);
        feed(reused, noise, row, false);
        if (c.end_stream) reused.end_stream();
        reused.finish();
        FastDeflate made(fresh, row, 3, c.end_stream ? Part::Last : c.part);
        feed(made, noise, row, true);
        EXPECT_TRUE(restarted == fresh) << c.name;
        EXPECT_EQ(reused.adler(), made.adler()) << c.name;
        if (c.part == Part::Whole) {
            const auto back = inflate(restarted, noise.size());
            ASSERT_TRUE(back) << c.name;
            EXPECT_TRUE(*back == noise) << c.name;
        }
    }
}

}  // namespace
}  // namespace zv::core
