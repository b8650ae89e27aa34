#pragma once
// Screen rectangles in physical pixels. Edges and areas are computed in 64 bits, so a stored
// rectangle near the integer limits never overflows.

#include <algorithm>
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

}  // namespace zv::core
