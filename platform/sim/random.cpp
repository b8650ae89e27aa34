/*
 * Fills buffers with bytes from a 64-bit state that advances under a lock, or returns the set
 * failure code and leaves both the buffer and the state untouched.
 */
#include "platform/sim/random.h"

namespace zv::platform::sim {

OsStatus SimRandom::fill(std::span<std::uint8_t> out) {
    std::lock_guard lock(m_mutex);
    if (m_failure) return os_fail(*m_failure);
    std::size_t i = 0;
    while (i < out.size()) {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // Low byte first. Unused bytes of the last word are dropped, so a 3-byte request still
        // uses a whole step.
        for (int b = 0; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<std::uint8_t>(z >> (8 * b));
        }
    }
    return {};
}

void SimRandom::set_failure(std::optional<std::uint32_t> code) {
    std::lock_guard lock(m_mutex);
    m_failure = code;
}

}  // namespace zv::platform::sim
