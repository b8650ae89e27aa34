/*
 * Turns what the platform reports about monitors and windows into sorted, filtered values, and
 * copies screen rectangles into images. Grabs share one path: capture_screen_rect and
 * grab_monitor_at both go through grab_screen_rect, which takes a buffer from create_dib_section,
 * lets the display fill it and then blends the pointer in. Failures on that path travel as
 * CoreError results, except that grab_monitor_at reduces them to an empty optional. The functions
 * keep no state between calls; only a DisplayStream spans time, from a successful open to its
 * destructor.
 */
#include "zv-desktop/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "zv-core/unicode.h"

namespace zv::desktop {
namespace {

using core::CoreError;

// Texts from the platform, with anything that is not UTF-8 replaced by U+FFFD.
std::string clean_text(std::string s) {
    // Valid text goes back unchanged, so only broken strings pay for the rebuild.
    if (core::is_valid_utf8(s)) return s;
    std::string out;
    // The loop header has no increment: next_scalar takes pos by reference and has to advance it,
    // or the loop would not end.
    for (std::size_t pos = 0; pos < s.size();) core::append_utf8(out, core::next_scalar(s, pos));
    return out;
}

// Progman and WorkerW are the window classes of the Windows shell's desktop. The match is exact,
// including case.
bool is_desktop_class(const std::string& name) { return name == "Progman" || name == "WorkerW"; }

// Prefers the frame bounds and falls back to the window rectangle; the result is empty only when
// neither can be read.
std::optional<Rect> bounds_of(platform::Windows& windows, WindowId w) {
    auto edges = windows.frame_bounds(w);
    if (!edges) edges = windows.window_rect(w);
    if (!edges) return std::nullopt;
    return platform::to_rect(*edges);
}

// The platform's own reason wins; the step and code are put into words only when it is empty. Copy
// leaves the switch for the last return, so the function has a text for whatever step it is given.
std::string grab_failure_text(const platform::GrabFailure& f) {
    if (!f.reason.empty()) return f.reason;
    switch (f.step) {
        case platform::GrabFailure::Step::ScreenContext:
            return fmt::format("GetDC failed ({})", f.code);
        case platform::GrabFailure::Step::MemoryContext:
            return fmt::format("CreateCompatibleDC failed ({})", f.code);
        case platform::GrabFailure::Step::Copy:
            break;
    }
    return fmt::format("BitBlt failed ({})", f.code);
}

// Draws the pointer's picture with its top-left corner at (left, top) of the grab, blending its
// straight alpha over the opaque screen pixels; whatever falls outside is clipped.
void draw_cursor(Image& dst, const Image& cursor, std::int64_t left, std::int64_t top) {
    // The edges are 64-bit, so a pointer far outside the grab, or left of it with a negative
    // corner, still gives a correct rectangle to intersect.
    const Rect cursor_rect =
        core::rect_from_edges(left, top, left + cursor.width, top + cursor.height);
    const Rect grab_rect{0, 0, static_cast<std::int32_t>(dst.width),
                         static_cast<std::int32_t>(dst.height)};
    const auto clip = core::intersect(cursor_rect, grab_rect);
    // The size test keeps the loop from reading past a cursor buffer that does not hold width x
    // height x 4 bytes; such a cursor is not drawn.
    if (!clip || cursor.data.size() != std::size_t{cursor.width} * cursor.height * 4) return;
    for (std::int64_t y = clip->top(); y < clip->bottom(); ++y) {
        for (std::int64_t x = clip->left(); x < clip->right(); ++x) {
            const std::uint8_t* s = cursor.pixel(static_cast<std::uint32_t>(x - left),
                                                 static_cast<std::uint32_t>(y - top));
            std::uint8_t* d =
                dst.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            const std::uint32_t a = s[3];
            for (int c = 0; c < 3; ++c) {
                // Adding 127 before dividing by 255 rounds to the nearest value. With s = 200, a =
                // 128 and d = 100: 25600 + 12700 + 127 = 38427, and 38427 / 255 = 150. Alpha 0
                // leaves d as it was and alpha 255 gives s exactly. The loop stops before the
                // fourth byte, so the grab stays opaque.
                d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
            }
        }
    }
}

nlohmann::ordered_json rect_json(const Rect& r) {
    return nlohmann::ordered_json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
}

}  // namespace

nlohmann::ordered_json monitor_json(const Monitor& m) {
    return nlohmann::ordered_json{
        {"index", m.index},          {"device", m.device}, {"rect", rect_json(m.rect)},
        {"work", rect_json(m.work)}, {"dpi", m.dpi},       {"primary", m.primary}};
}

// Doubled braces are fmt's escape for literal ones.
std::string format_point(Point p) { return fmt::format("Point {{ x: {}, y: {} }}", p.x, p.y); }

std::vector<Monitor> list_monitors(platform::Display& display) {
    std::vector<Monitor> out;
    for (platform::DisplayMonitor& d : display.monitors()) {
        Monitor m;
        m.device = clean_text(std::move(d.device));
        m.rect = platform::to_rect(d.bounds);
        m.work = platform::to_rect(d.work);
        m.dpi = d.dpi.value_or(kDefaultDpi);
        m.primary = d.primary;
        m.pixel_width = d.pixel_width;
        m.pixel_height = d.pixel_height;
        out.push_back(std::move(m));
    }
    // The platform's order does not count: with the primary monitor at x = 0 and another at x =
    // -1920, the other becomes number 0. Numbers are given after the sort because they are
    // positions in the sorted list.
    std::stable_sort(out.begin(), out.end(), [](const Monitor& a, const Monitor& b) {
        if (a.rect.x != b.rect.x) return a.rect.x < b.rect.x;
        return a.rect.y < b.rect.y;
    });
    for (std::size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<std::uint32_t>(i);
    return out;
}

namespace {

// The monitor's own pixels (of `own` along an axis) that show in [from, from + n) of its place
// [place, place + size) in the desktop's picture: for each, the desktop pixel under its centre.
std::vector<std::int64_t> own_pixels_in(std::int64_t place, std::int64_t size, std::int64_t own,
                                        std::int64_t from, std::int64_t n) {
    std::vector<std::int64_t> out;
    for (std::int64_t o = 0; o < own; ++o) {
        // The centre of own pixel o lies at (2o + 1) / (2 * own) of the side, kept in integers by
        // multiplying before dividing. With place 0, size 3 and own 2, o = 0 gives 3 / 4 = 0 and o
        // = 1 gives 9 / 4 = 2, so desktop pixel 1 is skipped as a repeat.
        const std::int64_t d = place + (2 * o + 1) * size / (2 * own);
        // Offsets are relative to `from`, so they index the captured image directly.
        if (d >= from && d < from + n) out.push_back(d - from);
    }
    return out;
}

}  // namespace

std::optional<Image> own_monitor_pixels(std::span<const Monitor> monitors, Rect rect,
                                        const Image& image) {
    // The offsets computed below run up to rect.w and rect.h, so an image of another size would be
    // read at the wrong place or out of bounds.
    if (rect.w <= 0 || rect.h <= 0 || std::int64_t{image.width} != rect.w ||
        std::int64_t{image.height} != rect.h)
        return std::nullopt;
    for (const Monitor& m : monitors) {
        if (m.pixel_width == 0 || m.pixel_height == 0) continue;
        const auto inside = core::intersect(m.rect, rect);
        // A rectangle that crosses the monitor's edge is shortened by the intersection and so
        // differs from `rect`.
        if (!inside || *inside != rect) continue;
        const auto cols = own_pixels_in(m.rect.x, m.rect.w, m.pixel_width, rect.x, rect.w);
        const auto rows = own_pixels_in(m.rect.y, m.rect.h, m.pixel_height, rect.y, rect.h);
        // A tiny rectangle can miss every centre. At size 4 and own 2 the centres fall on pixels 1
        // and 3, so a one-pixel column at 0 holds none.
        if (cols.empty() || rows.empty()) return std::nullopt;
        Image out{static_cast<std::uint32_t>(cols.size()), static_cast<std::uint32_t>(rows.size()),
                  std::vector<std::uint8_t>(cols.size() * rows.size() * core::kBytesPerPixel)};
        for (std::size_t y = 0; y < rows.size(); ++y)
            for (std::size_t x = 0; x < cols.size(); ++x)
                std::memcpy(out.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                            image.pixel(static_cast<std::uint32_t>(cols[x]),
                                        static_cast<std::uint32_t>(rows[y])),
                            core::kBytesPerPixel);
        return out;
    }
    return std::nullopt;
}

std::optional<Monitor> monitor_at_point(std::span<const Monitor> monitors, std::int32_t x,
                                        std::int32_t y) {
    for (const Monitor& m : monitors) {
        if (m.rect.contains(Point{x, y})) return m;
    }
    if (monitors.empty()) return std::nullopt;
    // With a single monitor the nearest is already known, so no distance is computed.
    if (monitors.size() == 1) return monitors.front();
    // Squares of differences between 32-bit values need up to 64 bits each, so their sum is
    // taken in 128 bits.
    const Monitor* best = nullptr;
    unsigned __int128 best_d = 0;
    for (const Monitor& m : monitors) {
        const std::int64_t cx = m.rect.left() + m.rect.w / 2;
        const std::int64_t cy = m.rect.top() + m.rect.h / 2;
        const auto dx = static_cast<__int128>(x - cx);
        const auto dy = static_cast<__int128>(y - cy);
        const auto d = static_cast<unsigned __int128>(dx * dx + dy * dy);
        // The strict comparison keeps the earlier monitor when two centres are equally far.
        if (best == nullptr || d < best_d) {
            best = &m;
            best_d = d;
        }
    }
    return *best;
}

Result<DibSection> create_dib_section(platform::Display& display, std::uint32_t width,
                                      std::uint32_t height) {
    if (width == 0 || height == 0) return core::fail(CoreError::empty_selection());
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    if (std::uint64_t{width} * height > kMaxGrabPixels) {
        return core::fail(CoreError::too_large(width, height));
    }
    auto buffer = display.allocate(width, height);
    if (!buffer) {
        return core::fail(CoreError::capture(
            fmt::format("CreateDIBSection {}x{} failed ({})", width, height, buffer.error().code)));
    }
    return DibSection{std::move(*buffer)};
}

Result<DibSection> grab_screen_rect(platform::Display& display, Rect rect, bool include_pointer) {
    // This has to come before the casts to unsigned, where a width of -1 would turn into
    // 4294967295.
    if (rect.w < 1 || rect.h < 1) return core::fail(CoreError::empty_selection());
    DibSection dib = ZV_TRY(create_dib_section(display, static_cast<std::uint32_t>(rect.w),
                                               static_cast<std::uint32_t>(rect.h)));
    // A plain copy leaves the fourth byte as it finds it, which would make captures translucent;
    // the display sets it as it copies.
    if (auto copied = display.grab_opaque_with_pointer(rect, dib.pixels, include_pointer);
        !copied) {
        return core::fail(CoreError::capture(grab_failure_text(copied.error())));
    }
    if (include_pointer) {
        const auto cursor = display.cursor();
        if (cursor && cursor->showing && cursor->shape) {
            const Point hot = cursor->shape->hot_spot.value_or(Point{});
            // The pointer's position is in screen coordinates, so the grab's origin and the hot
            // spot are both taken off. A pointer at x = 500 with hot spot 4, in a grab starting at
            // 400, is drawn from column 96.
            draw_cursor(dib.pixels, cursor->shape->pixels,
                        std::int64_t{cursor->position.x} - rect.x - hot.x,
                        std::int64_t{cursor->position.y} - rect.y - hot.y);
        }
    }
    return dib;
}

Result<DisplayStream> DisplayStream::open(platform::Display& display, bool include_pointer) {
    if (auto begun = display.begin_stream(include_pointer); !begun)
        return core::fail(CoreError::capture(grab_failure_text(begun.error())));
    // The object exists only once begin_stream has succeeded, so its destructor never ends a
    // stream that was refused. Moving it into the result clears the temporary's pointer, which
    // keeps the stream from ending here.
    return DisplayStream(display);
}

std::optional<MonitorGrab> grab_monitor_at(platform::Display& display, std::int32_t x,
                                           std::int32_t y) {
    const std::vector<Monitor> monitors = list_monitors(display);
    const auto m = monitor_at_point(monitors, x, y);
    if (!m) return std::nullopt;
    auto dib = grab_screen_rect(display, m->rect, false);
    if (!dib) return std::nullopt;
    return MonitorGrab{std::move(dib->pixels), m->rect, m->dpi};
}

std::optional<ForegroundWindow> foreground_window_rect(platform::Windows& windows) {
    const auto fg = windows.foreground();
    if (!fg) return std::nullopt;
    // The window in front may be a child; its root is the one to capture. If no root is found, the
    // window itself is used.
    const WindowId root = windows.root(*fg).value_or(*fg);
    if (is_desktop_class(windows.class_name(root))) return std::nullopt;
    auto edges = windows.frame_bounds(root);
    if (!edges) edges = windows.window_rect(root);
    if (!edges) return std::nullopt;
    // Checked on the raw edges, before the conversion to a Rect, and in 64 bits, because right
    // minus left can exceed the 32-bit range.
    if (std::int64_t{edges->right} - edges->left <= 0 ||
        std::int64_t{edges->bottom} - edges->top <= 0) {
        return std::nullopt;
    }
    return ForegroundWindow{root, platform::to_rect(*edges)};
}

WindowInfo get_window_info(platform::Windows& windows, platform::Processes& processes, WindowId w) {
    WindowInfo info;
    info.class_name = clean_text(windows.class_name(w));
    info.title = clean_text(windows.title(w));
    const std::uint32_t pid = windows.attributes(w).pid;
    // A pid of 0 is taken as no known process, and the name stays empty.
    if (pid != 0) {
        if (const auto path = processes.process_image_path(pid)) {
            // Cuts after the last separator of either kind: /opt/app/edit gives edit. A path
            // without a separator is used whole.
            const auto cut = path->find_last_of("\\/");
            info.process = clean_text(cut == std::string::npos ? *path : path->substr(cut + 1));
        }
    }
    return info;
}

std::vector<SnapWindow> list_windows(platform::Windows& windows, Rect area, std::uint32_t own_pid) {
    std::vector<SnapWindow> out;
    out.reserve(64);
    for (const WindowId w : windows.top_level()) {
        // The cheap facts first, the class name and bounds only for what passes them.
        const platform::WindowAttributes a = windows.attributes(w);
        if (!a.visible || a.minimised) continue;
        if (a.pid == own_pid) continue;
        // When cloaking cannot be read, the window counts as not cloaked and stays in.
        if (a.cloaked.value_or(false)) continue;
        if (a.click_through) continue;
        // An empty optional never equals 0, so a window without a layered alpha passes; only an
        // alpha of exactly 0 drops it.
        if (a.layered_alpha == std::uint8_t{0}) continue;
        if (is_desktop_class(windows.class_name(w))) continue;
        const auto bounds = bounds_of(windows, w);
        if (!bounds || bounds->w < 1 || bounds->h < 1) continue;
        const auto clipped = core::intersect(*bounds, area);
        if (!clipped) continue;
        // Measured after clipping: a large window that reaches only 3 pixels into the area is
        // dropped, one that reaches 4 is kept.
        if (clipped->w <= kMinSnapSide || clipped->h <= kMinSnapSide) continue;
        out.push_back(SnapWindow{*clipped, w});
    }
    return out;
}

Result<core::CapturedImage> capture_screen_rect(platform::Display& display, platform::Clock& clock,
                                                Rect rect, core::CaptureModeValue mode,
                                                std::optional<std::uint64_t> monitor,
                                                core::CaptureSource source,
                                                platform::Instant requested_at,
                                                bool include_pointer) {
    DibSection dib = ZV_TRY(grab_screen_rect(display, rect, include_pointer));
    // Read straight after the grab, so grab_ms covers everything since the request, including any
    // wait before this call, and crop_ms only the move below.
    const platform::Instant grabbed = clock.now();
    // The grab is already a packed buffer of its own, so it becomes the image as it is.
    Image image = std::move(dib.pixels);
    const platform::Instant cropped = clock.now();
    core::CapturedImage out;
    out.monitor = monitor;
    out.mode = mode;
    out.image = std::move(image);
    out.source = std::move(source);
    out.rect = rect;
    out.perf.grab_ms = interval_ms(requested_at, grabbed);
    out.perf.crop_ms = interval_ms(grabbed, cropped);
    out.perf.total_ms = interval_ms(requested_at, cropped);
    return out;
}

Rect clamp_rect(Rect rect, Rect bounds) {
    // Shrinking comes first: it keeps the upper limit, right - w, from falling below the left
    // edge, which std::clamp requires. In bounds 0 to 1920, a rectangle at 1800 with width 300
    // moves to 1620; one 2500 wide becomes 1920 wide at 0.
    const std::int32_t w = std::min(rect.w, bounds.w);
    const std::int32_t h = std::min(rect.h, bounds.h);
    const std::int64_t x = std::clamp<std::int64_t>(rect.x, bounds.left(), bounds.right() - w);
    const std::int64_t y = std::clamp<std::int64_t>(rect.y, bounds.top(), bounds.bottom() - h);
    return Rect{static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX)),
                static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX)), w, h};
}

float interval_ms(platform::Instant from, platform::Instant to) {
    if (to <= from) return 0.0F;
    const platform::Duration d = to - from;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    // Whole seconds and the rest are converted apart and then added: 1.5 s is 1 + 0.5, giving
    // 1500. Dividing by 1e9 relies on platform::Duration counting nanoseconds.
    return (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9F) * 1000.0F;
}

}  // namespace zv::desktop
