#pragma once
// The capture engine's view of the desktop: the monitors in their fixed order, the monitor under
// a point, the foreground window, a window's identity, the windows the overlay can snap to, and
// grabbing a screen rectangle into pixels, with or without the pointer. Coordinates are physical
// pixels of the virtual screen. Nothing is cached: every call asks the platform afresh.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/processes.h"
#include "platform/windows.h"
#include "zv-core/capture.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"

namespace zv::desktop {

using core::Image;
using core::ImageView;
using core::Point;
using core::Rect;
using core::Result;
using platform::WindowId;

// The DPI of a monitor whose DPI cannot be read.
inline constexpr std::uint32_t kDefaultDpi = 96;
// The largest grab, in pixels (16384 x 16384); one more and it is refused before any buffer is
// allocated.
inline constexpr std::uint64_t kMaxGrabPixels = 268'435'456;
// A window must cover more than this many pixels each way of the capture area to be snapped to.
inline constexpr std::int32_t kMinSnapSide = 3;

struct Monitor {
    std::uint32_t index = 0;  // position in the sorted list: the number a monitor capture names
    std::string device;
    Rect rect;
    Rect work;
    std::uint32_t dpi = kDefaultDpi;
    bool primary = false;
    // Its own pixels where they are fewer than its rectangle's (`DisplayMonitor`); 0: the same.
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    bool operator==(const Monitor&) const = default;
};

// A capture of `rect` (`image`, the rectangle's size) as the monitor's own pixels, where `rect`
// lies inside a monitor whose own pixels are fewer than its rectangle's: the pixels the desktop's
// picture enlarged to fill it, each taken back once, so that nothing is resampled. None where no
// such monitor holds the whole rectangle.
std::optional<Image> own_monitor_pixels(std::span<const Monitor> monitors, Rect rect,
                                        const Image& image);

// {"index","device","rect","work","dpi","primary"}, rectangles as {"x","y","w","h"}.
nlohmann::ordered_json monitor_json(const Monitor& m);
// The diagnostic form of a point: "Point { x: 1, y: -2 }".
std::string format_point(Point p);

// Every monitor, sorted by left edge and then top edge (stable, so monitors sharing a corner keep
// the platform's order), numbered 0, 1, 2 ... in that order. May be empty.
std::vector<Monitor> list_monitors(platform::Display& display);

// The first monitor containing the point, else the only one, else the one whose centre is
// nearest (the earlier one on a tie); none only for an empty list.
std::optional<Monitor> monitor_at_point(std::span<const Monitor> monitors, std::int32_t x,
                                        std::int32_t y);

// A grab's pixel buffer: BGRA, rows top-down, stride width * 4.
struct DibSection {
    Image pixels;
    std::uint32_t width() const { return pixels.width; }
    std::uint32_t height() const { return pixels.height; }
    ImageView view() const { return pixels.view(); }
};

// A width x height buffer. EmptySelection for a zero side, TooLarge above kMaxGrabPixels (before
// allocating), Capture "CreateDIBSection {w}x{h} failed ({code})" when it cannot be had.
Result<DibSection> create_dib_section(platform::Display& display, std::uint32_t width,
                                      std::uint32_t height);

// The screen content of `rect`, every pixel opaque (alpha 255), with the pointer drawn at its hot
// spot when `include_pointer` is set and the pointer is showing. EmptySelection for a rectangle
// without area, TooLarge or Capture as create_dib_section, and Capture "GetDC failed ({})",
// "CreateCompatibleDC failed ({})" or "BitBlt failed ({})" when the copy fails. A pointer that
// cannot be read is silently left out.
Result<DibSection> grab_screen_rect(platform::Display& display, Rect rect, bool include_pointer);

// A moving capture's hold on the display's stream of the screen (Display::begin_stream), from its
// start to its end; Capture with the display's words when the desktop refused or the user
// cancelled its question.
class DisplayStream {
public:
    static Result<DisplayStream> open(platform::Display& display, bool include_pointer);
    DisplayStream(DisplayStream&& other) noexcept : m_display(other.m_display) {
        other.m_display = nullptr;
    }
    DisplayStream& operator=(DisplayStream&&) = delete;
    ~DisplayStream() {
        if (m_display) m_display->end_stream();
    }

private:
    explicit DisplayStream(platform::Display& display) : m_display(&display) {}
    platform::Display* m_display;
};

struct MonitorGrab {
    Image image;
    Rect rect;
    std::uint32_t dpi = kDefaultDpi;
};
// The whole monitor under (or nearest to) the point, without the pointer; none when there is no
// monitor or the grab fails.
std::optional<MonitorGrab> grab_monitor_at(platform::Display& display, std::int32_t x,
                                           std::int32_t y);

struct ForegroundWindow {
    WindowId window;  // the top-level window
    Rect rect;        // its visible bounds
};
// The foreground top-level window and its visible bounds; none for the desktop, for a window
// without bounds, or when nothing is in front.
std::optional<ForegroundWindow> foreground_window_rect(platform::Windows& windows);

struct WindowInfo {
    std::string title;
    std::string process;     // the executable's file name
    std::string class_name;  // the window class
    bool operator==(const WindowInfo&) const = default;
};
// Never fails: what cannot be read stays empty.
WindowInfo get_window_info(platform::Windows& windows, platform::Processes& processes, WindowId w);

struct SnapWindow {
    Rect rect;  // the window's visible bounds clipped to the capture area
    WindowId window;
    bool operator==(const SnapWindow&) const = default;
};
// The windows the overlay can snap to, frontmost first: visible, not minimised, not ours, not
// cloaked, not click-through, not fully transparent, not the desktop, with bounds that overlap
// `area` by at least 4 x 4 pixels.
std::vector<SnapWindow> list_windows(platform::Windows& windows, Rect area, std::uint32_t own_pid);

// A finished capture of a screen rectangle (the captures that need no overlay): the grab of
// `rect`, with `mode`, `monitor` and `source` as given, no notice and no after-capture action,
// and timings measured on `clock` from `requested_at` (grab and total; the overlay figures 0).
// Fails with the grab's error.
Result<core::CapturedImage> capture_screen_rect(platform::Display& display, platform::Clock& clock,
                                                Rect rect, core::CaptureModeValue mode,
                                                std::optional<std::uint64_t> monitor,
                                                core::CaptureSource source,
                                                platform::Instant requested_at,
                                                bool include_pointer);

// `rect` moved the least distance into `bounds`, and shrunk to them where it does not fit.
Rect clamp_rect(Rect rect, Rect bounds);

// Milliseconds from `from` to `to` as the timing figures give them; 0 when `to` is earlier.
float interval_ms(platform::Instant from, platform::Instant to);

}  // namespace zv::desktop
