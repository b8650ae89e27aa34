/*
 * Puts a coloured ring around the recorded area, as a window that covers the whole screen but is
 * cut down to at most four thin bands. The bands are worked out in screen pixels and clipped to
 * the screen; create then moves them to window pixels and uses them both as the window's shape and
 * as the places to colour. The ring is drawn once and does not change afterwards, so the object
 * only has to keep the window alive and remove it at the end.
 */
#include "zv-desktop/recframe.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "zv-core/gfx.h"
#include "zv-desktop/overlay_fonts.h"

namespace zv::desktop {

std::vector<Rect> recording_frame_bands(Rect area, Rect screen, std::uint32_t dpi) {
    // At least one pixel, so scaling down cannot make the ring vanish; the gap may shrink to
    // nothing.
    const std::int32_t width = std::max(1, scale_for_dpi(kRecordingFrameWidth, dpi));
    const std::int32_t gap = std::max(0, scale_for_dpi(kRecordingFrameGap, dpi));
    const std::int64_t out = std::int64_t{width} + gap;
    // The outer edges of the ring, in 64 bits so that adding to an edge near the 32-bit limit does
    // not overflow. With a width of 3 and a gap of 2, an area starting at 100 gets a band from 95
    // to 98, and 98 to 100 stays free.
    const std::int64_t left = area.left() - out, right = area.right() + out;
    const std::int64_t top = area.top() - out, bottom = area.bottom() + out;
    const auto band = [](std::int64_t l, std::int64_t t, std::int64_t r, std::int64_t b) {
        return Rect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
                    static_cast<std::int32_t>(r - l), static_cast<std::int32_t>(b - t)};
    };
    // The upper and lower bands take the corners and the side bands fit between them, so no two
    // overlap and none touches the recorded pixels.
    const Rect bands[] = {
        band(left, top, right, top + width),                     // above
        band(left, bottom - width, right, bottom),               // below
        band(left, top + width, left + width, bottom - width),   // left
        band(right - width, top + width, right, bottom - width)  // right
    };
    std::vector<Rect> shown;
    for (const Rect& b : bands) {
        // Bands off the screen are dropped. An area that fills the screen loses all four, and the
        // empty list makes create return no frame.
        if (const auto on = core::intersect(b, screen)) shown.push_back(*on);
    }
    return shown;
}

RecordingFrame::~RecordingFrame() {
    if (m_window) m_surfaces.destroy(m_window);
    const platform::WindowId gone = m_window;
    // An unset id must match nothing, or a frame whose window could not be made would remove
    // events that belong to no window.
    m_queue.remove_if([gone](const platform::Event& e) { return e.window == gone && gone; });
}

std::unique_ptr<RecordingFrame> RecordingFrame::create(platform::Surfaces& surfaces,
                                                       platform::EventQueue& queue, Rect area,
                                                       Rect screen, std::uint32_t dpi) {
    const std::vector<Rect> bands = recording_frame_bands(area, screen, dpi);
    if (bands.empty() || screen.w <= 0 || screen.h <= 0) return nullptr;
    // Where the desktop has no layer above its windows (GNOME, KDE without layer shell) the ring
    // would be a full-screen window over the very windows being recorded.
    if (!surfaces.layers_above_windows()) return nullptr;
    platform::SurfaceSpec spec;
    spec.class_name = std::string(kRecordingFrameClass);
    spec.title = "Zarvelle";
    spec.bounds = screen;
    spec.flags.topmost = true;
    spec.flags.no_taskbar = true;
    // The window spans the whole screen, so pointer input has to pass through to the windows
    // below.
    spec.flags.click_through = true;
    spec.flags.no_activate = true;
    // Not left out of grabs: it lies outside the recorded pixels, and a surface left out is
    // composed away from every grab it overlaps, which would cost each frame.
    std::unique_ptr<RecordingFrame> frame(new RecordingFrame(surfaces, queue));
    const auto made = surfaces.create(spec, queue);
    if (!made) return nullptr;
    frame->m_window = *made;

    core::Image pixels = core::make_image(static_cast<std::uint32_t>(screen.w),
                                          static_cast<std::uint32_t>(screen.h));
    // Bytes in the order the image stores them, lowest byte of the colour first, with full opacity
    // last.
    const std::uint8_t bgra[4] = {static_cast<std::uint8_t>(kRecordingFrameColor & 0xFF),
                                  static_cast<std::uint8_t>((kRecordingFrameColor >> 8) & 0xFF),
                                  static_cast<std::uint8_t>((kRecordingFrameColor >> 16) & 0xFF),
                                  0xFF};
    std::vector<Rect> shape;
    for (const Rect& b : bands) {
        // From screen to window pixels: on a screen starting at x = 1920, a band at 2000 lands at
        // 80. Since the bands were clipped to the screen, the writes below stay inside the image.
        const Rect local{b.x - screen.x, b.y - screen.y, b.w, b.h};
        shape.push_back(local);
        for (std::int32_t y = local.top(); y < local.bottom(); ++y)
            for (std::int32_t x = local.left(); x < local.right(); ++x)
                std::memcpy(
                    pixels.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                    bgra, 4);
    }
    // The shape limits the window to the bands, so the rest of the image is not seen. It is set
    // before the window is shown, so the desktop is not covered even briefly.
    surfaces.set_shape(frame->m_window, std::move(shape));
    surfaces.present(frame->m_window, pixels.view(), std::nullopt);
    surfaces.show(frame->m_window, false);
    return frame;
}

}  // namespace zv::desktop
