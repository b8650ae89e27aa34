#pragma once
// The fast DEFLATE mode of the PNG writer: one zlib stream built row by row from filtered image
// rows, in a single pass. Matches are looked for where filtered pictures repeat themselves (runs
// of one byte, the pixel to the left, the same place one row up) and through a small hash table
// for anything else; each block of 256 KiB gets a Huffman code from its own symbol counts.
// Memory stays at a few hundred KiB whatever the picture's size.
//
// A picture can also be compressed in strips on several threads: each strip is a segment of raw
// DEFLATE blocks that starts with an empty window and ends on a byte boundary (after an empty
// stored block, as zlib's sync flush leaves it), so the segments joined one after another behind
// one zlib header form one valid stream; the last ends with the final block. The checksums of
// the strips are joined with adler32_combine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zv::core {

class FastDeflate {
public:
    // How much of the zlib stream this compressor writes.
    enum class Part : std::uint8_t {
        Whole,    // header, blocks ending with the final one, checksum
        Segment,  // blocks only, ending on a byte boundary after an empty stored block
        Last,     // blocks only, ending with the final block on a byte boundary
    };

    // `row_size` is the length of one filtered row (filter byte included), `bpp` the bytes per
    // pixel. For a whole stream the zlib header is written to `out` at once; the stream is
    // complete after finish().
    FastDeflate(std::vector<std::uint8_t>& out, std::size_t row_size, std::size_t bpp,
                Part part = Part::Whole);

    // Starts another part into `out` (as a compressor made for it would, rows of the same size),
    // keeping the buffers: a thread that compresses several strips in turn allocates and clears
    // its window and hash table once. Nothing written before is matched from the new part.
    void restart(std::vector<std::uint8_t>& out, Part part);

    // Space for the next row's row_size bytes; valid until commit_row().
    std::uint8_t* next_row();
    void commit_row();
    // Makes the segment being written the stream's last part: finish() then ends it with the
    // final block.
    void end_stream() {
        if (m_part == Part::Segment) m_part = Part::Last;
    }
    // Compresses what is left and ends the stream (with its Adler-32 checksum) or the segment.
    void finish();
    // The Adler-32 checksum of the rows committed so far.
    std::uint32_t adler() const { return m_adler; }

private:
    // Bits, least significant first. A block is written into a buffer with room for its worst
    // case (start), then its whole bytes are appended to `out` (drain); the bits left over stay
    // in the accumulator for the next block, and align() ends the stream on a byte.
    struct BitWriter {
        std::vector<std::uint8_t>* out = nullptr;
        std::unique_ptr<std::uint8_t[]> buffer;
        std::size_t capacity = 0;
        std::uint8_t* at = nullptr;
        std::uint64_t acc = 0;
        int bits = 0;
        void start(std::size_t bytes);
        void put(std::uint32_t value, int count);
        void drain();
        void align();
    };

    struct Match {
        std::size_t length = 0;
        std::size_t distance = 0;
    };

    // The longest match found for position i of the window (entering i in the hash table).
    Match find_match(std::size_t i, std::size_t end);
    void add_match(const Match& m);
    void encode_pending(bool final_block);
    void parse(std::size_t begin, std::size_t end);
    void write_block(bool final_block);

    void begin_part();

    std::vector<std::uint8_t>* m_out;
    std::size_t m_row_size;
    std::size_t m_bpp;
    Part m_part;
    std::size_t m_chunk;                 // bytes of new data gathered before a block is encoded
    std::vector<std::uint8_t> m_window;  // history (up to 32 KiB) followed by new data
    std::size_t m_history = 0;           // bytes of history at the front of m_window
    std::size_t m_fill = 0;              // bytes used in m_window
    std::uint64_t m_base = 0;            // stream offset of m_window[0]
    std::vector<std::uint32_t> m_hash;   // stream offset + 1 of the last position per hash
    std::vector<std::uint32_t> m_symbols;
    std::uint32_t m_lit_freq[286] = {};
    std::uint32_t m_dist_freq[30] = {};
    std::uint32_t m_adler = 1;
    BitWriter m_bits;
    bool m_finished = false;
};

// The Adler-32 checksum of A followed by B, from the checksums of A and B and B's length.
std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::uint64_t len_b);

}  // namespace zv::core
