/* A ScreenCast backend of xdg-desktop-portal of the tests' own
 * (org.freedesktop.impl.portal.desktop.zvtest), on the session bus of $DBUS_SESSION_BUS_ADDRESS:
 *
 *   zv-fake-screencast NODE PLACE CANCEL
 *
 * its one stream is the PipeWire node whose id the file NODE holds when Start comes, at the
 * position "X Y" the file PLACE holds (0 0 without it), its size the file's next two numbers.
 * Start answers 1 (the user cancelled) when the file CANCEL exists,
 * and asks the front end to keep the choice (persist mode 2, restore data "zvtest"). Every call
 * is printed, one line each: "select cursor=2 persist=2 restored=yes|no",
 * "start node=N", "close". Prints "ready" once its name is owned. */

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#include "fake_portal.h"

/* Answers the three ScreenCast calls with canned replies steered by files, so a test can change
   the outcome while the process runs. main stores the paths and registers the object, then the
   main loop hands calls to portal_call and property reads to portal_property. CreateSession
   registers the session object whose Close is served by the shared header, SelectSources reports
   the options it was given, and Start reads the files afresh. Nothing is remembered between calls,
   so their order is not checked here. */
static const char kPortalXml[] =
    "<node>"
    " <interface name='org.freedesktop.impl.portal.ScreenCast'>" FAKE_PORTAL_CREATE_SESSION
    "  <method name='SelectSources'><arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>"
    "  <method name='Start'><arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>"
    "  <property name='AvailableSourceTypes' type='u' access='read'/>"
    "  <property name='AvailableCursorModes' type='u' access='read'/>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    "</node>";

static const char* node_file;
static const char* place_file;
static const char* cancel_file;

/* The numbers of a small file, as many as fit `out`; how many were read. */
static int read_numbers(const char* path, long* out, int most) {
    /* A file that cannot be opened counts as zero numbers and leaves `out` as it was, so the
       caller's initial values stand. */
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int n = 0;
    while (n < most && fscanf(f, "%ld", &out[n]) == 1) ++n;
    fclose(f);
    return n;
}

/* Each branch replies to `inv` exactly once. GDBus passes on only methods declared in kPortalXml,
   so whatever is neither CreateSession nor SelectSources is Start. */
static void portal_call(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* inv, gpointer data) {
    (void)sender, (void)path, (void)iface, (void)data;
    const gchar* session = NULL;
    /* The session handle is argument 1 in all three methods. The "&" borrows the string from
       `params`, so it is not freed. */
    g_variant_get_child(params, 1, "&o", &session);
    if (strcmp(method, "CreateSession") == 0) {
        /* Registered before the reply, so the session can be closed as soon as the caller has its
           answer. */
        fake_portal_add_session(bus, session);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "session_id", g_variant_new_string("zvtest"));
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)));
        return;
    }
    if (strcmp(method, "SelectSources") == 0) {
        GVariant* options = g_variant_get_child_value(params, 3);
        /* A lookup that finds no such key, or one of another type, leaves its variable alone, so
           an absent option prints as 0. */
        guint32 cursor = 0, persist = 0;
        g_variant_lookup(options, "cursor_mode", "u", &cursor);
        g_variant_lookup(options, "persist_mode", "u", &persist);
        /* With no expected type, restore data of whatever type counts as present; the lookup
           returns a reference that is released below. */
        GVariant* restored = g_variant_lookup_value(options, "restore_data", NULL);
        char line[128];
        snprintf(line, sizeof line, "select cursor=%u persist=%u restored=%s", cursor, persist,
                 restored ? "yes" : "no");
        fake_portal_say(line);
        if (restored) g_variant_unref(restored);
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u@a{sv})", 0u, g_variant_new("a{sv}", NULL)));
        return;
    }
    /* Start */
    if (g_file_test(cancel_file, G_FILE_TEST_EXISTS)) {
        fake_portal_say("start cancelled");
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u@a{sv})", 1u, g_variant_new("a{sv}", NULL)));
        return;
    }
    /* Zeros are the fallback for missing numbers: a place file holding "1920 0" fills two entries
       and leaves the size at 0 by 0. */
    long node = 0, place[4] = {0, 0, 0, 0};
    read_numbers(node_file, &node, 1);
    read_numbers(place_file, place, 4);
    char line[64];
    snprintf(line, sizeof line, "start node=%ld", node);
    fake_portal_say(line);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "position",
                          g_variant_new("(ii)", (gint32)place[0], (gint32)place[1]));
    /* The size is sent only when both numbers are positive: "1920 0 1280 720" gives position
       (1920, 0) and size (1280, 720), while "1920 0" gives a position alone. */
    if (place[2] > 0 && place[3] > 0)
        g_variant_builder_add(&props, "{sv}", "size",
                              g_variant_new("(ii)", (gint32)place[2], (gint32)place[3]));
    g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
    GVariantBuilder streams;
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    /* Ending a builder yields a floating value that "@" takes over, so the properties are finished
       inside the stream and need no unref. */
    g_variant_builder_add(&streams, "(u@a{sv})", (guint32)node, g_variant_builder_end(&props));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(2));
    g_variant_builder_add(&results, "{sv}", "restore_data",
                          g_variant_new("(suv)", "zvtest", 1u, g_variant_new_string("monitor")));
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)));
}

static GVariant* portal_property(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                 const gchar* iface, const gchar* name, GError** error,
                                 gpointer data) {
    (void)bus, (void)sender, (void)path, (void)iface, (void)error, (void)data;
    if (strcmp(name, "version") == 0) return g_variant_new_uint32(4);
    /* Source type 1 is a monitor, as Start reports; cursor modes 3 is hidden (1) plus embedded
       (2). */
    return g_variant_new_uint32(strcmp(name, "AvailableSourceTypes") == 0 ? 1u : 3u);
}

static const GDBusInterfaceVTable kPortalVtable = {portal_call, portal_property, NULL, {0}};

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: zv-fake-screencast NODE PLACE CANCEL\n");
        return 2;
    }
    node_file = argv[1];
    place_file = argv[2];
    cancel_file = argv[3];
    /* Set before serving, since a session's Close prints nothing while this is NULL. */
    fake_portal_close_line = "close";
    GDBusConnection* bus = fake_portal_bus();
    /* The object is in place before the name is requested, so a test that has read "ready" can
       call it at once. */
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                      fake_portal_node(kPortalXml)->interfaces[0], &kPortalVtable,
                                      NULL, NULL, NULL);
    return fake_portal_serve(bus, "org.freedesktop.impl.portal.desktop.zvtest");
}
