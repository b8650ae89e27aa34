/*
 * Shows or hides a realized GTK window by replacing its bounding and input shapes directly on the
 * X window. A None mask removes each shape, zero rectangles make it empty, and the flush sends the
 * requests without waiting for GTK.
 */
#include "shell/x11_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <initializer_list>

namespace zv::shell {

bool set_window_shown_by_shape(GtkWidget* window, bool shown) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) return false;
    const Window xid = GDK_WINDOW_XID(gdk);
    for (const int kind : {ShapeBounding, ShapeInput}) {
        if (shown)
            XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
        else
            XShapeCombineRectangles(display, xid, kind, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    XFlush(display);
    return true;
}

}  // namespace zv::shell
