/*
 * Puts a small window with a large number and a label at the top right of a monitor, either as a
 * blocking countdown or as a bubble that its owner keeps and updates. Both uses share the same
 * steps: measure the label, derive the rectangle, create the surface, set its shape, paint an
 * image, present it and only then show the window. The countdown then loops on the event queue
 * until its deadline, Escape or a quit request, and destroys the window itself. A bubble has no
 * loop: its owner changes the number, and its destructor removes the window.
 */
#include "zv-desktop/countdown.h"

#include <cmath>
#include <optional>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

namespace {

using platform::EventKind;
using platform::Instant;

inline constexpr std::string_view kTitle = "Zarvelle";
inline constexpr std::uint32_t kPanel = 0x18181B;
inline constexpr std::uint32_t kNumberColor = 0xFAFAFA;
inline constexpr std::uint32_t kLabelColor = 0xA1A1AA;
// Lengths at 96 dpi.
inline constexpr std::int32_t kHeight = 96;
inline constexpr std::int32_t kMinWidth = 96;
inline constexpr std::int32_t kLabelPad = 24;
inline constexpr std::int32_t kMargin = 24;
inline constexpr std::int32_t kCorner = 20;
inline constexpr std::int32_t kNumberPx = 40;
inline constexpr std::int32_t kLabelPx = 11;
inline constexpr std::int32_t kNumberRaise = 22;
inline constexpr std::int32_t kLabelBand = 28;
inline constexpr std::uint32_t kNormal = 400;
inline constexpr std::uint32_t kSemibold = 600;

platform::SurfaceSpec bubble_spec(Rect rect) {
    platform::SurfaceSpec spec;
    spec.class_name = std::string(kCountdownClass);
    spec.title = std::string(kTitle);
    spec.bounds = rect;
    spec.flags.topmost = true;
    spec.flags.click_through = true;
    spec.flags.no_taskbar = true;
    spec.flags.no_activate = true;
    spec.flags.excluded_from_capture = true;
    spec.alpha = kCountdownAlpha;
    return spec;
}

// The rounded rectangle as one span per row; the corner ellipse is `corner` wide and high.
std::vector<Rect> rounded_shape(std::int32_t w, std::int32_t h, std::int32_t corner) {
    std::vector<Rect> rows;
    // With a corner of 20, r is 10. Row 0 has its centre at 0.5, so dy is 9.5, dx is 10 -
    // sqrt(9.75), about 6.88, and the row is inset by 7 on both sides. By row 9 the inset has
    // rounded to 0. The bottom rows mirror this.
    const double r = corner / 2.0;
    for (std::int32_t y = 0; y < h; ++y) {
        const double cy = y + 0.5;
        double dy = 0;
        if (cy < r) dy = r - cy;
        if (cy > h - r) dy = cy - (h - r);
        std::int32_t inset = 0;
        if (dy > 0) {
            const double dx = r - std::sqrt(std::max(0.0, r * r - dy * dy));
            inset = static_cast<std::int32_t>(std::lround(dx));
        }
        // A row whose two insets meet has no width left and is skipped, so the shape holds no
        // empty rectangles.
        if (w - 2 * inset > 0) rows.push_back(Rect{inset, y, w - 2 * inset, 1});
    }
    return rows;
}

struct Placement {
    Rect area;
    std::uint32_t dpi = kDefaultDpi;
};

Placement monitor_under_pointer(platform::Display& display) {
    const std::vector<Monitor> monitors = list_monitors(display);
    const Point p = display.cursor_pos();
    // A pointer that lies on no listed monitor falls back to the whole virtual screen at the
    // default DPI.
    if (const auto m = monitor_at_point(monitors, p.x, p.y)) return {m->rect, m->dpi};
    return {display.virtual_screen(), kDefaultDpi};
}

// Remaining whole seconds, rounded up from whole milliseconds; 0 once the deadline has passed.
std::uint32_t seconds_left(Instant now, Instant deadline) {
    // Returning early also keeps the difference below positive before it is cast to an unsigned
    // type.
    if (now >= deadline) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Adding 999 rounds up: 2001 ms gives 3, 2000 ms gives 2 and 1 ms gives 1. A rest below one
    // millisecond was already cut to 0 and gives 0.
    return static_cast<std::uint32_t>((ms + 999) / 1000);
}

}  // namespace

// The pad is the total for both sides, as the label is drawn centred. At 96 dpi a label 100 wide
// gives 124, while one of 72 or less stays at the minimum of 96.
std::int32_t measure_bubble_width(FontCache& fonts, std::uint32_t dpi, std::string_view label) {
    const std::int32_t min_w = scale_for_dpi(kMinWidth, dpi);
    if (label.empty()) return min_w;
    const core::TextSize t =
        core::measure_text(fonts.get(kNormal, scale_for_dpi(kLabelPx, dpi)), label);
    return std::max<std::int32_t>(min_w, t.width + scale_for_dpi(kLabelPad, dpi));
}

Rect bubble_rect(Rect area, std::uint32_t dpi, std::int32_t width) {
    const std::int32_t margin = scale_for_dpi(kMargin, dpi);
    // For an area 1920 wide at the origin, 96 dpi and a width of 96, left is 1920 - 96 - 24 = 1800
    // and top is 24, so the window spans 1800 to 1896 and 24 to 120.
    const std::int64_t left = area.left() + area.w - width - margin;
    const std::int64_t top = area.top() + margin;
    return core::rect_from_edges(left, top, left + width, top + scale_for_dpi(kHeight, dpi));
}

// The layout takes its size from the image but its scale from the state, so the image must have
// been made for the same DPI.
void paint_countdown(core::Image& out, FontCache& fonts, const CountdownState& state) {
    core::Canvas cv(out);
    cv.clear(core::Color::rgb(kPanel));
    const std::int32_t w = static_cast<std::int32_t>(out.width);
    const std::int32_t h = static_cast<std::int32_t>(out.height);

    core::Font& number_font = fonts.get(kSemibold, scale_for_dpi(kNumberPx, state.dpi));
    const std::string number = std::to_string(state.number);
    const core::TextSize nt = core::measure_text(number_font, number);
    // The number is centred in the height less this raise, which leaves room for the label. At 96
    // dpi the band is 96 - 22 = 74, and a number 50 high starts at y 12. It keeps that place when
    // the label is empty.
    const std::int32_t band = h - scale_for_dpi(kNumberRaise, state.dpi);
    core::draw_text(cv, number_font, Point{(w - nt.width) / 2, (band - nt.height) / 2}, number,
                    core::Color::rgb(kNumberColor));

    if (!state.label.empty()) {
        core::Font& label_font = fonts.get(kNormal, scale_for_dpi(kLabelPx, state.dpi));
        const core::TextSize lt = core::measure_text(label_font, state.label);
        core::draw_text(cv, label_font,
                        Point{(w - lt.width) / 2, h - scale_for_dpi(kLabelBand, state.dpi)},
                        state.label, core::Color::rgb(kLabelColor));
    }
}

// ---- Bubbles.

Bubble::Bubble(const CountdownEnv& env, CountdownState state, std::string_view face)
    : m_env(env), m_fonts(env.fonts, std::string(face)), m_state(std::move(state)) {}

Bubble::~Bubble() {
    // The window is unset until show_bubble stores it, so a bubble given up before that destroys
    // nothing.
    if (m_window) m_env.surfaces.destroy(m_window);
}

void Bubble::repaint() {
    paint_countdown(m_pixels, m_fonts, m_state);
    m_env.surfaces.present(m_window, m_pixels.view(), std::nullopt);
}

void Bubble::set_number(std::uint32_t number) {
    m_state.number = number;
    repaint();
}

std::unique_ptr<Bubble> show_bubble(const CountdownEnv& env, Rect area, std::uint32_t dpi,
                                    std::uint32_t number, std::string label) {
    CountdownState state;
    state.label = std::move(label);
    state.deadline = env.clock.now() + kBubbleDeadline;
    state.number = number;
    state.dpi = dpi;
    // The constructor is private and open to this friend only, so std::make_unique could not call
    // it.
    std::unique_ptr<Bubble> b(new Bubble(env, std::move(state), kCountdownFace));
    // Measured with the bubble's own font cache, the one repaint draws with, so the width fits the
    // text as painted.
    const std::int32_t width = measure_bubble_width(b->m_fonts, dpi, b->m_state.label);
    b->m_rect = bubble_rect(area, dpi, width);
    if (b->m_rect.empty()) return nullptr;
    const auto created = env.surfaces.create(bubble_spec(b->m_rect), env.queue);
    if (!created) return nullptr;
    // From here on the bubble owns the window, and dropping the bubble destroys it.
    b->m_window = *created;
    b->m_pixels = core::make_image(std::uint32_t(b->m_rect.w), std::uint32_t(b->m_rect.h));
    env.surfaces.set_shape(b->m_window,
                           rounded_shape(b->m_rect.w, b->m_rect.h, scale_for_dpi(kCorner, dpi)));
    // Painted before it is shown, so the bubble never shows an empty buffer.
    b->repaint();
    env.surfaces.show(b->m_window, false);
    return b;
}

// The owner's pointer is null afterwards, so closing twice, or closing a bubble that was never
// created, does nothing.
void close_bubble(std::unique_ptr<Bubble>& bubble) { bubble.reset(); }

// ---- The countdown.

bool run_countdown(const CountdownEnv& env, std::uint32_t seconds, std::string_view label) {
    const Placement where = monitor_under_pointer(env.display);
    FontCache fonts(env.fonts, std::string(kCountdownFace));
    CountdownState state;
    state.label = std::string(label);
    // Taken before the window is built, so the set-up time counts as part of the delay.
    state.deadline = env.clock.now() + std::chrono::seconds(seconds);
    state.number = seconds;
    state.dpi = where.dpi;

    const Rect rect =
        bubble_rect(where.area, where.dpi, measure_bubble_width(fonts, where.dpi, label));
    // An empty rectangle is turned into a failed creation, so both cases share the plain wait
    // below.
    const auto created = rect.empty() ? platform::OsResult<platform::WindowId>(platform::os_fail(0))
                                      : env.surfaces.create(bubble_spec(rect), env.queue);
    if (!created) {
        // No window, no way to cancel: the delay is still kept.
        env.clock.sleep_for(std::chrono::seconds(seconds));
        return false;
    }
    const platform::WindowId window = *created;
    core::Image pixels = core::make_image(std::uint32_t(rect.w), std::uint32_t(rect.h));
    env.surfaces.set_shape(window,
                           rounded_shape(rect.w, rect.h, scale_for_dpi(kCorner, where.dpi)));
    paint_countdown(pixels, fonts, state);
    env.surfaces.present(window, pixels.view(), std::nullopt);
    env.surfaces.show(window, false);

    std::optional<std::uint32_t> quit;
    // The tick is an absolute time. An event that arrives early leads back to waiting for the same
    // tick, so a busy queue does not make the key checks more frequent.
    Instant tick = env.clock.now() + kCountdownTick;
    while (!state.done) {
        const std::optional<platform::Event> e = env.queue.wait(tick);
        if (e && e->kind == EventKind::Quit) {
            // Waiting took the quit event off the queue, so its code is kept to be posted again
            // after the clean-up.
            quit = e->code;
            state.cancelled = true;
            break;
        }
        // Thread messages (hotkeys, wake-ups) are dropped; nothing else is meant for this window.
        if (env.clock.now() < tick) continue;
        // Advancing from the previous tick instead of from the current time keeps one late wake-up
        // from shifting all later ones.
        tick += kCountdownTick;
        // Escape is checked before the remaining time, so a key held at the last tick still
        // cancels.
        if (env.display.key_down(platform::kKeyEscape)) {
            state.cancelled = true;
            state.done = true;
            break;
        }
        // Ticks come far more often than the number changes, so painting waits for a new value:
        // from 3, a rest of 2950 ms still gives 3, and 2000 ms gives 2.
        const std::uint32_t left = seconds_left(env.clock.now(), state.deadline);
        if (left == 0) {
            state.done = true;
        } else if (left != state.number) {
            state.number = left;
            paint_countdown(pixels, fonts, state);
            env.surfaces.present(window, pixels.view(), std::nullopt);
        }
    }

    env.surfaces.destroy(window);
    // Removes events still queued for the window that no longer exists, before the quit request
    // goes back for the caller's own loop.
    env.queue.remove_if([window](const platform::Event& ev) { return ev.window == window; });
    if (quit) env.queue.post(platform::Event{.kind = EventKind::Quit, .code = *quit});
    env.clock.sleep_for(kCountdownSettle);
    return state.cancelled;
}

}  // namespace zv::desktop
