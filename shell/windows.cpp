/*
 * Keeps the state of the page windows in memory and works out their geometry in physical pixels;
 * nothing here calls a window system. A window enters through create, which turns a description
 * into sizes and a position that suit one monitor, and the later setters edit that record and
 * answer a copy of it. Each window carries the index and scale of the monitor it stands on, and
 * these are worked out again whenever its record passes through change or the monitor list is
 * replaced. One mutex guards the windows and the monitors together, so an index and the list it
 * points into always match.
 */
#include "shell/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::shell {

std::vector<MonitorInfo> default_monitors() {
    return {MonitorInfo{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
}

// Goes through set_monitors so that an empty list is replaced here too, and the registry never
// exists without a monitor.
WindowRegistry::WindowRegistry(std::vector<MonitorInfo> monitors) {
    set_monitors(std::move(monitors));
}

// Replaces the list and finds each window's monitor anew, since the old indices may point at a
// different monitor or past the end. Positions and sizes stay as they were in physical pixels,
// even where the scale changes.
void WindowRegistry::set_monitors(std::vector<MonitorInfo> monitors) {
    // The list must never be empty: place and create index into it without a check.
    if (monitors.empty()) monitors = default_monitors();
    std::lock_guard guard(m_lock);
    m_monitors = std::move(monitors);
    for (auto& w : m_windows) place(w);
}

std::vector<MonitorInfo> WindowRegistry::monitors() const {
    std::lock_guard guard(m_lock);
    return m_monitors;
}

// Rounds to the nearest pixel, halves away from zero: 333 logical at scale 1.5 is 499.5 and gives
// 500. Physical values ignore the scale.
std::int32_t WindowRegistry::to_physical(double value, Units units, double scale) const {
    const double physical = units == Units::Logical ? value * scale : value;
    // NaN and infinity become 0, because converting them to an integer is undefined. The clamp
    // below does the same duty for finite values too large for 32 bits.
    if (!std::isfinite(physical)) return 0;
    const double limit = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::round(physical), -limit, limit));
}

// Picks the monitor whose bounds hold the centre of the inner area, the first in the list when
// several do. Otherwise it takes the nearest by horizontal plus vertical distance.
std::size_t WindowRegistry::monitor_of(const WindowInfo& w) const {
    const core::Point centre{
        static_cast<std::int32_t>(std::clamp<std::int64_t>(
            std::int64_t{w.position.x} + w.inner_width / 2, INT32_MIN, INT32_MAX)),
        static_cast<std::int32_t>(std::clamp<std::int64_t>(
            std::int64_t{w.position.y} + w.inner_height / 2, INT32_MIN, INT32_MAX))};
    std::size_t best = 0;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < m_monitors.size(); ++i) {
        const auto& b = m_monitors[i].bounds;
        if (b.contains(centre)) return i;
        // Zero when the centre lies within the monitor's span on this axis, else the pixels to its
        // nearest edge column. With right() at 1920, a centre at x 1950 is 31 away, as the last
        // column is 1919.
        const std::int64_t dx = std::max<std::int64_t>(
            {b.left() - centre.x, 0, std::int64_t{centre.x} - b.right() + 1});
        const std::int64_t dy = std::max<std::int64_t>(
            {b.top() - centre.y, 0, std::int64_t{centre.y} - b.bottom() + 1});
        const std::int64_t distance = dx + dy;
        // The strict comparison leaves a tie with the monitor earlier in the list.
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

// Must run after any change of position, size or monitor list. Only the index and scale are
// refreshed; the sizes are not rescaled when a window lands on a monitor with another scale.
void WindowRegistry::place(WindowInfo& w) {
    w.monitor = monitor_of(w);
    w.scale = m_monitors[w.monitor].scale;
}

core::Result<WindowInfo> WindowRegistry::create(const WindowSpec& spec) {
    if (spec.label.empty()) return core::fail(core::CoreError::other("a window needs a label"));
    // Held from the duplicate check to the insertion, so two threads cannot both take the same
    // label.
    std::lock_guard guard(m_lock);
    for (const auto& w : m_windows) {
        if (w.label == spec.label) {
            return core::fail(core::CoreError::other(
                fmt::format("a window labelled `{}` already exists", spec.label)));
        }
    }
    // An index out of range is treated like none given: the primary monitor is used, or the first
    // one when none is marked primary.
    std::size_t monitor = 0;
    if (spec.monitor && *spec.monitor < m_monitors.size()) {
        monitor = *spec.monitor;
    } else {
        for (std::size_t i = 0; i < m_monitors.size(); ++i) {
            if (m_monitors[i].primary) {
                monitor = i;
                break;
            }
        }
    }
    const MonitorInfo& m = m_monitors[monitor];
    WindowInfo w;
    w.label = spec.label;
    w.page = spec.page;
    w.title = spec.title;
    w.inner_width = std::max(0, to_physical(spec.inner_size.width, spec.inner_size.units, m.scale));
    w.inner_height =
        std::max(0, to_physical(spec.inner_size.height, spec.inner_size.units, m.scale));
    if (spec.min_inner_size) {
        w.min_inner_width = std::max(
            0, to_physical(spec.min_inner_size->width, spec.min_inner_size->units, m.scale));
        w.min_inner_height = std::max(
            0, to_physical(spec.min_inner_size->height, spec.min_inner_size->units, m.scale));
        // The minimum wins over a smaller requested size.
        w.inner_width = std::max(w.inner_width, w.min_inner_width);
        w.inner_height = std::max(w.inner_height, w.min_inner_height);
    }
    // A window opens no larger than the work area, its window manager's frame included, so that
    // none of it lies below a panel or past the screen's edge; its minimum follows it down.
    const auto& work = m.work_area;
    const std::int32_t frame_w =
        spec.decorations ? to_physical(kFrameAllowance.width, Units::Logical, m.scale) : 0;
    const std::int32_t frame_h =
        spec.decorations ? to_physical(kFrameAllowance.height, Units::Logical, m.scale) : 0;
    // Skipped for both axes when the frame alone would fill the work area on either, which would
    // leave no room for an inner size. On a 1920x1040 work area at scale 1, a decorated window
    // gets at most 1904x992 inside.
    if (work.w > frame_w && work.h > frame_h) {
        w.inner_width = std::min(w.inner_width, work.w - frame_w);
        w.inner_height = std::min(w.inner_height, work.h - frame_h);
        w.min_inner_width = std::min(w.min_inner_width, w.inner_width);
        w.min_inner_height = std::min(w.min_inner_height, w.inner_height);
    }
    // A given position is taken as desktop coordinates, not relative to the chosen monitor, and is
    // not moved into the work area; the monitor only supplies the scale.
    if (spec.position) {
        w.position = {to_physical(spec.position->x, spec.position->units, m.scale),
                      to_physical(spec.position->y, spec.position->units, m.scale)};
    } else {
        // Centred on the work area, and moved in where its frame would reach past it.
        const auto centred = [](std::int64_t start, std::int64_t length, std::int64_t inner,
                                std::int64_t frame) {
            // The last start at which inner size and frame still fit, but never before the area's
            // start, as std::clamp needs ordered bounds. On a 1040 high area with a 48 frame, an
            // inner height of 600 starts at 220, while 992 would centre at 24 and is pulled back
            // to 0.
            const std::int64_t last = std::max(start, start + length - inner - frame);
            return static_cast<std::int32_t>(std::clamp(start + (length - inner) / 2, start, last));
        };
        w.position = {centred(work.left(), work.w, w.inner_width, frame_w),
                      centred(work.top(), work.h, w.inner_height, frame_h)};
    }
    w.visible = spec.visible;
    w.resizable = spec.resizable;
    w.decorations = spec.decorations;
    w.maximizable = spec.maximizable;
    w.shadow = spec.shadow;
    w.excluded_from_capture = spec.excluded_from_capture;
    w.painted_while_hidden = spec.painted_while_hidden;
    w.always_on_top = spec.always_on_top;
    w.skip_taskbar = spec.skip_taskbar;
    w.theme = spec.theme;
    // The monitor recorded may differ from the one chosen above when an explicit position lies
    // elsewhere; the sizes keep the scale they were computed with.
    place(w);
    // A window created hidden does not take the focus, whatever its description asks, and the
    // present holder keeps it.
    if (spec.focused && spec.visible) {
        for (auto& other : m_windows) other.focused = false;
        w.focused = true;
    }
    m_windows.push_back(w);
    return w;
}

// Erasing keeps the creation order of the rest. The focus is not passed on, so removing the
// focused window leaves none marked.
bool WindowRegistry::remove(const std::string& label) {
    std::lock_guard guard(m_lock);
    const auto it = std::find_if(m_windows.begin(), m_windows.end(),
                                 [&](const WindowInfo& w) { return w.label == label; });
    if (it == m_windows.end()) return false;
    m_windows.erase(it);
    return true;
}

// Answers a copy, which stays usable after the lock is released but does not follow later changes.
std::optional<WindowInfo> WindowRegistry::get(const std::string& label) const {
    std::lock_guard guard(m_lock);
    for (const auto& w : m_windows) {
        if (w.label == label) return w;
    }
    return std::nullopt;
}

bool WindowRegistry::exists(const std::string& label) const { return get(label).has_value(); }

std::vector<std::string> WindowRegistry::labels() const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> out;
    for (const auto& w : m_windows) out.push_back(w.label);
    return out;
}

std::size_t WindowRegistry::size() const {
    std::lock_guard guard(m_lock);
    return m_windows.size();
}

// Finds the window, lets `fn` edit it in place, then refreshes its monitor and answers a copy.
// `fn` runs with m_lock held and the mutex is not recursive, so it must not call a method that
// locks. For an unknown label `fn` never runs.
template <typename Fn>
core::Result<WindowInfo> WindowRegistry::change(const std::string& label, Fn&& fn) {
    std::lock_guard guard(m_lock);
    for (auto& w : m_windows) {
        if (w.label == label) {
            fn(w);
            place(w);
            return w;
        }
    }
    return core::fail(core::CoreError::other(fmt::format("no window labelled `{}`", label)));
}

core::Result<WindowInfo> WindowRegistry::set_visible(const std::string& label, bool visible) {
    return change(label, [&](WindowInfo& w) {
        w.visible = visible;
        // Hiding drops the focus mark; showing again does not bring it back.
        if (!visible) w.focused = false;
    });
}

core::Result<WindowInfo> WindowRegistry::set_minimized(const std::string& label, bool minimized) {
    return change(label, [&](WindowInfo& w) {
        w.minimized = minimized;
        if (minimized) w.focused = false;
    });
}

// Does not use change, because it has to edit the other windows as well. The target is looked up
// first, so an unknown label leaves the present focus untouched.
core::Result<WindowInfo> WindowRegistry::set_focused(const std::string& label) {
    std::lock_guard guard(m_lock);
    WindowInfo* target = nullptr;
    for (auto& w : m_windows) {
        if (w.label == label) target = &w;
    }
    if (!target) {
        return core::fail(core::CoreError::other(fmt::format("no window labelled `{}`", label)));
    }
    for (auto& w : m_windows) w.focused = false;
    target->focused = true;
    return *target;
}

core::Result<WindowInfo> WindowRegistry::set_title(const std::string& label, std::string title) {
    return change(label, [&](WindowInfo& w) { w.title = std::move(title); });
}

core::Result<WindowInfo> WindowRegistry::set_page(const std::string& label, std::string page) {
    return change(label, [&](WindowInfo& w) { w.page = std::move(page); });
}

// Converts with the scale of the monitor the window is on before the change. A size below the
// minimum is raised to it: 200 logical at scale 1.5 is 300, but a minimum of 400 keeps it at 400.
// Unlike create, this does not limit the size to the work area.
core::Result<WindowInfo> WindowRegistry::set_inner_size(const std::string& label, Size size) {
    return change(label, [&](WindowInfo& w) {
        w.inner_width =
            std::max({0, w.min_inner_width, to_physical(size.width, size.units, w.scale)});
        w.inner_height =
            std::max({0, w.min_inner_height, to_physical(size.height, size.units, w.scale)});
    });
}

// No size lifts the minimum and leaves the window as large as it is; a new minimum larger than the
// window grows it at once.
core::Result<WindowInfo> WindowRegistry::set_min_inner_size(const std::string& label,
                                                            std::optional<Size> size) {
    return change(label, [&](WindowInfo& w) {
        w.min_inner_width = size ? std::max(0, to_physical(size->width, size->units, w.scale)) : 0;
        w.min_inner_height =
            size ? std::max(0, to_physical(size->height, size->units, w.scale)) : 0;
        w.inner_width = std::max(w.inner_width, w.min_inner_width);
        w.inner_height = std::max(w.inner_height, w.min_inner_height);
    });
}

// A logical position is scaled by the monitor the window is leaving: x 1000 at scale 1.5 becomes
// 1500, and only then is the monitor at the new place looked up.
core::Result<WindowInfo> WindowRegistry::set_position(const std::string& label, Position position) {
    return change(label, [&](WindowInfo& w) {
        w.position = {to_physical(position.x, position.units, w.scale),
                      to_physical(position.y, position.units, w.scale)};
    });
}

// The minimum size is not enforced here, since this records what happened instead of making a
// request; only negative sizes are raised to 0.
core::Result<WindowInfo> WindowRegistry::record_geometry(const std::string& label,
                                                         core::Point position,
                                                         std::int32_t inner_width,
                                                         std::int32_t inner_height) {
    return change(label, [&](WindowInfo& w) {
        w.position = position;
        w.inner_width = std::max(0, inner_width);
        w.inner_height = std::max(0, inner_height);
    });
}

core::Result<WindowInfo> WindowRegistry::set_always_on_top(const std::string& label, bool on) {
    return change(label, [&](WindowInfo& w) { w.always_on_top = on; });
}

core::Result<WindowInfo> WindowRegistry::set_skip_taskbar(const std::string& label, bool on) {
    return change(label, [&](WindowInfo& w) { w.skip_taskbar = on; });
}

core::Result<WindowInfo> WindowRegistry::set_theme(const std::string& label, std::string theme) {
    return change(label, [&](WindowInfo& w) { w.theme = std::move(theme); });
}

// An empty member differs from false: decorations set to false turns them off, left empty keeps
// them. Setting maximized changes the flag alone, not the recorded position or size.
core::Result<WindowInfo> WindowRegistry::set_style(const std::string& label,
                                                   const WindowStyle& style) {
    return change(label, [&](WindowInfo& w) {
        if (style.decorations) w.decorations = *style.decorations;
        if (style.resizable) w.resizable = *style.resizable;
        if (style.maximizable) w.maximizable = *style.maximizable;
        if (style.maximized) w.maximized = *style.maximized;
        if (style.shadow) w.shadow = *style.shadow;
        if (style.excluded_from_capture) w.excluded_from_capture = *style.excluded_from_capture;
    });
}

std::optional<MonitorInfo> WindowRegistry::current_monitor(const std::string& label) const {
    std::lock_guard guard(m_lock);
    for (const auto& w : m_windows) {
        // The stored index is valid here because set_monitors replaces the list and refreshes
        // every window under this same lock.
        if (w.label == label) return m_monitors[w.monitor];
    }
    return std::nullopt;
}

}  // namespace zv::shell
