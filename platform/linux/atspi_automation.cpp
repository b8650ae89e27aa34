/*
 * Finds the elements inside a window by asking the accessibility bus, and keeps what it reads as
 * nodes behind numeric ids. element_for_window matches the window's process and rectangle to an
 * application's frame, stores it as a node and calls refresh, which reads its children; children
 * and bounds then answer from the stored nodes where they can. One mutex guards the connection,
 * the process ids and the nodes, and is not held while applications are asked, so refresh and
 * bounds look their node up again afterwards. connection() returns a new reference that its caller
 * must unref.
 */
#include "platform/linux/atspi_automation.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>

#include "platform/linux/session_bus.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::linux_os {
namespace {

constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
// Extents in screen coordinates.
constexpr std::uint32_t kScreenCoords = 0;
// More elements than this are forgotten before the next window's tree is read.
constexpr std::size_t kMaxNodes = 20000;

// The bus name and path are owned copies; interface and method are bare pointers that must stay
// valid until the call is sent, as string literals do.
struct Call {
    std::string bus;
    std::string path;
    const char* interface;
    const char* method;
    GVariant* parameters;  // floating; taken by the call
    const GVariantType* reply;
};

// Replies keep the order of the calls, whatever order the answers arrive in; `left` counts those
// still out.
struct Round {
    std::vector<GVariant*> replies;
    std::size_t left = 0;
};

// Ties one answer to its slot. The pointer to the round stays good because call_round does not
// return before every callback has run.
struct Pending {
    Round* round;
    std::size_t index;
};

void call_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    // The error itself is dropped: a refusal, a timeout and a reply of the wrong type all leave
    // null in the slot.
    p->round->replies[p->index] =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // Counted down on failure too, or the loop in call_round would never end.
    --p->round->left;
    delete p;
}

// Sends every call at once and waits for all their answers (each within the call limit) on a
// main context of this thread's own, so nothing else's loop is involved. A failed call answers
// null; the caller unrefs the others.
std::vector<GVariant*> call_round(GDBusConnection* bus, std::vector<Call> calls) {
    Round round;
    round.replies.assign(calls.size(), nullptr);
    if (calls.empty()) return round.replies;
    GMainContext* context = g_main_context_new();
    // Must come before the calls: GIO delivers each callback to the context that was the thread's
    // default when its call was started.
    g_main_context_push_thread_default(context);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        Call& c = calls[i];
        ++round.left;
        // The limits run side by side, so a round with many silent applications lasts about one
        // limit, not their sum. NO_AUTO_START keeps a call to an absent name from launching a
        // service.
        g_dbus_connection_call(bus, c.bus.c_str(), c.path.c_str(), c.interface, c.method,
                               c.parameters, c.reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               kAccessibilityCallLimitMs, nullptr, call_done,
                               new Pending{&round, i});
    }
    while (round.left > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return round.replies;
}

// The caller owns the reply, which is null when the call failed.
GVariant* call_one(GDBusConnection* bus, Call call) {
    return call_round(bus, {std::move(call)})[0];
}

// The answer lists (bus name, object path) pairs, so a child carries its own bus name and need not
// share its parent's.
Call children_call(const std::string& bus, const std::string& path) {
    return Call{bus, path, kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))")};
}

Call extents_call(const std::string& bus, const std::string& path) {
    return Call{bus,
                path,
                kComponent,
                "GetExtents",
                g_variant_new("(u)", kScreenCoords),
                G_VARIANT_TYPE("((iiii))")};
}

// The edges of a GetExtents answer (x, y, width, height); none when it failed or is empty.
std::optional<Edges> edges_of(GVariant* reply) {
    // Takes over the reply and unrefs it, so callers must not touch it afterwards. A position of
    // 100, 50 with size 200 by 30 becomes the edges 100, 50, 300, 80.
    if (!reply) return std::nullopt;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply, "((iiii))", &x, &y, &w, &h);
    g_variant_unref(reply);
    if (w <= 0 || h <= 0) return std::nullopt;
    // Added in 64 bits, since x + w can pass the 32-bit range; a rectangle whose far edge does not
    // fit counts as having no extents.
    const std::int64_t right = std::int64_t{x} + w;
    const std::int64_t bottom = std::int64_t{y} + h;
    if (right > INT32_MAX || bottom > INT32_MAX) return std::nullopt;
    return Edges{x, y, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
}

std::int64_t area(const Edges& e) {
    // Each side is held at zero or above on its own, because two negative sides would otherwise
    // multiply to a positive area.
    return std::max<std::int64_t>(0, std::int64_t{e.right} - e.left) *
           std::max<std::int64_t>(0, std::int64_t{e.bottom} - e.top);
}

std::int64_t overlap(const Edges& a, const Edges& b) {
    // Spans 0 to 100 and 60 to 160 share 100 - 60 = 40. Rectangles that are apart or only touch
    // give zero or less on some axis, and so no overlap.
    const std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
    const std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

AtspiAutomation::AtspiAutomation(Windows& windows, Options options)
    : m_windows(windows), m_options(std::move(options)) {}

AtspiAutomation::~AtspiAutomation() {
    if (m_bus) {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

std::optional<std::string> AtspiAutomation::find_bus_address() {
    // The environment wins over the display's announcement, and the session bus is asked last. An
    // empty value counts as unset at each step.
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return std::string(env);
    if (m_options.display_bus_address) {
        if (auto announced = m_options.display_bus_address(); announced && !announced->empty())
            return announced;
    }
    const auto connected = connect_session_bus();
    if (!connected) return std::nullopt;
    GDBusConnection* bus = *connected;
    GError* error = nullptr;
    std::optional<std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kAccessibilityBusLookupMs, nullptr, &error);
    if (reply) {
        const gchar* address = nullptr;
        // "&s" borrows the text from the reply, so it is copied before the unref.
        g_variant_get(reply, "(&s)", &address);
        if (address && *address) out = std::string(address);
        g_variant_unref(reply);
    } else {
        g_clear_error(&error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return out;
}

// Checks under the lock, connects without it and stores under it again, so a slow connect does not
// block threads that only read nodes. Returns null when no bus can be reached.
GDBusConnection* AtspiAutomation::connection() {
    {
        std::lock_guard lock(m_mutex);
        if (m_bus && !g_dbus_connection_is_closed(m_bus))
            return static_cast<GDBusConnection*>(g_object_ref(m_bus));
        // Bus names mean nothing outside the connection they were read on, so both caches go with
        // it. Elements handed out earlier are then unknown to every lookup.
        if (m_bus) {
            g_object_unref(m_bus);
            m_bus = nullptr;
            m_pids.clear();
            m_nodes.clear();
        }
    }
    const std::optional<std::string> address = find_bus_address();
    GDBusConnection* bus = nullptr;
    if (address) {
        GError* error = nullptr;
        // MESSAGE_BUS_CONNECTION makes GIO say Hello and get a unique name, without which a bus
        // routes no calls.
        bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
    }
    std::lock_guard lock(m_mutex);
    if (!bus) {
        m_address.clear();
        // Logged once per outage: the flag is reset by the next successful connection, so repeated
        // attempts do not fill the log.
        if (!m_logged_missing) {
            core::log_info(m_options.log_target,
                           "element detection: no accessibility bus{}; the overlay snaps to "
                           "whole windows",
                           address ? " answers at " + *address : std::string());
            m_logged_missing = true;
        }
        return nullptr;
    }
    if (m_bus) {
        // Another worker connected meanwhile: keep one connection.
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return static_cast<GDBusConnection*>(g_object_ref(m_bus));
    }
    m_bus = bus;
    m_address = *address;
    m_logged_missing = false;
    core::log_info(m_options.log_target, "element detection: accessibility bus at {}", m_address);
    return static_cast<GDBusConnection*>(g_object_ref(m_bus));
}

std::string AtspiAutomation::bus_address() {
    // A dropped connection does not clear the address by itself; it stays until connection() next
    // fails or connects anew.
    std::lock_guard lock(m_mutex);
    return m_address;
}

bool AtspiAutomation::available() {
    // Not a mere check of state: it connects when there is no open connection, and so may block.
    GDBusConnection* bus = connection();
    if (!bus) return false;
    g_object_unref(bus);
    return true;
}

std::vector<std::uint32_t> AtspiAutomation::process_ids(GDBusConnection* bus,
                                                        const std::vector<std::string>& names) {
    // Parallel to `names`; 0 stands for a process that could not be learned.
    std::vector<std::uint32_t> out(names.size(), 0);
    // Positions in `names` still to be asked. With two names and the first one cached it holds
    // {1}, so replies[0] belongs to out[1].
    std::vector<std::size_t> unknown;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (const auto it = m_pids.find(names[i]); it != m_pids.end()) {
                out[i] = it->second;
            } else {
                unknown.push_back(i);
            }
        }
    }
    std::vector<Call> calls;
    for (std::size_t i : unknown) {
        calls.push_back(Call{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                             g_variant_new("(s)", names[i].c_str()), G_VARIANT_TYPE("(u)")});
    }
    const std::vector<GVariant*> replies = call_round(bus, std::move(calls));
    std::lock_guard lock(m_mutex);
    for (std::size_t k = 0; k < unknown.size(); ++k) {
        // A failed lookup is not cached, so the name is asked again next time.
        if (!replies[k]) continue;
        guint32 pid = 0;
        g_variant_get(replies[k], "(u)", &pid);
        g_variant_unref(replies[k]);
        out[unknown[k]] = pid;
        m_pids[names[unknown[k]]] = pid;
    }
    return out;
}

std::optional<std::vector<std::pair<AtspiAutomation::Object, std::optional<Edges>>>>
AtspiAutomation::read_children(GDBusConnection* bus, const Object& object, bool with_extents) {
    // Nothing is returned only when this call fails; an element without children gives an empty
    // list.
    GVariant* reply = call_one(bus, children_call(object.bus, object.path));
    if (!reply) return std::nullopt;
    std::vector<std::pair<Object, std::optional<Edges>>> out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    // The loop lends pointers into the reply, so Object must copy both strings before the reply is
    // unreffed.
    while (g_variant_iter_loop(iter, "(&s&o)", &name, &path)) {
        // A null reference stands for a child that is gone; it has no extents.
        out.push_back({Object{name, path}, std::nullopt});
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    std::vector<Call> calls;
    // Caps the extents round for elements with very many children; those past the cap keep no
    // extents here, and bounds() reads them when asked.
    const std::size_t along = with_extents ? std::min(out.size(), kAccessibilityReadAlong) : 0;
    for (std::size_t i = 0; i < along; ++i) {
        calls.push_back(extents_call(out[i].first.bus, out[i].first.path));
    }
    const std::vector<GVariant*> extents = call_round(bus, std::move(calls));
    for (std::size_t i = 0; i < along; ++i) {
        // Null children were sent a call as well, which keeps extents[i] in step with out[i];
        // whatever came back is dropped.
        if (out[i].first.path == kNullPath) {
            if (extents[i]) g_variant_unref(extents[i]);
            continue;
        }
        out[i].second = edges_of(extents[i]);
    }
    return out;
}

ElementRef AtspiAutomation::add_node(Object object, std::optional<Edges> bounds, bool bounds_read) {
    std::lock_guard lock(m_mutex);
    // Ids only count up, even after the nodes are cleared, so a stale ElementRef finds nothing
    // rather than another element.
    const std::uint64_t id = m_next++;
    // The last field, the child list, starts absent, meaning not read yet.
    m_nodes[id] = Node{std::move(object), bounds, bounds_read, std::nullopt};
    return ElementRef{id};
}

std::optional<ElementRef> AtspiAutomation::element_for_window(WindowId w) {
    GDBusConnection* bus = connection();
    if (!bus) return std::nullopt;
    {
        // A new window's tree: what earlier answers read is let go once it grows large (an
        // answer still walking it only ends early).
        std::lock_guard lock(m_mutex);
        if (m_nodes.size() > kMaxNodes) m_nodes.clear();
    }
    std::optional<ElementRef> out;
    const std::uint32_t pid = m_windows.attributes(w).pid;
    const std::optional<Edges> rect = m_windows.window_rect(w);
    if (pid != 0) {
        // The applications of the window's process, then their frames with their extents.
        const auto apps = read_children(bus, Object{kRegistryName, kRootPath}, false);
        // Stays empty when the registry did not answer, so the loop below never reaches into an
        // absent `apps`.
        std::vector<std::string> names;
        if (apps) {
            for (const auto& entry : *apps) names.push_back(entry.first.bus);
        }
        const std::vector<std::uint32_t> pids = process_ids(bus, names);
        std::optional<std::pair<Object, std::optional<Edges>>> best;
        std::int64_t best_overlap = 0;
        double best_fit = 0;
        std::size_t frames = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The window's process id is not 0 here, so names whose lookup failed can never match.
            if (pids[i] != pid) continue;
            const auto app_frames = read_children(bus, (*apps)[i].first, true);
            if (!app_frames) continue;
            for (const auto& frame : *app_frames) {
                // Frames without extents are not counted either, so one usable frame among several
                // still passes for the only one.
                if (!frame.second) continue;
                ++frames;
                const std::int64_t o = rect ? overlap(*frame.second, *rect) : 0;
                // The frame that matches the window best (the share of their union both
                // cover): a dialog over its program's main window overlaps both alike, and
                // only its own frame has its size. A process with one frame needs no rectangle.
                const double fit =
                    o > 0 ? static_cast<double>(o) /
                                static_cast<double>(area(*frame.second) + area(*rect) - o)
                          : 0.0;
                // The first frame is taken whatever its fit, and a tie keeps the earlier one. For
                // an 800 by 600 dialog over a 1600 by 1200 main frame both overlaps are 480000,
                // but the main frame fits 480000 / 1920000 = 0.25 and the dialog's own frame 1.
                if (!best || fit > best_fit) {
                    best = frame;
                    best_overlap = o;
                    best_fit = fit;
                }
            }
        }
        // Where the frame must show that its extents are on the screen, it covers most of the
        // window.
        const bool placed = m_options.frame_must_cover_window
                                ? best && rect && 2 * best_overlap > area(*rect)
                                : best && (best_overlap > 0 || frames == 1);
        if (placed) {
            const ElementRef e = add_node(best->first, best->second, true);
            // A frame whose children cannot be read is not returned, though its node stays stored.
            if (refresh(e)) out = e;
        }
    }
    g_object_unref(bus);
    return out;
}

// Replaces the element's child list with freshly numbered nodes. Earlier child nodes stay in the
// map, so references to them keep working until the map is cleared.
bool AtspiAutomation::refresh(ElementRef e) {
    Object object;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_nodes.find(e.value);
        if (it == m_nodes.end()) return false;
        object = it->second.object;
    }
    GDBusConnection* bus = connection();
    if (!bus) return false;
    auto kids = read_children(bus, object, true);
    g_object_unref(bus);
    if (!kids) return false;
    std::vector<std::uint64_t> ids;
    ids.reserve(kids->size());
    for (std::size_t i = 0; i < kids->size(); ++i) {
        auto& [child, extents] = (*kids)[i];
        // Children within the cap are marked as read even when their extents failed, so bounds()
        // does not ask for them again.
        ids.push_back(add_node(std::move(child), extents, i < kAccessibilityReadAlong).value);
    }
    std::lock_guard lock(m_mutex);
    // Looked up afresh because another thread may have cleared the nodes during the read, which
    // would leave the first iterator dangling.
    const auto it = m_nodes.find(e.value);
    if (it == m_nodes.end()) return false;
    it->second.children = std::move(ids);
    return true;
}

std::optional<std::vector<ElementRef>> AtspiAutomation::children(ElementRef e) {
    std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(e.value);
    // Never asks the bus: nothing means an unknown or unread element, while an empty list means it
    // was read and has no children.
    if (it == m_nodes.end() || !it->second.children) return std::nullopt;
    std::vector<ElementRef> out;
    out.reserve(it->second.children->size());
    for (std::uint64_t c : *it->second.children) out.push_back(ElementRef{c});
    return out;
}

std::optional<Edges> AtspiAutomation::bounds(ElementRef e) {
    Object object;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_nodes.find(e.value);
        if (it == m_nodes.end()) return std::nullopt;
        // A stored absence is an answer too, and is returned without another call.
        if (it->second.bounds_read) return it->second.bounds;
        object = it->second.object;
    }
    GDBusConnection* bus = connection();
    if (!bus) return std::nullopt;
    std::optional<Edges> read;
    if (object.path != kNullPath)
        read = edges_of(call_one(bus, extents_call(object.bus, object.path)));
    g_object_unref(bus);
    std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(e.value);
    // The node was forgotten during the read; the result still answers this caller but is not
    // kept.
    if (it == m_nodes.end()) return read;
    it->second.bounds = read;
    // Set after a failed read as well, so an element that does not answer costs the wait once, not
    // on every query.
    it->second.bounds_read = true;
    return read;
}

}  // namespace zv::platform::linux_os
