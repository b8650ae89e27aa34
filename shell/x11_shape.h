#pragma once
// A GTK window's X shapes, set on the X window itself: GTK keeps shapes of its own and puts them
// back on its own schedule, which a window hidden and shown by its shape cannot wait for.

#include <gtk/gtk.h>

namespace zv::shell {

// Shown: no shape (the whole window shows and takes input); hidden: an empty shape and an empty
// input shape (nothing of the window shows, clicks go to what lies below). The window must be
// realized. False, with nothing done, where its display is not an X server with the shape
// extension.
bool set_window_shown_by_shape(GtkWidget* window, bool shown);

}  // namespace zv::shell
