#pragma once
// Other programs' windows on an X server, from the window manager's EWMH hints where it gives
// them: the stacking list, the active window, titles, classes, process ids, frame extents and
// states. Without a window manager (or without its hints) the stacking order is the root
// window's children as the server stacks them, and the foreground is the input focus.
//
// A top-level window is the window the program made (the one with WM_STATE), not the frame a
// window manager put around it; override-redirect windows (menus, our own surfaces) are
// top-level windows too.

#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "platform/x11/connection.h"

namespace zv::platform::x11 {

class X11Windows final : public Windows {
public:
    explicit X11Windows(X11Connection& conn);

    std::optional<WindowId> foreground() override;
    std::optional<WindowId> root(WindowId w) override;
    bool exists(WindowId w) override;
    std::vector<WindowId> top_level() override;
    WindowAttributes attributes(WindowId w) override;
    std::string class_name(WindowId w) override;
    std::string title(WindowId w) override;
    std::optional<Edges> frame_bounds(WindowId w) override;
    std::optional<Edges> window_rect(WindowId w) override;

    // Asks the window manager to make `w` the active window (a _NET_ACTIVE_WINDOW message from
    // a pager-free application); without one, raises it and gives it the input focus.
    void request_active(xcb_window_t w, xcb_timestamp_t time = XCB_CURRENT_TIME);

private:
    // The window with WM_STATE at or below `w` (at most two levels down), else none.
    std::optional<xcb_window_t> client_of(xcb_window_t w, int depth = 2);
    // The child of the root that holds `w`, or none when `w` is the root or gone.
    std::optional<xcb_window_t> child_of_root(xcb_window_t w);
    bool has_property(xcb_window_t w, xcb_atom_t property);
    std::vector<xcb_atom_t> net_wm_state(xcb_window_t w);
    bool wm_manages();

    X11Connection& m_conn;
};

}  // namespace zv::platform::x11
