/*
 * Puts a window on the X server through its own connection and plays the receiving side of drag
 * and drop there. The constructor sets the window up on the caller's thread and waits for it to be
 * mapped, then hands event reading to a background thread. That thread polls the connection,
 * answers each position, fetches the dropped data and records what happened in one `Seen` record
 * guarded by a mutex. The test thread checks `ok()`, then blocks in `wait()` or takes a copy with
 * `seen()`.
 */
#pragma once
// A drop target of a test's own on an X server: one mapped XDND-aware window that answers
// positions (taking or refusing the drop) and, on a drop, reads text/uri-list from the
// XdndSelection and says it copied.
//
//     zv::test::XdndTarget target(x.display(), 300, 200, /*accept=*/true);
//     target.wait([](const auto& seen) { return seen.drops == 1; });
//     target.seen().uris   // "file:///...\r\n"

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::test {

namespace xdnd {

// Replies and events from xcb are malloc'd, so they are released with free; a null pointer is
// fine, as unique_ptr then skips the deleter.
template <typename T>
inline std::unique_ptr<T, decltype(&std::free)> own(T* p) {
    return {p, &std::free};
}

// Creates the atom if the server lacks it (only_if_exists is 0), so 0 comes back only when there
// is no reply.
inline xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto r = own(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : 0;
}

inline std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
    auto r = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
    if (!r) return {};
    // The name in the reply has no terminating NUL, hence the explicit length.
    return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

// The server handles a connection's requests in order, so once this reply arrives, everything sent
// before it has been processed.
inline void round_trip(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace xdnd

// The drop target: takes the drop when `accept`, else refuses every position.
class XdndTarget {
public:
    XdndTarget(const std::string& display, std::int16_t x, std::int16_t y, bool accept)
        : m_accept(accept) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        // No thread starts on this path, so `ok()` is false; the destructor still disconnects,
        // which xcb requires even for a failed connection.
        if (xcb_connection_has_error(m_conn)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_window = xcb_generate_id(m_conn);
        // The values must follow the ascending bit order of the mask below: back pixel, override
        // redirect, event mask. Override redirect keeps a window manager from framing or moving
        // the window, and the structure mask brings the map event awaited below.
        const std::uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, screen->root, x, y, 200, 150, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        const std::uint32_t version = 5;
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, m_window,
                            xdnd::intern(m_conn, "XdndAware"), XCB_ATOM_ATOM, 32, 1, &version);
        m_copy = xdnd::intern(m_conn, "XdndActionCopy");
        xcb_map_window(m_conn, m_window);
        xcb_flush(m_conn);
        while (auto* e = xcb_wait_for_event(m_conn)) {
            const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(e);
            if (mapped) break;
        }
        // Started last, when the members are initialised and the setup no longer reads events
        // itself.
        m_thread = std::thread([this] { loop(); });
    }
    ~XdndTarget() {
        m_stop = true;
        // The join comes before the disconnect because the loop still uses the connection.
        if (m_thread.joinable()) m_thread.join();
        if (m_conn) xcb_disconnect(m_conn);
    }
    bool ok() const { return m_conn && !xcb_connection_has_error(m_conn) && m_thread.joinable(); }

    // The types and the counts accumulate over the target's life, while the version, `uris` and
    // `dropped_type` are overwritten.
    struct Seen {
        std::uint32_t version = 0;
        std::vector<std::string> types;
        int positions = 0;  // answered
        int leaves = 0;
        int drops = 0;
        std::string uris;
        std::string dropped_type;
    };
    Seen seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // Waits until `done` holds for what the target saw, at most `limit`.
    bool wait(const std::function<bool(const Seen&)>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // `done` is tested before any sleeping, so something already seen counts. It runs with the
        // mutex held and must not call `seen()`, which would lock it again.
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return done(m_seen); });
    }

private:
    void message(const xcb_client_message_event_t& m) {
        const std::string type = xdnd::atom_name(m_conn, m.type);
        const xcb_window_t source = m.data.data32[0];
        std::unique_lock lock(m_mutex);
        if (type == "XdndEnter") {
            // The protocol version sits in the top byte: 0x05000000 gives 5.
            m_seen.version = m.data.data32[1] >> 24;
            // Slots 2 to 4 carry up to three offered types, with 0 for an unused one.
            for (int i = 2; i < 5; ++i) {
                if (m.data.data32[i])
                    m_seen.types.push_back(xdnd::atom_name(m_conn, m.data.data32[i]));
            }
        } else if (type == "XdndPosition") {
            // Bit 0 accepts the drop and bit 1 asks for further positions, so accepting sends 3.
            // The empty rectangle names no area where the source may stay silent.
            reply(source, "XdndStatus", m_accept ? 1 | 2 : 0, 0, 0, m_accept ? m_copy : 0);
            ++m_seen.positions;
        } else if (type == "XdndLeave") {
            ++m_seen.leaves;
        } else if (type == "XdndDrop") {
            // Fetching the data waits on the source, so the mutex is released to keep `seen()` and
            // `wait()` usable meanwhile.
            lock.unlock();
            auto [uris, got_type] = read_uris(m.data.data32[2]);
            reply(source, "XdndFinished", 1, m_copy, 0, 0);
            lock.lock();
            m_seen.uris = uris;
            m_seen.dropped_type = got_type;
            // Counted under the same lock as the data, so a waiter that sees `drops == 1` also
            // finds that drop's `uris`.
            ++m_seen.drops;
        }
        m_cv.notify_all();
    }

    // Sends a message to the source and makes sure the server has passed it on.
    void reply(xcb_window_t source, const char* type, std::uint32_t l1, std::uint32_t l2,
               std::uint32_t l3, std::uint32_t l4) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = source;
        e.type = xdnd::intern(m_conn, type);
        e.data.data32[0] = m_window;
        e.data.data32[1] = l1;
        e.data.data32[2] = l2;
        e.data.data32[3] = l3;
        e.data.data32[4] = l4;
        // With an empty event mask the server delivers the event to the client that created the
        // `source` window.
        xcb_send_event(m_conn, 0, source, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&e));
        xdnd::round_trip(m_conn);
    }

    // Returns the data and the name of its type: "refused" as the type when the source declines
    // the conversion, two empty strings when the connection or the reply fails. `time` is the
    // timestamp from the drop message.
    std::pair<std::string, std::string> read_uris(xcb_timestamp_t time) {
        const xcb_atom_t prop = xdnd::intern(m_conn, "ZV_DROP");
        xcb_convert_selection(m_conn, m_window, xdnd::intern(m_conn, "XdndSelection"),
                              xdnd::intern(m_conn, "text/uri-list"), prop, time);
        xcb_flush(m_conn);
        while (true) {
            auto e = xdnd::own(xcb_wait_for_event(m_conn));
            if (!e) return {};
            // The mask strips the top bit, which marks events sent by another client, as the
            // source's selection notify is.
            if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
            const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e.get());
            if (n->property == XCB_NONE) return {"", "refused"};
            break;
        }
        // The 1 deletes the property once it is read to its end; the length is in 4-byte units, so
        // 1 << 20 allows 4 MiB.
        auto r = xdnd::own(xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 1, m_window, prop, XCB_ATOM_ANY, 0, 1 << 20),
            nullptr));
        if (!r) return {};
        const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
        return {std::string(v, xcb_get_property_value_length(r.get())),
                xdnd::atom_name(m_conn, r->type)};
    }

    void loop() {
        while (!m_stop) {
            // The queue is drained before sleeping, since events that xcb read while waiting for a
            // reply no longer make the descriptor readable.
            while (auto* raw = xcb_poll_for_event(m_conn)) {
                auto e = xdnd::own(raw);
                if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                    message(*reinterpret_cast<const xcb_client_message_event_t*>(e.get()));
                }
            }
            if (xcb_connection_has_error(m_conn)) return;
            // The 50 ms timeout bounds how long an idle thread takes to notice `m_stop`.
            pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
    }

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_copy = 0;
    bool m_accept = true;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Seen m_seen;
};

}  // namespace zv::test
