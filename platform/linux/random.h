#pragma once
// Random bytes from the kernel (getrandom).

#include "platform/random.h"

namespace zv::platform::linux_os {

class LinuxRandom final : public Random {
public:
    OsStatus fill(std::span<std::uint8_t> out) override;
};

}  // namespace zv::platform::linux_os
