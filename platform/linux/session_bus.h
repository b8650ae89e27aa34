#pragma once
// A connection of our own to the session bus, not the process's shared one: the bus is read from
// the environment each time, nothing of another part's traffic waits behind our calls, and its
// closing leaves the process running. The portals, the shortcut services, the file manager's
// ShowItems and the accessibility bus's look-up each open one.

#include "zv-core/error.h"

typedef struct _GDBusConnection GDBusConnection;

namespace zv::platform::linux_os {

// The connection (owned: closed and unreferenced by the caller); fails with "no session bus: …"
// or "the session bus: …" and the bus's own words.
core::Result<GDBusConnection*> connect_session_bus();

}  // namespace zv::platform::linux_os
