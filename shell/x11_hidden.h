#pragma once
// A GTK window hidden by its X shape rather than unmapped: its shapes, set on the X window itself
// (GTK keeps shapes of its own and puts them back on its own schedule, which a window hidden and
// shown by its shape cannot wait for), and the keyboard focus it must give back when it hides,
// since the window manager and the server still see it mapped.

#include <gtk/gtk.h>

#include <optional>

#include "shell/page_look.h"

namespace zv::shell {

// Shown: no shape (the whole window shows and takes input); hidden: an empty shape and an empty
// input shape (nothing of the window shows, clicks go to what lies below). The window must be
// realized. False, with nothing done, where its display is not an X server with the shape
// extension.
bool set_window_shown_by_shape(GtkWidget* window, bool shown);

// Gives a window hidden by its shape its full shapes back and paints it, while the X server
// serves no other client: nobody (a screen grab, a compositor) sees it on the screen before it is
// painted. False, with nothing done, where set_window_shown_by_shape cannot work.
bool show_window_painted(GtkWidget* window);

// Gives the window's X window (it must be realized) an opaque background of `colour`: what the X
// server fills any part of it with that comes on the screen before the program has drawn it (as
// its window manager frames it, moves it or lays its frame out again). Without a colour it has
// none, as X windows have by default: such a part keeps whatever lay on the screen there (for a
// window the desktop shows through). False, with nothing done, off X.
bool set_window_x_background(GtkWidget* window, std::optional<PageColour> colour);

// A window manager's frame around a window: its left, right, top and bottom widths in pixels.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const FrameExtents&) const = default;
};

// The frame the window manager gives a decorated window, as it answers for a window of ours that
// is never shown (_NET_REQUEST_FRAME_EXTENTS): none before it has answered, where it answers
// nothing, or off X. The first call asks, on `window`'s display.
std::optional<FrameExtents> window_manager_frame_extents(GtkWidget* window);

// The frame the window manager says it has given the realized `window` (_NET_FRAME_EXTENTS); none
// where it has said nothing, or off X.
std::optional<FrameExtents> window_frame_extents(GtkWidget* window);

// Whether the X server's keyboard focus is on the window or inside it, as the server has it now
// (GTK learns of a focus change only when its loop comes to the event). False off X.
bool window_has_x_focus(GtkWidget* window);

// The X window that has the keyboard focus now: the window manager's active window where it
// names one, else the server's focus; 0 for none (or off X).
unsigned long x_focus_holder(GtkWidget* window);

// Gives the keyboard focus to `holder` (from x_focus_holder), through the window manager where
// there is one, as a pager asks; to the server's pointer root when `holder` is 0, gone or hidden.
void give_x_focus_to(GtkWidget* window, unsigned long holder);

// Whether GTK's windows go to an X server (false on a Wayland compositor, or before GTK opened
// its display).
bool gtk_on_x11();

// When the X server goes away (or the connection breaks) the program cannot go on, and Xlib
// ends it. From this call on it first says so, in the log and on the error output, naming the
// display ("the display connection to :1 was lost"), then ends with code 1 as before. Nothing
// where the display is not an X server.
void report_display_loss();

}  // namespace zv::shell
