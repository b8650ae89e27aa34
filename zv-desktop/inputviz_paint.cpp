// The input overlay's drawing: rings for clicks and bubbles for keys, blended straight into the
// frame's bytes in 32-bit floating point.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zv-core/gfx.h"
#include "zv-core/text.h"
#include "zv-desktop/inputviz.h"

namespace zv::desktop {

namespace {

// Drops marks that are too old and paints the rest into a BGRA frame, with the state's lock held
// throughout. Clicks are drawn first; then each bubble becomes a text, a cached coverage mask and
// a padded box, and the boxes are stacked from the newest outwards. Both shapes get soft edges by
// turning a pixel's distance from the outline into a coverage between 0 and 1. Masks hold coverage
// only, so fading a bubble changes the blend weight and needs no new text rendering.
struct Rgb {
    float r = 0, g = 0, b = 0;
};
constexpr Rgb kLeftButton{59, 130, 246};
constexpr Rgb kRightButton{249, 115, 22};
constexpr Rgb kMiddleButton{34, 197, 94};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBubbleFill{17, 24, 39};
constexpr Rgb kBubbleBorder{128, 128, 128};
constexpr float kBubbleFillAlpha = 0.84f;
constexpr float kBubbleBorderAlpha = 0.35f;
constexpr float kBubbleBorderWidth = 1.5f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Moves `c` towards `target` by the share `a`: target 255 over 100 at 0.5 gives 177.5, stored as
// 178. Rounding comes before the cast, which would otherwise cut the fraction off.
std::uint8_t blend_byte(float target, std::uint8_t c, float a) {
    const float v = std::round((target - c) * a + c);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// A view that owns nothing. Rows are packed at w * 4 bytes, and `draw_input_state` checks that the
// buffer is long enough before making one.
struct Frame {
    std::uint8_t* data;
    std::int32_t w;
    std::int32_t h;

    void blend(std::int32_t x, std::int32_t y, const Rgb& c, float a) {
        // Written as !(a > 0) so that a NaN weight is rejected as well.
        if (x < 0 || y < 0 || x >= w || y >= h || !(a > 0)) return;
        const float k = std::min(a, 1.0f);
        std::uint8_t* p = data + (static_cast<std::size_t>(y) * w + x) * 4;
        p[0] = blend_byte(c.b, p[0], k);
        p[1] = blend_byte(c.g, p[1], k);
        p[2] = blend_byte(c.r, p[2], k);
        p[3] = 255;
    }
};

// The radius grows fast and then slows, while the ring fades linearly. At 96 dpi and 325 ms, p is
// 0.5, so the radius is 8 + 22 * 0.875 = 27.25 and the ring's alpha 0.45.
void draw_click(Frame& f, const ClickMark& m, core::Rect rect, float s, std::uint64_t now) {
    // A mark stamped slightly after `now` counts as brand new; the unsigned subtraction would wrap
    // to a huge age.
    const std::uint64_t age = m.time > now ? 0 : now - m.time;
    const float p = static_cast<float>(age) / static_cast<float>(kClickLifeMs);
    if (p >= 1) return;
    // Widened to 64 bits before subtracting, so distant coordinates cannot overflow. The half
    // moves the centre to the middle of the pixel.
    const float cx = static_cast<float>(std::int64_t{m.x} - rect.x) + 0.5f;
    const float cy = static_cast<float>(std::int64_t{m.y} - rect.y) + 0.5f;
    const float t = std::max(3.5f * s, 1.5f);
    const float q = 1 - p;
    const float r = 8 * s + 22 * s * (1 - q * q * q);
    const float ring_alpha = 0.9f * q;
    const float dot_alpha = 0.55f * (1 - p * p);
    const float halo_factor = 0.5f * q;
    const Rgb& colour = m.button == 1 ? kRightButton : m.button == 2 ? kMiddleButton : kLeftButton;
    const float reach = t + r;
    const auto x0 = static_cast<std::int64_t>(std::floor(cx - reach));
    const auto x1 = static_cast<std::int64_t>(std::ceil(cx + reach));
    const auto y0 = static_cast<std::int64_t>(std::floor(cy - reach));
    const auto y1 = static_cast<std::int64_t>(std::ceil(cy + reach));
    // Clipping the loop to the frame makes a click beyond it cost few or no steps.
    for (std::int64_t py = std::max<std::int64_t>(y0, 0); py <= std::min<std::int64_t>(y1, f.h - 1);
         ++py) {
        for (std::int64_t px = std::max<std::int64_t>(x0, 0);
             px <= std::min<std::int64_t>(x1, f.w - 1); ++px) {
            const float dx = static_cast<float>(px) + 0.5f - cx;
            const float dy = static_cast<float>(py) + 0.5f - cy;
            const float d = std::sqrt(dx * dx + dy * dy);
            const float e = std::fabs(d - r);
            // `e` is the distance from the ring's middle line. With t = 3.5, `inner` is full up to
            // 1.25 and gone at 2.25, and `outer` ends one pixel later; their difference is the
            // thin white halo.
            const float inner = clamp01(t / 2 + 0.5f - e);
            const float outer = clamp01(t / 2 + 1.5f - e);
            const float halo = std::max(outer - inner, 0.0f) * halo_factor;
            const auto x = static_cast<std::int32_t>(px);
            const auto y = static_cast<std::int32_t>(py);
            if (halo > 0) f.blend(x, y, kWhite, halo);
            // The larger of ring and dot is used, not their sum, so the colour does not build up
            // where they overlap early on.
            const float a = std::max(inner * ring_alpha, clamp01(7 * s + 0.5f - d) * dot_alpha);
            if (a > 0) f.blend(x, y, colour, a);
        }
    }
}

// Width and height are those of the padded box, not of the mask.
struct PlacedCap {
    std::shared_ptr<const KeyCap> cap;
    std::int32_t width = 0;
    std::int32_t height = 0;
    float opacity = 0;
};

void draw_bubble(Frame& f, const PlacedCap& b, std::int32_t x, std::int32_t y) {
    const float alpha = b.opacity;
    if (!(alpha > 0)) return;
    const float w = static_cast<float>(b.width);
    const float h = static_cast<float>(b.height);
    const float r = std::max(0.3f * h, 2.0f);
    for (std::int32_t j = 0; j < b.height; ++j) {
        const std::int64_t fy = std::int64_t{y} + j;
        if (fy < 0 || fy >= f.h) continue;
        for (std::int32_t i = 0; i < b.width; ++i) {
            const std::int64_t fx = std::int64_t{x} + i;
            if (fx < 0 || fx >= f.w) continue;
            // Signed distance to a rounded rectangle, negative inside. For a 100 x 40 box r is 12:
            // the corner pixel gets about 4.3 and is skipped, while the leftmost pixel at
            // mid-height gets -0.5 and is fully covered.
            const float qx = std::fabs(static_cast<float>(i) + 0.5f - w / 2) + r - w / 2;
            const float qy = std::fabs(static_cast<float>(j) + 0.5f - h / 2) + r - h / 2;
            const float ox = std::max(qx, 0.0f);
            const float oy = std::max(qy, 0.0f);
            const float sd = std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy) - r;
            const float k = clamp01(0.5f - sd);
            if (k == 0) continue;
            const auto px = static_cast<std::int32_t>(fx);
            const auto py = static_cast<std::int32_t>(fy);
            f.blend(px, py, kBubbleFill, k * kBubbleFillAlpha * alpha);
            if (sd > -kBubbleBorderWidth)
                f.blend(px, py, kBubbleBorder, k * kBubbleBorderAlpha * alpha);
        }
    }
    const KeyCap& cap = *b.cap;
    const std::int32_t left = x + (b.width - static_cast<std::int32_t>(cap.width)) / 2;
    const std::int32_t top = y + (b.height - static_cast<std::int32_t>(cap.height)) / 2;
    for (std::uint32_t j = 0; j < cap.height; ++j) {
        for (std::uint32_t i = 0; i < cap.width; ++i) {
            const std::uint8_t m = cap.mask[std::size_t{j} * cap.width + i];
            if (m == 0) continue;
            const std::int64_t fx = std::int64_t{left} + i;
            const std::int64_t fy = std::int64_t{top} + j;
            if (fx < 0 || fy < 0 || fx >= f.w || fy >= f.h) continue;
            f.blend(static_cast<std::int32_t>(fx), static_cast<std::int32_t>(fy), kWhite,
                    static_cast<float>(m) / 255.0f * alpha);
        }
    }
}

}  // namespace

// Renders each text and size once. Callers share ownership, so a cap they hold outlives the
// clearing of the cache.
std::shared_ptr<const KeyCap> KeyCapCache::get(const std::string& text, std::uint32_t pixels) {
    const auto key = std::make_pair(text, pixels);
    if (auto it = m_caps.find(key); it != m_caps.end()) return it->second;
    core::Font& font = m_fonts.get(kKeyCapWeight, static_cast<std::int32_t>(pixels));
    const core::TextSize size = core::measure_text(font, text);
    auto cap = std::make_shared<KeyCap>();
    // At least one pixel keeps the image non-empty; the upper limits bound the memory, and text
    // beyond them is cut off.
    cap->width =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(size.width, 1, kKeyCapMaxWidth));
    cap->height =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(size.height, 1, kKeyCapMaxHeight));
    core::Image ink = core::make_image(cap->width, cap->height, core::Color{0, 0, 0, 255});
    {
        core::Canvas cv(ink);
        core::draw_text(cv, font, core::Point{0, 0}, text, core::Color{255, 255, 255, 255});
    }
    cap->mask.resize(std::size_t{cap->width} * cap->height);
    // White ink on black makes any colour channel equal the coverage; byte 1 is green.
    for (std::size_t i = 0; i < cap->mask.size(); ++i) cap->mask[i] = ink.data[i * 4 + 1];
    // Growing typed text and rising counts keep making new keys, so the cache is emptied whole at
    // the limit.
    if (m_caps.size() >= kKeyCapCacheLimit) m_caps.clear();
    m_caps.emplace(key, cap);
    return cap;
}

std::uint32_t bubble_font_px(core::InputVizSize size) {
    switch (size) {
        case core::InputVizSize::Small:
            return 15;
        case core::InputVizSize::Large:
            return 28;
        default:
            return 20;
    }
}

float overlay_scale(std::uint32_t dpi) {
    return static_cast<float>(std::clamp<std::uint32_t>(dpi, 48, 480)) / 96.0f;
}

// Typed bubbles ignore the count. A shortcut without labels starts from an empty text.
std::string bubble_text(const KeyBubble& b) {
    if (b.typed) {
        std::string out;
        for (const std::string& l : b.labels) {
            if (!out.empty()) out += ' ';
            out += l;
        }
        return out;
    }
    std::string out = b.labels.empty() ? std::string() : b.labels.front();
    if (b.count >= 2) out += fmt::format("  \xC3\x97{}", b.count);
    return out;
}

void draw_input_state(InputVizState& state, KeyCapCache& caps, std::span<std::uint8_t> pixels,
                      core::Rect rect, std::uint32_t dpi, std::uint64_t now) {
    std::lock_guard lock(state.lock);
    // Sums are compared because unsigned differences could wrap. A click stamped 1000 is kept
    // while `now` is below 1650.
    std::erase_if(state.clicks, [&](const ClickMark& m) {
        return !(m.time <= now + kFutureSlackMs && now < m.time + kClickLifeMs);
    });
    std::erase_if(state.bubbles, [&](const KeyBubble& b) {
        return !(b.time <= now + kFutureSlackMs && now < b.time + kBubbleLifeMs);
    });
    if (state.clicks.empty() && state.bubbles.empty()) return;
    // Checked after the expiry, so old marks go even when the frame cannot be drawn on.
    if (rect.w <= 0 || rect.h <= 0) return;
    if (pixels.size() < static_cast<std::uint64_t>(rect.w) * static_cast<std::uint64_t>(rect.h) * 4)
        return;
    const float s = overlay_scale(dpi);
    Frame f{pixels.data(), rect.w, rect.h};
    for (const ClickMark& m : state.clicks) draw_click(f, m, rect, s, now);
    if (state.bubbles.empty()) return;

    const auto font_px = static_cast<std::uint32_t>(
        std::max(8.0f, std::round(s * static_cast<float>(bubble_font_px(state.options.size)))));
    const auto fi = static_cast<std::int32_t>(font_px);
    std::vector<PlacedCap> placed;  // oldest first
    for (const KeyBubble& b : state.bubbles) {
        auto cap = caps.get(bubble_text(b), font_px);
        if (!cap) continue;
        // Opaque for 1450 ms, then a linear fade over the remaining 350: an age of 1625 gives 0.5.
        const std::uint64_t age = b.time > now ? 0 : now - b.time;
        const float opacity =
            age <= kBubbleFullMs
                ? 1.0f
                : clamp01(1.0f - static_cast<float>(age - kBubbleFullMs) /
                                     static_cast<float>(kBubbleLifeMs - kBubbleFullMs));
        // Padding follows the font size: at 20 px it is 15 on the left and right, 8 above and
        // below.
        placed.push_back(PlacedCap{cap, static_cast<std::int32_t>(cap->width) + 2 * (3 * fi / 4),
                                   static_cast<std::int32_t>(cap->height) + 2 * (2 * fi / 5),
                                   opacity});
    }
    const auto margin = static_cast<std::int32_t>(0.9f * static_cast<float>(font_px));
    const auto gap = static_cast<std::int32_t>(0.4f * static_cast<float>(font_px));
    const core::InputVizPosition pos = state.options.position;
    std::int32_t offset = margin;
    // Walks backwards so that the newest bubble sits nearest the screen edge and older ones move
    // away from it.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        std::int32_t x = 0;
        switch (pos) {
            case core::InputVizPosition::BottomLeft:
                x = margin;
                break;
            case core::InputVizPosition::BottomRight:
                x = rect.w - margin - it->width;
                break;
            default:
                x = (rect.w - it->width) / 2;
                break;
        }
        // `offset` runs down from the top or up from the bottom. Nothing here keeps a box inside
        // the frame; `draw_bubble` clips it.
        const std::int32_t y =
            pos == core::InputVizPosition::TopCenter ? offset : rect.h - it->height - offset;
        draw_bubble(f, *it, x, y);
        offset += it->height + gap;
    }
}

}  // namespace zv::desktop
