#pragma once
// Screen rectangles in physical pixels. Edges and areas are computed in 64 bits, so a stored
// rectangle near the integer limits never overflows.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

namespace zv::core {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;

    std::int64_t left() const { return x; }
    std::int64_t top() const { return y; }
    std::int64_t right() const { return std::int64_t{x} + w; }
    std::int64_t bottom() const { return std::int64_t{y} + h; }
    std::int64_t area() const { return w > 0 && h > 0 ? std::int64_t{w} * h : 0; }
    bool empty() const { return w <= 0 || h <= 0; }
    bool contains(Point p) const {
        return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom();
    }
    bool operator==(const Rect&) const = default;
};

// The overlap of two rectangles, or nothing when they do not overlap.
inline std::optional<Rect> intersect(const Rect& a, const Rect& b) {
    const std::int64_t l = std::max(a.left(), b.left());
    const std::int64_t t = std::max(a.top(), b.top());
    const std::int64_t r = std::min(a.right(), b.right());
    const std::int64_t btm = std::min(a.bottom(), b.bottom());
    if (r <= l || btm <= t) return std::nullopt;
    return Rect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
                static_cast<std::int32_t>(r - l), static_cast<std::int32_t>(btm - t)};
}

// The rectangle between two pairs of edges (right and bottom exclusive), computed in 64 bits: an
// inverted pair gives size 0, and a position or size beyond the 32-bit range is held at the
// nearest value it can take.
inline Rect rect_from_edges(std::int64_t left, std::int64_t top, std::int64_t right,
                            std::int64_t bottom) {
    constexpr std::int64_t lo = INT32_MIN;
    constexpr std::int64_t hi = INT32_MAX;
    const auto span = [=](std::int64_t a, std::int64_t b) {
        return std::clamp<std::int64_t>(b - a, 0, hi);
    };
    return Rect{static_cast<std::int32_t>(std::clamp(left, lo, hi)),
                static_cast<std::int32_t>(std::clamp(top, lo, hi)),
                static_cast<std::int32_t>(span(left, right)),
                static_cast<std::int32_t>(span(top, bottom))};
}

}  // namespace zv::core
