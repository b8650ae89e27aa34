#pragma once
// Random bytes for secrets, identifiers and names.

#include <cstdint>
#include <span>

#include "platform/types.h"

namespace zv::platform {

class Random {
public:
    virtual ~Random() = default;
    // Fills the buffer; on failure the buffer must not be used.
    virtual OsStatus fill(std::span<std::uint8_t> out) = 0;
    // A random 64-bit number, or the failure of `fill`.
    OsResult<std::uint64_t> next_u64() {
        std::uint8_t b[8];
        if (auto r = fill(b); !r) return std::unexpected(r.error());
        std::uint64_t v = 0;
        for (std::uint8_t x : b) v = (v << 8) | x;
        return v;
    }
};

}  // namespace zv::platform
