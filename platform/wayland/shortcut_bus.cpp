#include "platform/wayland/shortcut_bus.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace zv::platform::wayland {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
// How long a request waits for the portal's answer: a desktop may ask the user first (which keys
// to give), so the bound is generous; only a portal that never answers reaches it.
constexpr auto kAnswerBound = std::chrono::minutes(2);

std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

struct Waiting {
    bool arrived = false;
    PortalAnswer answer;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* w = static_cast<Waiting*>(data);
    if (w->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    w->arrived = true;
    g_variant_get(parameters, "(u@a{sv})", &w->answer.code, &w->answer.results);
}

// The request object the portal makes for `token`: the caller's unique name without its colon,
// dots turned into underscores.
std::string request_path(GDBusConnection* bus, std::string_view token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(kPortalPath) + "/request/" + sender + "/" + std::string(token);
}

}  // namespace

std::expected<std::unique_ptr<ShortcutBus>, std::string> ShortcutBus::connect(
    std::vector<SignalWatch> watches) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected("no session bus: " + error_text(error));
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return std::unexpected("the session bus: " + error_text(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return std::unique_ptr<ShortcutBus>(new ShortcutBus(bus, std::move(watches)));
}

ShortcutBus::ShortcutBus(GDBusConnection* bus, std::vector<SignalWatch> watches)
    : m_bus(bus), m_context(g_main_context_new()), m_watches(std::move(watches)) {
    // Subscribed with the thread's context as this thread's default, before the thread runs, so
    // every signal is heard there.
    g_main_context_push_thread_default(m_context);
    for (SignalWatch& w : m_watches) {
        m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
            m_bus, nullptr, w.interface.c_str(), w.member.c_str(), nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters,
               gpointer data) { static_cast<SignalWatch*>(data)->handler(parameters); },
            &w, nullptr));
    }
    g_main_context_pop_thread_default(m_context);
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "zv-shortcuts");
        g_main_context_push_thread_default(m_context);
        while (!m_stop.load()) g_main_context_iteration(m_context, TRUE);
        g_main_context_pop_thread_default(m_context);
    });
}

ShortcutBus::~ShortcutBus() {
    m_stop = true;
    g_main_context_wakeup(m_context);
    m_thread.join();
    for (const unsigned id : m_subscriptions) g_dbus_connection_signal_unsubscribe(m_bus, id);
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_unref(m_context);
}

bool ShortcutBus::name_owned(std::string_view name) {
    const std::string n(name);
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", n.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

void ShortcutBus::bind(std::string name, EventQueue& owner, std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_bound, [&](const Bound& b) { return b.name == name; });
    m_bound.push_back(Bound{std::move(name), &owner, id});
}

void ShortcutBus::forget(EventQueue& owner, std::uint32_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_bound, [&](const Bound& b) { return b.owner == &owner && b.id == id; });
}

bool ShortcutBus::press(std::string_view name) {
    std::lock_guard lock(m_mutex);
    for (const Bound& b : m_bound) {
        if (b.name != name) continue;
        b.owner->post(Event{.kind = EventKind::Hotkey, .code = b.id});
        return true;
    }
    return false;
}

std::optional<std::uint32_t> ShortcutBus::id_of(std::string_view name) {
    std::lock_guard lock(m_mutex);
    for (const Bound& b : m_bound)
        if (b.name == name) return b.id;
    return std::nullopt;
}

std::expected<PortalAnswer, std::string> portal_request(GDBusConnection* bus,
                                                        std::string_view interface,
                                                        std::string_view method,
                                                        GVariant* parameters,
                                                        std::string_view token) {
    g_variant_ref_sink(parameters);
    const std::string path = request_path(bus, token);
    const std::string iface(interface), name(method);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Waiting waiting;
    // Subscribed before the call, so an answer that comes at once is not missed. Any sender: the
    // signal carries the portal's unique name, and the path is ours alone.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, iface.c_str(),
                                                  name.c_str(), parameters, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    g_variant_unref(parameters);
    std::string refused;
    if (!reply) {
        refused = error_text(error);
    } else {
        g_variant_unref(reply);
        const auto until = std::chrono::steady_clock::now() + kAnswerBound;
        while (!waiting.arrived && std::chrono::steady_clock::now() < until) {
            // Woken by the signal; the tick only guards against a portal gone silent.
            GSource* tick = g_timeout_source_new(500);
            g_source_set_callback(
                tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, context);
            g_main_context_iteration(context, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        }
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!refused.empty()) return std::unexpected(iface + "." + name + ": " + refused);
    if (!waiting.arrived) return std::unexpected(iface + "." + name + ": no answer");
    return std::move(waiting.answer);
}

}  // namespace zv::platform::wayland
