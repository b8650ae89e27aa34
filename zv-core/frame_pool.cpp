#include "zv-core/frame_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace zv::core {

namespace {

// A kept buffer's whole pages are handed to the kernel as free to take (MADV_FREE): while memory
// is plentiful they stay as they are and the next user writes them without a fault, and under
// memory pressure the kernel takes them back without writing them anywhere (they come back
// zeroed), so an idle pool holds no memory the system cannot have. Done before the buffer is in
// the pool, so no user's writes can be lost to it.
void let_kernel_take(std::vector<std::uint8_t>& data) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + data.capacity()) / page * page;
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_FREE);
}

}  // namespace

Image FramePool::take(std::uint32_t width, std::uint32_t height) {
    const std::size_t bytes = std::size_t{width} * height * kBytesPerPixel;
    std::vector<std::uint8_t> data;
    if (bytes >= kFramePoolMinBytes) {
        std::lock_guard lock(m_mutex);
        // The best fit: the smallest kept buffer that is large enough and not wastefully large.
        auto best = m_kept.end();
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            const std::size_t cap = it->capacity();
            if (cap < bytes || cap / 2 > bytes) continue;
            if (best == m_kept.end() || cap < best->capacity()) best = it;
        }
        if (best != m_kept.end()) {
            m_bytes -= best->capacity();
            data = std::move(*best);
            m_kept.erase(best);
        }
    }
    // Within the capacity, shrinking never writes and growing writes only the added tail. A new
    // buffer comes zeroed.
    data.resize(bytes);
    Image image;
    image.width = width;
    image.height = height;
    image.data = std::move(data);
    return image;
}

void FramePool::give_back(Image&& image) {
    std::vector<std::uint8_t> data = std::move(image.data);
    image = Image{};
    const std::size_t cap = data.capacity();
    if (cap < kFramePoolMinBytes || cap > kFramePoolMaxBytes) return;
    let_kernel_take(data);
    std::deque<std::vector<std::uint8_t>> freed;  // released after the lock
    {
        std::lock_guard lock(m_mutex);
        while (!m_kept.empty() &&
               (m_kept.size() >= kFramePoolMaxBuffers || m_bytes + cap > kFramePoolMaxBytes)) {
            m_bytes -= m_kept.front().capacity();
            freed.push_back(std::move(m_kept.front()));
            m_kept.pop_front();
        }
        m_bytes += cap;
        m_kept.push_back(std::move(data));
    }
}

std::size_t FramePool::kept_buffers() const {
    std::lock_guard lock(m_mutex);
    return m_kept.size();
}

std::size_t FramePool::kept_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

}  // namespace zv::core
