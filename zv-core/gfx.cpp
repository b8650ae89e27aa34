/*
 * Draws shapes, masks and other images into a pixel image stored as blue, green, red, alpha with
 * straight alpha. The drawing methods first cut their area to m_clip, which is kept inside the
 * image, so the inner loops can write pixels without further bounds checks. Smooth shapes turn the
 * distance from a pixel's centre to an edge into a coverage, and blend_pixel mixes the colour in
 * by that amount. Polylines collect their coverage in a mask first and paint it through fill_mask.
 * Images are copied, blended or scaled, by nearest pixel or by area average.
 */
#include "zv-core/gfx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zv::core {

namespace {

// Turns a 0 to 1 coverage into 0 to 255, rounded: 0.5 becomes 128. The negated test also sends NaN
// to 0, which must not reach the integer conversion.
std::uint32_t to_coverage(float c) {
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 255;
    return static_cast<std::uint32_t>(c * 255.0f + 0.5f);
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Signed distance from (px, py) to a rounded box given by its centre, half sizes and radius.
float rounded_box_distance(float px, float py, float cx, float cy, float hx, float hy, float r) {
    // The box is shrunk by the radius and folded into one quadrant, so the corners become
    // distances to a point. With half sizes 10 and radius 4, the centre gives q = -6 on both axes
    // and a result of -6 - 4 = -10, ten pixels inside.
    const float qx = std::fabs(px - cx) - (hx - r);
    const float qy = std::fabs(py - cy) - (hy - r);
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float segment_distance(float px, float py, PointF a, PointF b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len2 = dx * dx + dy * dy;
    float t = 0.0f;
    // The projection onto the line is held between the two ends, which gives strokes round caps. A
    // segment of no length keeps t at 0, avoiding 0 / 0, and yields the distance to its point.
    if (len2 > 0.0f) t = std::clamp(((px - a.x) * dx + (py - a.y) * dy) / len2, 0.0f, 1.0f);
    const float ex = px - (a.x + t * dx), ey = py - (a.y + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// A source interval [s0, s1) of a box-filter axis: the source pixels it touches and their weights.
struct Taps {
    std::vector<std::uint32_t> first;  // per output pixel, index into `index`/`weight`
    std::vector<std::uint32_t> count;
    // Runs in step with `weight`. A weight is the length of overlap in source pixels and is not
    // normalised, so the user divides by the sum.
    std::vector<std::uint32_t> index;
    std::vector<double> weight;
};

// Splits the source axis into dst equal intervals; dst must not be 0. From 5 pixels to 2 the scale
// is 2.5: output 0 takes pixels 0, 1 and 2 with weights 1, 1 and 0.5, output 1 takes pixels 2, 3
// and 4 with 0.5, 1 and 1. When enlarging 2 to 4, an output has one tap of weight 0.5.
Taps box_taps(std::uint32_t src, std::uint32_t dst) {
    Taps t;
    t.first.resize(dst);
    t.count.resize(dst);
    const double scale = double(src) / double(dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double s0 = i * scale, s1 = (i + 1) * scale;
        const auto k0 = static_cast<std::uint32_t>(std::floor(s0));
        // Rounding can push s1 slightly past the last source pixel, so the end is held at src.
        const auto k1 = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(s1)), src);
        t.first[i] = static_cast<std::uint32_t>(t.index.size());
        for (std::uint32_t k = k0; k < std::max(k1, k0 + 1) && k < src; ++k) {
            const double w = std::min(s1, double(k) + 1.0) - std::max(s0, double(k));
            // A pixel that is only touched at its border, or through rounding, adds nothing and is
            // left out.
            if (w <= 0.0) continue;
            t.index.push_back(k);
            t.weight.push_back(w);
        }
        t.count[i] = static_cast<std::uint32_t>(t.index.size()) - t.first[i];
    }
    return t;
}

}  // namespace

// The result points into the same pixels and keeps the parent's stride, so it is valid only as
// long as they are. A rectangle partly outside is trimmed: x -5 and width 20 on a wide enough view
// give 15 columns from column 0.
std::optional<ImageView> sub_view(const ImageView& view, const Rect& rect) {
    const std::int64_t l = std::max<std::int64_t>(rect.left(), 0);
    const std::int64_t t = std::max<std::int64_t>(rect.top(), 0);
    const std::int64_t r = std::min<std::int64_t>(rect.right(), view.width);
    const std::int64_t b = std::min<std::int64_t>(rect.bottom(), view.height);
    if (r <= l || b <= t || view.data == nullptr) return std::nullopt;
    const std::size_t offset = std::size_t(t) * view.stride + std::size_t(l) * kBytesPerPixel;
    // The stated size may reach beyond the bytes the view has; a start past them gives no view,
    // and it also keeps the length below from wrapping.
    if (offset >= view.len) return std::nullopt;
    return ImageView{view.data + offset, view.len - offset, view.stride,
                     static_cast<std::uint32_t>(r - l), static_cast<std::uint32_t>(b - t)};
}

Image make_image(std::uint32_t width, std::uint32_t height, Color fill) {
    // A zero side is raised to 1, so the image has at least one pixel.
    width = std::max<std::uint32_t>(width, 1);
    height = std::max<std::uint32_t>(height, 1);
    Image img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = fill.b, img.data[i + 1] = fill.g, img.data[i + 2] = fill.r;
        img.data[i + 3] = fill.a;
    }
    return img;
}

// Colour alpha and coverage multiply into one source alpha, rounded: alpha 200 at coverage 128
// gives 100. A result of 0 leaves the pixel untouched, and 255 replaces it without the division.
void blend_pixel(std::uint8_t* p, Color c, std::uint32_t coverage) {
    const std::uint32_t sa =
        (std::uint32_t{c.a} * std::min<std::uint32_t>(coverage, 255) + 127) / 255;
    if (sa == 0) return;
    if (sa == 255) {
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        return;
    }
    const std::uint32_t da = p[3];
    const std::uint32_t inv = 255 - sa;
    // Source over with straight alpha, everything scaled by 255 to stay in integers.
    const std::uint32_t out_a255 = sa * 255 + da * inv;
    if (out_a255 == 0) return;
    const std::uint8_t src[3] = {c.b, c.g, c.r};
    for (int i = 0; i < 3; ++i) {
        // Worked through: source 200 with sa 128 over an opaque 100 gives out_a255 = 65025 and num
        // = 9766500, so the result is 150. The sum stays below 2^24, well within 32 bits.
        const std::uint32_t num = src[i] * sa * 255 + p[i] * da * inv;
        p[i] = static_cast<std::uint8_t>((num + out_a255 / 2) / out_a255);
    }
    p[3] = static_cast<std::uint8_t>((out_a255 + 127) / 255);
}

Canvas::Canvas(Image& target) : m_image(target) { reset_clip(); }

// The sides are held at INT32_MAX because Rect stores signed 32-bit sizes.
void Canvas::reset_clip() {
    m_clip =
        Rect{0, 0, static_cast<std::int32_t>(std::min<std::uint32_t>(m_image.width, INT32_MAX)),
             static_cast<std::int32_t>(std::min<std::uint32_t>(m_image.height, INT32_MAX))};
}

// The reset comes first, so a new clip is cut against the whole image and not against the previous
// clip; clips do not nest. One that misses the image becomes empty, and nothing is drawn until the
// clip changes.
void Canvas::set_clip(const Rect& clip) {
    reset_clip();
    m_clip = intersect(m_clip, clip).value_or(Rect{0, 0, 0, 0});
}

// Gives half-open bounds, x1 and y1 being excluded. On false the outputs are not set, so callers
// must return before using them.
bool Canvas::clip_rect(const Rect& r, std::int32_t& x0, std::int32_t& y0, std::int32_t& x1,
                       std::int32_t& y1) const {
    const auto c = intersect(m_clip, r);
    if (!c) return false;
    x0 = c->x, y0 = c->y;
    x1 = static_cast<std::int32_t>(c->right());
    y1 = static_cast<std::int32_t>(c->bottom());
    return true;
}

// Reads anywhere in the image, whatever the clip is.
std::optional<Color> Canvas::pixel(std::int32_t x, std::int32_t y) const {
    if (x < 0 || y < 0 || std::uint32_t(x) >= m_image.width || std::uint32_t(y) >= m_image.height) {
        return std::nullopt;
    }
    const std::uint8_t* p = m_image.pixel(std::uint32_t(x), std::uint32_t(y));
    return Color{p[2], p[1], p[0], p[3]};
}

void Canvas::clear(Color c) { fill_rect_copy(m_clip, c); }

// Replaces all four bytes, alpha included, so a transparent colour erases what was there instead
// of leaving it.
void Canvas::fill_rect_copy(const Rect& rect, Color c) {
    std::int32_t x0, y0, x1, y1;
    if (!clip_rect(rect, x0, y0, x1, y1)) return;
    for (std::int32_t y = y0; y < y1; ++y) {
        std::uint8_t* p = m_image.pixel(std::uint32_t(x0), std::uint32_t(y));
        for (std::int32_t x = x0; x < x1; ++x, p += 4) {
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
        }
    }
}

void Canvas::fill_rect(const Rect& rect, Color c) {
    // An opaque colour hides what lies below, so a plain copy gives the blended result without the
    // arithmetic.
    if (c.a == 255) return fill_rect_copy(rect, c);
    std::int32_t x0, y0, x1, y1;
    if (!clip_rect(rect, x0, y0, x1, y1)) return;
    for (std::int32_t y = y0; y < y1; ++y) {
        std::uint8_t* p = m_image.pixel(std::uint32_t(x0), std::uint32_t(y));
        for (std::int32_t x = x0; x < x1; ++x, p += 4) blend_pixel(p, c);
    }
}

void Canvas::frame_rect(const Rect& rect, std::int32_t thickness, Color c) {
    if (rect.empty() || thickness <= 0) return;
    const std::int64_t t = thickness;
    // A frame as thick as half the rectangle is the whole rectangle; the four bands below never
    // overlap, so translucent frames are painted once per pixel.
    if (2 * t >= rect.w || 2 * t >= rect.h) return fill_rect(rect, c);
    fill_rect(rect_from_edges(rect.left(), rect.top(), rect.right(), rect.top() + t), c);
    fill_rect(rect_from_edges(rect.left(), rect.bottom() - t, rect.right(), rect.bottom()), c);
    // The side bands run only between the top and bottom ones: a 100 x 50 frame of thickness 2 has
    // two bands of 100 x 2 and two of 2 x 46.
    fill_rect(rect_from_edges(rect.left(), rect.top() + t, rect.left() + t, rect.bottom() - t), c);
    fill_rect(rect_from_edges(rect.right() - t, rect.top() + t, rect.right(), rect.bottom() - t),
              c);
}

// Calls `cov` with the centre of each clipped pixel in the given bounds and blends the colour by
// the 0 to 1 value it returns. The bounds must take in the shape's soft edge, since nothing
// outside them is painted.
template <typename Coverage>
void Canvas::paint_coverage(float left, float top, float right, float bottom, Color c,
                            Coverage&& cov) {
    if (!(left < right) || !(top < bottom)) return;
    // A left edge of minus infinity is cut to -1e9 before it becomes an integer; the clip then
    // gives the real start.
    const std::int64_t x0 =
        std::max<std::int64_t>(std::int64_t(std::floor(std::max(left, -1e9f))), m_clip.left());
    const std::int64_t y0 =
        std::max<std::int64_t>(std::int64_t(std::floor(std::max(top, -1e9f))), m_clip.top());
    const std::int64_t x1 =
        std::min<std::int64_t>(std::int64_t(std::ceil(std::min(right, 1e9f))), m_clip.right());
    const std::int64_t y1 =
        std::min<std::int64_t>(std::int64_t(std::ceil(std::min(bottom, 1e9f))), m_clip.bottom());
    for (std::int64_t y = y0; y < y1; ++y) {
        for (std::int64_t x = x0; x < x1; ++x) {
            const std::uint32_t k = to_coverage(cov(float(x) + 0.5f, float(y) + 0.5f));
            if (k > 0) blend_pixel(m_image.pixel(std::uint32_t(x), std::uint32_t(y)), c, k);
        }
    }
}

void Canvas::fill_rounded_rect(const Rect& rect, float radius, Color c) {
    if (rect.empty()) return;
    const float l = float(rect.left()), t = float(rect.top());
    const float hx = float(rect.w) / 2, hy = float(rect.h) / 2;
    // The radius stops at half the shorter side: a 40 x 20 rectangle asked for radius 50 gets 10
    // and has fully round ends.
    const float r = std::clamp(radius, 0.0f, std::min(hx, hy));
    const float cx = l + hx, cy = t + hy;
    paint_coverage(l, t, l + float(rect.w), t + float(rect.h), c, [&](float px, float py) {
        // Coverage falls from 1 at half a pixel inside the edge to 0 at half a pixel outside.
        // Along straight sides the outermost pixel centres lie exactly 0.5 inside, so those sides
        // stay sharp and only the corners are softened.
        return clamp01(0.5f - rounded_box_distance(px, py, cx, cy, hx, hy, r));
    });
}

void Canvas::frame_rounded_rect(const Rect& rect, float radius, float thickness, Color c) {
    if (rect.empty() || !(thickness > 0.0f)) return;
    const float l = float(rect.left()), t = float(rect.top());
    const float hx = float(rect.w) / 2, hy = float(rect.h) / 2;
    const float r = std::clamp(radius, 0.0f, std::min(hx, hy));
    const float cx = l + hx, cy = t + hy;
    const float ihx = hx - thickness, ihy = hy - thickness;
    // The inner radius shrinks with the thickness, so the ring stays evenly wide round the corner:
    // radius 10 and thickness 3 give 7. The inner max keeps the upper limit from going below 0
    // when the hole has vanished.
    const float ir = std::clamp(r - thickness, 0.0f, std::max(std::min(ihx, ihy), 0.0f));
    const bool hollow = ihx > 0.0f && ihy > 0.0f;
    paint_coverage(l, t, l + float(rect.w), t + float(rect.h), c, [&](float px, float py) {
        const float outer = clamp01(0.5f - rounded_box_distance(px, py, cx, cy, hx, hy, r));
        if (!hollow) return outer;
        const float inner = clamp01(0.5f - rounded_box_distance(px, py, cx, cy, ihx, ihy, ir));
        // With thickness 2, a pixel centre 0.5 inside a straight side has outer 1 and inner 0 and
        // is painted; one 2.5 inside has 1 and 1 and is left alone.
        return std::max(outer - inner, 0.0f);
    });
}

void Canvas::fill_circle(PointF centre, float radius, Color c) {
    if (!(radius > 0.0f)) return;
    // The fade ends half a pixel beyond the radius, so the painted box needs this margin.
    const float e = radius + 1.0f;
    paint_coverage(centre.x - e, centre.y - e, centre.x + e, centre.y + e, c,
                   [&](float px, float py) {
                       const float dx = px - centre.x, dy = py - centre.y;
                       // For radius 5, a distance of 4.5 is fully covered, 5 is half covered and
                       // 5.5 is not covered.
                       return clamp01(radius + 0.5f - std::sqrt(dx * dx + dy * dy));
                   });
}

// Equal end points give a round dot as wide as the thickness.
void Canvas::draw_line(PointF a, PointF b, float thickness, Color c) {
    const PointF pts[2] = {a, b};
    draw_polyline(pts, thickness, c);
}

void Canvas::draw_polyline(std::span<const PointF> points, float thickness, Color c) {
    if (points.empty() || !(thickness > 0.0f)) return;
    const float half = thickness / 2;
    const float pad = half + 1.0f;
    float minx = points[0].x, maxx = points[0].x, miny = points[0].y, maxy = points[0].y;
    for (const PointF& p : points) {
        minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
        miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
    }
    if (!std::isfinite(minx) || !std::isfinite(maxx) || !std::isfinite(miny) ||
        !std::isfinite(maxy)) {
        return;
    }
    // Coverage of the whole line is gathered first (the largest per pixel), then painted once,
    // so that joins and overlapping segments are not painted twice.
    const auto clamp_x = [&](float v) {
        // Holding the box to the clip also bounds the mask: it is never larger than the visible
        // area, however long the line.
        return std::clamp<std::int64_t>(std::int64_t(v), m_clip.left(), m_clip.right());
    };
    const auto clamp_y = [&](float v) {
        return std::clamp<std::int64_t>(std::int64_t(v), m_clip.top(), m_clip.bottom());
    };
    const std::int64_t bx0 = clamp_x(std::floor(std::max(minx - pad, -1e9f)));
    const std::int64_t by0 = clamp_y(std::floor(std::max(miny - pad, -1e9f)));
    const std::int64_t bx1 = clamp_x(std::ceil(std::min(maxx + pad, 1e9f)));
    const std::int64_t by1 = clamp_y(std::ceil(std::min(maxy + pad, 1e9f)));
    if (bx1 <= bx0 || by1 <= by0) return;
    const std::size_t bw = std::size_t(bx1 - bx0), bh = std::size_t(by1 - by0);
    std::vector<std::uint8_t> mask(bw * bh, 0);

    // A single point is treated as a segment from the point to itself.
    const std::size_t segments = points.size() == 1 ? 1 : points.size() - 1;
    for (std::size_t s = 0; s < segments; ++s) {
        const PointF a = points[s];
        const PointF b = points.size() == 1 ? a : points[s + 1];
        // Only pixels near this segment are measured, so a long stroke of many short segments does
        // not scan the whole mask for each one.
        const std::int64_t sx0 = clamp_x(std::floor(std::min(a.x, b.x) - pad));
        const std::int64_t sy0 = clamp_y(std::floor(std::min(a.y, b.y) - pad));
        const std::int64_t sx1 = clamp_x(std::ceil(std::max(a.x, b.x) + pad));
        const std::int64_t sy1 = clamp_y(std::ceil(std::max(a.y, b.y) + pad));
        for (std::int64_t y = sy0; y < sy1; ++y) {
            std::uint8_t* row = mask.data() + std::size_t(y - by0) * bw;
            for (std::int64_t x = sx0; x < sx1; ++x) {
                const float d = segment_distance(float(x) + 0.5f, float(y) + 0.5f, a, b);
                // With thickness 4, a distance of 1.5 or less gives 255, 2 gives 128, and 2.5 or
                // more gives 0.
                const std::uint32_t k = to_coverage(half + 0.5f - d);
                std::uint8_t& m = row[x - bx0];
                if (k > m) m = static_cast<std::uint8_t>(k);
            }
        }
    }
    fill_mask(mask.data(), std::uint32_t(bw), std::uint32_t(bh), bw, std::int32_t(bx0),
              std::int32_t(by0), c);
}

// The mask has one byte per pixel and `stride` bytes from row to row, which may be more than
// mask_w. It must hold mask_h such rows, as the reads are checked only against the stated size.
void Canvas::fill_mask(const std::uint8_t* mask, std::uint32_t mask_w, std::uint32_t mask_h,
                       std::size_t stride, std::int32_t x, std::int32_t y, Color c) {
    if (mask == nullptr) return;
    std::int32_t x0, y0, x1, y1;
    const Rect r = rect_from_edges(x, y, std::int64_t{x} + mask_w, std::int64_t{y} + mask_h);
    if (!clip_rect(r, x0, y0, x1, y1)) return;
    for (std::int32_t py = y0; py < y1; ++py) {
        // Rows are counted from the mask's own top: placed at y = -3, its first visible row is 3.
        const std::uint8_t* m = mask + std::size_t(std::int64_t{py} - y) * stride;
        std::uint8_t* p = m_image.pixel(std::uint32_t(x0), std::uint32_t(py));
        for (std::int32_t px = x0; px < x1; ++px, p += 4) {
            const std::uint8_t k = m[std::int64_t{px} - x];
            if (k != 0) blend_pixel(p, c, k);
        }
    }
}

// Copies pixels with their alpha and without blending. The source must not share the bytes being
// written, because memcpy does not allow overlap.
void Canvas::blit(const ImageView& src, Point at) {
    std::int32_t x0, y0, x1, y1;
    const Rect r = rect_from_edges(at.x, at.y, std::int64_t{at.x} + src.width,
                                   std::int64_t{at.y} + src.height);
    if (!clip_rect(r, x0, y0, x1, y1)) return;
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint8_t* s = src.row(std::uint32_t(std::int64_t{y} - at.y));
        if (s == nullptr) continue;
        std::memcpy(m_image.pixel(std::uint32_t(x0), std::uint32_t(y)),
                    s + std::size_t(std::int64_t{x0} - at.x) * 4, std::size_t(x1 - x0) * 4);
    }
}

// The opacity takes the place of coverage in blend_pixel, so it scales the source pixel's own
// alpha.
void Canvas::blend(const ImageView& src, Point at, std::uint8_t opacity) {
    std::int32_t x0, y0, x1, y1;
    const Rect r = rect_from_edges(at.x, at.y, std::int64_t{at.x} + src.width,
                                   std::int64_t{at.y} + src.height);
    if (opacity == 0 || !clip_rect(r, x0, y0, x1, y1)) return;
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint8_t* s = src.row(std::uint32_t(std::int64_t{y} - at.y));
        if (s == nullptr) continue;
        s += std::size_t(std::int64_t{x0} - at.x) * 4;
        std::uint8_t* p = m_image.pixel(std::uint32_t(x0), std::uint32_t(y));
        for (std::int32_t x = x0; x < x1; ++x, p += 4, s += 4) {
            blend_pixel(p, Color{s[2], s[1], s[0], s[3]}, opacity);
        }
    }
}

void Canvas::stretch_nearest(const ImageView& src, const Rect& dst) {
    std::int32_t x0, y0, x1, y1;
    if (src.empty() || !clip_rect(dst, x0, y0, x1, y1)) return;
    const std::uint64_t sw = src.width, sh = src.height;
    const std::uint64_t dw = std::uint64_t(dst.w), dh = std::uint64_t(dst.h);
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint64_t j = std::uint64_t(std::int64_t{y} - dst.y);
        // Takes the source row under the centre of the output row: from 4 rows to 2, outputs 0 and
        // 1 read rows 1 and 3. As 2j + 1 is less than 2dh, the result stays below sh. Counting
        // from dst and not from the clip keeps the picture the same when it is partly hidden.
        const std::uint8_t* s = src.row(std::uint32_t((2 * j + 1) * sh / (2 * dh)));
        if (s == nullptr) continue;
        std::uint8_t* p = m_image.pixel(std::uint32_t(x0), std::uint32_t(y));
        for (std::int32_t x = x0; x < x1; ++x, p += 4) {
            const std::uint64_t i = std::uint64_t(std::int64_t{x} - dst.x);
            std::memcpy(p, s + (2 * i + 1) * sw / (2 * dw) * 4, 4);
        }
    }
}

// Averages the source area under each output pixel, first down the columns into `acc`, then
// across. Colours are weighted by alpha, so the hidden colour of transparent pixels does not bleed
// into the edges.
void Canvas::stretch_box(const ImageView& src, const Rect& dst) {
    std::int32_t x0, y0, x1, y1;
    if (src.empty() || !src.well_formed() || !clip_rect(dst, x0, y0, x1, y1)) return;
    // The taps cover the full destination size, so clipping chooses which pixels are written
    // without changing their values.
    const Taps cols = box_taps(src.width, std::uint32_t(dst.w));
    const Taps rows = box_taps(src.height, std::uint32_t(dst.h));
    // One row of vertical sums per output row: alpha-weighted colour and alpha, per source column.
    std::vector<double> acc(std::size_t{src.width} * 4);
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint32_t j = std::uint32_t(std::int64_t{y} - dst.y);
        // The sums belong to one output row and must start again from zero for the next.
        std::fill(acc.begin(), acc.end(), 0.0);
        double row_weight = 0.0;
        for (std::uint32_t t = rows.first[j]; t < rows.first[j] + rows.count[j]; ++t) {
            const std::uint8_t* s = src.row(rows.index[t]);
            const double w = rows.weight[t];
            row_weight += w;
            for (std::uint32_t k = 0; k < src.width; ++k, s += 4) {
                const double aw = w * s[3];
                acc[k * 4 + 0] += aw * s[0];
                acc[k * 4 + 1] += aw * s[1];
                acc[k * 4 + 2] += aw * s[2];
                acc[k * 4 + 3] += aw;
            }
        }
        std::uint8_t* p = m_image.pixel(std::uint32_t(x0), std::uint32_t(y));
        for (std::int32_t x = x0; x < x1; ++x, p += 4) {
            const std::uint32_t i = std::uint32_t(std::int64_t{x} - dst.x);
            double sum[4] = {0, 0, 0, 0};
            double weight = 0.0;
            for (std::uint32_t t = cols.first[i]; t < cols.first[i] + cols.count[i]; ++t) {
                const double w = cols.weight[t];
                const double* a = &acc[std::size_t{cols.index[t]} * 4];
                for (int ch = 0; ch < 4; ++ch) sum[ch] += w * a[ch];
                weight += w;
            }
            // The two weight sums multiply to the source area covered, such as 9 when shrinking to
            // a third; dividing by it makes the alpha an average.
            const double area = weight * row_weight;
            const double alpha = area > 0.0 ? sum[3] / area : 0.0;
            for (int ch = 0; ch < 3; ++ch) {
                // Dividing by the summed alpha undoes the weighting: opaque red averaged equally
                // with a fully transparent pixel stays red 255, with alpha 128. Where the whole
                // area is transparent the colour becomes 0 instead of 0 / 0.
                const double v = sum[3] > 0.0 ? sum[ch] / sum[3] : 0.0;
                p[ch] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
            p[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
        }
    }
}

}  // namespace zv::core
