/*
 * Hears a set of D-Bus signals on a private main context run by one thread, and keeps a table that
 * leads from a shortcut's name to the queue and hotkey id bound to it. The constructor subscribes
 * and then starts the thread; the destructor stops and joins it before it undoes the subscriptions
 * and closes the connection. The table has a mutex of its own, so it can be filled on one thread
 * while presses are looked up on another.
 */
#include "platform/wayland/shortcut_bus.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>

#include "platform/linux/session_bus.h"

namespace zv::platform::wayland {

core::Result<std::unique_ptr<ShortcutBus>> ShortcutBus::connect(std::vector<SignalWatch> watches) {
    GDBusConnection* bus = ZV_TRY(linux_os::connect_session_bus());
    return std::unique_ptr<ShortcutBus>(new ShortcutBus(bus, std::move(watches)));
}

ShortcutBus::ShortcutBus(GDBusConnection* bus, std::vector<SignalWatch> watches)
    : m_bus(bus), m_context(g_main_context_new()), m_watches(std::move(watches)) {
    // Subscribed with the thread's context as this thread's default, before the thread runs, so
    // every signal is heard there.
    g_main_context_push_thread_default(m_context);
    // Each element's address goes to GLib as the handler's data, so m_watches must not be resized
    // or reordered once this loop has run.
    for (SignalWatch& w : m_watches) {
        m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
            m_bus, w.sender.c_str(), w.interface.c_str(), w.member.c_str(), nullptr, nullptr,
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
    // The thread may be blocked inside an iteration with nothing to wake it, so the flag alone
    // would leave the join below waiting; the wakeup makes that iteration return and m_stop is
    // read again.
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
    // Blocks the caller for up to ten seconds. An error or a timeout gives no reply and reads the
    // same as a name without an owner.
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
    // Keeps each name in the table once at most, so press and id_of can stop at the first match.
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

}  // namespace zv::platform::wayland
