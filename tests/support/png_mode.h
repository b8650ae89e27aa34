#pragma once
// Which compression a PNG file was written with, read from the two bytes that open its image
// data (the zlib header): the encoder's fast mode writes "78 01", DEFLATE level 6 "78 9C".

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace zv::test {

// The zlib header of the file's first IDAT chunk as two hex bytes ("78 01"); empty when the
// bytes hold no IDAT chunk with at least two bytes of data.
inline std::string png_zlib_header(std::span<const std::uint8_t> png) {
    const std::string_view text(reinterpret_cast<const char*>(png.data()), png.size());
    const std::size_t idat = text.find("IDAT");
    if (idat == std::string_view::npos || idat < 4 || png.size() < idat + 6) return {};
    const std::size_t length = (std::size_t{png[idat - 4]} << 24) |
                               (std::size_t{png[idat - 3]} << 16) |
                               (std::size_t{png[idat - 2]} << 8) | png[idat - 1];
    if (length < 2) return {};
    char out[8];
    std::snprintf(out, sizeof out, "%02X %02X", png[idat + 4], png[idat + 5]);
    return out;
}

}  // namespace zv::test
