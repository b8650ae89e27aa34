#pragma once
// A test's own GDBus connection to a private bus (tests/support/session_bus.h gives its
// address), as a client of the bus: a portal's or a tray's counterpart the test plays.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace zv::test {

// A connection of its own to the bus at `address`; null (and the test failed) when the bus does
// not take it.
inline GDBusConnection* connect_bus(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return c;
}

}  // namespace zv::test
