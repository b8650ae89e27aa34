#pragma once
// Percent-encoded text ("%XX" escapes, as in addresses and header values) decoded to its bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::core {

// Each "%" with two hexadecimal digits (either case) becomes the byte they name; any other "%"
// and every other byte stays as it is. The bytes are not checked as UTF-8.
inline std::string percent_decode_bytes(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace zv::core
