#pragma once
// Seeded pseudo-random bytes (SplitMix64), the same sequence for the same seed.

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/random.h"

namespace zv::platform::sim {

class SimRandom final : public Random {
public:
    explicit SimRandom(std::uint64_t seed = 0x5EED) : m_state(seed) {}
    OsStatus fill(std::span<std::uint8_t> out) override;
    void set_failure(std::optional<std::uint32_t> code);

private:
    std::mutex m_mutex;
    std::uint64_t m_state;
    std::optional<std::uint32_t> m_failure;
};

}  // namespace zv::platform::sim
