/*
 * Opens a private session-bus connection in two steps, finding the address and then connecting to
 * it, and turns a GError from either step into the text of the failed result.
 */
#include "platform/linux/session_bus.h"

#include <gio/gio.h>

#include <string>

namespace zv::platform::linux_os {

namespace {

// Takes over the error and frees it; the caller must not use it afterwards.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

core::Result<GDBusConnection*> connect_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return core::fail_text("no session bus: " + error_text(error));
    // The message-bus flag makes GLib send the Hello call, which a bus requires before other
    // calls.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return core::fail_text("the session bus: " + error_text(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace zv::platform::linux_os
