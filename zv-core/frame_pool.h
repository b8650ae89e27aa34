#pragma once
// Frame-sized pixel buffers kept for reuse. A full-screen picture at 4K is 33 MB; asking the
// allocator for it anew means fresh pages, each faulted in and zeroed by the kernel, and then
// cleared once more by the vector, before a single pixel is written. A grab, the overlay's back
// buffer and a surface's pixels are overwritten wholly anyway, so the buffers they free are kept
// here and handed to the next one of about the same size with their old contents (or zeros where
// the kernel took a kept page back under memory pressure).
//
// The pool is small and bounded: at most kFramePoolMaxBuffers buffers and kFramePoolMaxBytes
// bytes; when a buffer given back would pass either bound, the oldest ones kept are freed first.
// Buffers below kFramePoolMinBytes are not worth keeping and are freed as usual. Safe to use from
// several threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "zv-core/image.h"

namespace zv::core {

inline constexpr std::size_t kFramePoolMaxBuffers = 4;
inline constexpr std::size_t kFramePoolMaxBytes = std::size_t{640} * 1024 * 1024;
inline constexpr std::size_t kFramePoolMinBytes = std::size_t{1} * 1024 * 1024;

class FramePool {
public:
    // A width x height image. Its pixels are unspecified when a kept buffer is reused (whatever
    // the buffer held last) and zero when it is newly allocated; the caller writes every pixel.
    // A kept buffer is reused when it holds at least the bytes needed and at most twice that.
    // May throw std::bad_alloc like any allocation.
    Image take(std::uint32_t width, std::uint32_t height);
    // Keeps the image's buffer for a later `take`, or frees it (see the bounds above).
    void give_back(Image&& image);

    std::size_t kept_buffers() const;
    std::size_t kept_bytes() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::vector<std::uint8_t>> m_kept;  // oldest first
    std::size_t m_bytes = 0;                       // the capacities of m_kept
};

}  // namespace zv::core
