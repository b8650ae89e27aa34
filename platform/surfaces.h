#pragma once
// Our own native windows (overlay, countdown, pins, recording bar, presenter): borderless
// rectangles that show a BGRA buffer we painted. Their input arrives on the queue given at
// creation, as events naming the surface.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_queue.h"
#include "platform/types.h"
#include "zv-core/image.h"

namespace zv::platform {

struct SurfaceFlags {
    bool topmost = false;                // above every window that is not topmost
    bool no_taskbar = false;             // not in the task bar or the window switcher
    bool click_through = false;          // input passes through to what lies below
    bool no_activate = false;            // clicking it does not make it the foreground
    bool excluded_from_capture = false;  // left out of screen grabs
    bool operator==(const SurfaceFlags&) const = default;
};

struct SurfaceSpec {
    std::string class_name;
    std::string title;
    Rect bounds;
    SurfaceFlags flags;
    std::uint8_t alpha = 255;  // constant opacity, multiplied with each pixel's own alpha
};

class Surfaces {
public:
    virtual ~Surfaces() = default;
    // A new hidden surface whose input goes to `input` (which must outlive it).
    virtual OsResult<WindowId> create(const SurfaceSpec& spec, EventQueue& input) = 0;
    // Shows new content: `pixels` covers the whole surface (straight alpha); only `damage`
    // (surface coordinates, the whole surface when absent) is taken from it.
    virtual void present(WindowId s, const core::ImageView& pixels, std::optional<Rect> damage) = 0;
    virtual void set_bounds(WindowId s, Rect bounds) = 0;
    virtual void set_alpha(WindowId s, std::uint8_t alpha) = 0;
    virtual void set_flags(WindowId s, SurfaceFlags flags) = 0;
    // Limits the surface to the union of `region` (surface coordinates); empty for no limit.
    virtual void set_shape(WindowId s, std::vector<Rect> region) = 0;
    virtual void show(WindowId s, bool activate) = 0;
    virtual void hide(WindowId s) = 0;
    virtual void destroy(WindowId s) = 0;
    // Asks for the surface to become the foreground window; says whether it is now.
    virtual bool request_foreground(WindowId s) = 0;
    virtual bool is_foreground(WindowId s) = 0;
    // Whether a topmost surface stays above every window as a layer of its own (X11's
    // override-redirect windows, a Wayland layer shell). Where it does not, it is one more
    // full-screen window of the desktop's, which covers the user's windows (the compositor stops
    // drawing them) and takes a place in the window switcher.
    virtual bool layers_above_windows() const = 0;
};

}  // namespace zv::platform
