#include "shell/indicator_tray.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/private_dir.h"
#include "shell/shell.h"
#include "shell/x11_hidden.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

// ---- the indicator type: AppIndicator with our own fallback icon --------------------------------
//
// The library's own fallback opens the menu on a left click; ours reports the click to the model
// and keeps the menu for the right button, as the model asks.

namespace zv::shell {
struct IndicatorIcon;
}

extern "C" {

struct ZvIndicator {
    AppIndicator parent;
};

struct ZvIndicatorClass {
    AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
static GtkStatusIcon* zv_indicator_fallback(AppIndicator* self);
static void zv_indicator_unfallback(AppIndicator* self, GtkStatusIcon* status_icon);
G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(ZvIndicator, zv_indicator, APP_INDICATOR_TYPE)

static void zv_indicator_class_init(ZvIndicatorClass* klass) {
    auto* indicator_class = reinterpret_cast<AppIndicatorClass*>(klass);
    indicator_class->fallback = zv_indicator_fallback;
    indicator_class->unfallback = zv_indicator_unfallback;
}

static void zv_indicator_init(ZvIndicator*) {}
}

namespace zv::shell {

namespace target = core::log_target;

namespace {

constexpr std::string_view kItemPathPrefix = "/org/ayatana/NotificationItem/";
constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIconKey = "zv-indicator-icon";
// AppIndicator answers every new item with connection-changed: connected once a watcher took it,
// not connected when there is none. When the watcher's name shows up before the library has its
// bus connection, the library never registers and never answers; an item still unanswered after
// this long is made again, a few times at most.
constexpr guint kRegisterCheckSeconds = 3;
constexpr int kRegisterAttempts = 3;

// AppIndicator's identifier of one of our icons, and the object path the library derives from it
// (every character that is not a letter or a digit becomes "_").
std::string indicator_id(const std::string& tray_id) {
    return fmt::format("{}.{}", kAppIdentifier, tray_id);
}

std::string clean_id(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        if (!g_ascii_isalnum(c)) c = '_';
    }
    return out;
}

// Whether the environment names a session bus. GIO would otherwise try to start one through
// X11 autolaunch; a program without a bus shows no icon and starts nothing.
bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && address[0] != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The session bus connection made ahead of the tray (connect_tray_bus_ahead), held until the
// tray has its own reference; once the tray has asked, a connection made later is let go.
std::mutex g_bus_ahead_lock;
GDBusConnection* g_bus_ahead = nullptr;
bool g_bus_ahead_taken = false;

void let_go_of_bus_ahead() {
    std::lock_guard guard(g_bus_ahead_lock);
    g_bus_ahead_taken = true;
    if (g_bus_ahead) g_object_unref(g_bus_ahead);
    g_bus_ahead = nullptr;
}

// One entry of the shown menu, in the order of `menu_entries` (a submenu before its entries).
struct Slot {
    MenuItem model;  // a submenu's without its entries, which have slots of their own
    GtkWidget* widget = nullptr;
    gulong handler = 0;
    bool top = true;  // in the menu itself, not in a submenu (destroying it destroys those)
};

}  // namespace

struct IndicatorIcon {
    IndicatorTray::Impl* impl = nullptr;
    TrayIconSpec spec;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;  // our reference, sunk
    std::vector<Slot> slots;
    std::string icon_name;  // the file's name without ".png"; empty for the themed default
    GtkStatusIcon* fallback = nullptr;
    gulong connection_handler = 0;
    bool answered = false;  // the library reported whether a watcher took the item
    int attempts = 0;
    guint check_source = 0;
};

// What the bus filter knows of one item, by its object path.
struct ItemFacts {
    std::string tray_id;
    bool menu_on_left_click = false;
    std::string tooltip;
    std::string icon_name;  // as the item shows it
};

// A call to one of our items whose answer the library writes and the filter completes.
enum class Completed { Properties, Introspection };

// What the bus filter needs, shared with GDBus's worker thread.
struct FilterState {
    std::mutex lock;
    std::map<std::string, ItemFacts> paths;
    // (caller, serial of its call) -> the item's path and what the answer needs.
    std::map<std::pair<std::string, guint32>, std::pair<std::string, Completed>> pending;
    std::weak_ptr<IndicatorTray::Impl> impl;
};

struct IndicatorTray::Impl : std::enable_shared_from_this<IndicatorTray::Impl> {
    IndicatorTrayOptions options;
    std::filesystem::path icons;
    std::thread::id owner = std::this_thread::get_id();
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    guint filter_id = 0;
    std::shared_ptr<FilterState> filter = std::make_shared<FilterState>();
    std::map<std::string, std::unique_ptr<IndicatorIcon>> trays;
    std::uint64_t image_serial = 0;
    bool warned_no_host = false;

    std::mutex ops_lock;
    std::deque<std::function<void(Impl&)>> ops;
    bool scheduled = false;
    bool draining = false;

    ~Impl();

    // ---- the queue to the GTK thread
    void post(std::function<void(Impl&)> op);
    void drain();

    // ---- icons
    void show(TrayChange change, const TrayIconSpec& spec);
    void remove(const std::string& id);
    void make_icon(const TrayIconSpec& spec);
    void start_indicator(IndicatorIcon& icon);
    void stop_indicator(IndicatorIcon& icon, bool stuck);
    void update_image(IndicatorIcon& icon);
    void update_tooltip(IndicatorIcon& icon);
    void update_menu(IndicatorIcon& icon);
    void build_menu(IndicatorIcon& icon);
    void add_entries(IndicatorIcon& icon, const std::vector<MenuItem>& items, GtkWidget* shell,
                     bool top);
    void forget_image(const std::string& name);
    std::string image_path(const std::string& name) const {
        return (icons / (name + ".png")).string();
    }

    void warn_no_host(std::string_view why);
    void deliver_click(const std::string& tray_id, MouseButton button);
    void pop_up_menu(const std::string& tray_id);
    void note_facts(const IndicatorIcon& icon);
};

namespace {

// ---- menu entries -------------------------------------------------------------------------------

struct ItemRef {
    IndicatorTray::Impl* impl;
    std::string tray_id;
    std::size_t index;
};

void on_item_activate(GtkMenuItem*, gpointer data);

void set_check(const Slot& slot, bool checked) {
    auto* check = GTK_CHECK_MENU_ITEM(slot.widget);
    if (gtk_check_menu_item_get_active(check) == (checked ? TRUE : FALSE)) return;
    // Setting the mark activates the entry; that must not reach the model.
    g_signal_handler_block(slot.widget, slot.handler);
    gtk_check_menu_item_set_active(check, checked);
    g_signal_handler_unblock(slot.widget, slot.handler);
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    const auto* ref = static_cast<const ItemRef*>(data);
    auto& impl = *ref->impl;
    const auto it = impl.trays.find(ref->tray_id);
    if (it == impl.trays.end() || ref->index >= it->second->slots.size()) return;
    const Slot& slot = it->second->slots[ref->index];
    // GTK has already flipped the mark; the model decides, through its next menu.
    if (slot.model.kind == MenuItemKind::Check) set_check(slot, slot.model.checked);
    if (!slot.model.enabled) return;
    const std::string tray_id = ref->tray_id;
    const std::string item_id = slot.model.id;
    if (impl.options.on_menu) impl.options.on_menu(tray_id, TrayMenuEvent{item_id});
}

bool same_shape(const std::vector<Slot>& slots, const std::vector<const MenuItem*>& entries) {
    if (slots.size() != entries.size()) return false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].model.kind != entries[i]->kind || slots[i].model.id != entries[i]->id)
            return false;
    }
    return true;
}

// The entry as its slot keeps it: a submenu without its entries.
MenuItem slot_model(const MenuItem& item) {
    MenuItem model = item;
    model.children.clear();
    return model;
}

// ---- the bus ------------------------------------------------------------------------------------

// The parts of the StatusNotifierItem interface that AppIndicator leaves out and the desktops read:
// the primary activation and the context menu (a host that finds no Activate opens the menu on a
// left click), ItemIsMenu (xfce4-panel takes an item without it for a menu only) and the tooltip.
constexpr std::string_view kItemAdditionsXml =
    "<method name=\"Activate\"><arg type=\"i\" name=\"x\" direction=\"in\"/>"
    "<arg type=\"i\" name=\"y\" direction=\"in\"/></method>"
    "<method name=\"ContextMenu\"><arg type=\"i\" name=\"x\" direction=\"in\"/>"
    "<arg type=\"i\" name=\"y\" direction=\"in\"/></method>"
    "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
    "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
    "<signal name=\"NewToolTip\"></signal>";

GVariant* tooltip_value(const ItemFacts& facts) {
    return g_variant_new("(s@a(iiay)ss)", facts.icon_name.c_str(),
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         facts.tooltip.c_str(), "");
}

void answer(GDBusConnection* connection, GDBusMessage* call, GVariant* body) {
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) {
        if (body) g_variant_unref(g_variant_ref_sink(body));
        return;
    }
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    if (body) g_dbus_message_set_body(reply, body);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
}

// The library's answer with what it leaves out added; null when there is nothing to add.
GVariant* completed_body(GVariant* body, Completed what, const ItemFacts& facts) {
    if (!body) return nullptr;
    if (what == Completed::Properties) {
        if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) return nullptr;
        GVariant* dict = g_variant_get_child_value(body, 0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        GVariantIter iter;
        g_variant_iter_init(&iter, dict);
        const char* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            if (g_strcmp0(key, "ItemIsMenu") != 0 && g_strcmp0(key, "ToolTip") != 0)
                g_variant_builder_add(&b, "{sv}", key, value);
            g_variant_unref(value);
        }
        g_variant_unref(dict);
        g_variant_builder_add(&b, "{sv}", "ItemIsMenu",
                              g_variant_new_boolean(facts.menu_on_left_click));
        g_variant_builder_add(&b, "{sv}", "ToolTip", tooltip_value(facts));
        return g_variant_new("(a{sv})", &b);
    }
    if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) return nullptr;
    const char* xml = nullptr;
    g_variant_get(body, "(&s)", &xml);
    std::string text(xml ? xml : "");
    const auto at = text.find(std::string("<interface name=\"") + std::string(kItemInterface));
    if (at == std::string::npos) return nullptr;
    const auto close = text.find("</interface>", at);
    if (close == std::string::npos) return nullptr;
    text.insert(close, kItemAdditionsXml);
    return g_variant_new("(s)", text.c_str());
}

// Answers the desktop's calls to one of our items that the library does not, before the library
// sees them, and completes the library's answers to the calls that read the item. Runs on GDBus's
// worker thread.
GDBusMessage* filter_item_calls(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer data) {
    auto& state = *static_cast<std::shared_ptr<FilterState>*>(data)->get();
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!incoming) {
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN) return message;
        const char* destination = g_dbus_message_get_destination(message);
        if (!destination) return message;
        ItemFacts facts;
        Completed what{};
        {
            std::lock_guard guard(state.lock);
            const auto it =
                state.pending.find({destination, g_dbus_message_get_reply_serial(message)});
            if (it == state.pending.end()) return message;
            const auto item = state.paths.find(it->second.first);
            what = it->second.second;
            const bool known = item != state.paths.end();
            if (known) facts = item->second;
            state.pending.erase(it);
            if (!known) return message;
        }
        GVariant* body = completed_body(g_dbus_message_get_body(message), what, facts);
        if (!body) return message;
        GDBusMessage* copy = g_dbus_message_copy(message, nullptr);
        if (!copy) {
            g_variant_unref(g_variant_ref_sink(body));
            return message;
        }
        g_dbus_message_set_body(copy, body);
        g_object_unref(message);
        return copy;
    }
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    const char* sender = g_dbus_message_get_sender(message);
    if (!member || !path) return message;
    GVariant* args = g_dbus_message_get_body(message);

    ItemFacts facts;
    std::shared_ptr<IndicatorTray::Impl> impl;
    {
        std::lock_guard guard(state.lock);
        const auto it = state.paths.find(path);
        if (it == state.paths.end()) return message;
        facts = it->second;
        impl = state.impl.lock();
        // The calls whose answers are completed on their way out.
        const bool introspect = g_strcmp0(member, "Introspect") == 0 &&
                                g_strcmp0(interface, "org.freedesktop.DBus.Introspectable") == 0;
        const bool get_all = g_strcmp0(member, "GetAll") == 0 &&
                             g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 && args &&
                             g_variant_is_of_type(args, G_VARIANT_TYPE("(s)"));
        if (get_all) {
            const char* of = nullptr;
            g_variant_get(args, "(&s)", &of);
            if (kItemInterface != of) return message;
        }
        if ((introspect || get_all) && sender) {
            // A caller that never reads its answers leaves at most a few entries behind.
            if (state.pending.size() > 256) state.pending.clear();
            state.pending[{sender, g_dbus_message_get_serial(message)}] = {
                path, introspect ? Completed::Introspection : Completed::Properties};
            return message;
        }
    }
    if (!impl) return message;

    if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 &&
        g_strcmp0(member, "Get") == 0 && args &&
        g_variant_is_of_type(args, G_VARIANT_TYPE("(ss)"))) {
        const char* of = nullptr;
        const char* name = nullptr;
        g_variant_get(args, "(&s&s)", &of, &name);
        if (kItemInterface != of) return message;
        GVariant* value = nullptr;
        if (g_strcmp0(name, "ItemIsMenu") == 0) {
            value = g_variant_new_boolean(facts.menu_on_left_click);
        } else if (g_strcmp0(name, "ToolTip") == 0) {
            value = tooltip_value(facts);
        } else {
            return message;
        }
        answer(connection, message, g_variant_new("(v)", value));
        g_object_unref(message);
        return nullptr;
    }

    if (!interface || kItemInterface != interface) return message;
    const bool primary = g_strcmp0(member, "Activate") == 0;
    const bool secondary = g_strcmp0(member, "SecondaryActivate") == 0 ||
                           g_strcmp0(member, "XAyatanaSecondaryActivate") == 0;
    const bool context = g_strcmp0(member, "ContextMenu") == 0;
    if (!primary && !secondary && !context) return message;
    answer(connection, message, nullptr);
    const std::string tray_id = facts.tray_id;
    if (context || (primary && facts.menu_on_left_click)) {
        impl->post([tray_id](IndicatorTray::Impl& self) { self.pop_up_menu(tray_id); });
    } else {
        const MouseButton button = primary ? MouseButton::Left : MouseButton::Middle;
        impl->post(
            [tray_id, button](IndicatorTray::Impl& self) { self.deliver_click(tray_id, button); });
    }
    g_object_unref(message);
    return nullptr;
}

void on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer data);

void on_host_registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<IndicatorTray::Impl>*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (auto impl = weak->lock()) {
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            const bool host =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            if (!host) impl->warn_no_host("the StatusNotifierWatcher has no host registered");
        }
    }
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    delete weak;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* icon = static_cast<IndicatorIcon*>(data);
    auto& impl = *icon->impl;
    icon->answered = true;
    if (!connected) {
        impl.warn_no_host("no StatusNotifierWatcher on the session bus");
        return;
    }
    core::log_info(target::kAppTray, "tray icon `{}` is on the desktop as {}", icon->spec.id,
                   std::string(kItemPathPrefix) + clean_id(indicator_id(icon->spec.id)));
    // A watcher without a host shows nothing either.
    g_dbus_connection_call(
        impl.bus, kWatcherName.data(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", kWatcherName.data(), "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_host_registered,
        new std::weak_ptr<IndicatorTray::Impl>(impl.weak_from_this()));
}

// ---- the fallback icon --------------------------------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void fallback_show_image(IndicatorIcon& icon) {
    if (!icon.fallback) return;
    if (icon.icon_name.empty()) {
        gtk_status_icon_set_from_icon_name(icon.fallback, kDefaultTrayIconName.data());
    } else {
        gtk_status_icon_set_from_file(icon.fallback, icon.impl->image_path(icon.icon_name).c_str());
    }
}

void fallback_show_tooltip(IndicatorIcon& icon) {
    if (!icon.fallback) return;
    gtk_status_icon_set_tooltip_text(icon.fallback, icon.spec.tooltip.c_str());
    gtk_status_icon_set_title(icon.fallback, icon.spec.tooltip.c_str());
}

void on_fallback_activate(GtkStatusIcon*, gpointer data) {
    auto* icon = static_cast<IndicatorIcon*>(data);
    if (icon->spec.menu_on_left_click) {
        gtk_menu_popup_at_pointer(GTK_MENU(icon->menu), nullptr);
        return;
    }
    icon->impl->deliver_click(icon->spec.id, MouseButton::Left);
}

void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* icon = static_cast<IndicatorIcon*>(data);
    gtk_menu_popup_at_pointer(GTK_MENU(icon->menu), nullptr);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// ---- the queue ----------------------------------------------------------------------------------

void IndicatorTray::Impl::post(std::function<void(Impl&)> op) {
    bool now = false;
    bool schedule = false;
    {
        std::lock_guard guard(ops_lock);
        ops.push_back(std::move(op));
        if (std::this_thread::get_id() == owner) {
            now = !draining;
        } else if (!scheduled) {
            scheduled = schedule = true;
        }
    }
    if (now) return drain();
    if (!schedule) return;
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
                {
                    std::lock_guard guard(impl->ops_lock);
                    impl->scheduled = false;
                }
                impl->drain();
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Impl>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

void IndicatorTray::Impl::drain() {
    {
        std::lock_guard guard(ops_lock);
        if (draining) return;
        draining = true;
    }
    for (;;) {
        std::function<void(Impl&)> op;
        {
            std::lock_guard guard(ops_lock);
            if (ops.empty()) {
                draining = false;
                return;
            }
            op = std::move(ops.front());
            ops.pop_front();
        }
        core::run_guarded("tray host", [&] { op(*this); });
    }
}

// ---- icons --------------------------------------------------------------------------------------

void IndicatorTray::Impl::warn_no_host(std::string_view why) {
    if (warned_no_host) return;
    warned_no_host = true;
    core::log_warn(target::kAppTray,
                   "tray: {}; the icon is not shown in a StatusNotifier tray (an XEmbed tray shows "
                   "it when the desktop has one)",
                   why);
}

void IndicatorTray::Impl::deliver_click(const std::string& tray_id, MouseButton button) {
    if (!trays.contains(tray_id) || !options.on_icon) return;
    options.on_icon(tray_id,
                    TrayIconEvent{TrayIconEvent::Kind::Click, button, ButtonState::Released});
}

void IndicatorTray::Impl::note_facts(const IndicatorIcon& icon) {
    std::lock_guard guard(filter->lock);
    filter->paths[std::string(kItemPathPrefix) + clean_id(indicator_id(icon.spec.id))] = {
        icon.spec.id, icon.spec.menu_on_left_click, icon.spec.tooltip,
        icon.icon_name.empty() ? std::string(kDefaultTrayIconName) : icon.icon_name};
}

void IndicatorTray::Impl::pop_up_menu(const std::string& tray_id) {
    const auto it = trays.find(tray_id);
    if (it == trays.end() || !it->second->menu) return;
    // A call from the bus brings no input event, which the newer popups need to place the menu;
    // this one places it at the pointer without.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(it->second->menu), nullptr, nullptr, nullptr, nullptr, 0,
                   gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void IndicatorTray::Impl::show(TrayChange change, const TrayIconSpec& spec) {
    if (!bus) return;
    const auto it = trays.find(spec.id);
    if (it == trays.end()) return make_icon(spec);
    IndicatorIcon& icon = *it->second;
    icon.spec = spec;
    note_facts(icon);
    switch (change) {
        case TrayChange::Added:
            update_image(icon);
            update_tooltip(icon);
            update_menu(icon);
            break;
        case TrayChange::Menu:
            update_menu(icon);
            break;
        case TrayChange::Tooltip:
            update_tooltip(icon);
            break;
        case TrayChange::Icon:
            update_image(icon);
            break;
    }
}

void IndicatorTray::Impl::make_icon(const TrayIconSpec& spec) {
    auto owned = std::make_unique<IndicatorIcon>();
    IndicatorIcon& icon = *owned;
    icon.impl = this;
    icon.spec = spec;
    trays.emplace(spec.id, std::move(owned));
    note_facts(icon);
    start_indicator(icon);
}

void IndicatorTray::Impl::start_indicator(IndicatorIcon& icon) {
    icon.menu = gtk_menu_new();
    g_object_ref_sink(icon.menu);
    const std::string id = indicator_id(icon.spec.id);
    const std::string theme = icons.string();
    icon.answered = false;
    icon.indicator =
        APP_INDICATOR(g_object_new(zv_indicator_get_type(), "id", id.c_str(), "category",
                                   "ApplicationStatus", "icon-theme-path", theme.c_str(), nullptr));
    g_object_set_data(G_OBJECT(icon.indicator), kIconKey, &icon);
    icon.connection_handler =
        g_signal_connect(icon.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                         G_CALLBACK(on_connection_changed), &icon);
    build_menu(icon);
    update_image(icon);
    update_tooltip(icon);
    // The item goes on the bus once it has an icon, a menu and its identifier.
    app_indicator_set_menu(icon.indicator, GTK_MENU(icon.menu));
    app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_ACTIVE);
    icon.check_source = g_timeout_add_seconds(
        kRegisterCheckSeconds,
        [](gpointer data) -> gboolean {
            auto& icon = *static_cast<IndicatorIcon*>(data);
            icon.check_source = 0;
            if (icon.answered) return G_SOURCE_REMOVE;
            if (++icon.attempts >= kRegisterAttempts) {
                icon.impl->warn_no_host("the StatusNotifierWatcher did not take the icon");
                return G_SOURCE_REMOVE;
            }
            core::log_info(target::kAppTray,
                           "tray icon `{}`: no answer about the StatusNotifierWatcher; making the "
                           "item again",
                           icon.spec.id);
            icon.impl->stop_indicator(icon, true);
            icon.impl->start_indicator(icon);
            return G_SOURCE_REMOVE;
        },
        &icon);
}

void IndicatorTray::Impl::stop_indicator(IndicatorIcon& icon, bool stuck) {
    if (icon.check_source) g_source_remove(icon.check_source);
    icon.check_source = 0;
    g_signal_handler_disconnect(icon.indicator, icon.connection_handler);
    if (icon.fallback) g_signal_handlers_disconnect_by_data(icon.fallback, &icon);
    icon.fallback = nullptr;
    g_object_set_data(G_OBJECT(icon.indicator), kIconKey, nullptr);
    // A stuck item may be held by the library's own lost reference: dispose takes it off the bus
    // all the same. Otherwise it leaves the bus (and drops its fallback icon) when it goes.
    if (stuck) g_object_run_dispose(G_OBJECT(icon.indicator));
    g_object_unref(icon.indicator);
    icon.indicator = nullptr;
    for (const Slot& slot : icon.slots) {
        if (slot.handler) g_signal_handler_disconnect(slot.widget, slot.handler);
    }
    icon.slots.clear();
    gtk_widget_destroy(icon.menu);
    g_object_unref(icon.menu);
    icon.menu = nullptr;
}

void IndicatorTray::Impl::forget_image(const std::string& name) {
    if (name.empty()) return;
    std::error_code ec;
    std::filesystem::remove(image_path(name), ec);
}

void IndicatorTray::Impl::update_image(IndicatorIcon& icon) {
    const std::string old = icon.icon_name;
    std::string name;
    if (!icon.spec.icon_png.empty()) {
        name = fmt::format("{}-{}", clean_id(icon.spec.id), ++image_serial);
        std::ofstream out(image_path(name), std::ios::binary | std::ios::trunc);
        out.write(icon.spec.icon_png.data(),
                  static_cast<std::streamsize>(icon.spec.icon_png.size()));
        out.close();
        if (!out) {
            core::log_warn(target::kAppTray, "tray icon `{}`: its image could not be written to {}",
                           icon.spec.id, core::escape_log_text(image_path(name)));
            forget_image(name);
            name.clear();
        }
    }
    icon.icon_name = name;
    note_facts(icon);
    const std::string shown = name.empty() ? std::string(kDefaultTrayIconName) : name;
    app_indicator_set_icon_full(icon.indicator, shown.c_str(), icon.spec.tooltip.c_str());
    fallback_show_image(icon);
    if (old != name) forget_image(old);
}

void IndicatorTray::Impl::update_tooltip(IndicatorIcon& icon) {
    app_indicator_set_title(icon.indicator, icon.spec.tooltip.c_str());
    const std::string shown =
        icon.icon_name.empty() ? std::string(kDefaultTrayIconName) : icon.icon_name;
    app_indicator_set_icon_full(icon.indicator, shown.c_str(), icon.spec.tooltip.c_str());
    fallback_show_tooltip(icon);
    note_facts(icon);
    if (bus) {
        const std::string path =
            std::string(kItemPathPrefix) + clean_id(indicator_id(icon.spec.id));
        g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), kItemInterface.data(),
                                      "NewToolTip", nullptr, nullptr);
    }
}

void IndicatorTray::Impl::build_menu(IndicatorIcon& icon) {
    for (const Slot& slot : icon.slots) {
        if (slot.top) gtk_widget_destroy(slot.widget);
    }
    icon.slots.clear();
    add_entries(icon, icon.spec.menu.items, icon.menu, true);
}

// Adds the entries to the menu shell, a submenu's own entries to a menu of its own (which the
// desktop reads as the entry's children).
void IndicatorTray::Impl::add_entries(IndicatorIcon& icon, const std::vector<MenuItem>& items,
                                      GtkWidget* shell, bool top) {
    for (const MenuItem& item : items) {
        const std::size_t index = icon.slots.size();
        Slot slot{slot_model(item)};
        slot.top = top;
        const std::string label = indicator_menu_label(item.text);
        switch (item.kind) {
            case MenuItemKind::Separator:
                slot.widget = gtk_separator_menu_item_new();
                break;
            case MenuItemKind::Item:
            case MenuItemKind::Submenu:
                slot.widget = gtk_menu_item_new_with_mnemonic(label.c_str());
                break;
            case MenuItemKind::Check:
                slot.widget = gtk_check_menu_item_new_with_mnemonic(label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(slot.widget), item.checked);
                break;
        }
        gtk_widget_set_sensitive(slot.widget, item.enabled);
        if (item.kind == MenuItemKind::Item || item.kind == MenuItemKind::Check) {
            slot.handler = g_signal_connect_data(
                slot.widget, "activate", G_CALLBACK(on_item_activate),
                new ItemRef{this, icon.spec.id, index},
                [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); },
                GConnectFlags{});
        }
        gtk_widget_show(slot.widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), slot.widget);
        GtkWidget* widget = slot.widget;
        icon.slots.push_back(std::move(slot));
        if (item.kind == MenuItemKind::Submenu) {
            GtkWidget* submenu = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            add_entries(icon, item.children, submenu, false);
        }
    }
}

void IndicatorTray::Impl::update_menu(IndicatorIcon& icon) {
    // The same entries in the same order are changed in place, so that the desktop keeps its
    // entries (and a menu it shows now) instead of reading a new one.
    const auto entries = menu_entries(icon.spec.menu.items);
    if (!same_shape(icon.slots, entries)) return build_menu(icon);
    for (std::size_t i = 0; i < icon.slots.size(); ++i) {
        Slot& slot = icon.slots[i];
        const MenuItem item = slot_model(*entries[i]);
        if (item.kind != MenuItemKind::Separator && item.text != slot.model.text) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(slot.widget),
                                    indicator_menu_label(item.text).c_str());
        }
        if (item.enabled != slot.model.enabled) gtk_widget_set_sensitive(slot.widget, item.enabled);
        slot.model = item;
        if (item.kind == MenuItemKind::Check) set_check(slot, item.checked);
    }
}

void IndicatorTray::Impl::remove(const std::string& id) {
    const auto it = trays.find(id);
    if (it == trays.end()) return;
    {
        std::lock_guard guard(filter->lock);
        filter->paths.erase(std::string(kItemPathPrefix) + clean_id(indicator_id(id)));
    }
    std::unique_ptr<IndicatorIcon> icon = std::move(it->second);
    trays.erase(it);
    stop_indicator(*icon, false);
    forget_image(icon->icon_name);
}

IndicatorTray::Impl::~Impl() {
    std::vector<std::string> ids;
    for (const auto& [id, icon] : trays) ids.push_back(id);
    for (const auto& id : ids) remove(id);
    if (bus) {
        if (filter_id) g_dbus_connection_remove_filter(bus, filter_id);
        g_object_unref(bus);
    }
    if (context) g_main_context_unref(context);
}

// ---- the public face ----------------------------------------------------------------------------

core::Result<std::shared_ptr<IndicatorTray>> IndicatorTray::create(IndicatorTrayOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    if (impl->options.private_dir.empty()) impl->options.private_dir = default_private_dir();
    ZV_TRY(ensure_private_dir(impl->options.private_dir));
    impl->icons = impl->options.private_dir / kTrayIconFolder;
    ZV_TRY(ensure_private_dir(impl->icons));
    impl->context = g_main_context_ref_thread_default();
    impl->filter->impl = impl;

    if (!session_bus_named()) {
        core::log_warn(target::kAppTray, "tray: no session bus; the tray icon is not shown");
        return std::shared_ptr<IndicatorTray>(new IndicatorTray(std::move(impl)));
    }
    GError* error = nullptr;
    // The same shared connection AppIndicator uses, so the filter sees the calls to its items.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    let_go_of_bus_ahead();
    if (!impl->bus) {
        core::log_warn(target::kAppTray, "tray: no session bus ({}); the tray icon is not shown",
                       core::escape_log_text(error ? error->message : "unknown error"));
        if (error) g_error_free(error);
        return std::shared_ptr<IndicatorTray>(new IndicatorTray(std::move(impl)));
    }
    impl->filter_id = g_dbus_connection_add_filter(
        impl->bus, filter_item_calls, new std::shared_ptr<FilterState>(impl->filter),
        [](gpointer data) { delete static_cast<std::shared_ptr<FilterState>*>(data); });
    return std::shared_ptr<IndicatorTray>(new IndicatorTray(std::move(impl)));
}

IndicatorTray::IndicatorTray(std::shared_ptr<Impl> impl) : m(std::move(impl)) {}

IndicatorTray::~IndicatorTray() {
    if (!m || std::this_thread::get_id() == m->owner) return;
    // The GTK objects are only touched on their own thread.
    GMainContext* context = m->context;
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
        new std::shared_ptr<Impl>(std::move(m)),
        [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

void IndicatorTray::tray_changed(TrayChange change, const TrayIconSpec& spec) {
    m->post([change, spec](Impl& impl) { impl.show(change, spec); });
}

void IndicatorTray::tray_removed(const std::string& id) {
    m->post([id](Impl& impl) { impl.remove(id); });
}

bool IndicatorTray::has_bus() const { return m->bus != nullptr; }

std::string IndicatorTray::item_path(const std::string& tray_id) const {
    if (!m->bus || !m->trays.contains(tray_id)) return {};
    return std::string(kItemPathPrefix) + clean_id(indicator_id(tray_id));
}

std::filesystem::path IndicatorTray::icon_dir() const { return m->icons; }

bool IndicatorTray::fallback_shown(const std::string& tray_id) const {
    const auto it = m->trays.find(tray_id);
    return it != m->trays.end() && it->second->fallback != nullptr;
}

void connect_tray_bus_ahead() {
    if (!gdk_display_get_default() || !session_bus_named()) return;
    // The tray's own g_bus_get_sync takes this connection (the bus's shared one, which lives as
    // long as someone holds it: it is held here until then), waiting for it while it is made.
    (void)core::start_helper_thread(target::kAppTray, [] {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error) g_error_free(error);  // the tray says why when it asks again
        if (!bus) return;
        std::lock_guard guard(g_bus_ahead_lock);
        if (g_bus_ahead_taken) {
            g_object_unref(bus);
        } else {
            g_bus_ahead = bus;
        }
    });
}

core::Status attach_indicator_tray(const std::shared_ptr<Shell>& shell,
                                   std::filesystem::path private_dir) {
    // Without GTK on a display the icons stay in the registry only.
    if (!gdk_display_get_default()) return {};
    IndicatorTrayOptions options;
    options.private_dir = std::move(private_dir);
    std::weak_ptr<Shell> weak = shell;
    options.on_icon = [weak](const std::string& id, const TrayIconEvent& event) {
        if (auto s = weak.lock()) s->deliver_tray_icon_event(id, event);
    };
    options.on_menu = [weak](const std::string& id, const TrayMenuEvent& event) {
        if (auto s = weak.lock()) s->deliver_tray_menu_event(id, event);
    };
    auto host = ZV_TRY(IndicatorTray::create(std::move(options)));
    shell->trays().set_host(std::move(host));
    return {};
}

std::string indicator_menu_label(std::string_view text) {
    std::string shown(text);
    if (const auto tab = text.find('\t'); tab != std::string_view::npos) {
        std::string_view accel = text.substr(tab + 1);
        while (!accel.empty() && (accel.front() == ' ' || accel.front() == '\t'))
            accel.remove_prefix(1);
        while (!accel.empty() && (accel.back() == ' ' || accel.back() == '\t'))
            accel.remove_suffix(1);
        shown = std::string(text.substr(0, tab));
        if (!accel.empty()) shown += fmt::format(" ({})", accel);
    }
    std::string out;
    for (const char c : shown) {
        if (c == '_') out.push_back('_');
        out.push_back(c);
    }
    return out;
}

}  // namespace zv::shell

// ---- the fallback, for the indicator type above -------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

static GtkStatusIcon* zv_indicator_fallback(AppIndicator* self) {
    auto* icon = static_cast<zv::shell::IndicatorIcon*>(
        g_object_get_data(G_OBJECT(self), zv::shell::kIconKey));
    if (!icon) return nullptr;
    // A status icon is shown by an X11 system tray (XEmbed); a Wayland desktop has none, and a
    // status icon there has no widget to be drawn in (GTK complains at each picture it is given).
    if (!zv::shell::gtk_on_x11()) return nullptr;
    GtkStatusIcon* status = gtk_status_icon_new();
    gtk_status_icon_set_name(status, app_indicator_get_id(self));
    icon->fallback = status;
    zv::shell::fallback_show_image(*icon);
    zv::shell::fallback_show_tooltip(*icon);
    g_signal_connect(status, "activate", G_CALLBACK(zv::shell::on_fallback_activate), icon);
    g_signal_connect(status, "popup-menu", G_CALLBACK(zv::shell::on_fallback_popup), icon);
    gtk_status_icon_set_visible(status, TRUE);
    return status;
}

static void zv_indicator_unfallback(AppIndicator* self, GtkStatusIcon* status_icon) {
    if (auto* icon = static_cast<zv::shell::IndicatorIcon*>(
            g_object_get_data(G_OBJECT(self), zv::shell::kIconKey))) {
        if (icon->fallback == status_icon) icon->fallback = nullptr;
    }
    gtk_status_icon_set_visible(status_icon, FALSE);
    g_object_unref(status_icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS
