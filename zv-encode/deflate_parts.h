#pragma once
// One zlib stream compressed in parts on several threads with libdeflate. Each part is compressed
// on its own (its matches reach back only within the part) into a raw DEFLATE stream; every part
// but the last then has its final block marked as not final and is closed by an empty stored
// block, so that it ends on a byte boundary and the next part follows as further blocks. One
// zlib header and the Adler-32 checksum of all the data frame the parts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zv::encode {

// Parts are at least this long, so that each keeps most of its matches.
inline constexpr std::size_t kMinDeflatePartBytes = 1024 * 1024;

// Where the last block of a raw DEFLATE stream lies: the bit (counted from the first byte's least
// significant bit) that holds its BFINAL flag, and the bit just after its end-of-block code.
struct FinalBlock {
    std::uint64_t header_bit = 0;
    std::uint64_t end_bit = 0;
};

// Walks the blocks of a raw DEFLATE stream (without producing its data) up to the one marked
// final; nothing when the stream is damaged or ends before that block does.
std::optional<FinalBlock> find_final_block(std::span<const std::uint8_t> raw);

// `data` as one zlib stream at libdeflate `level` (0 to 12), in up to `threads` parts of at least
// kMinDeflatePartBytes; nothing when compression fails.
std::optional<std::vector<std::uint8_t>> zlib_compress_in_parts(std::span<const std::uint8_t> data,
                                                                int level, unsigned threads);

}  // namespace zv::encode
