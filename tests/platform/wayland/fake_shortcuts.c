/* A desktop's shortcut service of the tests' own, on the session bus of $DBUS_SESSION_BUS_ADDRESS:
 *
 *   zv-fake-shortcuts portal        a GlobalShortcuts backend of xdg-desktop-portal
 *                                   (org.freedesktop.impl.portal.desktop.zvtest): CreateSession
 *                                   and BindShortcuts answer 0, each shortcut's trigger is its
 *                                   preferred one; CreateSession answers 2 when the file
 *                                   $ZV_FAKE_REFUSE exists
 *   zv-fake-shortcuts kglobalaccel  KDE's shortcut service (org.kde.kglobalaccel): actions
 *                                   registered per component, a key held by one action is given
 *                                   to no other, and a component's invokeShortcut sends its
 *                                   globalShortcutPressed
 *
 * Both serve org.zarvelle.test.Shortcuts at /org/zarvelle/test: Activate(s id) presses a bound
 * shortcut (the portal's Activated, or the component "zarvelle"'s globalShortcutPressed), and
 * Bound() answers what was bound last, one "id=trigger" per line ("region=CTRL+SHIFT+a", or
 * "region=83886145" for a Qt key number). The portal's Rebind(s id, s trigger) is the user giving
 * a shortcut a new trigger in the desktop's settings: the bound list takes it and ShortcutsChanged
 * tells the session the whole list. It prints "ready" once its name is owned. */

#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fake_portal.h"

/* GDBus checks each incoming call against these argument types before it reaches on_portal, which
   therefore unpacks its parameters without testing them. A signature changed here needs the same
   change in the matching g_variant_get format there. */
static const char kPortalXml[] =
    "<node>"
    " <interface name='org.freedesktop.impl.portal.GlobalShortcuts'>" FAKE_PORTAL_CREATE_SESSION
    "  <method name='BindShortcuts'><arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>"
    "  <method name='ListShortcuts'><arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/></method>"
    "  <signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/>"
    "  </signal>"
    "  <signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/>"
    "   <arg type='a{sv}'/></signal>"
    "  <signal name='ShortcutsChanged'><arg type='o'/><arg type='a(sa{sv})'/></signal>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    "</node>";

/* on_kde reads the first argument before it looks at the method name, so a method added here must
   take at least one argument or get its own branch ahead of that read. */
static const char kKdeXml[] =
    "<node>"
    " <interface name='org.kde.KGlobalAccel'>"
    "  <method name='doRegister'><arg type='as' direction='in'/></method>"
    "  <method name='unRegister'><arg type='as' direction='in'/>"
    "   <arg type='b' direction='out'/></method>"
    "  <method name='setShortcut'><arg type='as' direction='in'/><arg type='ai' direction='in'/>"
    "   <arg type='u' direction='in'/><arg type='ai' direction='out'/></method>"
    "  <method name='getComponent'><arg type='s' direction='in'/>"
    "   <arg type='o' direction='out'/></method>"
    " </interface>"
    "</node>";

static const char kComponentXml[] =
    "<node><interface name='org.kde.kglobalaccel.Component'>"
    " <method name='invokeShortcut'><arg type='s' direction='in'/></method>"
    " <signal name='globalShortcutPressed'><arg type='s'/><arg type='s'/><arg type='x'/></signal>"
    "</interface></node>";

/* on_test handles Bound and Rebind by name and takes whatever is left as Activate; a method added
   here needs its own branch before that last part. */
static const char kTestXml[] =
    "<node><interface name='org.zarvelle.test.Shortcuts'>"
    " <method name='Activate'><arg type='s' direction='in'/></method>"
    " <method name='Bound'><arg type='s' direction='out'/></method>"
    " <method name='Rebind'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

static GDBusConnection* g_bus;
static gboolean g_kde;
/* Holds the handle of the last session that was not refused. The portal's Activated and
   ShortcutsChanged carry it as type "o", which takes only a valid object path, so CreateSession
   has to come before Activate or Rebind. */
static char g_session[512];
/* What was bound last: "id=trigger\n" lines (the portal), or per action of every component
 * "component/action=key\n" (KDE). */
static GString* g_bound;
/* KDE: the key each action holds, "component\taction" -> key. */
static GHashTable* g_keys;
static GHashTable* g_components; /* registered component names -> TRUE */

/* Sends the signal from the component's own object path, so "zarvelle" is heard from
   /component/zarvelle. Both ways to press a KDE shortcut end here: the component's invokeShortcut
   and the test's Activate. */
static void emit_pressed(const char* component, const char* action) {
    char path[600];
    snprintf(path, sizeof path, "/component/%s", component);
    /* The NULL destination makes this a broadcast: every client with a matching subscription gets
       it, not just the one that registered the action. */
    g_dbus_connection_emit_signal(g_bus, NULL, path, "org.kde.kglobalaccel.Component",
                                  "globalShortcutPressed",
                                  g_variant_new("(ssx)", component, action, (gint64)0), NULL);
}

static void on_portal(GDBusConnection* c, const gchar* sender, const gchar* path,
                      const gchar* iface, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer data) {
    (void)sender;
    (void)path;
    (void)iface;
    (void)data;
    GVariantBuilder results;
    /* Started before the branches because each of them answers with it. Passing &results to
       g_variant_new for "a{sv}" consumes the builder, so a path may answer with it once and must
       then return. */
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (strcmp(method, "CreateSession") == 0) {
        const char* session = NULL;
        /* The "&" formats lend pointers into params instead of copying, and a NULL skips that
           argument. The handle must outlive this call, so it is copied into g_session below. */
        g_variant_get(params, "(&o&o&s@a{sv})", NULL, &session, NULL, NULL);
        /* Looked up on each call, so a test can create or remove the file while the service runs.
           A refusal returns before g_session is written, and an earlier session's handle stays in
           place. */
        const char* refuse = getenv("ZV_FAKE_REFUSE");
        if (refuse && g_file_test(refuse, G_FILE_TEST_EXISTS)) {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", 2, &results));
            return;
        }
        snprintf(g_session, sizeof g_session, "%s", session);
        fake_portal_add_session(c, session);
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", 0, &results));
        return;
    }
    if (strcmp(method, "BindShortcuts") == 0) {
        GVariant* list = NULL;
        g_variant_get(params, "(&o&o@a(sa{sv})&s@a{sv})", NULL, NULL, &list, NULL, NULL);
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
        /* A bind replaces the whole earlier list and does not merge with it: after binding a and
           b, a bind of c alone leaves one line, "c=...". */
        g_string_truncate(g_bound, 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const char* id = NULL;
        GVariant* props = NULL;
        /* The id is borrowed from the list, but "@a{sv}" hands over a new reference to props on
           each round, which is why the loop body ends with an unref. A continue or break added
           here must release props first. */
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
            /* g_variant_lookup leaves its target alone when the entry is missing or has another
               type, so these defaults stand: a shortcut without a preferred trigger is still
               bound, as "id=" with nothing after it. */
            const char* description = "";
            const char* trigger = "";
            g_variant_lookup(props, "description", "&s", &description);
            g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
            g_string_append_printf(g_bound, "%s=%s\n", id, trigger);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&out, "{sv}", "description", g_variant_new_string(description));
            g_variant_builder_add(&out, "{sv}", "trigger_description",
                                  g_variant_new_string(trigger));
            /* Adding &out consumes that inner builder, so each round initialises a fresh one and
               nothing is left to clear. */
            g_variant_builder_add(&bound, "(sa{sv})", id, &out);
            g_variant_unref(props);
        }
        g_variant_unref(list);
        g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
        /* g_bound is complete by now, so whoever reads this line can ask for Bound at once. The
           flush matters because stdout to a pipe is block buffered and the line would otherwise
           sit in the process. */
        printf("bound\n");
        fflush(stdout);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", 0, &results));
        return;
    }
    /* ListShortcuts ends up here and gets answer 0 with an empty result, without a "shortcuts"
       entry. */
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", 0, &results));
}

/* Joins the first two strings of an action id into the key used in g_keys: ["zarvelle", "region",
   ...] gives "zarvelle<tab>region", and further strings are ignored. With fewer than two strings
   both halves stay empty. The caller frees the result. */
static char* action_key(GVariant* id) {
    const char* component = "";
    const char* action = "";
    if (g_variant_n_children(id) >= 2) {
        g_variant_get_child(id, 0, "&s", &component);
        g_variant_get_child(id, 1, "&s", &action);
    }
    return g_strdup_printf("%s\t%s", component, action);
}

static void on_kde(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                   gpointer data) {
    (void)c;
    (void)sender;
    (void)path;
    (void)iface;
    (void)data;
    /* This is a new reference that every branch has to drop. It is a string for getComponent and a
       string list for the other methods, so getComponent must be dealt with before action_key,
       which reads it as a list. */
    GVariant* id = g_variant_get_child_value(params, 0);
    if (strcmp(method, "doRegister") == 0) {
        const char* component = "";
        if (g_variant_n_children(id) >= 1) g_variant_get_child(id, 0, "&s", &component);
        /* The table owns the copied name, and registering the same component again still leaves a
           single entry. */
        g_hash_table_add(g_components, g_strdup(component));
        g_variant_unref(id);
        g_dbus_method_invocation_return_value(inv, NULL);
        return;
    }
    if (strcmp(method, "getComponent") == 0) {
        char where[600];
        /* The name is copied into the path before id is released, as the string belongs to id.
           Nothing checks that the component was registered; the subtree in main also answers for
           names it does not list. */
        snprintf(where, sizeof where, "/component/%s", g_variant_get_string(id, NULL));
        g_variant_unref(id);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", where));
        return;
    }
    char* key = action_key(id);
    g_variant_unref(id);
    if (strcmp(method, "unRegister") == 0) {
        /* True only if the action held a key at that moment, so an action that was registered but
           given no key answers false. */
        const gboolean had = g_hash_table_remove(g_keys, key);
        g_free(key);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", had));
        return;
    }
    /* setShortcut: each asked key the action gets unless another action holds it. */
    GVariant* keys = g_variant_get_child_value(params, 1);
    GVariantBuilder given;
    g_variant_builder_init(&given, G_VARIANT_TYPE("ai"));
    /* The action's own entry goes first, or it would count as the holder and be refused the key it
       already has. Example: A holds 5 and B asks for [5, 7], so B gets [7]; A asking for [5] again
       gets [5]. An action whose keys are all held by others ends up with none. */
    g_hash_table_remove(g_keys, key);
    for (gsize i = 0; i < g_variant_n_children(keys); ++i) {
        gint32 k = 0;
        g_variant_get_child(keys, i, "i", &k);
        gboolean held = FALSE;
        GHashTableIter it;
        gpointer other_key, other_value;
        g_hash_table_iter_init(&it, g_keys);
        /* The table is indexed by action, so finding who holds a key takes a scan of all values.
           The insert below waits until this scan is over, because changing a GHashTable
           invalidates a running iterator. */
        while (g_hash_table_iter_next(&it, &other_key, &other_value))
            if (GPOINTER_TO_INT(other_value) == k) held = TRUE;
        /* A key granted earlier in this same call counts as held too, so asking for [5, 5] gives
           [5]. */
        if (held) continue;
        g_hash_table_insert(g_keys, g_strdup(key), GINT_TO_POINTER(k));
        g_variant_builder_add(&given, "i", k);
    }
    g_variant_unref(keys);
    g_free(key);
    /* The list is written anew from g_keys and covers every component, not just the one that
       called. Lines come in hash table order, so a reader of Bound must look for its line and not
       rely on its position. */
    g_string_truncate(g_bound, 0);
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, g_keys);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        /* The tab is replaced in a copy, since altering a key inside the table would break its
           hash. "zarvelle<tab>region" holding 83886145 becomes "zarvelle/region=83886145". */
        char* line = g_strdup((const char*)k);
        char* tab = strchr(line, '\t');
        if (tab) *tab = '/';
        g_string_append_printf(g_bound, "%s=%d\n", line, GPOINTER_TO_INT(v));
        g_free(line);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &given));
}

static void on_component(GDBusConnection* c, const gchar* sender, const gchar* path,
                         const gchar* iface, const gchar* method, GVariant* params,
                         GDBusMethodInvocation* inv, gpointer data) {
    (void)c;
    (void)sender;
    (void)iface;
    (void)method;
    (void)data;
    const char* action = NULL;
    g_variant_get(params, "(&s)", &action);
    /* The subtree is registered at /component, so the path has this prefix and the rest is the
       name: "/component/zarvelle" gives "zarvelle". Moving the subtree means changing this,
       emit_pressed and getComponent together. */
    const char* component = path + strlen("/component/");
    emit_pressed(component, action);
    g_dbus_method_invocation_return_value(inv, NULL);
}

/* Gives GDBus the child names below /component, without the prefix. GDBus frees the array and its
   strings, hence the copies and the closing NULL. */
static gchar** list_components(GDBusConnection* c, const gchar* sender, const gchar* path,
                               gpointer data) {
    (void)c;
    (void)sender;
    (void)path;
    (void)data;
    GPtrArray* out = g_ptr_array_new();
    GHashTableIter it;
    gpointer k;
    g_hash_table_iter_init(&it, g_components);
    while (g_hash_table_iter_next(&it, &k, NULL)) g_ptr_array_add(out, g_strdup(k));
    g_ptr_array_add(out, NULL);
    return (gchar**)g_ptr_array_free(out, FALSE);
}

static const GDBusInterfaceInfo* g_component_iface;

static const GDBusInterfaceVTable* dispatch_component(GDBusConnection* c, const gchar* sender,
                                                      const gchar* path, const gchar* iface,
                                                      const gchar* node_name, gpointer* out_data,
                                                      gpointer data) {
    (void)c;
    (void)sender;
    (void)path;
    (void)iface;
    (void)node_name;
    (void)data;
    /* Static because GDBus still uses the table after this function has returned. */
    static const GDBusInterfaceVTable vt = {on_component, NULL, NULL, {0}};
    *out_data = NULL;
    return &vt;
}

static GDBusInterfaceInfo** introspect_component(GDBusConnection* c, const gchar* sender,
                                                 const gchar* path, const gchar* node_name,
                                                 gpointer data) {
    (void)c;
    (void)sender;
    (void)path;
    (void)data;
    /* A NULL node name means /component itself, which carries no interface; only its children do. */
    if (!node_name) return NULL;
    GPtrArray* out = g_ptr_array_new();
    /* GDBus releases each returned entry, so it gets a reference of its own and g_component_iface
       stays valid for the next call. */
    g_ptr_array_add(out, g_dbus_interface_info_ref((GDBusInterfaceInfo*)g_component_iface));
    g_ptr_array_add(out, NULL);
    return (GDBusInterfaceInfo**)g_ptr_array_free(out, FALSE);
}

static void on_test(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                    gpointer data) {
    (void)sender;
    (void)path;
    (void)iface;
    (void)data;
    if (strcmp(method, "Bound") == 0) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", g_bound->str));
        return;
    }
    if (strcmp(method, "Rebind") == 0) {
        const char* id = NULL;
        const char* trigger = NULL;
        g_variant_get(params, "(&s&s)", &id, &trigger);
        GString* next = g_string_new("");
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        /* The text ends in a newline, so the split yields a last empty piece: "a=1\nb=2\n" gives
           "a=1", "b=2" and "". The test for '=' below skips it. */
        gchar** lines = g_strsplit(g_bound->str, "\n", -1);
        for (gchar** line = lines; *line; ++line) {
            char* eq = strchr(*line, '=');
            if (!eq) continue;
            *eq = '\0';
            /* With "region=CTRL+SHIFT+a" bound, Rebind("region", "CTRL+b") yields "region=CTRL+b",
               while other ids keep what follows their first '='. An id that is not bound changes
               no line, yet the signal still goes out. */
            const char* now = strcmp(*line, id) == 0 ? trigger : eq + 1;
            g_string_append_printf(next, "%s=%s\n", *line, now);
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(now));
            g_variant_builder_add(&list, "(sa{sv})", *line, &props);
        }
        g_strfreev(lines);
        g_string_assign(g_bound, next->str);
        g_string_free(next, TRUE);
        /* Sent after g_bound has taken the new list and before the reply, so a caller that has its
           answer can already read the new trigger through Bound. */
        g_dbus_connection_emit_signal(c, NULL, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.impl.portal.GlobalShortcuts",
                                      "ShortcutsChanged",
                                      g_variant_new("(oa(sa{sv}))", g_session, &list), NULL);
        g_dbus_method_invocation_return_value(inv, NULL);
        return;
    }
    const char* id = NULL;
    g_variant_get(params, "(&s)", &id);
    /* The id is not looked up among the bound shortcuts in either mode, so a press of an unknown
       id is sent as well. */
    if (g_kde) {
        emit_pressed("zarvelle", id);
    } else {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_dbus_connection_emit_signal(c, NULL, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.impl.portal.GlobalShortcuts", "Activated",
                                      g_variant_new("(ost@a{sv})", g_session, id, (guint64)0,
                                                    g_variant_builder_end(&options)),
                                      NULL);
    }
    g_dbus_method_invocation_return_value(inv, NULL);
}

int main(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "portal") != 0 && strcmp(argv[1], "kglobalaccel") != 0)) {
        fprintf(stderr, "usage: %s portal|kglobalaccel\n", argv[0]);
        return 2;
    }
    g_kde = strcmp(argv[1], "kglobalaccel") == 0;
    g_bound = g_string_new("");
    /* The tables free their string keys themselves. The values of g_keys are integers stored in
       the pointer, so they have no destroy function. */
    g_keys = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    g_components = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    GError* error = NULL;
    g_bus = fake_portal_bus();
    static const GDBusInterfaceVTable test_vt = {on_test, NULL, NULL, {0}};
    g_dbus_connection_register_object(g_bus, "/org/zarvelle/test",
                                      fake_portal_node(kTestXml)->interfaces[0], &test_vt, NULL,
                                      NULL, NULL);
    const char* name;
    if (g_kde) {
        static const GDBusInterfaceVTable kde_vt = {on_kde, NULL, NULL, {0}};
        g_dbus_connection_register_object(g_bus, "/kglobalaccel",
                                          fake_portal_node(kKdeXml)->interfaces[0], &kde_vt, NULL,
                                          NULL, NULL);
        /* Must be set before the subtree is registered, as introspect_component takes a reference
           to it for every component asked about. */
        g_component_iface = fake_portal_node(kComponentXml)->interfaces[0];
        static const GDBusSubtreeVTable sub_vt = {
            list_components, introspect_component, dispatch_component, {0}};
        /* Without this flag GDBus would turn away calls to components that list_components does
           not name, although getComponent hands out a path for any name. */
        g_dbus_connection_register_subtree(g_bus, "/component", &sub_vt,
                                           G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                           NULL, NULL, &error);
        name = "org.kde.kglobalaccel";
    } else {
        /* Only this interface declares a property, "version", so it is the one table here with a
           getter. */
        static const GDBusInterfaceVTable portal_vt = {on_portal, fake_portal_version, NULL, {0}};
        g_dbus_connection_register_object(g_bus, "/org/freedesktop/portal/desktop",
                                          fake_portal_node(kPortalXml)->interfaces[0], &portal_vt,
                                          NULL, NULL, NULL);
        name = "org.freedesktop.impl.portal.desktop.zvtest";
    }
    /* The name is passed on only after all objects are registered, so a client that waits for the
       name finds them in place. */
    return fake_portal_serve(g_bus, name);
}
