#pragma once
// Software painting over BGRA images: the overlay, countdown, pins, presenter, recording bar and
// input overlay all draw through this canvas, so their pixels can be checked in tests.
//
// Colours are straight (not premultiplied) alpha. Painting a colour or an image blends it over
// the target with "source over"; `blit` and the stretches copy pixels unchanged. Shapes are
// anti-aliased by coverage: a pixel is covered by the part of the shape around its centre
// (x + 0.5, y + 0.5), so shapes on whole-pixel edges come out exact, with no soft border.

#include <cstdint>
#include <optional>
#include <span>

#include "zv-core/geometry.h"
#include "zv-core/image.h"

namespace zv::core {

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;

    // From 0xRRGGBB, opaque or with the given alpha.
    static constexpr Color rgb(std::uint32_t v, std::uint8_t alpha = 255) {
        return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v), alpha};
    }
    constexpr Color with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
    bool operator==(const Color&) const = default;
};

struct PointF {
    float x = 0;
    float y = 0;
    bool operator==(const PointF&) const = default;
};

// The part of `view` inside `rect` (clipped to the view), without copying; nothing when empty.
std::optional<ImageView> sub_view(const ImageView& view, const Rect& rect);

// A new image of the given size (at least 1 x 1) filled with one colour.
Image make_image(std::uint32_t width, std::uint32_t height, Color fill = {0, 0, 0, 0});

// Blends `c`, further weighted by `coverage` (0 .. 255), over the B, G, R, A pixel at `p`.
void blend_pixel(std::uint8_t* p, Color c, std::uint32_t coverage = 255);

class Canvas {
public:
    explicit Canvas(Image& target);

    Image& image() { return m_image; }
    std::uint32_t width() const { return m_image.width; }
    std::uint32_t height() const { return m_image.height; }

    // Painting is limited to the clip, which always lies inside the image.
    void set_clip(const Rect& clip);
    void reset_clip();
    Rect clip() const { return m_clip; }

    // The colour at (x, y), or nothing outside the image.
    std::optional<Color> pixel(std::int32_t x, std::int32_t y) const;

    // Sets every pixel of the clip to `c`, without blending.
    void clear(Color c);
    // Sets the pixels of `rect` to `c`, without blending.
    void fill_rect_copy(const Rect& rect, Color c);
    void fill_rect(const Rect& rect, Color c);
    // A frame `thickness` pixels wide lying inside `rect`.
    void frame_rect(const Rect& rect, std::int32_t thickness, Color c);
    void fill_rounded_rect(const Rect& rect, float radius, Color c);
    // A rounded frame `thickness` wide lying inside `rect`.
    void frame_rounded_rect(const Rect& rect, float radius, float thickness, Color c);
    void fill_circle(PointF centre, float radius, Color c);
    // A line `thickness` wide through the points, with round caps and round joins; each pixel is
    // painted once however many segments cover it.
    void draw_polyline(std::span<const PointF> points, float thickness, Color c);
    void draw_line(PointF a, PointF b, float thickness, Color c);
    // Blends a coverage mask (one byte per pixel, `stride` bytes per row) painted in `c` with its
    // top-left corner at (x, y). Text is painted this way.
    void fill_mask(const std::uint8_t* mask, std::uint32_t mask_w, std::uint32_t mask_h,
                   std::size_t stride, std::int32_t x, std::int32_t y, Color c);

    // Copies the pixels of `src` with its top-left corner at `at`.
    void blit(const ImageView& src, Point at);
    // Blends `src` over the canvas, its alpha further weighted by `opacity`.
    void blend(const ImageView& src, Point at, std::uint8_t opacity = 255);
    // Copies `src` stretched to `dst`, each pixel taking the source pixel under its centre.
    void stretch_nearest(const ImageView& src, const Rect& dst);
    // Copies `src` stretched to `dst`, each pixel the area-weighted average of the source pixels
    // it covers (colours weighted by alpha, so transparent pixels do not darken edges).
    void stretch_box(const ImageView& src, const Rect& dst);

private:
    // The clip intersected with `r`, as pixel edges; false when empty.
    bool clip_rect(const Rect& r, std::int32_t& x0, std::int32_t& y0, std::int32_t& x1,
                   std::int32_t& y1) const;
    template <typename Coverage>
    void paint_coverage(float left, float top, float right, float bottom, Color c, Coverage&& cov);

    Image& m_image;
    Rect m_clip;
};

}  // namespace zv::core
