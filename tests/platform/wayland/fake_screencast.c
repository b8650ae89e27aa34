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

static const char kPortalXml[] =
    "<node>"
    " <interface name='org.freedesktop.impl.portal.ScreenCast'>"
    "  <method name='CreateSession'><arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>"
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

static const char kSessionXml[] =
    "<node><interface name='org.freedesktop.impl.portal.Session'>"
    " <method name='Close'/><signal name='Closed'/>"
    " <property name='version' type='u' access='read'/>"
    "</interface></node>";

static GDBusNodeInfo* session_info;
static const char* node_file;
static const char* place_file;
static const char* cancel_file;

static void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}

/* The numbers of a small file, as many as fit `out`; how many were read. */
static int read_numbers(const char* path, long* out, int most) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int n = 0;
    while (n < most && fscanf(f, "%ld", &out[n]) == 1) ++n;
    fclose(f);
    return n;
}

static void session_call(GDBusConnection* bus, const gchar* sender, const gchar* path,
                         const gchar* iface, const gchar* method, GVariant* params,
                         GDBusMethodInvocation* inv, gpointer data) {
    (void)bus, (void)sender, (void)path, (void)iface, (void)method, (void)params, (void)data;
    say("close");
    g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant* session_property(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                  const gchar* iface, const gchar* name, GError** error,
                                  gpointer data) {
    (void)bus, (void)sender, (void)path, (void)iface, (void)name, (void)error, (void)data;
    return g_variant_new_uint32(1);
}

static const GDBusInterfaceVTable kSessionVtable = {session_call, session_property, NULL, {0}};

static void portal_call(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* inv, gpointer data) {
    (void)sender, (void)path, (void)iface, (void)data;
    const gchar* session = NULL;
    g_variant_get_child(params, 1, "&o", &session);
    if (strcmp(method, "CreateSession") == 0) {
        g_dbus_connection_register_object(bus, session, session_info->interfaces[0],
                                          &kSessionVtable, NULL, NULL, NULL);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "session_id", g_variant_new_string("zvtest"));
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)));
        return;
    }
    if (strcmp(method, "SelectSources") == 0) {
        GVariant* options = g_variant_get_child_value(params, 3);
        guint32 cursor = 0, persist = 0;
        g_variant_lookup(options, "cursor_mode", "u", &cursor);
        g_variant_lookup(options, "persist_mode", "u", &persist);
        GVariant* restored = g_variant_lookup_value(options, "restore_data", NULL);
        char line[128];
        snprintf(line, sizeof line, "select cursor=%u persist=%u restored=%s", cursor, persist,
                 restored ? "yes" : "no");
        say(line);
        if (restored) g_variant_unref(restored);
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u@a{sv})", 0u, g_variant_new("a{sv}", NULL)));
        return;
    }
    /* Start */
    if (g_file_test(cancel_file, G_FILE_TEST_EXISTS)) {
        say("start cancelled");
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u@a{sv})", 1u, g_variant_new("a{sv}", NULL)));
        return;
    }
    long node = 0, place[4] = {0, 0, 0, 0};
    read_numbers(node_file, &node, 1);
    read_numbers(place_file, place, 4);
    char line[64];
    snprintf(line, sizeof line, "start node=%ld", node);
    say(line);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "position",
                          g_variant_new("(ii)", (gint32)place[0], (gint32)place[1]));
    if (place[2] > 0 && place[3] > 0)
        g_variant_builder_add(&props, "{sv}", "size",
                              g_variant_new("(ii)", (gint32)place[2], (gint32)place[3]));
    g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
    GVariantBuilder streams;
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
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
    return g_variant_new_uint32(strcmp(name, "AvailableSourceTypes") == 0 ? 1u : 3u);
}

static const GDBusInterfaceVTable kPortalVtable = {portal_call, portal_property, NULL, {0}};

static void on_name(GDBusConnection* bus, const gchar* name, gpointer data) {
    (void)bus, (void)name, (void)data;
    say("ready");
}

static void on_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
    (void)bus, (void)name;
    g_main_loop_quit(data);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: zv-fake-screencast NODE PLACE CANCEL\n");
        return 2;
    }
    node_file = argv[1];
    place_file = argv[2];
    cancel_file = argv[3];
    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* portal = g_dbus_node_info_new_for_xml(kPortalXml, NULL);
    session_info = g_dbus_node_info_new_for_xml(kSessionXml, NULL);
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", portal->interfaces[0],
                                      &kPortalVtable, NULL, NULL, NULL);
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    g_bus_own_name_on_connection(bus, "org.freedesktop.impl.portal.desktop.zvtest",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_lost, loop, NULL);
    g_main_loop_run(loop);
    return 0;
}
