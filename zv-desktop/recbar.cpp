/*
 * Lays out, paints and serves the small bar shown while recording. The layout is worked out once,
 * in create, and the button rectangles it gives are kept in the state, where painting and hit
 * testing both read them, so a click lands on what is drawn. Input never pauses or stops anything
 * itself: it sets flags in the state that the recorder reads, and the recorder answers by calling
 * show with the new seconds and paused look. Each change of state that can be seen ends in a full
 * repaint. The recorder must keep calling serve_messages, or clicks stay in the queue.
 */
#include "zv-desktop/recbar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-core/locale.h"
#include "zv-core/text.h"

namespace zv::desktop {

namespace {

using core::Color;
using core::Point;

constexpr std::string_view kFace = "Segoe UI";
constexpr std::uint32_t kBold = 700;
constexpr std::uint32_t kRegular = 400;
// Sizes from here on are for 96 dpi and are scaled before use. The two corner values are
// diameters: they are halved where they are used, so 14 gives a radius of 7.
constexpr std::int32_t kBarHeight = 44;
constexpr std::int32_t kButtonHeight = 30;
constexpr std::int32_t kTopGap = 12;
constexpr std::int32_t kSideRoom = 16;
constexpr std::int32_t kWindowCorner = 14;
constexpr std::int32_t kButtonCorner = 8;
constexpr std::int32_t kDotLeft = 14;
constexpr std::int32_t kDot = 10;
constexpr std::int32_t kDotGap = 8;
constexpr std::int32_t kTimeGap = 10;
constexpr std::int32_t kInset = 10;
constexpr std::int32_t kSmallGap = 6;
constexpr std::int32_t kTimePx = 15;
constexpr std::int32_t kLabelPx = 12;
// Stands in for the running time when the bar's width is measured, so the bar need not grow when
// the first hour is reached.
constexpr std::string_view kWidestTime = "0:00:00";

constexpr std::uint32_t kBackground = 0x18181B;
constexpr std::uint32_t kDotRecording = 0xEF4444;
constexpr std::uint32_t kDotPaused = 0xF59E0B;
constexpr std::uint32_t kText = 0xFAFAFA;
constexpr std::uint32_t kStatus = 0xA1A1AA;
constexpr std::uint32_t kPauseButton = 0x2A2A2E;
constexpr std::uint32_t kPauseHover = 0x3F3F46;
constexpr std::uint32_t kStopButton = 0xDC2626;
constexpr std::uint32_t kStopHover = 0xB91C1C;

// Indexes into RecordingBarTexts, so the order here must match the order in which the texts are
// filled in.
enum Text { kRecording, kPaused, kPause, kResume, kStop, kRate };

std::int32_t s(std::int32_t v, std::uint32_t dpi) { return scale_for_dpi(v, dpi); }

std::int32_t width_of(core::Font& f, std::string_view t) {
    return t.empty() ? 0 : core::measure_text(f, t).width;
}

// A one-line text vertically centred in [left, right) x [top, bottom).
void draw_label(core::Canvas& cv, core::Font& font, std::string_view text, std::int32_t left,
                std::int32_t top, std::int32_t right, std::int32_t bottom, Color c,
                bool ellipsis = false) {
    // A box with no room is normal here: on a narrow bar the status can end up with its right edge
    // before its left one, and is then left out.
    if (text.empty() || right <= left) return;
    const std::string shown =
        ellipsis ? core::ellipsize(font, text, right - left) : std::string(text);
    if (shown.empty()) return;
    const core::TextSize size = core::measure_text(font, shown);
    // Without the ellipsis, a text that is too long is simply cut off at the box's edge by this
    // clip. The clip is dropped again below so that the next shapes are drawn whole.
    cv.set_clip(Rect{left, top, right - left, bottom - top});
    core::draw_text(cv, font, Point{left, top + (bottom - top - size.height) / 2}, shown, c);
    cv.reset_clip();
}

Rect to_rect(const BarRect& r) { return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}; }

}  // namespace

std::string format_bar_time(std::uint32_t seconds) {
    // Hours appear only from 3600 on: 3599 gives 59:59, 3600 gives 1:00:00.
    if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

RecordingBarLayout layout_recording_bar(FontCache& fonts, Rect area, std::uint32_t dpi,
                                        const RecordingBarTexts& t) {
    core::Font& label = fonts.get(kRegular, s(kLabelPx, dpi));
    core::Font& time = fonts.get(kBold, s(kTimePx, dpi));
    // What a button needs besides its text. At 96 dpi this is 6 + 20 + 12 = 38, while painting
    // puts the text 26 from the left edge and stops it 8 before the right one, so the text has 4
    // pixels to spare.
    const std::int32_t button_extra = s(kSmallGap, dpi) + 2 * s(kInset, dpi) + s(kLabelPx, dpi);
    // Room for the wider of the two words, so the button keeps its size and place when Pause turns
    // into Resume.
    const std::int32_t pause_w =
        button_extra + std::max(width_of(label, t[kPause]), width_of(label, t[kResume]));
    const std::int32_t stop_w = button_extra + width_of(label, t[kStop]);
    // At 96 dpi the last term is 2 * (10 + 8 + 14) = 64. With the time at its widest, that leaves
    // the status 6 pixels more than the wider of its two fixed words. The frame rate text is not
    // measured, so painting may have to shorten it.
    std::int32_t bar_w = std::max(width_of(label, t[kRecording]), width_of(label, t[kPaused])) +
                         stop_w + pause_w + s(kSmallGap, dpi) + width_of(time, kWidestTime) +
                         2 * (s(kTimeGap, dpi) + s(kDotGap, dpi) + s(kDotLeft, dpi));
    // On a narrow area the buttons keep their full width, since they are placed from the right
    // edge, and the status gives up its room first. A very narrow area makes the width zero or
    // less, which create turns into no bar.
    bar_w = std::min(bar_w, area.w - s(kSideRoom, dpi));
    const std::int32_t bar_h = s(kBarHeight, dpi);
    RecordingBarLayout out;
    const std::int32_t top = (bar_h - s(kButtonHeight, dpi)) / 2;
    const std::int32_t bottom = top + s(kButtonHeight, dpi);
    const std::int32_t stop_right = bar_w - s(kDotGap, dpi);
    // Button edges count from the bar's own corner, while the window below is in screen pixels. At
    // 96 dpi the buttons run from 7 to 37 in a bar 44 high.
    out.stop_button = {stop_right - stop_w, top, stop_right, bottom};
    const std::int32_t pause_right = out.stop_button.left - s(kSmallGap, dpi);
    out.pause_button = {pause_right - pause_w, top, pause_right, bottom};
    out.window = Rect{area.x + (area.w - bar_w) / 2, area.y + s(kTopGap, dpi), bar_w, bar_h};
    return out;
}

std::string recording_bar_status(const RecordingBarState& st) {
    // Paused wins over a frame rate that is still set, so the rate comes back by itself on resume.
    if (st.paused) return st.texts[kPaused];
    if (!st.rate) return st.texts[kRecording];
    const std::string fps = std::to_string(*st.rate);
    const core::TextArg arg{"n", fps};
    return core::fill_placeholders(st.texts[kRate], std::span(&arg, 1));
}

void paint_recording_bar(core::Image& out, FontCache& fonts, const RecordingBarState& st) {
    core::Canvas cv(out);
    const std::uint32_t dpi = st.dpi;
    const auto h = static_cast<std::int32_t>(out.height);
    cv.clear(Color::rgb(kBackground));
    const std::int32_t dot = s(kDot, dpi);
    // The top shared by the dot and the button icons, which keeps them on one line: 44 / 2 - 10 /
    // 2 = 17 at 96 dpi.
    const std::int32_t t = h / 2 - dot / 2;
    const std::int32_t dot_left = s(kDotLeft, dpi);
    cv.fill_circle(core::PointF{dot_left + dot / 2.0f + 0.5f, t + dot / 2.0f + 0.5f}, dot / 2.0f,
                   Color::rgb(st.paused ? kDotPaused : kDotRecording));

    core::Font& time_font = fonts.get(kBold, s(kTimePx, dpi));
    core::Font& label = fonts.get(kRegular, s(kLabelPx, dpi));
    const std::string time = format_bar_time(st.seconds);
    const std::int32_t time_left = dot_left + dot + s(kDotGap, dpi);
    const std::int32_t time_w = width_of(time_font, time);
    // The box is slightly wider than the measured time, so the clip does not sit right on the last
    // digit's edge.
    draw_label(cv, time_font, time, time_left, 0, time_left + time_w + s(2, dpi), h,
               Color::rgb(kText));
    const std::string status = recording_bar_status(st);
    // Starts from the width of the time now shown, not the widest one, so the status moves right
    // when 9:59 becomes 10:00.
    draw_label(cv, label, status, time_left + time_w + s(kTimeGap, dpi), 0,
               st.pause_button.left - s(kDotGap, dpi), h, Color::rgb(kStatus), true);

    const float corner = static_cast<float>(s(kButtonCorner, dpi)) / 2;
    const BarRect& pb = st.pause_button;
    cv.fill_rounded_rect(to_rect(pb), corner,
                         Color::rgb(st.hover == BarHover::Pause ? kPauseHover : kPauseButton));
    const std::int32_t icon_left = pb.left + s(kInset, dpi);
    if (!st.paused) {
        // Two upright strokes at the ends of the icon's square: for a square of 10 each is 3 wide,
        // with 4 between them.
        const std::int32_t bar_w = std::max(2, dot / 3);
        cv.fill_rect(Rect{icon_left, t, bar_w, dot}, Color::rgb(kText));
        cv.fill_rect(Rect{icon_left + dot - bar_w, t, bar_w, dot}, Color::rgb(kText));
    } else {
        // The play sign: a triangle pointing right, one column at a time.
        for (std::int32_t x = 0; x < dot; ++x) {
            // Each column is one pixel shorter than the one before and centred in the square: for
            // a size of 10, from 10 high at the left to 1 at the right.
            const std::int32_t len = std::max(1, dot - x);
            cv.fill_rect(Rect{icon_left + x, t + (dot - len) / 2, 1, len}, Color::rgb(kText));
        }
    }
    // The button names what a click will do, so it shows the opposite of the status word.
    draw_label(cv, label, st.texts[st.paused ? kResume : kPause],
               icon_left + dot + s(kSmallGap, dpi), pb.top, pb.right - s(kDotGap, dpi), pb.bottom,
               Color::rgb(kText));

    const BarRect& sb = st.stop_button;
    cv.fill_rounded_rect(to_rect(sb), corner,
                         Color::rgb(st.hover == BarHover::Stop ? kStopHover : kStopButton));
    const std::int32_t stop_icon = sb.left + s(kInset, dpi);
    cv.fill_rect(Rect{stop_icon, t, dot, dot}, Color::rgb(kText));
    draw_label(cv, label, st.texts[kStop], stop_icon + dot + s(kSmallGap, dpi), sb.top,
               sb.right - s(kDotGap, dpi), sb.bottom, Color::rgb(kText));
}

bool recording_bar_input(RecordingBarState& st, platform::EventKind kind, Point p) {
    using K = platform::EventKind;
    if (kind == K::MouseMove) {
        const BarHover now = st.pause_button.contains(p.x, p.y)  ? BarHover::Pause
                             : st.stop_button.contains(p.x, p.y) ? BarHover::Stop
                                                                 : BarHover::None;
        // Moves within the same button change nothing that can be seen and cost no repaint.
        if (now == st.hover) return false;
        st.hover = now;
        return true;
    }
    if (kind == K::MouseUp) {
        // Only the release counts; where the press began does not matter.
        if (st.pause_button.contains(p.x, p.y)) {
            // Flipped, not set: the recorder reads it as a wanted state, and two clicks cancel
            // out. The bar's paused look stays as it is until show is called.
            st.pause_toggled = !st.pause_toggled;
        } else if (st.stop_button.contains(p.x, p.y)) {
            // Stays set for the life of the bar; nothing here clears it.
            st.stop_clicked = true;
        }
        return true;
    }
    // A close request only drops the highlight. It neither closes the bar nor counts as Stop.
    if (kind == K::Deactivated || kind == K::CloseRequested) {
        if (st.hover == BarHover::None) return false;
        st.hover = BarHover::None;
        return true;
    }
    return false;
}

RecordingBar::RecordingBar(platform::Surfaces& surfaces, platform::EventQueue& queue,
                           FontSource fonts)
    : m_surfaces(surfaces), m_queue(queue), m_fonts(std::move(fonts), std::string(kFace)) {}

RecordingBar::~RecordingBar() {
    // The window is unset when create gave up early, so there may be nothing to destroy. The
    // surfaces and the queue are held by reference and must outlive the bar.
    if (m_window) m_surfaces.destroy(m_window);
    // Input that was still on its way to the bar goes with it.
    const platform::WindowId gone = m_window;
    // The second test matters for a bar that never got a window: its unset id would otherwise
    // match events that belong to no window and remove them.
    m_queue.remove_if([gone](const platform::Event& e) { return e.window == gone && gone; });
}

std::unique_ptr<RecordingBar> RecordingBar::create(platform::Surfaces& surfaces,
                                                   platform::EventQueue& queue, Rect area,
                                                   std::uint32_t dpi, RecordingBarTexts texts,
                                                   FontSource fonts) {
    // Held by the pointer from the start, so every early return below cleans up through the
    // destructor. The constructor is private, which rules out make_unique.
    std::unique_ptr<RecordingBar> bar(new RecordingBar(surfaces, queue, std::move(fonts)));
    // Must come before the texts are moved into the state, because it measures them.
    const RecordingBarLayout layout = layout_recording_bar(bar->m_fonts, area, dpi, texts);
    if (layout.window.w <= 0 || layout.window.h <= 0) return nullptr;
    bar->m_state.texts = std::move(texts);
    bar->m_state.pause_button = layout.pause_button;
    bar->m_state.stop_button = layout.stop_button;
    bar->m_state.dpi = dpi;
    bar->m_bounds = layout.window;
    platform::SurfaceSpec spec;
    spec.class_name = std::string(kRecordingBarClass);
    spec.title = "Zarvelle";
    spec.bounds = layout.window;
    spec.flags.topmost = true;
    spec.flags.no_taskbar = true;
    spec.flags.no_activate = true;
    spec.flags.excluded_from_capture = true;
    spec.alpha = kRecordingBarAlpha;
    const auto made = surfaces.create(spec, queue);
    if (!made) return nullptr;
    bar->m_window = *made;
    bar->m_pixels = core::make_image(static_cast<std::uint32_t>(layout.window.w),
                                     static_cast<std::uint32_t>(layout.window.h));
    // The window's rounded corners.
    std::vector<Rect> shape;
    const std::int32_t r = scale_for_dpi(kWindowCorner, dpi) / 2;
    for (std::int32_t y = 0; y < layout.window.h; ++y) {
        // Distance to the nearer of the top and bottom edges, so one formula rounds all four
        // corners.
        const std::int32_t from_edge = std::min(y, layout.window.h - 1 - y);
        std::int32_t inset = 0;
        if (from_edge < r) {
            // Measured at the middle of the pixel row. With a radius of 7 the top row has dy =
            // 6.5, the root of 49 - 42.25 is about 2.6, and the row starts 4 pixels in; the next
            // one starts 2 in.
            const double dy = r - from_edge - 0.5;
            inset =
                static_cast<std::int32_t>(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy)));
        }
        shape.push_back(Rect{inset, y, layout.window.w - 2 * inset, 1});
    }
    surfaces.set_shape(bar->m_window, std::move(shape));
    // Shape and first picture are set before the window is shown, so it does not appear square or
    // empty.
    bar->repaint();
    surfaces.show(bar->m_window, false);
    bar->serve_messages();
    return bar;
}

void RecordingBar::show(std::uint32_t seconds, bool paused) {
    // Makes it cheap to call on every turn of the recorder's loop: the bar is repainted only when
    // the second or the paused look changes.
    if (seconds == m_state.seconds && paused == m_state.paused) return;
    m_state.seconds = seconds;
    m_state.paused = paused;
    repaint();
}

void RecordingBar::show_rate(std::optional<std::uint32_t> fps) {
    // An empty value takes the rate away and brings back the plain recording word.
    if (fps == m_state.rate) return;
    m_state.rate = fps;
    repaint();
}

void RecordingBar::serve_messages() {
    std::vector<platform::Event> mine;
    const platform::WindowId me = m_window;
    // Takes out only this bar's events, in order, and leaves those of other windows in the shared
    // queue for their owners.
    m_queue.remove_if([&](const platform::Event& e) {
        if (e.window != me) return false;
        mine.push_back(e);
        return true;
    });
    bool dirty = false;
    for (const auto& e : mine) {
        // Events carry screen positions, while the buttons are in client pixels.
        const Point client{e.pos.x - m_bounds.x, e.pos.y - m_bounds.y};
        // The call stands before the || on purpose: the other way round, the first event that
        // needs a repaint would keep the later ones from being applied, and clicks would be lost.
        dirty = recording_bar_input(m_state, e.kind, client) || dirty;
    }
    if (dirty) repaint();
}

void RecordingBar::repaint() {
    paint_recording_bar(m_pixels, m_fonts, m_state);
    m_surfaces.present(m_window, m_pixels.view(), std::nullopt);
}

}  // namespace zv::desktop
