#pragma once
// A desktop's side of the tray, for the tests: a StatusNotifierWatcher stand-in on a session bus
// (its own connection), and a client that reads an item's properties and its dbusmenu and sends
// it events. Everything runs on the calling thread's default main context; `spin_until` runs it
// until an awaited event has arrived.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/gio_bus.h"

namespace zv::test {

using namespace std::chrono_literals;

// Runs the main context until `done` holds. The limit only keeps a broken run from hanging the
// suite; every wait here is for an event that arrives on the loop.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return ok;
}

// Runs the main context until nothing is pending, then a little more for the bus's answers.
inline void settle() {
    bool done = false;
    GSource* later = g_timeout_source_new(300);
    g_source_set_callback(
        later,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &done, nullptr);
    g_source_attach(later, nullptr);
    spin_until([&] { return done; });
    g_source_unref(later);
}

// ---- a client of the bus, with its own connection ----------------------------------------------

// A method call answered while the main context runs (the item lives on this thread's loop).
struct Reply {
    GVariant* value = nullptr;
    std::string error;
    ~Reply() {
        if (value) g_variant_unref(value);
    }
};

inline std::unique_ptr<Reply> call(GDBusConnection* c, const std::string& dest,
                                   const std::string& path, const char* interface,
                                   const char* method, GVariant* args,
                                   const char* reply_type = nullptr) {
    auto reply = std::make_unique<Reply>();
    bool done = false;
    struct Pending {
        Reply* reply;
        bool* done;
    };
    g_dbus_connection_call(
        c, dest.c_str(), path.c_str(), interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            p->reply->value =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                p->reply->error = error->message;
                g_error_free(error);
            }
            *p->done = true;
            delete p;
        },
        new Pending{reply.get(), &done});
    EXPECT_TRUE(spin_until([&] { return done; })) << method << " was not answered";
    return reply;
}

// ---- the StatusNotifierWatcher stand-in --------------------------------------------------------

inline constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

struct Watcher {
    struct Item {
        std::string sender;
        std::string path;
    };
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object = 0;
    guint owner = 0;
    bool owned = false;
    bool host = true;
    std::vector<Item> items;

    explicit Watcher(const std::string& address, bool with_host = true) : host(with_host) {
        conn = connect_bus(address);
        if (!conn) return;
        node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection* c, const char* sender, const char*, const char*, const char* method,
               GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<Watcher*>(data);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const char* service = nullptr;
                    g_variant_get(args, "(&s)", &service);
                    self->items.push_back({sender, service});
                    g_dbus_connection_emit_signal(
                        c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierItemRegistered",
                        g_variant_new("(s)", (std::string(sender) + service).c_str()), nullptr);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const char*, const char*, const char*, const char* property,
               GError**, gpointer data) -> GVariant* {
                auto* self = static_cast<Watcher*>(data);
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
                    return g_variant_new_boolean(self->host);
                if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                for (const auto& item : self->items)
                    g_variant_builder_add(&b, "s", (item.sender + item.path).c_str());
                return g_variant_builder_end(&b);
            },
            nullptr,
            {}};
        object = g_dbus_connection_register_object(
            conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        owner = g_bus_own_name_on_connection(
            conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) {
                static_cast<Watcher*>(data)->owned = true;
            },
            nullptr, this, nullptr);
        EXPECT_TRUE(spin_until([&] { return owned; })) << "the watcher's name was not granted";
    }
    ~Watcher() {
        if (owner) g_bus_unown_name(owner);
        if (object) g_dbus_connection_unregister_object(conn, object);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (node) g_dbus_node_info_unref(node);
    }
};

// ---- reading the item ---------------------------------------------------------------------------

inline std::string string_of(GVariant* dict, const char* key) {
    GVariant* v = g_variant_lookup_value(dict, key, nullptr);
    if (!v) return "<none>";
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "<not a string>";
    g_variant_unref(v);
    return out;
}

inline std::map<std::string, std::string> item_properties(GDBusConnection* c,
                                                          const Watcher::Item& item) {
    auto r = call(c, item.sender, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    std::map<std::string, std::string> out;
    if (!r->value) {
        ADD_FAILURE() << "GetAll: " << r->error;
        return out;
    }
    GVariant* dict = g_variant_get_child_value(r->value, 0);
    for (const char* key : {"Id", "Status", "Title", "IconName", "IconThemePath",
                            "IconAccessibleDesc", "Menu", "Category"})
        out[key] = string_of(dict, key);
    g_variant_unref(dict);
    return out;
}

// One entry of the menu as the desktop reads it.
struct Entry {
    int id = 0;
    std::string type;   // "standard" or "separator"
    std::string label;  // for an entry that is not a separator
    bool enabled = true;
    std::string toggle_type;  // "checkmark" for a check entry
    int toggle_state = -1;
    int depth = 0;         // 0 in the menu itself, 1 in one of its submenus, ...
    bool submenu = false;  // the entry opens a submenu (its entries follow it)
    bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.type << " '" << e.label << "' enabled=" << e.enabled << " toggle='"
              << e.toggle_type << "' " << e.toggle_state << " depth=" << e.depth
              << (e.submenu ? " submenu" : "") << "}";
}

inline std::unique_ptr<Reply> get_layout(GDBusConnection* c, const std::string& sender,
                                         const std::string& menu_path) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    return call(c, sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(iias)", 0, -1, &names), "(u(ia{sv}av))");
}

// The menu's server goes on the bus on its own, and may come a moment after the item has
// registered: a desktop reads the menu when it opens it, the test when the server is there.
inline void wait_for_menu(GDBusConnection* c, const std::string& sender,
                          const std::string& menu_path) {
    std::string last;
    EXPECT_TRUE(spin_until([&] {
        auto r = get_layout(c, sender, menu_path);
        last = r->error;
        return r->value != nullptr;
    })) << last;
}

// The shown entries of a layout's children, each submenu followed by its own entries.
inline void read_entries(GVariant* children, int depth, std::vector<Entry>& out) {
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry e;
        e.depth = depth;
        GVariant* props = g_variant_get_child_value(child, 1);
        g_variant_get_child(child, 0, "i", &e.id);
        const std::string type = string_of(props, "type");
        e.type = type == "<none>" ? "standard" : type;
        if (e.type != "separator") e.label = string_of(props, "label");
        if (GVariant* v = g_variant_lookup_value(props, "enabled", G_VARIANT_TYPE_BOOLEAN)) {
            e.enabled = g_variant_get_boolean(v);
            g_variant_unref(v);
        }
        if (const std::string t = string_of(props, "toggle-type"); t != "<none>") e.toggle_type = t;
        if (GVariant* v = g_variant_lookup_value(props, "toggle-state", G_VARIANT_TYPE_INT32)) {
            e.toggle_state = g_variant_get_int32(v);
            g_variant_unref(v);
        }
        e.submenu = string_of(props, "children-display") == "submenu";
        bool visible = true;
        if (GVariant* v = g_variant_lookup_value(props, "visible", G_VARIANT_TYPE_BOOLEAN)) {
            visible = g_variant_get_boolean(v);
            g_variant_unref(v);
        }
        if (visible) {
            out.push_back(e);
            GVariant* grandchildren = g_variant_get_child_value(child, 2);
            read_entries(grandchildren, depth + 1, out);
            g_variant_unref(grandchildren);
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
}

// Every shown entry of the menu, in the order of the model's entries (a submenu, then its own).
inline std::vector<Entry> read_menu(GDBusConnection* c, const std::string& sender,
                                    const std::string& menu_path) {
    auto r = get_layout(c, sender, menu_path);
    std::vector<Entry> out;
    if (!r->value) {
        ADD_FAILURE() << "GetLayout: " << r->error;
        return out;
    }
    GVariant* layout = g_variant_get_child_value(r->value, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    read_entries(children, 0, out);
    g_variant_unref(children);
    g_variant_unref(layout);
    return out;
}

inline void click(GDBusConnection* c, const std::string& sender, const std::string& menu_path,
                  int id) {
    auto r = call(c, sender, menu_path, "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    EXPECT_TRUE(r->error.empty()) << r->error;
}

}  // namespace zv::test
