#pragma once
// The screen of a Wayland desktop. The compositor tells the outputs and their places; their
// pixels come from the compositor's screen copy where it offers one (the wlroots compositors:
// `Screencopy`, a stream while a moving capture's grabs follow one another); elsewhere a moving
// capture takes them from the ScreenCast portal's stream it holds open (`ScreenCast`: GNOME,
// KDE), and stills through the Screenshot portal, one screenshot of the whole desktop per grab,
// cut to the rectangle asked for. The pointer and the keyboard belong to the compositor: their
// state is known only while they are over one of our surfaces. Where the compositor makes virtual
// pointers (the wlroots ones) the scrolling capture moves the seat's pointer and turns its wheel
// through one of our own (`VirtualPointer`); elsewhere nothing can move the pointer or send a
// wheel turn to another program.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/display.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/frame_source.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/virtual_pointer.h"

namespace zv::platform::wayland {

// What our surfaces saw of the pointer and the keys, kept for the display's questions.
class InputState {
public:
    void set_pointer(Point p);
    std::optional<Point> pointer() const;
    void set_key(KeyCode key, bool down);
    bool key_down(KeyCode key) const;
    // Every key goes up (our surface lost the keyboard).
    void release_keys();

private:
    mutable std::mutex m_mutex;
    std::optional<Point> m_pointer;
    std::vector<KeyCode> m_down;
};

// The place of an output's pixels in the desktop's picture: its `place` (`place_outputs`), or
// where none was set its core position with its mode's size, turned as the output is.
Rect output_rect(const OutputInfo& output);
// The place of every output's pixels in the rectangle of the desktop's layout.
Rect layout_bounds(const std::vector<OutputInfo>& outputs);

// The most pixels a screenshot of the outputs can have: their layout at the largest scale.
std::uint64_t screenshot_pixel_bound(const std::vector<OutputInfo>& outputs);

// Copies the part of `shot` (which shows `shot_area` of the desktop) that lies in `source` into
// `dest` (the size of `source`); pixels of `source` the shot does not show are left black.
void copy_from_shot(const core::Image& shot, Rect shot_area, Rect source, core::Image& dest);
// The same copy leaving every other pixel of `dest` as it is.
void copy_into(const core::Image& shot, Rect shot_area, Rect source, core::Image& dest);
// An output's `picture` (its own pixels) shown at `place` of the desktop's picture, copied into
// `dest` (which shows `source`) as `copy_into` does: pixel for pixel where the place is the
// picture's size, else each pixel of the place the picture's pixel under its centre (an output
// of a smaller scale than the desktop's picture, enlarged), never blending pixels.
void copy_scaled_into(const core::Image& picture, Rect place, Rect source, core::Image& dest);

class WaylandDisplay final : public Display {
public:
    // `portal` is null when there is no session bus; `frames` is the compositor's stream of
    // pictures, null where it offers none (every grab is a portal screenshot then, and fails
    // without the portal).
    WaylandDisplay(WaylandConnection& conn, Portal* portal, InputState& input,
                   std::unique_ptr<FrameSource> frames = nullptr);
    ~WaylandDisplay() override;
    // The road the screen's pixels take: the frame source's name, or "portal".
    std::string_view road() const;

    std::vector<DisplayMonitor> monitors() override;
    Rect virtual_screen() override;
    OsResult<core::Image> allocate(std::uint32_t width, std::uint32_t height) override;
    std::expected<void, GrabFailure> grab(Rect source, core::Image& dest) override;
    std::expected<void, GrabFailure> grab_opaque(Rect source, core::Image& dest) override;
    std::expected<void, GrabFailure> grab_opaque_with_pointer(Rect source, core::Image& dest,
                                                              bool pointer) override;
    std::expected<void, GrabFailure> begin_stream(bool pointer) override;
    void end_stream() override;
    bool stream_asks_user() override { return m_frames && m_frames->stream_asks_user(); }
    bool stream_ended() override { return m_frames && m_streams > 0 && m_frames->stream_ended(); }
    std::optional<WindowPick> pick_window() override;
    std::optional<CursorState> cursor() override;
    Point cursor_pos() override;
    void set_cursor_pos(Point p) override;
    bool key_down(KeyCode key) override;
    void inject_wheel(std::int32_t delta, bool horizontal) override;
    NotificationState notification_state() override;

private:
    WaylandConnection& m_conn;
    Portal* m_portal;
    InputState& m_input;
    std::unique_ptr<FrameSource> m_frames;
    std::mutex m_grab_mutex;
    // The seat's virtual pointer, made at the first move or wheel turn; none where the compositor
    // makes none.
    VirtualPointer* pointer();
    std::mutex m_pointer_mutex;
    bool m_pointer_asked = false;
    std::unique_ptr<VirtualPointer> m_pointer;
    // Where the wheel turns during a moving capture: the pointer waits in the corner between
    // turns, out of the frames.
    std::optional<Point> m_wheel_at;
    bool m_said_no_wheel = false;
    std::atomic<std::uint32_t> m_streams{0};  // moving captures holding the frames' stream open
};

}  // namespace zv::platform::wayland
