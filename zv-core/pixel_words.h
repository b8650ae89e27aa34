#pragma once
// Runs of BGRA pixels handled sixteen bytes at a time: the frame-sized passes of a grab, the
// overlay's dimming and the opaque fill. The build's optimisation level leaves plain per-pixel
// loops scalar (a word a load), which keeps a core far below the memory's speed; these loops
// work on vectors of four pixels, four vectors an iteration, with a scalar tail. Loads and
// stores go through memcpy, so any alignment is fine. On this little-endian machine a pixel's
// word has its fourth byte (alpha) on top.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::core::pixel_words {

static_assert(std::endian::native == std::endian::little);

using Vec = std::uint32_t __attribute__((vector_size(16)));
inline constexpr std::size_t kVecPixels = 4;

inline Vec load(const std::uint8_t* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(std::uint8_t* p, Vec v) { std::memcpy(p, &v, sizeof v); }

inline std::uint32_t load1(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

inline void store1(std::uint8_t* p, std::uint32_t w) { std::memcpy(p, &w, 4); }

// dst[i] = f(src[i]) for `pixels` pixels, the vectors written by put(target, vector); f works on
// a Vec and on a single word alike.
template <typename F, typename Put>
inline void map_with(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, F f, Put put) {
    std::size_t i = 0;
    for (; i + 4 * kVecPixels <= pixels; i += 4 * kVecPixels) {
        const std::uint8_t* s = src + i * 4;
        std::uint8_t* d = dst + i * 4;
        const Vec a = load(s), b = load(s + 16), c = load(s + 32), e = load(s + 48);
        put(d, f(a));
        put(d + 16, f(b));
        put(d + 32, f(c));
        put(d + 48, f(e));
    }
    for (; i + kVecPixels <= pixels; i += kVecPixels) put(dst + i * 4, f(load(src + i * 4)));
    for (; i < pixels; ++i) store1(dst + i * 4, f(load1(src + i * 4)));
}

// dst[i] = f(src[i]) for `pixels` pixels; f works on a Vec and on a single word alike.
template <typename F>
inline void map(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, F f) {
    map_with(src, dst, pixels, f, [](std::uint8_t* d, Vec v) { store(d, v); });
}

// As map, with the vector stores going past the caches where the processor has such stores
// (x86's streaming stores): for a frame-sized output that is not read again at once, this saves
// reading each target line in before it is written, and the copy runs at about twice the speed.
// Finished with a store fence, so the pixels are seen by other threads as plain stores would be.
template <typename F>
inline void map_streaming(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, F f) {
#if defined(__SSE2__)
    const auto stream = [](std::uint8_t* d, Vec v) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), reinterpret_cast<__m128i>(v));
    };
    // The streaming stores need targets on 16-byte boundaries: the pixels before the first one
    // go singly (a target off the 4-byte grid never reaches one and goes the plain way).
    if (reinterpret_cast<std::uintptr_t>(dst) % 4 != 0) return map(src, dst, pixels, f);
    std::size_t i = 0;
    for (; i < pixels && reinterpret_cast<std::uintptr_t>(dst + i * 4) % 16 != 0; ++i)
        store1(dst + i * 4, f(load1(src + i * 4)));
    map_with(src + i * 4, dst + i * 4, pixels - i, f, stream);
    _mm_sfence();
#else
    map(src, dst, pixels, f);
#endif
}

// The overlay's dimming: c / 2 + c / 8 per colour byte, alpha 255.
inline void dim(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    map(src, dst, pixels,
        [](auto w) { return (((w >> 1) & 0x7F7F7F7Fu) + ((w >> 3) & 0x1F1F1F1Fu)) | 0xFF000000u; });
}

// A copy with the fourth byte of every pixel replaced by `alpha`.
inline void copy_with_alpha(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                            std::uint8_t alpha) {
    const std::uint32_t top = std::uint32_t{alpha} << 24;
    map(src, dst, pixels, [top](auto w) { return (w & 0x00FFFFFFu) | top; });
}

// A copy (or, with src == dst, the pixels themselves) with every fourth byte 255.
inline void copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    map(src, dst, pixels, [](auto w) { return w | 0xFF000000u; });
}

// Frame-sized copies through streaming stores (see map_streaming), as they are and made opaque.
inline void stream_copy(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    map_streaming(src, dst, pixels, [](auto w) { return w; });
}

inline void stream_copy_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    map_streaming(src, dst, pixels, [](auto w) { return w | 0xFF000000u; });
}

// Whether the fourth byte of every one of the `pixels` pixels is 255.
inline bool all_opaque(const std::uint8_t* src, std::size_t pixels) {
    Vec all = {~0u, ~0u, ~0u, ~0u};
    std::size_t i = 0;
    for (; i + 4 * kVecPixels <= pixels; i += 4 * kVecPixels) {
        const std::uint8_t* s = src + i * 4;
        all &= load(s) & load(s + 16) & load(s + 32) & load(s + 48);
    }
    for (; i + kVecPixels <= pixels; i += kVecPixels) all &= load(src + i * 4);
    std::uint32_t one = all[0] & all[1] & all[2] & all[3];
    for (; i < pixels; ++i) one &= load1(src + i * 4);
    return (one >> 24) == 0xFFu;
}

}  // namespace zv::core::pixel_words
