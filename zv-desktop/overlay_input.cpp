// The overlay between its appearance and its outcome: which window or element is highlighted, how
// a drag becomes a rectangle, how a rectangle is adjusted, and what every key and button does.

#include <algorithm>
#include <array>
#include <cstdlib>

#include "zv-desktop/overlay_state.h"

namespace zv::desktop {

namespace {

using Kind = OverlayOutcome::Kind;
using platform::KeyCode;

// Ascending, because next_zoom steps to the neighbouring entry and its fallback index 2 has to
// stay the entry for 8.
constexpr std::array<std::int32_t, 4> kZoomSteps = {2, 4, 8, 16};

bool is_arrow(KeyCode key) { return key >= kKeyLeft && key <= kKeyDown; }

// The rectangle spanned by two points, both pixels included; the +1 saturates.
Rect span_rect(Point a, Point b) {
    // Worked out in 64 bits so that a corner at the 32-bit limit can still take the +1. Points
    // (10,20) and (4,25) give the edges 4, 20, 11, 26, a rectangle of 7 by 6 pixels, whichever way
    // the drag went.
    const std::int64_t l = std::min(a.x, b.x);
    const std::int64_t t = std::min(a.y, b.y);
    const std::int64_t r = std::int64_t{std::max(a.x, b.x)} + 1;
    const std::int64_t btm = std::int64_t{std::max(a.y, b.y)} + 1;
    return core::rect_from_edges(l, t, r, btm);
}

// The first match wins, so the order of the window list decides between overlapping windows. The
// result is an index into that list, the form that `hovered` and a Window outcome use.
std::optional<std::size_t> window_under(const OverlayState& s, Point p) {
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
        if (s.windows[i].rect.contains(p)) return i;
    }
    return std::nullopt;
}

// Gives the monitor's own number, not its position in the list, and falls back to 0 when no
// monitor is found at the point.
std::size_t monitor_index_under(const OverlayState& s, Point p) {
    const auto m = monitor_at_point(s.monitors, p.x, p.y);
    return m ? m->index : 0;
}

// The accepted element of the hovered window clipped to that window, when the point lies in it.
std::optional<Rect> element_under(const OverlayState& s, Point p) {
    // An accepted element belongs to one window index. Once the pointer is over another window the
    // old element no longer counts, even if its rectangle still covers the point.
    if (!s.hovered || !s.element || s.element->window != *s.hovered) return std::nullopt;
    if (!s.options.detect_elements || !s.element->rect.contains(p)) return std::nullopt;
    return core::intersect(s.element->rect, s.windows[*s.hovered].rect);
}

// A hovered window: its element when one is under the point, else the window.
void take_hovered(OverlayState& s, Point p) {
    // Needs `hovered` to be set. The element is tested again at this very point, so an element
    // highlighted for an earlier cursor position is not taken by mistake.
    if (const auto el = element_under(s, p)) {
        set_outcome(s, OverlayOutcome{Kind::Region, *el});
    } else {
        set_outcome(s, OverlayOutcome{Kind::Window, {}, *s.hovered});
    }
}

// Scales by the monitor the cursor is on, so the result can change as the pointer crosses
// monitors: 4 at 144 dpi gives (4 * 144 + 48) / 96 = 6.
std::int32_t scaled(const OverlayState& s, std::int32_t v) {
    return scale_for_dpi(v, cursor_monitor(s).dpi);
}

// The factory needs the overlay's window id, so nothing starts before the surface exists. A worker
// that is already there is kept.
void start_worker_if_needed(OverlayState& s) {
    if (!s.worker && s.env.start_worker && s.window) s.worker = s.env.start_worker(s.window);
}

void update_hover(OverlayState& s) {
    // Another kind of selection or the colour picker suspends hovering. Both fields are cleared so
    // that a later click or confirmation cannot take a window that is no longer highlighted.
    const bool off = !s.options.detect_windows || s.dragging || s.adjustable || s.fixed_choice ||
                     s.color_picking || s.windows.empty();
    if (off) {
        s.hovered.reset();
        s.element.reset();
        return;
    }
    s.hovered = window_under(s, s.cursor);
    if (!s.hovered) {
        s.element.reset();
        return;
    }
    if (s.options.detect_elements) {
        // `pending` holds the last question asked, so updates with an unmoved cursor do not ask
        // again. The previous element stays until take_element_result judges the answer, and
        // element_under ignores it wherever it does not fit.
        const PendingElementRequest want{*s.hovered, s.cursor};
        if (s.pending != want && s.worker) {
            s.pending = want;
            request_element(*s.worker, s.windows[*s.hovered].window, s.cursor.x, s.cursor.y);
        }
    } else {
        s.element.reset();
    }
}

// The adjustable selection moved by the arrow keys: resized with Shift, else moved, always kept
// inside the area.
void adjust_selection(OverlayState& s, KeyCode key, std::int32_t step, bool shift) {
    // Callers make sure `adjustable` is set.
    Rect r = *s.adjustable;
    const std::int64_t dx = key == kKeyLeft ? -step : key == kKeyRight ? step : 0;
    const std::int64_t dy = key == kKeyUp ? -step : key == kKeyDown ? step : 0;
    if (shift) {
        // Resizing leaves the left and top edges alone. The upper bound is at least 1, which keeps
        // the clamp's range valid. With the left edge at 1900, the area ending at 1920 and a width
        // of 15, a step of 10 asks for 25 and gets 20.
        const std::int64_t max_w = std::max<std::int64_t>(1, s.area.right() - r.left());
        const std::int64_t max_h = std::max<std::int64_t>(1, s.area.bottom() - r.top());
        r.w = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.w + dx, 1, max_w));
        r.h = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.h + dy, 1, max_h));
    } else {
        // Fitted before the shift so that the step counts from a place inside the area, and again
        // afterwards because the step itself may cross an edge.
        const Rect fitted = clamp_rect(r, s.area);
        const Rect moved = core::rect_from_edges(fitted.left() + dx, fitted.top() + dy,
                                                 fitted.right() + dx, fitted.bottom() + dy);
        r = clamp_rect(moved, s.area);
    }
    s.adjustable = r;
}

// Drops whatever would compete with the picker, including a press still waiting to become a drag.
// The hover state is left to the update_overlay call that must follow.
void enter_color_picking(OverlayState& s) {
    s.adjustable.reset();
    s.fixed_choice.reset();
    s.dragging = false;
    s.drag_start.reset();
    s.ruler = false;
    s.color_picking = true;
    invalidate_all(s);
}

// The selection, fixed size and ruler cleared on entry are not brought back. The caller runs
// update_overlay next, which finds the hovered window again.
void leave_color_picking(OverlayState& s) {
    s.color_picking = false;
    invalidate_all(s);
}

}  // namespace

// Stops at both ends instead of wrapping: 16 stays 16 going up, 2 stays 2 going down. A zoom of 5
// is on no step and so goes to 16 or 4.
std::int32_t next_zoom(std::int32_t zoom, bool up) {
    std::size_t i = 2;  // a zoom off the steps counts as 8
    for (std::size_t k = 0; k < kZoomSteps.size(); ++k) {
        if (kZoomSteps[k] == zoom) i = k;
    }
    if (up) return kZoomSteps[std::min(i + 1, kZoomSteps.size() - 1)];
    return kZoomSteps[i == 0 ? 0 : i - 1];
}

// Needs `fixed_choice` to hold a valid index. The point is the frame's top left corner before
// fitting, and a size larger than the area is cut first: 4000 wide on an area of 1920 becomes
// 1920.
Rect fixed_size_rect(const OverlayState& s, Point at) {
    const OverlaySize size = s.options.fixed_sizes[*s.fixed_choice];
    const std::int64_t w = std::clamp<std::int64_t>(size.width, 1, std::max(s.area.w, 1));
    const std::int64_t h = std::clamp<std::int64_t>(size.height, 1, std::max(s.area.h, 1));
    const Rect placed = core::rect_from_edges(at.x, at.y, at.x + w, at.y + h);
    return clamp_rect(placed, s.area);
}

// The order is the precedence: an adjustable rectangle hides a fixed frame, which hides a drag,
// which hides the hovered window. Code that starts one of these must therefore clear those ranking
// above it.
std::optional<Rect> current_selection(const OverlayState& s) {
    if (s.adjustable) return s.adjustable;
    if (s.fixed_choice) return fixed_size_rect(s, s.cursor);
    if (s.dragging && s.drag_start) return span_rect(*s.drag_start, s.cursor);
    if (s.hovered) {
        const Rect win = s.windows[*s.hovered].rect;
        if (s.options.detect_elements && s.element && s.element->window == *s.hovered &&
            s.element->rect.contains(s.cursor)) {
            // Falls back to the whole window when the clipped element is empty, the same choice
            // take_hovered makes, so the highlight matches what a click takes.
            return core::intersect(s.element->rect, win).value_or(win);
        }
        return win;
    }
    return std::nullopt;
}

// Brings the layout up to date after a state change and only collects invalid rectangles; nothing
// is painted here. Hover comes first because the selection depends on it, and `layout` is replaced
// last because the damage is the difference between old and new.
void update_overlay(OverlayState& s) {
    update_hover(s);
    OverlayLayout next = compute_layout(s, current_selection(s));
    std::vector<Rect> damage = damage_rects(s, s.layout, next);
    if (next.color_picking != s.layout.color_picking) {
        // The background itself changes between the dimmed and the undimmed picture.
        invalidate_all(s);
    } else {
        s.invalid.insert(s.invalid.end(), damage.begin(), damage.end());
    }
    s.layout = std::move(next);
}

void track_overlay_drag(OverlayState& s, std::int32_t x, std::int32_t y) {
    s.cursor = Point{x, y};
    if (s.drag_start && !s.fixed_choice && !s.dragging) {
        // Either axis reaching the threshold is enough. Until then the press still counts as a
        // click, so a slight tremor does not produce a tiny region. The difference is taken in 64
        // bits because two 32-bit coordinates can lie further apart than 32 bits hold.
        const std::int64_t dx = std::llabs(std::int64_t{x} - s.drag_start->x);
        const std::int64_t dy = std::llabs(std::int64_t{y} - s.drag_start->y);
        const std::int32_t threshold = scaled(s, kDragThreshold);
        if (dx >= threshold || dy >= threshold) {
            s.dragging = true;
            s.adjustable.reset();
        }
    }
    update_overlay(s);
}

// A left press only records where a drag might start; decide_overlay_click settles what it meant.
// The right button steps back one level: out of colour picking, then out of a selection, then out
// of the run.
void overlay_button_down(OverlayState& s, platform::MouseButton button, Point at,
                         std::uint32_t modifiers) {
    (void)modifiers;
    if (button == platform::MouseButton::Left) {
        if (s.color_picking) return;
        s.cursor = at;
        s.drag_start = at;
        s.dragging = false;
        return;
    }
    if (button != platform::MouseButton::Right) return;
    if (s.color_picking) {
        // Same as Escape, so it cancels the run if that began as a colour run and otherwise
        // returns to selecting.
        color_key(s, platform::kKeyEscape, false);
        return;
    }
    if (s.adjustable || s.dragging) {
        s.adjustable.reset();
        s.dragging = false;
        s.drag_start.reset();
        update_overlay(s);
        return;
    }
    set_outcome(s, OverlayOutcome{Kind::Cancelled});
}

void decide_overlay_click(OverlayState& s, std::int32_t x, std::int32_t y) {
    const Point p{x, y};
    s.cursor = p;
    // Taken out up front so that no path below leaves a press behind for the next mouse move to
    // turn into a drag.
    const std::optional<Point> start = std::exchange(s.drag_start, std::nullopt);
    if (s.fixed_choice) {
        s.dragging = false;
        set_outcome(s, OverlayOutcome{Kind::Region, fixed_size_rect(s, p)});
        return;
    }
    if (s.dragging) {
        s.dragging = false;
        // A drag entirely outside the area gives no rectangle, and the overlay simply stays open.
        const auto rect = core::intersect(span_rect(start.value_or(p), p), s.area);
        if (rect) {
            if (s.options.confirm_region) {
                // The rectangle now waits for a further click or key, and can be moved or resized
                // with the arrows meanwhile.
                s.adjustable = *rect;
            } else {
                set_outcome(s, OverlayOutcome{Kind::Region, *rect});
            }
        }
        update_overlay(s);
        return;
    }
    // A plain click confirms the waiting rectangle wherever it lands, inside or outside it.
    if (s.adjustable) {
        confirm_overlay(s);
        return;
    }
    if (s.hovered) {
        take_hovered(s, p);
        return;
    }
    set_outcome(s, OverlayOutcome{Kind::Monitor, {}, monitor_index_under(s, p)});
}

void confirm_overlay(OverlayState& s) {
    if (s.adjustable) {
        set_outcome(s, OverlayOutcome{Kind::Region, *s.adjustable});
    } else if (s.fixed_choice) {
        set_outcome(s, OverlayOutcome{Kind::Region, fixed_size_rect(s, s.cursor)});
    } else if (s.hovered) {
        take_hovered(s, s.cursor);
    } else {
        set_outcome(s, OverlayOutcome{Kind::Monitor, {}, monitor_index_under(s, s.cursor)});
    }
}

// Returns whether the key was used up. Arrows are passed back so that overlay_key moves the
// pointer; other keys are swallowed even when they do nothing, which keeps the selection shortcuts
// quiet while picking.
bool color_key(OverlayState& s, KeyCode key, bool shift) {
    if (is_arrow(key)) return false;
    if (key == platform::kKeyTab) {
        // Cycles through values 0 to 4, with 4 going back to 0, so the 5 has to follow the number
        // of formats.
        s.format = static_cast<core::ColorFormat>((static_cast<int>(s.format) + 1) % 5);
        update_overlay(s);
    } else if (key == platform::kKeyEnter || key == platform::kKeySpace) {
        copy_picked_color(s, shift);
    } else if (key == platform::kKeyEscape || key == key_of_letter('C')) {
        // In a run started for colours there is no selection to return to: Escape cancels and C
        // does nothing.
        if (!s.options.start_color) {
            leave_color_picking(s);
            update_overlay(s);
        } else if (key == platform::kKeyEscape) {
            set_outcome(s, OverlayOutcome{Kind::Cancelled});
        }
    }
    return true;
}

void overlay_key(OverlayState& s, KeyCode key, std::uint32_t modifiers) {
    const bool shift = (modifiers & platform::kModShift) != 0;
    const bool ctrl = (modifiers & platform::kModCtrl) != 0;
    if (s.color_picking && color_key(s, key, shift)) return;

    if (is_arrow(key)) {
        const std::int32_t step = ctrl ? kArrowStepCtrl : kArrowStep;
        if (!s.adjustable) {
            // The pointer moves; the mouse move that follows updates everything.
            const Point p = s.env.display.cursor_pos();
            const std::int64_t dx = key == kKeyLeft ? -step : key == kKeyRight ? step : 0;
            const std::int64_t dy = key == kKeyUp ? -step : key == kKeyDown ? step : 0;
            s.env.display.set_cursor_pos(Point{
                static_cast<std::int32_t>(std::clamp<std::int64_t>(p.x + dx, INT32_MIN, INT32_MAX)),
                static_cast<std::int32_t>(
                    std::clamp<std::int64_t>(p.y + dy, INT32_MIN, INT32_MAX))});
            return;
        }
        adjust_selection(s, key, step, shift);
        update_overlay(s);
        return;
    }

    // Cases that break have changed what is shown and reach update_overlay at the end; cases that
    // return have set an outcome or changed nothing.
    switch (key) {
        case platform::kKeyTab:
            s.options.detect_elements = !s.options.detect_elements;
            if (s.options.detect_elements) start_worker_if_needed(s);
            s.element.reset();
            // Forgetting the last question makes the closing update ask again for the same spot;
            // otherwise an unmoved cursor would match `pending` and no element would be requested.
            s.pending.reset();
            break;
        case platform::kKeyEscape:
            if (!s.adjustable) {
                set_outcome(s, OverlayOutcome{Kind::Cancelled});
                return;
            }
            s.adjustable.reset();
            break;
        case platform::kKeyEnter:
        case platform::kKeySpace:
            confirm_overlay(s);
            return;
        case key_of_letter('A'):
            set_outcome(s, OverlayOutcome{Kind::AllMonitors});
            return;
        case key_of_letter('C'):
            enter_color_picking(s);
            break;
        case key_of_letter('E'):
            // Stored before confirming, so the action is in place when the outcome is set. P and T
            // work the same way.
            s.action = core::OverlayAction::Edit;
            confirm_overlay(s);
            return;
        case key_of_letter('F'):
            set_outcome(s, OverlayOutcome{Kind::Monitor, {}, monitor_index_under(s, s.cursor)});
            return;
        case key_of_letter('L'):
            if (s.last_region) {
                // Without a last region, or with one wholly outside the area, the key does
                // nothing.
                if (const auto r = core::intersect(*s.last_region, s.area)) {
                    set_outcome(s, OverlayOutcome{Kind::Region, *r});
                }
            }
            return;
        case key_of_letter('M'):
            s.options.show_magnifier = !s.options.show_magnifier;
            break;
        case key_of_letter('P'):
            s.action = core::OverlayAction::Pin;
            confirm_overlay(s);
            return;
        case key_of_letter('R'):
            s.ruler = !s.ruler;
            break;
        case key_of_letter('S'):
            // Steps from no frame through each size and back to none: with two sizes, none, 0, 1,
            // none. The adjustable rectangle is dropped below because it would outrank the frame.
            if (s.options.fixed_sizes.empty()) {
                s.fixed_choice.reset();
            } else if (!s.fixed_choice) {
                s.fixed_choice = 0;
            } else if (*s.fixed_choice + 1 < s.options.fixed_sizes.size()) {
                s.fixed_choice = *s.fixed_choice + 1;
            } else {
                s.fixed_choice.reset();
            }
            s.adjustable.reset();
            break;
        case key_of_letter('T'):
            s.action = core::OverlayAction::Text;
            confirm_overlay(s);
            return;
        case key_of_letter('W'):
            // Looks the window up afresh, so it works while hovering is off and takes the whole
            // window even when an element is highlighted.
            if (const auto w = window_under(s, s.cursor)) {
                set_outcome(s, OverlayOutcome{Kind::Window, {}, *w});
            }
            return;
        case key_of_letter('X'):
            s.options.show_crosshair = !s.options.show_crosshair;
            break;
        default:
            return;
    }
    update_overlay(s);
}

// Only the sign of the delta counts, one step per event; zero steps down.
void overlay_wheel(OverlayState& s, std::int32_t delta) {
    s.zoom = next_zoom(s.zoom, delta > 0);
    update_overlay(s);
}

void take_element_result(OverlayState& s) {
    if (!s.worker) return;
    const std::optional<ElementAnswer> answer = s.worker->take_result();
    if (!answer) return;
    // The answer may belong to a window the pointer has since left. It is then dropped and the
    // current element stays as it is.
    if (!s.hovered || answer->window != s.windows[*s.hovered].window) return;
    const Rect win = s.windows[*s.hovered].rect;
    bool accept = false;
    if (answer->state == ElementResultState::Found && answer->rect.contains(s.cursor)) {
        if (const auto clip = core::intersect(answer->rect, win)) {
            // Areas of windows near the 32-bit limits times 100 pass 64 bits: compared in 128.
            using Wide = unsigned __int128;
            // Both sides must exceed the minimum after clipping, and the element must be clearly
            // smaller than its window. Were the share limit 90, a window of 1000 by 800 would
            // accept only elements below 720000 pixels.
            accept = clip->w > kElementMinClipped && clip->h > kElementMinClipped &&
                     Wide(clip->area()) * 100 < Wide(win.area()) * kElementMaxSharePercent;
        }
    }
    if (accept) {
        // Keeps the unclipped rectangle; element_under and current_selection clip it when they use
        // it. An unchanged element causes no repaint.
        const AcceptedElement next{*s.hovered, answer->rect};
        if (s.element != next) {
            s.element = next;
            update_overlay(s);
        }
        return;
    }
    // A refused answer also removes the earlier element, and the picture is updated only if there
    // was one to remove.
    const bool shown = s.element.has_value();
    s.element.reset();
    if (shown) update_overlay(s);
}

}  // namespace zv::desktop
