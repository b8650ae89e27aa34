#pragma once
// Reading back a zlib stream with a decoder of its own (libdeflate), independent of ours, so a
// test that checks our compressor never trusts our own inflater.

#include <libdeflate.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zv::test {

// The stream inflated to at most `size` bytes; nothing when libdeflate refuses it or it holds
// more than `size` bytes.
inline std::optional<std::vector<std::uint8_t>> libdeflate_inflate(
    const std::vector<std::uint8_t>& stream, std::size_t size) {
    std::vector<std::uint8_t> out(size + 1);
    std::size_t got = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto r =
        libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS) return std::nullopt;
    out.resize(got);
    return out;
}

}  // namespace zv::test
