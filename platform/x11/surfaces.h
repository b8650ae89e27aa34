#pragma once
// Our own surfaces on an X server: override-redirect windows that show the BGRA buffers we
// painted. Where a compositing manager runs they use a 32-bit visual and show each pixel's alpha
// (premultiplied, as compositors expect); otherwise they are plain windows of the root's depth and
// show the colour channels only. The constant alpha is `_NET_WM_WINDOW_OPACITY`, which only a
// compositor applies. Each surface keeps its picture in a server-side pixmap, so the server
// repaints exposed parts from it without asking us.
//
// Input for a surface (keys, buttons, motion, wheel, focus loss, close requests) arrives on the
// connection's event thread and is posted to the surface's queue, in screen pixels and with the
// virtual-key codes the engine uses. A topmost surface that is asked to be the foreground also
// grabs the keyboard, since no window manager gives focus to override-redirect windows and one
// that moves focus on its own must not take the keys from an active selection; the grab ends when
// the surface is hidden or destroyed. Such a surface also takes input a hotkey press held for it
// (`InputHold`): what was kept is handled as its own, in order, and it holds the pointer as well
// until it goes.
//
// X has no "excluded from capture" flag: `excluded_shown` tells the screen grab which of our
// surfaces it must leave out, and `compose_without` builds the screen under them from the other
// windows' own pixels (the Composite extension keeps those when a surface excluded from capture
// exists).
//
// Every method is thread-safe.

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/surfaces.h"
#include "platform/x11/connection.h"
#include "platform/x11/input_hold.h"
#include "platform/x11/keys.h"

namespace zv::platform::x11 {

// One shown surface that must not appear in grabs.
struct ExcludedSurface {
    xcb_window_t window = XCB_WINDOW_NONE;
    Rect bounds;              // screen pixels
    std::vector<Rect> shape;  // surface coordinates; empty for the whole surface
};

class X11Surfaces final : public Surfaces {
public:
    X11Surfaces(X11Connection& x, KeyMap& keys, InputHold& hold);
    ~X11Surfaces() override;
    X11Surfaces(const X11Surfaces&) = delete;
    X11Surfaces& operator=(const X11Surfaces&) = delete;

    OsResult<WindowId> create(const SurfaceSpec& spec, EventQueue& input) override;
    void present(WindowId s, const core::ImageView& pixels, std::optional<Rect> damage) override;
    void set_bounds(WindowId s, Rect bounds) override;
    void set_alpha(WindowId s, std::uint8_t alpha) override;
    void set_flags(WindowId s, SurfaceFlags flags) override;
    void set_shape(WindowId s, std::vector<Rect> region) override;
    void show(WindowId s, bool activate) override;
    void hide(WindowId s) override;
    void destroy(WindowId s) override;
    bool request_foreground(WindowId s) override;
    bool is_foreground(WindowId s) override;
    bool layers_above_windows() const override;

    // Whether the window is one of our surfaces.
    bool owns(xcb_window_t window);
    // The shown surfaces excluded from capture that overlap `area` (screen pixels).
    std::vector<ExcludedSurface> excluded_shown(Rect area);
    // Replaces, in `dest` (the screen's pixels of `area`, BGRA), every pixel an excluded surface
    // covers with what lies below it: the other top-level windows from the bottom up, on the
    // wallpaper a desktop names, else (without a compositing manager) on the root window's own
    // background, else on black. False when the server cannot give the windows' own pixels.
    bool compose_without(Rect area, const std::vector<ExcludedSurface>& excluded,
                         core::Image& dest);
    // Both of the above for a grab of `area` into `dest`, as the screen grab calls it; whether
    // it wrote any pixel of `dest`.
    bool leave_out_excluded(Rect area, core::Image& dest);

    // Whether surfaces are made with a 32-bit visual (a compositing manager ran when the first
    // surface was made).
    bool argb() const { return m_argb_visual != 0; }

private:
    // Whether a compositing manager draws the screen (it paints its own background then).
    bool compositing_manager();
    // The root window's background over `box` (4 bytes a pixel), as the server shows it.
    std::optional<std::vector<std::uint8_t>> root_background(Rect box);
    struct Surface {
        xcb_window_t window = XCB_WINDOW_NONE;
        xcb_pixmap_t pixmap = XCB_PIXMAP_NONE;
        xcb_gcontext_t gc = XCB_NONE;
        xcb_colormap_t colormap = XCB_NONE;
        std::uint8_t depth = 24;
        SurfaceSpec spec;
        std::vector<Rect> shape;
        EventQueue* input = nullptr;
        bool shown = false;
        bool grabbed = false;        // holds the keyboard grab
        bool holds_pointer = false;  // holds the pointer grab a hotkey press took for it
        std::set<std::uint8_t> keys_down;
    };

    Surface* find(WindowId s);
    Surface* find(xcb_window_t w);
    bool handle(const xcb_generic_event_t& event);
    bool handle_input(const xcb_generic_event_t& event);
    void take_hold(Surface& s);
    void post(const Surface& s, Event e);
    void make_pixmap(Surface& s);
    void apply_input_shape(const Surface& s);
    void apply_opacity(const Surface& s);
    void raise_topmost();
    void watch_stacking();
    void release_grab(Surface& s);
    void ensure_redirected();
    void pick_visual();

    X11Connection& m_x;
    KeyMap& m_keys;
    InputHold& m_hold;
    xcb_connection_t* m_conn;
    EventHandlerId m_handler;
    std::recursive_mutex m_mutex;
    std::map<xcb_window_t, Surface> m_surfaces;
    bool m_visual_picked = false;
    xcb_visualid_t m_argb_visual = 0;  // 0: use the root's visual
    bool m_redirected = false;
    bool m_shape = false;
    bool m_watching_stacking = false;  // the root's children's stacking is reported to us
};

}  // namespace zv::platform::x11
