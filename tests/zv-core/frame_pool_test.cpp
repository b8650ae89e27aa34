#include "zv-core/frame_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace zv::core {
namespace {

constexpr std::uint32_t kSide = 1024;  // 1024 x 1024 x 4 = 4 MiB, worth keeping

// An image whose bytes are all `fill`, from the pool.
Image filled(FramePool& pool, std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
    Image img = pool.take(w, h);
    std::fill(img.data.begin(), img.data.end(), fill);
    return img;
}

TEST(FramePool, AGivenBackBufferIsHandedOutAgainAsItWasLeft) {
    FramePool pool;
    Image first = filled(pool, kSide, kSide, 0xAB);
    const std::uint8_t* memory = first.data.data();
    pool.give_back(std::move(first));
    EXPECT_TRUE(first.data.empty()) << "the caller's image no longer owns the buffer";
    EXPECT_EQ(pool.kept_buffers(), 1u);

    // A slightly smaller frame takes the same memory, unwritten (no clearing on the way; only a
    // page the kernel took back under memory pressure comes back zeroed).
    Image again = pool.take(kSide, kSide - 8);
    EXPECT_EQ(again.data.data(), memory);
    EXPECT_EQ(again.width, kSide);
    EXPECT_EQ(again.height, kSide - 8);
    EXPECT_EQ(again.data.size(), std::size_t{kSide} * (kSide - 8) * 4);
    EXPECT_TRUE(std::all_of(again.data.begin(), again.data.end(),
                            [](std::uint8_t b) { return b == 0xAB || b == 0; }));
    EXPECT_EQ(pool.kept_buffers(), 0u);

    // Nothing kept: a new buffer, zeroed.
    const Image fresh = pool.take(kSide, kSide);
    EXPECT_TRUE(
        std::all_of(fresh.data.begin(), fresh.data.end(), [](std::uint8_t b) { return b == 0; }));
}

// The process's pages written and held by it alone (what the system cannot take back without
// writing them somewhere), in KiB.
std::size_t private_dirty_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    std::size_t kib = 0;
    while (in >> key) {
        if (key == "Private_Dirty:") {
            in >> kib;
            return kib;
        }
    }
    return 0;
}

// An idle pool holds nothing the system cannot have: a kept buffer's pages are free for the
// kernel to take (it takes them only under memory pressure), and they are the caller's again
// once the buffer is handed out and written. (A page the kernel took comes back zeroed.)
TEST(FramePool, AKeptBufferIsMemoryTheKernelMayTakeBack) {
    // Slack for the few pages the test's own bookkeeping writes meanwhile.
    constexpr std::size_t kSlackKib = 256;
    FramePool pool;
    Image image = filled(pool, kSide, kSide, 0xCD);
    const std::size_t kib = image.data.size() / 1024;
    const std::size_t written = private_dirty_kib();
    pool.give_back(std::move(image));
    const std::size_t kept = private_dirty_kib();
    EXPECT_LE(kept + kib, written + kSlackKib) << "kept, the buffer holds no written pages";

    Image again = pool.take(kSide, kSide);
    // Its old bytes, or zeros where the kernel took a page back.
    EXPECT_TRUE(std::all_of(again.data.begin(), again.data.end(),
                            [](std::uint8_t b) { return b == 0xCD || b == 0; }));
    std::fill(again.data.begin(), again.data.end(), 0x11);
    EXPECT_GE(private_dirty_kib() + kSlackKib, kept + kib)
        << "written again, they are the caller's";
    EXPECT_TRUE(std::all_of(again.data.begin(), again.data.end(),
                            [](std::uint8_t b) { return b == 0x11; }));
}

TEST(FramePool, TakesTheSmallestBufferThatFitsAndNoneTwiceTooLarge) {
    FramePool pool;
    Image big = filled(pool, kSide, 2 * kSide, 1);    // 8 MiB
    Image mid = filled(pool, kSide, kSide, 2);        // 4 MiB
    Image small = filled(pool, kSide, kSide / 2, 3);  // 2 MiB
    const std::uint8_t* big_memory = big.data.data();
    const std::uint8_t* mid_memory = mid.data.data();
    pool.give_back(std::move(big));
    pool.give_back(std::move(mid));
    pool.give_back(std::move(small));

    struct Case {
        const char* name;
        std::uint32_t height;
        const std::uint8_t* expect;  // nullptr: a new buffer
    };
    // Taken one after another from the same pool.
    const Case kCases[] = {
        {"3 MiB: the 4 MiB buffer, not the 8 MiB one", 3 * kSide / 4, mid_memory},
        {"4 MiB: the 8 MiB buffer is at most twice as large", kSide, big_memory},
        {"0.75 MiB is below the size worth keeping: new", kSide * 3 / 16, nullptr},
    };
    for (const Case& c : kCases) {
        const Image img = pool.take(kSide, c.height);
        if (c.expect != nullptr) {
            EXPECT_EQ(img.data.data(), c.expect) << c.name;
        } else {
            EXPECT_TRUE(std::all_of(img.data.begin(), img.data.end(), [](std::uint8_t b) {
                return b == 0;
            })) << c.name;
        }
    }
    EXPECT_EQ(pool.kept_buffers(), 1u) << "the 2 MiB buffer is still kept";
}

TEST(FramePool, BoundedByCountAndBytesFreeingTheOldestFirst) {
    FramePool pool;
    std::vector<Image> held;
    for (std::size_t i = 0; i < kFramePoolMaxBuffers + 2; ++i) {
        held.push_back(filled(pool, kSide, kSide, static_cast<std::uint8_t>(10 + i)));
    }
    for (Image& img : held) pool.give_back(std::move(img));
    EXPECT_EQ(pool.kept_buffers(), kFramePoolMaxBuffers);
    EXPECT_EQ(pool.kept_bytes(), kFramePoolMaxBuffers * std::size_t{kSide} * kSide * 4);
    // The two given back first were freed: what is handed out now holds the later fills.
    for (std::size_t i = 0; i < kFramePoolMaxBuffers; ++i) {
        const Image img = pool.take(kSide, kSide);
        EXPECT_GE(img.data[0], 12) << "buffer " << i << " held " << int(img.data[0]);
    }

    // A buffer above the byte bound is never kept.
    Image huge;
    huge.width = 1;
    huge.height = 1;
    huge.data.reserve(kFramePoolMaxBytes + 4);
    huge.data.resize(4);
    pool.give_back(std::move(huge));
    EXPECT_EQ(pool.kept_buffers(), 0u);
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

}  // namespace
}  // namespace zv::core
