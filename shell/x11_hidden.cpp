/*
 * Shows and hides a GTK window through its X shape, and handles what the X server and window
 * manager know about it: its background, its frame widths and the keyboard focus. The window
 * functions first look up the GdkWindow and give false, none or 0 when it is missing or not an X11
 * one. Requests go straight to Xlib, hence the explicit flushes. The value from x_focus_holder is
 * what give_x_focus_to takes later. State is kept between calls for two things: the window that
 * asks for frame widths, and the display name for the loss message.
 */
#include "shell/x11_hidden.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "zv-core/logger.h"

namespace zv::shell {

bool set_window_shown_by_shape(GtkWidget* window, bool shown) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) return false;
    const Window xid = GDK_WINDOW_XID(gdk);
    // Setting a None mask removes a shape, so the window is whole again; setting a list of zero
    // rectangles leaves a shape that covers nothing. Both kinds change together, so that what
    // shows and what takes clicks agree.
    for (const int kind : {ShapeBounding, ShapeInput}) {
        if (shown)
            XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
        else
            XShapeCombineRectangles(display, xid, kind, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    // Xlib only buffers the requests; without the flush the change could wait until something else
    // is sent.
    XFlush(display);
    return true;
}

bool show_window_painted(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) return false;
    // Until the ungrab the server handles requests from this connection alone, so the shape change
    // and the paint reach other clients as one step.
    XGrabServer(display);
    for (const int kind : {ShapeBounding, ShapeInput})
        XShapeCombineMask(display, GDK_WINDOW_XID(gdk), kind, 0, 0, None, ShapeSet);
    // Painted now, from what its page painted meanwhile, rather than at the frame clock's next
    // turn; the paint needs nothing from another client.
    gdk_window_invalidate_rect(gdk, nullptr, TRUE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(gdk, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_display_flush(gdk_window_get_display(gdk));
    // The ungrab is itself a buffered request: without the flush after it, the other clients could
    // stay blocked.
    XUngrabServer(display);
    XFlush(display);
    return true;
}

bool set_window_x_background(GtkWidget* window, std::optional<PageColour> colour) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    // The pixel is built for the window's own visual, since the same colour has different bits
    // under different masks.
    GdkVisual* visual = gdk_window_get_visual(gdk);
    const Visual* xvisual = gdk_x11_visual_get_xvisual(visual);
    if (!xvisual) return false;
    if (!colour) {
        XSetWindowBackgroundPixmap(display, GDK_WINDOW_XID(gdk), None);
        XFlush(display);
        return true;
    }
    // A channel's value scaled to its mask's bits, in their place.
    const auto channel = [](std::uint8_t value, unsigned long mask) -> unsigned long {
        // An empty mask has no set bit for the loop below to stop at.
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1ul) == 0) ++shift;
        const unsigned long top = mask >> shift;
        // Adding 127 rounds to the nearest step. With mask 0xF800 the shift is 11 and top is 31,
        // so value 128 gives (3968 + 127) / 255 = 16, stored as 0x8000.
        return ((value * top + 127) / 255) << shift;
    };
    unsigned long pixel = channel(colour->red, xvisual->red_mask) |
                          channel(colour->green, xvisual->green_mask) |
                          channel(colour->blue, xvisual->blue_mask);
    // The bits of the pixel beyond its colours are its alpha (the blending visual's): opaque.
    const int depth = gdk_visual_get_depth(visual);
    // At depth 32 with 8-bit colours the bits left over are 0xFF000000; at depth 24 none are left.
    // The case for 32 avoids a shift as wide as a 32-bit long.
    const unsigned long all = depth >= 32 ? 0xFFFFFFFFul : ((1ul << depth) - 1);
    pixel |= all & ~(xvisual->red_mask | xvisual->green_mask | xvisual->blue_mask);
    XSetWindowBackground(display, GDK_WINDOW_XID(gdk), pixel);
    XFlush(display);
    return true;
}

namespace {

std::optional<FrameExtents> read_frame_extents(Display* display, Window window) {
    const Atom name = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    const int read = XGetWindowProperty(display, window, name, 0, 4, False, XA_CARDINAL, &type,
                                        &format, &count, &left, &data);
    std::optional<FrameExtents> out;
    // A property that is absent comes back with type None and still reads as Success, so type,
    // format and count are checked before the four values are used.
    if (read == Success && type == XA_CARDINAL && format == 32 && count == 4 && data) {
        // Xlib hands out format 32 items as longs, even where a long has 64 bits, so int32_t would
        // read the wrong values.
        const auto* v = reinterpret_cast<const long*>(data);
        out = FrameExtents{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

std::optional<FrameExtents> window_manager_frame_extents(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    // The window asked about, made once and never mapped, so that the manager's answer stays.
    static Display* asked_on = nullptr;
    static Window asked = None;
    // The window belongs to one connection, so another display gets a window and a request of its
    // own. The statics have no lock: calls must come from one thread.
    if (asked_on != display) {
        asked_on = display;
        const Window root = DefaultRootWindow(display);
        XSetWindowAttributes attributes{};
        // An InputOnly window has no pixels and must have border 0 and depth 0, which is what
        // CopyFromParent amounts to here.
        asked = XCreateWindow(display, root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                              CopyFromParent, 0, &attributes);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = asked;
        e.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
        e.xclient.format = 32;
        // Sent to the root window with the substructure masks, which is how a window manager
        // receives such requests. The answer arrives as a property on `asked`, so this call
        // returns none without waiting and a later one reads it.
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(display);
        return std::nullopt;
    }
    return read_frame_extents(display, asked);
}

std::optional<FrameExtents> window_frame_extents(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    return read_frame_extents(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
}

bool window_has_x_focus(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const Window xid = GDK_WINDOW_XID(gdk);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // GDK may hold the focus on a child of its top-level window; walk up to the root.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
        // Tested before the root check, and for the focus window itself first, so the focus on the
        // window or on a descendant counts. The limit of 16 levels keeps the number of round trips
        // bounded.
        if (focus == xid) return true;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (focus == root) return false;
        focus = parent;
    }
    return false;
}

namespace {

// The window manager's active window, or none when no manager publishes one.
std::optional<Window> active_window(Display* display) {
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    const int read = XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False,
                                        XA_WINDOW, &type, &format, &count, &left, &data);
    // Stays empty when the property is missing. A manager that publishes 0 still gives a value, so
    // "no active window" and "no manager" remain distinct.
    std::optional<Window> out;
    if (read == Success && type == XA_WINDOW && format == 32 && count == 1 && data)
        out = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return out;
}

// Viewable means that the window and its ancestors are mapped; XSetInputFocus fails with a
// BadMatch error on a window that is not.
bool viewable(Display* display, Window w) {
    XWindowAttributes a{};
    return w != None && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
}

}  // namespace

unsigned long x_focus_holder(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    if (const auto active = active_window(display)) return *active;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot || focus == DefaultRootWindow(display)) return 0;
    return focus;
}

void give_x_focus_to(GtkWidget* window, unsigned long holder) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    // A window gone meanwhile answers with an X error; it must not end the program.
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    // The window that gives the focus away is never its own target, and a holder of 0 fails in
    // viewable without a request to the server.
    const Window target =
        holder != GDK_WINDOW_XID(gdk) && viewable(display, holder) ? holder : None;
    // Without a target the manager is passed over even if there is one: the message needs a window
    // to name, while the server accepts PointerRoot.
    if (target != None && active_window(display)) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // asked as a pager asks: managers honour it without a timestamp
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
        XSetInputFocus(display, target != None ? target : PointerRoot, RevertToPointerRoot,
                       CurrentTime);
    }
    XFlush(display);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
}

namespace {

constexpr std::string_view kDisplayLogTarget = "zv_shell::display";

std::string& lost_display_name() {
    static std::string name;
    return name;
}

// Xlib ends the process if this returns. It leaves through _exit, which skips exit handlers and
// static destructors that might use the dead connection; that also skips flushing, so the log and
// stderr are flushed first.
int on_display_lost(Display*) {
    const std::string& name = lost_display_name();
    core::log_error(kDisplayLogTarget, "the display connection to {} was lost; ending",
                    core::escape_log_text(name));
    core::log_flush();
    std::fprintf(stderr, "zarvelle: the display connection to %s was lost\n", name.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

bool gtk_on_x11() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
}

void report_display_loss() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    const char* name = gdk_display_get_name(display);
    // Copied before the handler is installed, so the handler finds the name ready and need not ask
    // GDK for it.
    lost_display_name() = name ? name : "";
    // The handler is Xlib's, for every connection of the process; GDK's own is replaced.
    XSetIOErrorHandler(on_display_lost);
}

}  // namespace zv::shell
