#include "zv-core/pixel_words.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zv::core {
namespace {

namespace pw = pixel_words;

// Every length around the vector and unrolled-loop boundaries, at every byte offset, against the
// pixel-by-pixel rule; the bytes around the run stay untouched.
TEST(PixelWords, EveryLengthAndOffsetMatchesThePerPixelRule) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> src(4 * 80 + 8);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    const auto dim_px = [](const std::uint8_t* s, std::uint8_t* d) {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(s[c] / 2 + s[c] / 8);
        d[3] = 255;
    };
    for (std::size_t n : {0, 1, 3, 4, 5, 15, 16, 17, 20, 31, 63, 64, 65, 79}) {
        for (std::size_t off = 0; off < 4; ++off) {
            SCOPED_TRACE(testing::Message() << n << " pixels at offset " << off);
            const std::uint8_t* s = src.data() + off;
            std::vector<std::uint8_t> want(src.size(), 0xAB), got(src.size(), 0xAB);

            for (std::size_t i = 0; i < n; ++i) dim_px(s + i * 4, want.data() + off + i * 4);
            pw::dim(s, got.data() + off, n);
            EXPECT_EQ(got, want) << "dim";

            std::fill(want.begin(), want.end(), 0xAB);
            std::fill(got.begin(), got.end(), 0xAB);
            for (std::size_t i = 0; i < n * 4; ++i) {
                want[off + i] = (i % 4 == 3) ? 7 : s[i];
            }
            pw::copy_with_alpha(s, got.data() + off, n, 7);
            EXPECT_EQ(got, want) << "copy with alpha";

            // In place, as the opaque fill of a grab's buffer runs.
            got = src;
            want = src;
            for (std::size_t i = 0; i < n; ++i) want[off + i * 4 + 3] = 255;
            pw::copy_opaque(got.data() + off, got.data() + off, n);
            EXPECT_EQ(got, want) << "opaque";

            // The streaming copies, to every target offset within a 16-byte line (the vector
            // stores start at the first line boundary; a target off the 4-byte grid goes the
            // plain way).
            alignas(16) std::uint8_t target[4 * 80 + 32];
            for (std::size_t to = 0; to < 16; ++to) {
                for (const bool opaque : {false, true}) {
                    std::fill(std::begin(target), std::end(target), 0xAB);
                    (opaque ? pw::stream_copy_opaque : pw::stream_copy)(s, target + to, n);
                    for (std::size_t i = 0; i < sizeof target; ++i) {
                        const bool inside = i >= to && i < to + n * 4;
                        const std::uint8_t expect = !inside                         ? 0xAB
                                                    : (opaque && (i - to) % 4 == 3) ? 255
                                                                                    : s[i - to];
                        ASSERT_EQ(target[i], expect) << (opaque ? "streaming opaque" : "streaming")
                                                     << " copy to offset " << to << ", byte " << i;
                    }
                }
            }

            // One translucent pixel anywhere in the run is seen; none before or after it counts.
            std::vector<std::uint8_t> run = want;
            EXPECT_TRUE(pw::all_opaque(run.data() + off, n));
            for (std::size_t k = 0; k < n; ++k) {
                run[off + k * 4 + 3] = 254;
                EXPECT_FALSE(pw::all_opaque(run.data() + off, n)) << "pixel " << k;
                run[off + k * 4 + 3] = 255;
            }
            if (n > 0) {
                run[off + n * 4 + 3] = 0;
                EXPECT_TRUE(pw::all_opaque(run.data() + off, n)) << "the pixel after the run";
            }
        }
    }
}

}  // namespace
}  // namespace zv::core
