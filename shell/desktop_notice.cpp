/*
 * Makes two blocking calls on the session bus: one reads a property of the tray's watcher, the
 * other sends a notification. Each takes its own reference to the bus connection and releases it
 * once the call returns, and each turns a missing bus or a failed call into false. Only a failed
 * notification call is logged; the tray query stays silent.
 */
#include "shell/desktop_notice.h"

#include <gio/gio.h>

#include <string>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::shell {

namespace {

// Far beyond any answer a live bus service gives.
constexpr int kBusCallBoundMs = 10'000;

// The caller owns the returned reference and must release it; null when the bus cannot be reached.
GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

}  // namespace

bool status_notifier_host_present() {
    GDBusConnection* bus = session_bus();
    if (!bus) return false;
    // NO_AUTO_START keeps the question from launching a watcher that is not running. An answer of
    // another type than "(v)" also counts as a failure and comes back null.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallBoundMs, nullptr, nullptr);
    g_object_unref(bus);
    if (!answer) return false;
    GVariant* value = nullptr;
    // Unpacking "v" gives a new reference to the inner value, so it is released separately from
    // the answer.
    g_variant_get(answer, "(v)", &value);
    const bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(answer);
    return present;
}

bool send_desktop_notification(std::string_view summary, std::string_view body) {
    GDBusConnection* bus = session_bus();
    if (!bus) return false;
    const std::string title(summary);
    const std::string text(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("zarvelle"));
    GError* error = nullptr;
    // Building the arguments consumes both builders, and the call takes over the floating result,
    // so none of them is freed here. The 0 asks for a new notification instead of replacing one,
    // and -1 leaves the display time to the server.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Zarvelle", 0u, "zarvelle", title.c_str(), text.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallBoundMs, nullptr, &error);
    g_object_unref(bus);
    if (!answer) {
        core::log_warn(core::log_target::kAppTray, "notification not shown: {}",
                       error ? error->message : "no answer");
        if (error) g_error_free(error);
        return false;
    }
    g_variant_unref(answer);
    core::log_info(core::log_target::kAppTray, "notification shown: {}", title);
    return true;
}

}  // namespace zv::shell
