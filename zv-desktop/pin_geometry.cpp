// The view rules of a pin: sizes from zoom, zoom and opacity steps, turns and flips, placement
// on the monitors, edge snapping and the context menu's model.

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zv-desktop/pin.h"

namespace zv::desktop {

namespace {

// Round half away from zero, saturating at the 32-bit limit; 0 for a value that is not a number.
std::int32_t round_sat(double v) {
    // The limits are tested on the rounded double before the cast, because converting a double
    // outside the 32-bit range is undefined.
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// The rule shared by wheel and key zoom: clamp to the limits, then stop at 1 whenever the step
// would cross it. From 0.95 a step to 1.045 lands on 1, so actual size can't be skipped; a step
// that starts at exactly 1 is free to leave it. Results within 0.01 of 1 become exactly 1, which
// keeps rounding drift out of the zoom.
float settle_zoom(float current, float v) {
    if (!std::isfinite(v)) return 1.0f;
    v = std::fmin(std::fmax(v, kPinMinZoom), kPinMaxZoom);
    if ((current < 1.0f && 1.0f < v) || (current > 1.0f && 1.0f > v)) v = 1.0f;
    if (std::fabs(v - 1.0f) <= 0.01f) v = 1.0f;
    return v;
}

}  // namespace

// The pointers are paired with kPinTextKeys by position alone. A new text needs its key and its
// field at the same index in both lists, and the loop runs to the length of the key list, so this
// array may not be shorter.
PinTexts make_pin_texts(const std::function<std::string(std::string_view key)>& lookup) {
    PinTexts t;
    std::string* fields[] = {
        &t.copy,          &t.copy_text,        &t.save,   &t.edit,     &t.actual_size, &t.reset,
        &t.rotate_right,  &t.rotate_left,      &t.flip_h, &t.flip_v,   &t.opacity,     &t.lock,
        &t.click_through, &t.click_through_on, &t.close,  &t.close_all};
    for (std::size_t i = 0; i < kPinTextKeys.size(); ++i) *fields[i] = lookup(kPinTextKeys[i]);
    return t;
}

// Unlike settle_zoom this has no pull towards 1; it just makes a stored zoom usable, with 1
// standing in for infinity or not-a-number.
float effective_pin_zoom(float zoom) {
    if (!std::isfinite(zoom)) return 1.0f;
    return std::fmin(std::fmax(zoom, kPinMinZoom), kPinMaxZoom);
}

// The minimum applies to each side separately, so a very long and thin picture loses its
// proportions once its short side reaches kPinMinContent.
PinSize pin_content_size(float zoom, std::uint32_t width, std::uint32_t height) {
    const double z = effective_pin_zoom(zoom);
    return PinSize{std::max(round_sat(z * width), kPinMinContent),
                   std::max(round_sat(z * height), kPinMinContent)};
}

// The notches are an exponent: two give a factor of 1.21, a negative count zooms out, and
// fractions from fine wheels work too.
float step_pin_zoom(float current, float notches) {
    const float v = current * std::pow(1.1f, notches);
    return settle_zoom(current, v);
}

// Keys obey the same stop at 1 as the wheel: zooming out from 1.05 would give about 0.955 and so
// lands on 1.
float key_pin_zoom(float current, bool zoom_in) {
    // One step below the nearest single-precision value to 1 / 1.1.
    const float out = std::bit_cast<float>(0x3F68BA2Eu);
    return settle_zoom(current, current * (zoom_in ? 1.1f : out));
}

// Adding 50 rounds to the nearest alpha: 80 gives 204, 10 gives 26 and 100 gives 255. The percent
// must not exceed 100, since 101 would come to 258 and wrap in the 8-bit result.
std::uint8_t pin_alpha_of_percent(std::uint32_t percent) {
    return static_cast<std::uint8_t>((percent * 255 + 50) / 100);
}

// Works in whole percents and lands on multiples of ten. Alpha 204 reads back as 80, one notch up
// makes 90, and that is stored as alpha 230.
std::uint8_t step_pin_opacity(std::uint8_t alpha, float notches) {
    const std::int32_t p = (std::int32_t{alpha} * 100 + 127) / 255;
    const float s = std::round(notches * 10.0f);
    float q = std::round((static_cast<float>(p) + s) / 10.0f) * 10.0f;
    // The clamp comes before the cast to unsigned, which is undefined for a negative float. It
    // also keeps a step from making the pin fully transparent.
    q = std::fmin(std::fmax(q, 10.0f), 100.0f);
    return pin_alpha_of_percent(static_cast<std::uint32_t>(q));
}

// With exactly one flip set, the turn count runs the other way: a mirrored picture has to be
// turned backwards to appear to turn right. This relies on the flips being applied after the
// quarter turns. Both flips together equal a half turn and leave the direction alone. Adding 3 is
// one step back modulo 4 without going negative.
PinOrientation rotated_right(PinOrientation o) {
    o.quarter_turns =
        static_cast<std::uint8_t>((o.quarter_turns + (o.flip_h == o.flip_v ? 1 : 3)) % 4);
    return o;
}

PinOrientation rotated_left(PinOrientation o) {
    o.quarter_turns =
        static_cast<std::uint8_t>((o.quarter_turns + (o.flip_h == o.flip_v ? 3 : 1)) % 4);
    return o;
}

// Leaves the window alone if some single monitor shows at least 48 by 48 of it, or the full side
// where that is shorter; overlaps with several monitors are not added up. Otherwise it moves onto
// the first monitor in the list. A window 200 wide at x 1900 on a 1920 wide monitor shows 20, so
// it goes to 1720.
core::Rect place_pin_window(core::Rect window, std::span<const Monitor> monitors) {
    if (monitors.empty()) return window;
    const std::int64_t need_w = std::min<std::int64_t>(window.w, 48);
    const std::int64_t need_h = std::min<std::int64_t>(window.h, 48);
    for (const Monitor& m : monitors) {
        const std::int64_t ow =
            std::min(window.right(), m.rect.right()) - std::max(window.left(), m.rect.left());
        const std::int64_t oh =
            std::min(window.bottom(), m.rect.bottom()) - std::max(window.top(), m.rect.top());
        if (ow > 0 && oh > 0 && ow >= need_w && oh >= need_h) return window;
    }
    const core::Rect& m = monitors.front().rect;
    const auto place = [](std::int64_t v, std::int64_t lo, std::int64_t span, std::int64_t size) {
        // A window larger than the monitor gets hi equal to lo, so its left or top edge lines up
        // and the excess hangs off the far side.
        const std::int64_t hi = lo + span - std::min(size, span);
        return std::clamp(v, lo, std::max(lo, hi));
    };
    window.x = static_cast<std::int32_t>(place(window.x, m.x, m.w, window.w));
    window.y = static_cast<std::int32_t>(place(window.y, m.y, m.h, window.h));
    return window;
}

// The two axes are settled independently, so a rectangle can snap into a corner formed by two
// different targets. Offsets are measured from the unmoved rectangle, so the order of the targets
// matters just for ties.
core::Point snap_pin_rect(core::Rect r, std::span<const SnapTarget> targets,
                          std::int32_t distance) {
    if (distance < 1) return core::Point{r.x, r.y};
    std::optional<std::int64_t> dx;
    std::optional<std::int64_t> dy;
    // Keeps the smallest shift within the distance; on equal shifts the first one offered stays.
    const auto offer = [&](std::optional<std::int64_t>& best, std::int64_t d) {
        if (std::llabs(d) > distance) return;
        if (!best || std::llabs(d) < std::llabs(*best)) best = d;
    };
    for (const SnapTarget& t : targets) {
        const core::Rect& T = t.rect;
        if (t.kind == SnapTarget::Kind::Pin) {
            // Pins attract from outside as well, but the x edges count only if the two are within
            // the distance of each other vertically. Without this a pin far above would pull
            // sideways.
            if (r.top() < T.bottom() + distance && T.top() < r.bottom() + distance) {
                offer(dx, T.right() - r.left());
                offer(dx, T.left() - r.right());
                offer(dx, T.left() - r.left());
                offer(dx, T.right() - r.right());
            }
            if (r.left() < T.right() + distance && T.left() < r.right() + distance) {
                offer(dy, T.bottom() - r.top());
                offer(dy, T.top() - r.bottom());
                offer(dy, T.top() - r.top());
                offer(dy, T.bottom() - r.bottom());
            }
        } else if (core::intersect(r, T)) {
            // Other targets attract from the inside alone, left to left and right to right, and
            // just while the rectangle overlaps them.
            offer(dx, T.left() - r.left());
            offer(dx, T.right() - r.right());
            offer(dy, T.top() - r.top());
            offer(dy, T.bottom() - r.bottom());
        }
    }
    return core::Point{static_cast<std::int32_t>(r.x + dx.value_or(0)),
                       static_cast<std::int32_t>(r.y + dy.value_or(0))};
}

std::vector<MenuEntry> build_pin_menu(const PinTexts& texts, std::uint8_t alpha, bool locked,
                                      bool has_handler) {
    const auto item = [](std::uint32_t id, const std::string& text, std::string accel = {}) {
        MenuEntry e;
        e.id = id;
        e.text = text;
        e.accelerator = std::move(accel);
        return e;
    };
    const auto separator = [] {
        MenuEntry e;
        e.separator = true;
        return e;
    };
    std::vector<MenuEntry> m;
    m.push_back(item(kPinCmdCopy, texts.copy, "Ctrl+C"));
    m.push_back(item(kPinCmdCopyText, texts.copy_text, "Ctrl+Shift+C"));
    m.push_back(item(kPinCmdSave, texts.save, "Ctrl+S"));
    m.push_back(item(kPinCmdEdit, texts.edit, "Ctrl+E"));
    // These are positions, not ids: copy text, save and edit. An entry inserted above them has to
    // shift this range.
    for (std::size_t i = 1; i <= 3; ++i) m[i].grayed = !has_handler;
    m.push_back(separator());
    m.push_back(item(kPinCmdActualSize, texts.actual_size, "1"));
    m.push_back(item(kPinCmdReset, texts.reset, "0"));
    m.push_back(item(kPinCmdRotateRight, texts.rotate_right, "R"));
    m.push_back(item(kPinCmdRotateLeft, texts.rotate_left, "Shift+R"));
    m.push_back(item(kPinCmdFlipH, texts.flip_h, "H"));
    m.push_back(item(kPinCmdFlipV, texts.flip_v, "V"));
    // Id 0 marks a label that can't be chosen; the choices are in its submenu.
    MenuEntry opacity = item(0, texts.opacity);
    const std::int32_t shown = (std::int32_t{alpha} * 100 + 127) / 255;
    const std::uint32_t percents[] = {100, 80, 60, 40, 20};
    for (std::uint32_t i = 0; i < 5; ++i) {
        // The command ids are derived by counting up from kPinCmdOpacity100, so the five ids must
        // be consecutive and in the order of the percents.
        MenuEntry e = item(kPinCmdOpacity100 + i, std::to_string(percents[i]) + "%");
        // The percents lie 20 apart, so a tolerance below 5 checks one at most. Alpha 204 checks
        // 80%, while alpha 230 reads as 90 and checks none.
        e.checked = std::abs(static_cast<std::int32_t>(percents[i]) - shown) < 5;
        opacity.submenu.push_back(std::move(e));
    }
    m.push_back(std::move(opacity));
    m.push_back(separator());
    MenuEntry lock = item(kPinCmdLock, texts.lock);
    lock.checked = locked;
    m.push_back(std::move(lock));
    m.push_back(item(kPinCmdClickThrough, texts.click_through));
    m.push_back(separator());
    m.push_back(item(kPinCmdClose, texts.close, "Esc"));
    m.push_back(item(kPinCmdCloseAll, texts.close_all));
    return m;
}

}  // namespace zv::desktop
