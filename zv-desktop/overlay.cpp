#include "zv-desktop/overlay.h"

#include <fmt/format.h>

#include <new>
#include <utility>

#include "zv-desktop/overlay_state.h"

namespace zv::desktop {

namespace {

using platform::EventKind;
using platform::Instant;

inline constexpr std::string_view kOverlayClass = "ZarvelleOverlay";
// The hidden surface the start-up's warm-up presents once (never shown).
inline constexpr std::string_view kOverlayPrepareClass = "ZarvelleOverlayPrepare";
inline constexpr std::string_view kOverlayTitle = "Zarvelle";

struct ColorSessionSlot {
    std::mutex lock;
    std::optional<ColorSession> session;
};

ColorSessionSlot& color_slot() {
    static ColorSessionSlot slot;
    return slot;
}

}  // namespace

void store_color_session(ColorSession session) {
    ColorSessionSlot& slot = color_slot();
    std::lock_guard lock(slot.lock);
    slot.session = std::move(session);
}

std::optional<ColorSession> take_color_session() {
    ColorSessionSlot& slot = color_slot();
    std::lock_guard lock(slot.lock);
    return std::exchange(slot.session, std::nullopt);
}

ElementWorkerFactory uia_worker_factory(platform::Automation& automation, platform::Clock& clock,
                                        platform::EventQueue& queue) {
    return [&automation, &clock, &queue](WindowId overlay) {
        return start_uia_worker(automation, clock, queue, overlay);
    };
}

// ---- Shared helpers.

CursorMonitor cursor_monitor(const OverlayState& s) {
    if (const auto m = monitor_at_point(s.monitors, s.cursor.x, s.cursor.y)) {
        return CursorMonitor{m->rect, m->dpi};
    }
    return CursorMonitor{s.area, kDefaultDpi};
}

void set_outcome(OverlayState& s, OverlayOutcome outcome) {
    if (s.outcome.kind == OverlayOutcome::Kind::None) s.outcome = outcome;
}

Rect to_client(const OverlayState& s, Rect screen) {
    return core::rect_from_edges(screen.left() - s.area.left(), screen.top() - s.area.top(),
                                 screen.right() - s.area.left(), screen.bottom() - s.area.top());
}

void invalidate_all(OverlayState& s) {
    s.invalid.clear();
    s.invalid.push_back(Rect{0, 0, s.area.w, s.area.h});
}

// ---- The session.

OverlaySession::OverlaySession(std::unique_ptr<OverlayState> state) : m_state(std::move(state)) {}

OverlaySession::~OverlaySession() {
    if (!m_closed) teardown();
    // The frame-sized buffers go back to the display for the next grab and overlay.
    OverlayState& s = *m_state;
    if (!s.frame.data.empty()) s.env.display.release(std::move(s.frame));
    if (!s.frozen.pixels.data.empty()) s.env.display.release(std::move(s.frozen.pixels));
}

WindowId OverlaySession::window() const { return m_state->window; }

core::Result<std::unique_ptr<OverlaySession>> OverlaySession::open(
    const OverlayEnv& env, core::CaptureModeValue mode, Instant requested_at,
    const ServiceSettings& settings, std::vector<Monitor> monitors, Rect area) {
    // 1. The frozen picture.
    DibSection frozen = ZV_TRY(grab_screen_rect(env.display, area, settings.include_cursor));
    const Instant grabbed = env.clock.now();

    // 2. The windows to snap to, listed before the overlay's own surface exists.
    std::vector<SnapWindow> windows;
    if (settings.overlay.detect_windows) {
        windows = list_windows(env.windows, area, env.processes.own_pid());
    }

    // 3. The state.
    auto s = std::make_unique<OverlayState>(env, settings.overlay.font_face);
    s->mode = mode;
    s->area = area;
    s->monitors = std::move(monitors);
    s->windows = std::move(windows);
    s->options = settings.overlay;
    // The hint offers only what works here: elements are found inside the windows snapped to,
    // by the element worker; where the desktop tells no windows, a click picks none.
    const bool tells_windows = env.windows.tells_windows();
    if (!tells_windows || !s->options.detect_windows || !env.start_worker)
        s->options.hint = hint_without_part(s->options.hint, kHintElementPart);
    if (!tells_windows) {
        s->options.hint = s->options.hint_without_windows.empty()
                              ? hint_without_part(s->options.hint, kHintWindowClickPart)
                              : s->options.hint_without_windows;
    }
    const Instant prepared = env.clock.now();

    // 5. The back buffer the surface is presented from. The dimmed background is made from the
    // frozen picture as each part is painted (the first paint dims it all, on up to 8 threads),
    // so no second full-size copy of the picture is kept.
    s->frame = ZV_TRY(create_dib_section(env.display, frozen.width(), frozen.height())).pixels;
    s->frozen = std::move(frozen);

    // 6. The starting state.
    s->cursor = env.display.cursor_pos();
    s->format = s->options.color_format;
    s->start_format = s->options.color_format;
    s->reference = s->options.reference_color;
    s->last_region = settings.last_region;

    // 7. The surface.
    platform::SurfaceSpec spec;
    spec.class_name = std::string(kOverlayClass);
    spec.title = std::string(kOverlayTitle);
    spec.bounds = area;
    spec.flags.topmost = true;
    spec.flags.no_taskbar = true;
    const auto created = env.surfaces.create(spec, env.queue);
    if (!created) {
        return core::fail(core::CoreError::capture(
            fmt::format("overlay window creation failed ({})", created.error().code)));
    }
    s->window = *created;

    // 8. The element worker, the starting fixed size and colour picking.
    if (s->options.detect_windows && s->options.detect_elements && env.start_worker) {
        s->worker = env.start_worker(s->window);
    }
    if (s->options.start_fixed && !s->options.fixed_sizes.empty()) s->fixed_choice = 0;
    s->color_picking = s->options.start_color;

    // 9. The first layout and paint, then the surface is shown and brought to the front.
    update_overlay(*s);
    invalidate_all(*s);
    std::unique_ptr<OverlaySession> session(new OverlaySession(std::move(s)));
    session->paint_pending();
    OverlayState& st = *session->m_state;
    env.surfaces.show(st.window, false);
    if (!env.surfaces.request_foreground(st.window)) {
        st.foreground_timer = env.clock.now() + kForegroundTimer;
    }
    session->m_timing_grabbed = grabbed;
    session->m_timing_prepared = prepared;
    session->m_timing_shown = env.clock.now();
    session->m_requested_at = requested_at;
    return session;
}

void OverlaySession::paint_pending() {
    OverlayState& s = *m_state;
    if (s.invalid.empty()) return;
    // Two overlapping rectangles are painted as one when their bounding box costs no more than
    // painting both (crossing crosshair lines stay apart).
    std::vector<Rect> rects = std::move(s.invalid);
    s.invalid.clear();
    bool merged = true;
    while (merged) {
        merged = false;
        for (std::size_t i = 0; i < rects.size() && !merged; ++i) {
            for (std::size_t j = i + 1; j < rects.size(); ++j) {
                if (!core::intersect(rects[i], rects[j])) continue;
                const Rect box =
                    core::rect_from_edges(std::min(rects[i].left(), rects[j].left()),
                                          std::min(rects[i].top(), rects[j].top()),
                                          std::max(rects[i].right(), rects[j].right()),
                                          std::max(rects[i].bottom(), rects[j].bottom()));
                if (box.area() > rects[i].area() + rects[j].area()) continue;
                rects[i] = box;
                rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
                break;
            }
        }
    }
    const Rect whole{0, 0, s.area.w, s.area.h};
    for (const Rect& r : rects) {
        const auto clip = core::intersect(r, whole);
        if (!clip) continue;
        paint_overlay(s, *clip);
        s.env.surfaces.present(s.window, s.frame.view(), *clip);
    }
}

void OverlaySession::dispatch(const platform::Event& e) {
    OverlayState& s = *m_state;
    if (e.kind == EventKind::Quit) {
        s.quit_code = e.code;
        set_outcome(s, OverlayOutcome{OverlayOutcome::Kind::Cancelled});
        return;
    }
    // Thread messages (hotkeys, wake-ups) and events of other windows are dropped.
    if (!e.window || e.window != s.window) return;
    switch (e.kind) {
        case EventKind::Deactivated:
            set_outcome(s, OverlayOutcome{OverlayOutcome::Kind::Cancelled});
            return;
        case EventKind::CloseRequested:
            set_outcome(s, OverlayOutcome{OverlayOutcome::Kind::Cancelled});
            return;
        default:
            break;
    }
    // After a colour was copied only the last feedback is shown; input is ignored.
    if (s.closing) return;
    switch (e.kind) {
        case EventKind::KeyDown:
            overlay_key(s, e.code, e.modifiers);
            break;
        case EventKind::MouseMove:
            track_overlay_drag(s, e.pos.x, e.pos.y);
            break;
        case EventKind::MouseDown:
            overlay_button_down(s, e.button, e.pos, e.modifiers);
            break;
        case EventKind::MouseUp:
            if (e.button != platform::MouseButton::Left) break;
            if (s.color_picking) {
                s.cursor = e.pos;
                copy_picked_color(s, (e.modifiers & platform::kModShift) != 0);
            } else {
                decide_overlay_click(s, e.pos.x, e.pos.y);
            }
            break;
        case EventKind::Wheel:
            if (!e.horizontal) overlay_wheel(s, e.wheel_delta);
            break;
        case EventKind::Wake:
            if (e.code == kElementResultMessage) take_element_result(s);
            break;
        default:
            break;
    }
}

std::optional<Instant> OverlaySession::next_deadline() const {
    const OverlayState& s = *m_state;
    std::optional<Instant> d;
    for (const auto& t : {s.feedback_timer, s.color_done_timer, s.foreground_timer}) {
        if (t && (!d || *t < *d)) d = t;
    }
    return d;
}

void OverlaySession::run_timers() {
    OverlayState& s = *m_state;
    const Instant now = s.env.clock.now();
    if (s.feedback_timer && *s.feedback_timer <= now) {
        s.feedback_timer.reset();
        s.feedback.reset();
        update_overlay(s);
    }
    if (s.color_done_timer && *s.color_done_timer <= now) {
        s.color_done_timer.reset();
        set_outcome(s, OverlayOutcome{OverlayOutcome::Kind::ColorDone});
    }
    if (s.foreground_timer && *s.foreground_timer <= now) {
        if (s.env.surfaces.is_foreground(s.window)) {
            s.foreground_timer.reset();
        } else if (s.env.display.key_down(platform::kKeyEscape) &&
                   s.outcome.kind == OverlayOutcome::Kind::None) {
            s.foreground_timer.reset();
            set_outcome(s, OverlayOutcome{OverlayOutcome::Kind::Cancelled});
        } else {
            s.foreground_timer = now + kForegroundTimer;
        }
    }
}

bool OverlaySession::finished() const {
    return m_state->outcome.kind != OverlayOutcome::Kind::None;
}

void OverlaySession::teardown() {
    OverlayState& s = *m_state;
    m_closed = true;
    if (s.worker) stop_element_worker(*s.worker);
    s.worker.reset();
    if (s.window) {
        s.env.surfaces.hide(s.window);
        s.env.surfaces.destroy(s.window);
        const WindowId w = s.window;
        s.env.queue.remove_if([w](const platform::Event& e) { return e.window == w; });
    }
}

OverlayResult OverlaySession::close() {
    OverlayState& s = *m_state;
    const Instant selected = s.env.clock.now();

    // 11. The colours picked in this run go to the colour session.
    if (!s.picked.empty() || s.copied || s.format != s.start_format) {
        store_color_session(ColorSession{std::move(s.picked), s.copied, s.format});
    }

    // 12. The surface goes, and with it every event still queued for it.
    teardown();
    s.env.display.release(std::move(s.frame));
    s.frame = core::Image{};
    const Instant cleaned = s.env.clock.now();

    // 13. The rectangle and its source.
    Rect rect;
    core::CaptureSource source;
    switch (s.outcome.kind) {
        case OverlayOutcome::Kind::Region:
            rect = s.outcome.rect;
            source = core::CaptureSource::region();
            break;
        case OverlayOutcome::Kind::Window: {
            if (s.outcome.index >= s.windows.size()) {
                return core::fail(core::CoreError::empty_selection());
            }
            const SnapWindow& w = s.windows[s.outcome.index];
            rect = w.rect;
            WindowInfo info = get_window_info(s.env.windows, s.env.processes, w.window);
            source = core::CaptureSource::window(std::move(info.title), std::move(info.process),
                                                 std::move(info.class_name));
            break;
        }
        case OverlayOutcome::Kind::Monitor:
            if (s.outcome.index >= s.monitors.size()) {
                return core::fail(core::CoreError::empty_selection());
            }
            rect = s.monitors[s.outcome.index].rect;
            source = core::CaptureSource::monitor(s.outcome.index);
            break;
        case OverlayOutcome::Kind::AllMonitors:
            rect = s.area;
            source = core::CaptureSource::all_monitors();
            break;
        case OverlayOutcome::Kind::None:
        case OverlayOutcome::Kind::ColorDone:
        case OverlayOutcome::Kind::Cancelled:
            return std::optional<core::CapturedImage>{};
    }

    // 14. The crop, from the picture grabbed before the surface existed.
    const auto inside = core::intersect(rect, s.area);
    if (!inside) return core::fail(core::CoreError::empty_selection());
    core::Image image = ZV_TRY(core::crop_view(s.frozen.view(), to_client(s, *inside)));
    const Instant cropped = s.env.clock.now();

    // 15. Timings and the image.
    core::CapturedImage out;
    const std::int32_t cx = static_cast<std::int32_t>(inside->left() + inside->w / 2);
    const std::int32_t cy = static_cast<std::int32_t>(inside->top() + inside->h / 2);
    if (const auto m = monitor_at_point(s.monitors, cx, cy)) out.monitor = m->index;
    out.mode = s.mode;
    out.image = std::move(image);
    out.source = std::move(source);
    out.rect = *inside;
    out.perf.grab_ms = interval_ms(m_requested_at, m_timing_grabbed);
    out.perf.overlay_ms = interval_ms(m_timing_prepared, m_timing_shown);
    out.perf.to_overlay_ms = interval_ms(m_requested_at, m_timing_shown);
    out.perf.select_ms = interval_ms(m_timing_shown, selected);
    out.perf.crop_ms = interval_ms(cleaned, cropped);
    out.perf.total_ms = out.perf.to_overlay_ms + out.perf.crop_ms;
    out.action = s.action;
    if (s.mode == core::CaptureMode::Text && out.action == core::OverlayAction::None) {
        out.action = core::OverlayAction::Text;
    }
    return std::optional<core::CapturedImage>{std::move(out)};
}

OverlayResult run_overlay(const OverlayEnv& env, core::CaptureModeValue mode, Instant requested_at,
                          const ServiceSettings& settings, std::vector<Monitor> monitors,
                          Rect area) {
    auto session =
        ZV_TRY(OverlaySession::open(env, mode, requested_at, settings, std::move(monitors), area));
    if (env.shown) env.shown();
    while (!session->finished()) {
        // Like paint messages, repainting waits until the queue is empty, so a burst of moves
        // costs one paint.
        std::optional<platform::Event> e = env.queue.poll();
        if (!e) {
            session->paint_pending();
            e = env.queue.wait(session->next_deadline());
        }
        if (e) session->dispatch(*e);
        session->run_timers();
    }
    const std::optional<std::uint32_t> quit = session->state().quit_code;
    OverlayResult result = session->close();
    // The service loop still has to see the quit request.
    if (quit) env.queue.post(platform::Event{.kind = EventKind::Quit, .code = *quit});
    return result;
}

void warm_overlay(const OverlayEnv& env, const ServiceSettings& settings,
                  std::vector<Monitor> monitors, Rect area) {
    // The screen is read only where a grab is silent (the display's prepare_grab): on some
    // desktops every grab goes through a portal that flashes the screen and leaves a file, and the
    // frozen picture is only taken when an overlay is asked for. A picture of the same size warms
    // the same buffers and paint, and the window list its look-ups.
    if (area.w <= 0 || area.h <= 0) return;
    const auto width = static_cast<std::uint32_t>(area.w);
    const auto height = static_cast<std::uint32_t>(area.h);
    auto frozen = create_dib_section(env.display, width, height);
    if (!frozen) return;
    auto frame = create_dib_section(env.display, width, height);
    if (!frame) {
        env.display.release(std::move(frozen->pixels));
        return;
    }
    env.display.prepare_grab(area, frozen->pixels);
    OverlayState s(env, settings.overlay.font_face);
    if (settings.overlay.detect_windows)
        s.windows = list_windows(env.windows, area, env.processes.own_pid());
    s.mode = core::CaptureMode::Region;
    s.area = area;
    s.monitors = std::move(monitors);
    s.options = settings.overlay;
    s.frozen = std::move(*frozen);
    s.frame = std::move(frame->pixels);
    s.cursor = env.display.cursor_pos();
    s.format = s.start_format = s.options.color_format;
    s.reference = s.options.reference_color;
    update_overlay(s);
    const auto whole = core::intersect(Rect{0, 0, area.w, area.h},
                                       Rect{0, 0, static_cast<std::int32_t>(s.frame.width),
                                            static_cast<std::int32_t>(s.frame.height)});
    if (whole) paint_overlay(s, *whole);
    // The display server's side: a hidden surface of the overlay's size given that frame once,
    // so that the first overlay does not meet the server's first picture of its size.
    platform::SurfaceSpec spec;
    spec.class_name = std::string(kOverlayPrepareClass);
    spec.title = std::string(kOverlayTitle);
    spec.bounds = area;
    spec.flags.topmost = true;
    spec.flags.no_taskbar = true;
    if (whole)
        if (const auto made = env.surfaces.create(spec, env.queue)) {
            env.surfaces.present(*made, s.frame.view(), *whole);
            env.surfaces.destroy(*made);
        }
    env.display.release(std::move(s.frame));
    env.display.release(std::move(s.frozen.pixels));
}

}  // namespace zv::desktop
