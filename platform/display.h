#pragma once
// The screen: monitors, the pixels on them, the pointer and the keyboard's state. All coordinates
// are physical pixels of the virtual screen; nothing here is scaled for DPI.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "zv-core/image.h"

namespace zv::platform {

// One display monitor as the platform reports it, before any sorting or numbering.
struct DisplayMonitor {
    std::string device;  // the display device's name
    Edges bounds;
    Edges work;                        // the bounds less task bars and docked bars
    std::optional<std::uint32_t> dpi;  // effective horizontal DPI; absent when it cannot be read
    bool primary = false;
    // The monitor's own pixels where they are fewer than its bounds' (a Wayland output of a
    // smaller scale than the desktop's, enlarged to fill its bounds); 0 where they are its bounds.
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
};

// Why a grab failed: the step that failed and the system's error code.
// What the user's pick of a window in the desktop's dialog gave.
struct WindowPick {
    enum class Kind : std::uint8_t { Picked, Cancelled, Failed };
    Kind kind = Kind::Failed;
    core::Image picture;  // Picked: the window's picture, opaque
    std::string reason;   // Failed: why, in the user's words
};

struct GrabFailure {
    enum class Step : std::uint8_t {
        ScreenContext,  // the screen could not be opened for reading
        MemoryContext,  // no drawing context for the destination
        Copy,           // the copy itself failed
    };
    Step step = Step::Copy;
    std::uint32_t code = 0;
    // What went wrong in the user's words, where the backend has them (a desktop that refused
    // the screenshot); empty where the step and the code say it.
    std::string reason;
    bool operator==(const GrabFailure&) const = default;
};

// The pointer's picture: straight-alpha BGRA pixels and the hot spot inside them.
struct CursorShape {
    core::Image pixels;
    std::optional<Point> hot_spot;  // absent when it cannot be read
};

struct CursorState {
    Point position;
    bool showing = false;
    std::optional<CursorShape> shape;  // absent when the pointer has no picture
};

enum class NotificationState : std::uint8_t {
    Accepting,  // notifications would be shown now
    Quiet,      // busy, full-screen, presentation, quiet hours and the like
    Unknown,    // the state cannot be read or means something else
};

class Display {
public:
    virtual ~Display() = default;
    // Every monitor in the platform's own order; monitors whose details cannot be read are left
    // out. Nothing is cached: each call reads afresh.
    virtual std::vector<DisplayMonitor> monitors() = 0;
    // The rectangle that bounds every monitor.
    virtual Rect virtual_screen() = 0;
    // A width x height pixel buffer a grab can copy into, or the system's error code. Its pixels
    // are unspecified (a buffer given back may be handed out again as it was left).
    virtual OsResult<core::Image> allocate(std::uint32_t width, std::uint32_t height) = 0;
    // Takes back a buffer that is no longer needed, so that a later `allocate` can reuse its
    // memory instead of faulting in fresh pages. By default it is simply freed.
    virtual void release(core::Image buffer) { (void)buffer; }
    // Copies the screen content of `source` (same size as `dest`) into `dest`, our own surfaces
    // included unless they are excluded from capture. The fourth byte of each pixel is left as
    // the copy leaves it and means nothing; callers force it opaque.
    virtual std::expected<void, GrabFailure> grab(Rect source, core::Image& dest) = 0;
    // Sets up what a backend's first grab of `source` would otherwise set up on the user's path
    // (its transfer buffers, the server's side of them), `scratch` (the same size) taking a picture
    // nobody looks at. Only where a grab is silent: a backend whose grabs the desktop shows or
    // records (a portal's flash and file) does nothing, as by default.
    virtual void prepare_grab(Rect source, core::Image& scratch) {
        (void)source;
        (void)scratch;
    }
    // The same copy with the fourth byte of every pixel set to 255. A backend that moves the
    // pixels itself sets it as it copies them; by default `grab`, then a pass over the buffer.
    virtual std::expected<void, GrabFailure> grab_opaque(Rect source, core::Image& dest) {
        auto copied = grab(source, dest);
        if (copied) core::set_alpha_opaque(dest.data, core::kBytesPerPixel);
        return copied;
    }
    // The same opaque copy with the pointer in it when `pointer` is set, where the display's own
    // copy can show it (a compositor that draws it in); elsewhere the plain opaque copy, and the
    // caller draws the pointer from `cursor()`.
    virtual std::expected<void, GrabFailure> grab_opaque_with_pointer(Rect source,
                                                                      core::Image& dest,
                                                                      bool pointer) {
        (void)pointer;
        return grab_opaque(source, dest);
    }
    // A moving capture (a recording, an interval or step series, a scrolling capture) begins:
    // a display whose pixels come as a stream of the screen opens it now, once for the whole
    // capture, with the pointer drawn in when `pointer` is set, and the desktop may ask the user
    // first. Fails in the user's words when the desktop refused or the user cancelled. Every
    // call that succeeded is matched by one `end_stream`, which closes the stream after the last.
    virtual std::expected<void, GrabFailure> begin_stream(bool pointer) {
        (void)pointer;
        return {};
    }
    virtual void end_stream() {}
    // Whether beginning a stream now shows the desktop's dialog that asks the user what to share:
    // no moving capture holds one open and no earlier choice of the user's is kept.
    virtual bool stream_asks_user() { return false; }
    // Whether the stream a moving capture holds open ended without it (the desktop stopped
    // sharing the screen, its node went away): no later grab of that capture can succeed.
    virtual bool stream_ended() { return false; }
    // A picture of one window that the user picks in the desktop's own dialog, for a desktop that
    // tells no program where its windows are but lets the user pick one (a Screenshot portal
    // asked interactively, as on GNOME); none where the backend offers no such pick. Blocks until
    // the user has answered the dialog.
    virtual std::optional<WindowPick> pick_window() { return std::nullopt; }
    // The pointer's position, visibility and picture; absent when it cannot be read.
    virtual std::optional<CursorState> cursor() = 0;
    virtual Point cursor_pos() = 0;
    virtual void set_cursor_pos(Point p) = 0;
    // Whether the key (or mouse button, kKeyLeftButton...) is held down right now.
    virtual bool key_down(KeyCode key) = 0;
    // Sends one synthesised wheel movement at the pointer, `delta` in units of kWheelNotch.
    virtual void inject_wheel(std::int32_t delta, bool horizontal) = 0;
    virtual NotificationState notification_state() = 0;
};

}  // namespace zv::platform
