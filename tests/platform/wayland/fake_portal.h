/* What the tests' own portal backends and desktop services (zv-fake-screencast,
 * zv-fake-shortcuts) share: the session bus of $DBUS_SESSION_BUS_ADDRESS, the portal session
 * object a CreateSession registers, one printed line per call, and owning the service's name
 * (printing "ready" once it is owned) while the main loop runs. */
#pragma once

#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

/* The CreateSession method of a portal backend's interface: (handle, session, app id, options)
 * in, (response, results) out. */
#define FAKE_PORTAL_CREATE_SESSION                                                                \
    "  <method name='CreateSession'><arg type='o' direction='in'/><arg type='o' direction='in'/>" \
    "   <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"                         \
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>"

static const char kFakePortalSessionXml[] =
    "<node><interface name='org.freedesktop.impl.portal.Session'>"
    " <method name='Close'/><signal name='Closed'/>"
    " <property name='version' type='u' access='read'/>"
    "</interface></node>";

/* One line to the test, at once. */
static inline void fake_portal_say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}

/* The interfaces of `xml`; a fake whose own XML does not parse ends. */
static inline GDBusNodeInfo* fake_portal_node(const char* xml) {
    GError* error = NULL;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
    if (!info) {
        fprintf(stderr, "bad xml: %s\n", error->message);
        exit(2);
    }
    return info;
}

/* The session bus; without one the fake ends. */
static inline GDBusConnection* fake_portal_bus(void) {
    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "no session bus: %s\n", error->message);
        exit(1);
    }
    return bus;
}

/* The line a session's Close prints; none when NULL. */
static const char* fake_portal_close_line;

static inline void fake_portal_session_call(GDBusConnection* c, const gchar* sender,
                                            const gchar* path, const gchar* iface,
                                            const gchar* method, GVariant* params,
                                            GDBusMethodInvocation* inv, gpointer data) {
    (void)c, (void)sender, (void)path, (void)iface, (void)method, (void)params, (void)data;
    if (fake_portal_close_line) fake_portal_say(fake_portal_close_line);
    g_dbus_method_invocation_return_value(inv, NULL);
}

/* Version 1 of every interface a fake serves. */
static inline GVariant* fake_portal_version(GDBusConnection* c, const gchar* sender,
                                            const gchar* path, const gchar* iface,
                                            const gchar* name, GError** error, gpointer data) {
    (void)c, (void)sender, (void)path, (void)iface, (void)name, (void)error, (void)data;
    return g_variant_new_uint32(1);
}

/* The session object at `path` a CreateSession asked for: Close answers (printing
 * fake_portal_close_line), its version is 1. */
static inline void fake_portal_add_session(GDBusConnection* bus, const char* path) {
    static GDBusNodeInfo* info;
    static const GDBusInterfaceVTable vtable = {
        fake_portal_session_call, fake_portal_version, NULL, {0}};
    if (!info) info = fake_portal_node(kFakePortalSessionXml);
    g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, NULL, NULL, NULL);
}

static inline void fake_portal_on_name(GDBusConnection* c, const gchar* name, gpointer data) {
    (void)c, (void)name, (void)data;
    fake_portal_say("ready");
}

static inline void fake_portal_on_lost(GDBusConnection* c, const gchar* name, gpointer data) {
    (void)c, (void)data;
    fprintf(stderr, "lost the name %s\n", name);
    exit(1);
}

/* Owns `name` on `bus` and serves until the name is lost. */
static inline int fake_portal_serve(GDBusConnection* bus, const char* name) {
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, fake_portal_on_name,
                                 fake_portal_on_lost, NULL, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
