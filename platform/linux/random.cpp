/*
 * Fills a buffer with kernel random bytes, moving on by what each call delivered, since a large
 * request may come back short, and retrying after a signal.
 */
#include "platform/linux/random.h"

#include <sys/random.h>

#include <cerrno>

namespace zv::platform::linux_os {

OsStatus LinuxRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(static_cast<std::uint32_t>(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace zv::platform::linux_os
