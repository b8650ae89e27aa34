#pragma once
// Where a Wayland display's pixels come from when the desktop streams them: each output's
// latest picture, already converted once to opaque BGRA in the orientation the user sees, kept in
// one reused buffer per output and cut to the rectangle a grab asks for. A source (the wlroots
// compositors' screen copy today, a ScreenCast stream where the desktop offers that instead)
// fills the pictures from its own buffers with `convert_frame`; the display asks it for grabs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/display.h"
#include "zv-core/image.h"

namespace zv::platform::wayland {

// How a source's buffer holds its pixels, as the compositor or the stream hands it over.
struct FrameLayout {
    // The bytes of each pixel, named as wl_shm names them (little-endian words): XRGB/ARGB are
    // B, G, R, X/A in memory, XBGR/ABGR are R, G, B, X/A.
    enum class Order : std::uint8_t { Bgrx, Rgbx };
    Order order = Order::Bgrx;
    std::uint32_t width = 0;  // of the buffer, before any transform
    std::uint32_t height = 0;
    std::uint32_t stride = 0;  // bytes from one row to the next
    bool y_invert = false;     // the buffer's first row is the picture's last
    // The output's transform (wl_output_transform, 0..7): how the compositor turns the picture
    // the user sees to put it in the buffer. The picture is turned back.
    std::uint32_t transform = 0;
};

// The pixel order of a wl_shm format; absent for formats we do not convert.
std::optional<FrameLayout::Order> order_of_shm_format(std::uint32_t format);

// The size of the picture the user sees of a buffer of `layout` (width and height swap for a
// quarter turn).
std::uint32_t shown_width(const FrameLayout& layout);
std::uint32_t shown_height(const FrameLayout& layout);

// Converts the buffer at `pixels` (`layout.stride` * `layout.height` bytes) into `dest`, which is
// resized to the shown size only when it differs (so its memory is reused), every pixel opaque.
void convert_frame(const std::uint8_t* pixels, const FrameLayout& layout, core::Image& dest);

// A stream of the desktop's pictures behind the Wayland display.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The road's name for the log and the recording bar ("screencopy").
    virtual std::string_view road() const = 0;
    // Copies `source` of the desktop into `dest` (its size), every pixel opaque, the pointer in
    // the picture when `pointer` is set; pixels of `source` no output shows are black. A still
    // grab waits for the compositor's copy; while a moving capture holds the stream open, grabs
    // that follow one another closely take the latest picture of a stream that follows the
    // screen's changes.
    virtual std::expected<void, GrabFailure> grab(Rect source, core::Image& dest, bool pointer) = 0;
    // Whether grabs come from this source now. A source that streams only while a moving capture
    // holds its stream open (the ScreenCast portal's) says no between them, and the display's
    // stills go through the Screenshot portal then.
    virtual bool streaming() const { return true; }
    // A moving capture begins and ends (see Display::begin_stream).
    virtual std::expected<void, GrabFailure> begin_stream(bool pointer) {
        (void)pointer;
        return {};
    }
    virtual void end_stream() {}
    // See Display::stream_asks_user and Display::stream_ended.
    virtual bool stream_asks_user() const { return false; }
    virtual bool stream_ended() const { return false; }
};

}  // namespace zv::platform::wayland
