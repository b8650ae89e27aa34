#pragma once
// What the desktop's session bus tells of the tray, and the desktop notifications the program
// sends where there is none. Both ask the bus synchronously (bounded), on the calling thread;
// call them off the main loop.

#include <string_view>

namespace zv::shell {

// Whether a tray that shows StatusNotifierItems is there: the StatusNotifierWatcher on the
// session bus says a host registered. False without a bus, a watcher or a host (GNOME without
// the AppIndicator extension).
bool status_notifier_host_present();

// Shows one desktop notification from the program (org.freedesktop.Notifications); false when
// no notification server took it.
bool send_desktop_notification(std::string_view summary, std::string_view body);

}  // namespace zv::shell
