/*
 * Holds one connection to an X display and hands its incoming events to registered handlers. A
 * successful open gives an object whose constructor has made a hidden helper window and started a
 * thread that blocks in run_events and passes events to dispatch. Other threads may meanwhile
 * intern atoms, query extensions or change the handler list; the atom cache and the handler table
 * each have their own mutex. Teardown goes in a fixed order: set the stop flag, wake the thread
 * with a client message, join it, and only then disconnect.
 */
#include "platform/x11/connection.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::x11 {

namespace {

// Linux allows thread names of at most 15 characters and refuses longer ones; this one has 13.
constexpr char kEventThreadName[] = "zv-x11-events";
// The client message that tells our own event thread to end.
constexpr std::string_view kStopAtomName = "_ZARVELLE_EVENTS_STOP";

// An empty name counts as no name: "" with DISPLAY set to ":1" gives ":1", while ":0" is returned
// as it is.
std::optional<std::string> display_from_env(std::optional<std::string> name) {
    if (name && !name->empty()) return name;
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return std::nullopt;
    return std::string(env);
}

template <typename T>
using Reply = XcbReply<T>;

}  // namespace

core::Result<std::unique_ptr<X11Connection>> X11Connection::open(
    std::optional<std::string> display_name) {
    const auto name = display_from_env(std::move(display_name));
    if (!name)
        return core::fail(core::CoreError::other("no X display is named (DISPLAY is unset)"));
    int screen = 0;
    xcb_connection_t* conn = xcb_connect(name->c_str(), &screen);
    if (!conn || xcb_connection_has_error(conn)) {
        const int err = conn ? xcb_connection_has_error(conn) : 0;
        // A connection in the error state still has to be released with xcb_disconnect.
        if (conn) xcb_disconnect(conn);
        return core::fail(core::CoreError::other(
            fmt::format("cannot connect to the X display {} (xcb error {})", *name, err)));
    }
    // From here the object owns the connection, so the failure return below disconnects through
    // the destructor.
    std::unique_ptr<X11Connection> out(new X11Connection(conn, screen, *name));
    if (!out->m_screen)
        return core::fail(core::CoreError::other(
            fmt::format("the X display {} has no screen {}", *name, screen)));
    return out;
}

// Makes a throwaway connection and drops it at once, so the answer holds only for the moment of
// the call.
bool X11Connection::reachable(std::optional<std::string> display_name) {
    const auto name = display_from_env(std::move(display_name));
    if (!name) return false;
    int screen = 0;
    xcb_connection_t* conn = xcb_connect(name->c_str(), &screen);
    if (!conn) return false;
    const bool ok = xcb_connection_has_error(conn) == 0;
    xcb_disconnect(conn);
    return ok;
}

X11Connection::X11Connection(xcb_connection_t* conn, int screen_number, std::string display_name)
    : m_conn(conn), m_screen_number(screen_number), m_display_name(std::move(display_name)) {
    // Walks the screens to the number xcb_connect took from the display name: for ":0.1" it passes
    // index 0 and stops at 1. If the server has only one screen, the iterator runs out, m_screen
    // stays null and open reports the failure. The screen data belongs to the connection and must
    // not be used after the disconnect.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == screen_number) {
            m_screen = it.data;
            break;
        }
    }
    if (!m_screen) return;

    m_helper = xcb_generate_id(m_conn);
    // The values must stand in the order of their mask bits, override-redirect before the event
    // mask.
    const std::uint32_t values[] = {1 /* override-redirect */, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_helper, m_screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // Interned before the thread starts, because run_events compares messages with it.
    m_stop_atom = atom(kStopAtomName);
    xcb_flush(m_conn);

    m_thread = std::thread([this] {
        m_thread_id = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), kEventThreadName);
        // An exception leaving a thread function would terminate the program. Once one is caught
        // here the loop is not resumed, so no more events are dispatched.
        try {
            run_events();
        } catch (const std::exception& e) {
            core::log_error(core::log_target::kPlatformX11, "the X event thread failed: {}",
                            e.what());
        } catch (...) {
            core::log_error(core::log_target::kPlatformX11, "the X event thread failed");
        }
    });
    m_thread_id = m_thread.get_id();
}

X11Connection::~X11Connection() {
    if (m_thread.joinable()) {
        // Set before the message goes out: run_events ignores a stop message while the flag is
        // false, and the join below would then wait forever.
        m_stopping = true;
        // A client message to our own window wakes the event thread; with an empty event mask
        // the server hands it to the window's creator, which is us.
        xcb_client_message_event_t msg{};
        msg.response_type = XCB_CLIENT_MESSAGE;
        msg.format = 32;
        msg.window = m_helper;
        msg.type = m_stop_atom;
        xcb_send_event(m_conn, 0, m_helper, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&msg));
        xcb_flush(m_conn);
        // The destructor must not run on the event thread, which cannot join itself. If the
        // connection has already broken, xcb_wait_for_event returns null and the thread ends
        // without the message.
        m_thread.join();
    }
    if (m_helper != XCB_WINDOW_NONE && !xcb_connection_has_error(m_conn))
        xcb_destroy_window(m_conn, m_helper);
    xcb_disconnect(m_conn);
}

void X11Connection::run_events() {
    while (true) {
        Reply<xcb_generic_event_t> event(xcb_wait_for_event(m_conn));
        if (!event) {
            // A null event means the connection has failed, which is worth a warning only when no
            // shutdown is under way.
            if (!m_stopping)
                core::log_warn(core::log_target::kPlatformX11,
                               "the connection to the X display {} broke (xcb error {})",
                               m_display_name, xcb_connection_has_error(m_conn));
            return;
        }
        if (event_type(*event) == XCB_CLIENT_MESSAGE) {
            const auto& msg = reinterpret_cast<const xcb_client_message_event_t&>(*event);
            if (msg.window == m_helper && msg.type == m_stop_atom) {
                if (m_stopping) return;
                continue;
            }
        }
        dispatch(*event);
    }
}

void X11Connection::dispatch(const xcb_generic_event_t& event) {
    // The lock is held while the handlers run, so a removal from another thread returns only once
    // the current event has been dealt with.
    std::lock_guard lock(m_handlers_mutex);
    // Handlers may change the table while it is being walked, so the loop goes over a copy. The
    // shared pointers keep a handler alive even if it removes itself during its own call; one
    // added meanwhile first sees the next event.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<EventHandler>>> snapshot(
        m_handlers.begin(), m_handlers.end());
    for (const auto& [id, handler] : snapshot) {
        if (!m_handlers.contains(id)) continue;  // removed by an earlier handler
        // A handler that returns true consumes the event, and the rest of the snapshot is not
        // called.
        if ((*handler)(event)) return;
    }
}

EventHandlerId X11Connection::add_event_handler(EventHandler handler) {
    std::lock_guard lock(m_handlers_mutex);
    const std::uint64_t id = m_next_handler++;
    m_handlers.emplace(id, std::make_shared<EventHandler>(std::move(handler)));
    return EventHandlerId{id};
}

void X11Connection::remove_event_handler(EventHandlerId id) {
    std::lock_guard lock(m_handlers_mutex);
    m_handlers.erase(id.value);
}

xcb_atom_t X11Connection::atom(std::string_view name) {
    {
        // The lock is dropped before the round trip to the server. Two threads may then ask for
        // the same new name, but the server gives both the same atom and emplace keeps the first
        // entry.
        std::lock_guard lock(m_atoms_mutex);
        if (auto it = m_atoms.find(std::string(name)); it != m_atoms.end()) return it->second;
    }
    const auto cookie =
        xcb_intern_atom(m_conn, 0, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_conn, cookie, nullptr));
    // A failure is not cached, so a later call asks the server again.
    if (!reply) return XCB_ATOM_NONE;
    std::lock_guard lock(m_atoms_mutex);
    m_atoms.emplace(std::string(name), reply->atom);
    return reply->atom;
}

std::string X11Connection::atom_name(xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return {};
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(m_conn, xcb_get_atom_name(m_conn, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

std::optional<std::uint8_t> X11Connection::extension_event_base(xcb_extension_t& extension) {
    // The data belongs to xcb's own cache and must not be freed, hence no Reply around it.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_conn, &extension);
    if (!data || !data->present) return std::nullopt;
    return data->first_event;
}

std::optional<std::uint8_t> X11Connection::extension_opcode(xcb_extension_t& extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_conn, &extension);
    if (!data || !data->present) return std::nullopt;
    return data->major_opcode;
}

void X11Connection::flush() { xcb_flush(m_conn); }

bool X11Connection::sync() {
    // The server handles a connection's requests in order, so this reply shows that the earlier
    // ones have been processed. The focus itself is not used; a null reply gives false.
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    return reply != nullptr;
}

bool X11Connection::broken() const { return xcb_connection_has_error(m_conn) != 0; }

bool X11Connection::on_event_thread() const { return std::this_thread::get_id() == m_thread_id; }

}  // namespace zv::platform::x11
