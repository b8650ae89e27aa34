/*
 * Turns a data object into an XDND drag by polling the X server instead of grabbing the pointer.
 * connect opens a private connection and a tiny window that owns the selection and receives every
 * answer; do_drag then builds a fresh Loop whose run samples pointer and Escape, drains queued
 * events, and asks the drop source what to do when something changed. Movement flows through
 * find_target to enter, position and leave messages, while drain feeds statuses, data requests and
 * wake-ups back into the Loop's fields. Atoms, offered types, the server time and selection
 * ownership must be ready, in that order, before the first round.
 */
#include "platform/x11/drag_source.h"

#include <poll.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clipboard.h"
#include "platform/x11/clipboard.h"
#include "zv-core/ascii.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kEscapeKeysym = 0xFF1B;
// How long a drop waits for the target's answer to the last position before deciding.
constexpr int kDropStatusWaitMs = 1000;
// Windows nested deeper than this under the root are not searched for an aware one.
constexpr int kMaxWindowDepth = 32;

// Replies and events from xcb are allocated with malloc and belong to the caller, so they must go
// to free and not delete. A null pointer is fine here, since unique_ptr then skips the deleter.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> own(T* p) {
    return {p, &std::free};
}

// Whether two format names match (they compare without case).
bool same_name(std::string_view a, std::string_view b) { return core::ascii_iequals(a, b); }

// The key codes of Escape, looked up once per connection.
std::vector<xcb_keycode_t> escape_codes(xcb_connection_t* conn) {
    std::vector<xcb_keycode_t> out;
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(conn);
    if (!syms) return out;
    // One keysym can sit on several keys, so the result is a list ended by XCB_NO_SYMBOL. The list
    // is a separate allocation from the symbol table and is freed on its own.
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, kEscapeKeysym)) {
        for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c) out.push_back(*c);
        std::free(codes);
    }
    xcb_key_symbols_free(syms);
    return out;
}

}  // namespace

core::Result<std::unique_ptr<X11DragSource>> X11DragSource::connect(const char* display,
                                                                    FormatNames names) {
    // The constructor is private, so make_unique cannot be used. Holding the object from the start
    // lets each early return below close the connection through the destructor, which xcb requires
    // even for a connection that failed.
    std::unique_ptr<X11DragSource> s(new X11DragSource());
    int screen_number = 0;
    s->m_conn = xcb_connect(display, &screen_number);
    if (!s->m_conn || xcb_connection_has_error(s->m_conn)) {
        return core::fail_text("cannot reach the X display");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(s->m_conn));
    // The display string picks the screen: ":0.1" gives screen_number 1, so the iterator advances
    // once. Running out of screens leaves rem at 0, which the next line reports.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return core::fail_text("the X display has no such screen");
    s->m_root = it.data->root;
    s->m_window = xcb_generate_id(s->m_conn);
    // The values must follow the order of the mask bits, override-redirect before event mask.
    // Property events have to be selected here because server_time waits for one; client messages
    // and selection requests arrive without being selected.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(s->m_conn, XCB_COPY_FROM_PARENT, s->m_window, s->m_root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    s->m_wake_atom = s->atom("ZV_DRAG_WAKE");
    s->m_names = std::move(names);
    xcb_flush(s->m_conn);
    return s;
}

X11DragSource::~X11DragSource() {
    if (m_conn) xcb_disconnect(m_conn);
}

// Each call is a round trip to the server. The 0 asks for the atom to be created if it does not
// exist yet; a failed request gives XCB_ATOM_NONE.
xcb_atom_t X11DragSource::atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        m_conn, xcb_intern_atom(m_conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<xcb_query_pointer_reply_t> X11DragSource::pointer() {
    auto reply = own(xcb_query_pointer_reply(m_conn, xcb_query_pointer(m_conn, m_root), nullptr));
    if (!reply) return std::nullopt;
    return *reply;
}

bool X11DragSource::buttons_swapped() {
    auto map = own(xcb_get_pointer_mapping_reply(m_conn, xcb_get_pointer_mapping(m_conn), nullptr));
    if (!map || xcb_get_pointer_mapping_map_length(map.get()) < 1) return false;
    // The map is indexed by physical button and holds logical numbers, so the first physical
    // button acting as logical 3 means the buttons are swapped.
    return xcb_get_pointer_mapping_map(map.get())[0] == 3;
}

bool X11DragSource::button_down(MouseButton button) {
    // The physical button's logical number, through the pointer mapping.
    std::uint8_t physical = 1;
    switch (button) {
        case MouseButton::Left:
            physical = 1;
            break;
        case MouseButton::Middle:
            physical = 2;
            break;
        case MouseButton::Right:
            physical = 3;
            break;
    }
    // The pointer mask reports logical buttons, so the physical one is translated first; without a
    // usable mapping the number stands as it is. With the mapping 3 2 1, Left is physical 1,
    // logical 3, and the bit tested is XCB_BUTTON_MASK_1 << 2.
    std::uint8_t logical = physical;
    if (auto map =
            own(xcb_get_pointer_mapping_reply(m_conn, xcb_get_pointer_mapping(m_conn), nullptr))) {
        if (xcb_get_pointer_mapping_map_length(map.get()) >= physical) {
            logical = xcb_get_pointer_mapping_map(map.get())[physical - 1];
        }
    }
    const auto p = pointer();
    // A mapping entry of 0 means the button is disabled, and the core mask has bits for buttons 1
    // to 5 only, so anything outside that range counts as not pressed.
    if (!p || logical < 1 || logical > 5) return false;
    return (p->mask & (XCB_BUTTON_MASK_1 << (logical - 1))) != 0;
}

bool X11DragSource::enter() {
    // From here on wake-ups wait in the connection's queue for the loop.
    m_running = true;
    return !xcb_connection_has_error(m_conn);
}

void X11DragSource::leave() { m_running = false; }

bool X11DragSource::set_drag_image(DragData&, const DragImage&) {
    // No picture follows the cursor on X yet; the target's own feedback shows the drag.
    return false;
}

Point X11DragSource::cursor() {
    const auto p = pointer();
    if (!p) return {};
    return Point{p->root_x, p->root_y};
}

// The loop samples the position itself, so the point is ignored. With an empty event mask the
// server delivers the message to the client that created the window, which is this connection; its
// arrival ends the loop's poll early. Outside enter/leave and do_drag the call does nothing.
void X11DragSource::wake(Point) {
    if (!m_running.load()) return;
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = m_window;
    e.type = m_wake_atom;
    xcb_send_event(m_conn, 0, m_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    xcb_flush(m_conn);
}

// ---- one drag -------------------------------------------------------------------------------

struct X11DragSource::Loop {
    // do_drag fills these five members by position, so their order must match its initialiser. The
    // references are borrowed for the length of one drag.
    X11DragSource& src;
    xcb_connection_t* conn;
    DragData& data;
    DropSource& source;
    std::uint32_t allowed;

    xcb_atom_t selection = 0;
    xcb_atom_t aware = 0, proxy_atom = 0, type_list = 0;
    xcb_atom_t enter_msg = 0, position_msg = 0, status_msg = 0, leave_msg = 0, drop_msg = 0,
               finished_msg = 0;
    xcb_atom_t action_copy = 0, action_move = 0, action_link = 0;
    xcb_atom_t targets_atom = 0, uri_list_atom = 0, png_atom = 0;
    std::vector<xcb_atom_t> types;
    // The data object's own number for its PNG format, kept from prepare because answer must ask
    // get_data with that number and not with the X atom.
    std::optional<std::uint32_t> png_format;
    // The server time at which the selection was taken. Position and drop messages carry the same
    // value, so the target can request the data as of that moment.
    xcb_timestamp_t time = XCB_CURRENT_TIME;

    // The aware window under the pointer, where its messages go, and what it said last.
    xcb_window_t target = 0;
    // Differs from target only when the window has a valid proxy: messages are then delivered to
    // the proxy but still name target as their window.
    xcb_window_t target_dest = 0;
    std::uint32_t version = 0;
    // True while a position is unanswered. At most one is outstanding per target; position_dirty
    // records that the pointer has moved again since and that x and y hold the newer place.
    bool waiting_status = false;
    bool position_dirty = false;
    bool accepted = false;
    xcb_atom_t target_action = 0;
    std::int16_t x = 0, y = 0;
    // Filled by the events of one turn.
    bool woken = false;
    std::optional<xcb_client_message_event_t> finished;

    void intern() {
        selection = src.atom("XdndSelection");
        aware = src.atom("XdndAware");
        proxy_atom = src.atom("XdndProxy");
        type_list = src.atom("XdndTypeList");
        enter_msg = src.atom("XdndEnter");
        position_msg = src.atom("XdndPosition");
        status_msg = src.atom("XdndStatus");
        leave_msg = src.atom("XdndLeave");
        drop_msg = src.atom("XdndDrop");
        finished_msg = src.atom("XdndFinished");
        action_copy = src.atom("XdndActionCopy");
        action_move = src.atom("XdndActionMove");
        action_link = src.atom("XdndActionLink");
        targets_atom = src.atom("TARGETS");
        uri_list_atom = src.atom("text/uri-list");
        png_atom = src.atom("image/png");
    }

    // Only one action is offered, with copy before move before link: copy and move allowed
    // together offer copy. With none of them allowed copy is still named, but effect_of then masks
    // the outcome to none.
    xcb_atom_t offered_action() const {
        if (allowed & kDropEffectCopy) return action_copy;
        if (allowed & kDropEffectMove) return action_move;
        if (allowed & kDropEffectLink) return action_link;
        return action_copy;
    }
    // An action outside the three known ones, or one the caller did not allow, becomes no effect.
    // If only copy is allowed and the target reports move, the result is kDropEffectNone.
    std::uint32_t effect_of(xcb_atom_t action) const {
        std::uint32_t e = kDropEffectNone;
        if (action == action_copy) e = kDropEffectCopy;
        if (action == action_move) e = kDropEffectMove;
        if (action == action_link) e = kDropEffectLink;
        return e & allowed;
    }

    // What the data object offers, as X targets.
    bool prepare() {
        // Only formats available as memory blocks are considered, and of those only the file list
        // and a registered format named "png" in any case. The types keep the data object's order.
        // False means there is nothing to offer and the drag must not start.
        auto formats = data.formats(DragDirection::Get);
        if (!formats) return false;
        for (const DragFormat& f : *formats) {
            if ((f.media & kDragMediumMemory) == 0) continue;
            if (f.format == kClipboardFileList) {
                types.push_back(uri_list_atom);
            } else if (f.format >= kClipboardFirstRegistered && src.m_names) {
                const auto name = src.m_names(f.format);
                if (name && same_name(*name, "png")) {
                    png_format = f.format;
                    types.push_back(png_atom);
                }
            }
        }
        return !types.empty();
    }

    // Appending zero bytes leaves the property's content alone but still makes the server send a
    // PropertyNotify carrying its current time. Other events read while waiting are discarded, so
    // this has to run before the selection is taken and a target entered; a wake-up dropped here
    // costs nothing, as the first round of run asks the drop source anyway.
    xcb_timestamp_t server_time() {
        const xcb_atom_t stamp = src.atom("ZV_TIMESTAMP");
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, src.m_window, stamp, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(conn);
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < deadline) {
            // The queue is emptied before each poll because xcb may already have read the event
            // from the socket, and the descriptor would then not signal it.
            while (auto* raw = xcb_poll_for_event(conn)) {
                auto e = own(raw);
                if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
                    const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e.get());
                    if (p->window == src.m_window && p->atom == stamp) return p->time;
                }
            }
            if (xcb_connection_has_error(conn)) break;
            pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
            ::poll(&fd, 1, 100);
        }
        return XCB_CURRENT_TIME;
    }

    // Needs target and target_dest to be set. The first data word names our window, which is how
    // the receiver knows whom to answer.
    void send(xcb_atom_t type, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3,
              std::uint32_t l4) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = target;
        e.type = type;
        e.data.data32[0] = src.m_window;
        e.data.data32[1] = l1;
        e.data.data32[2] = l2;
        e.data.data32[3] = l3;
        e.data.data32[4] = l4;
        xcb_send_event(conn, 0, target_dest, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&e));
        xcb_flush(conn);
    }

    std::optional<std::uint32_t> property_value(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        auto r = own(
            xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, type, 0, 1), nullptr));
        // A missing property has format 0, and one of a different type comes back with no value,
        // so both end here as absent.
        if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) {
            return std::nullopt;
        }
        std::uint32_t v = 0;
        std::memcpy(&v, xcb_get_property_value(r.get()), 4);
        return v;
    }

    struct Aware {
        xcb_window_t window = 0;
        xcb_window_t dest = 0;
        std::uint32_t version = 0;
    };

    // The first window under the point, from the root down, that takes XDND drops.
    Aware find_target(std::int16_t px, std::int16_t py) {
        // Each translation gives the child of w that contains the point, so the walk goes down one
        // level per turn. Windows without the XdndAware property, such as a window manager's
        // frame, are stepped through until an aware one is found.
        xcb_window_t w = src.m_root;
        for (int depth = 0; depth < kMaxWindowDepth; ++depth) {
            auto t = own(xcb_translate_coordinates_reply(
                conn, xcb_translate_coordinates(conn, src.m_root, w, px, py), nullptr));
            if (!t || t->child == XCB_NONE) return {};
            w = t->child;
            if (w == src.m_window) return {};
            const auto v = property_value(w, aware, XCB_ATOM_ATOM);
            if (!v) continue;
            // Both sides speak the lower version: a window announcing 4 gets 4, one announcing 7
            // gets 5.
            Aware a{w, w, std::min(*v, kXdndVersion)};
            // A proxy takes the messages for the window when it names itself as the proxy.
            if (const auto p = property_value(w, proxy_atom, XCB_ATOM_WINDOW)) {
                // The proxy must carry the property too, pointing at itself. A stale value left by
                // a proxy that is gone fails this check, and messages then go to the window
                // directly.
                if (property_value(*p, proxy_atom, XCB_ATOM_WINDOW) == *p) a.dest = *p;
            }
            if (a.version < 3) return {};
            return a;
        }
        return {};
    }

    void send_position() {
        // x goes in the upper half and y in the lower: (300, 200) becomes 0x012C00C8. The casts
        // through 16 bits stop a negative y from being sign-extended over x.
        send(position_msg, 0, (std::uint32_t(std::uint16_t(x)) << 16) | std::uint16_t(y), time,
             offered_action());
        waiting_status = true;
        position_dirty = false;
    }

    // The message goes out before the fields are cleared, because send reads them. With target
    // reset, a late status from the old window no longer matches in on_message and is ignored.
    void leave_target() {
        if (target) send(leave_msg, 0, 0, 0, 0);
        target = 0;
        target_dest = 0;
        accepted = false;
        waiting_status = false;
        position_dirty = false;
    }

    void move_to(std::int16_t px, std::int16_t py) {
        x = px;
        y = py;
        const Aware a = find_target(px, py);
        if (a.window != target) {
            leave_target();
            if (!a.window) return;
            target = a.window;
            target_dest = a.dest;
            version = a.version;
            // The enter message has room for three types. With more, bit 0 is set and the target
            // reads the full list from XdndTypeList on our window, which run writes before the
            // loop starts. The version sits in the top byte, so version 5 with four types gives
            // 0x05000001.
            const bool more = types.size() > 3;
            send(enter_msg, (version << 24) | (more ? 1u : 0u), types.size() > 0 ? types[0] : 0,
                 types.size() > 1 ? types[1] : 0, types.size() > 2 ? types[2] : 0);
            send_position();
            return;
        }
        if (!target) return;
        // Moves made while a status is pending are merged. If the pointer passes 10, 12 and 15
        // during the wait, only 15 is sent once the answer arrives.
        if (waiting_status) {
            position_dirty = true;
        } else {
            send_position();
        }
    }

    // The answer to a request for the XdndSelection.
    void answer(const xcb_selection_request_event_t& r) {
        // Old clients may leave the property unset; the convention is then to use the target atom
        // as the property's name.
        const xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;
        bool ok = false;
        if (r.selection == selection && r.owner == src.m_window) {
            if (r.target == targets_atom) {
                std::vector<xcb_atom_t> list = types;
                // The reply lists TARGETS itself ahead of the offered types, since it is also a
                // target that can be requested.
                list.insert(list.begin(), targets_atom);
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, property,
                                    XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()),
                                    list.data());
                ok = true;
            } else if (r.target == uri_list_atom) {
                // The data is fetched when it is asked for, not at the start of the drag, so
                // get_data runs inside the loop and holds it up until it returns.
                auto got = data.get_data(
                    DragFormat{kClipboardFileList, kDragAspectContent, -1, kDragMediumMemory});
                if (got) {
                    const std::string list = uri_list(paths_from_file_list(got->bytes));
                    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, property,
                                        uri_list_atom, 8, static_cast<std::uint32_t>(list.size()),
                                        list.data());
                    ok = true;
                }
            } else if (r.target == png_atom && png_format) {
                auto got = data.get_data(
                    DragFormat{*png_format, kDragAspectContent, -1, kDragMediumMemory});
                // One piece only: the request must fit what the server takes at once.
                const std::uint64_t limit =
                    std::uint64_t{xcb_get_maximum_request_length(conn)} * 4 - 1024;
                if (got && got->bytes.size() <= limit) {
                    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, property,
                                        png_atom, 8, static_cast<std::uint32_t>(got->bytes.size()),
                                        got->bytes.data());
                    ok = true;
                }
            }
        }
        // The notification follows the property write, so the data is there when the requestor
        // looks. It is sent for refusals too, with the property set to none, as the requestor
        // would otherwise keep waiting.
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r.time;
        n.requestor = r.requestor;
        n.selection = r.selection;
        n.target = r.target;
        n.property = ok ? property : xcb_atom_t{XCB_ATOM_NONE};
        xcb_send_event(conn, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&n));
        xcb_flush(conn);
    }

    void on_message(const xcb_client_message_event_t& m) {
        if (m.type == src.m_wake_atom) {
            woken = true;
            return;
        }
        // Status and finished messages name the target in their first word. Anything from a window
        // already left, or arriving while there is no target, is dropped.
        if (m.data.data32[0] != target || !target) return;
        if (m.type == status_msg) {
            waiting_status = false;
            accepted = (m.data.data32[1] & 1) != 0;
            target_action = version >= 2 ? m.data.data32[4] : action_copy;
            // Sending the held-back position sets waiting_status again, so drop waits for the
            // answer to the newest position and not to an older one.
            if (position_dirty) send_position();
        } else if (m.type == finished_msg) {
            finished = m;
        }
    }

    // Handles every event that has arrived.
    void drain() {
        while (auto* raw = xcb_poll_for_event(conn)) {
            auto e = own(raw);
            // The top bit marks events made with SendEvent, as XDND messages are, and has to be
            // masked off for the cases to match. Protocol errors have type 0 and fall into the
            // default, so a target window that vanishes does not end the drag by itself.
            switch (e->response_type & 0x7F) {
                case XCB_CLIENT_MESSAGE:
                    on_message(*reinterpret_cast<const xcb_client_message_event_t*>(e.get()));
                    break;
                case XCB_SELECTION_REQUEST:
                    answer(*reinterpret_cast<const xcb_selection_request_event_t*>(e.get()));
                    break;
                default:
                    break;
            }
        }
    }

    bool wait_until(const std::function<bool()>& done, int limit_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (true) {
            // Draining before the first test lets an answer already queued count at once, and
            // draining in each turn keeps data requests served, which a target needs before it can
            // finish a drop. The condition is tested before the deadline, so an answer that
            // arrives at the last moment still wins.
            drain();
            if (done()) return true;
            if (xcb_connection_has_error(conn) || Clock::now() >= deadline) return false;
            pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
            ::poll(&fd, 1, kDragSampleMs);
        }
    }

    DragResult drop() {
        if (target && waiting_status)
            wait_until([&] { return !waiting_status; }, kDropStatusWaitMs);
        // No target, a refusal, or no status in time with nothing accepted earlier all end as a
        // drop without effect, and the target is told that the drag has left.
        if (!target || !accepted) {
            leave_target();
            return DragResult{DragEnd::Dropped, kDropEffectNone};
        }
        send(drop_msg, 0, time, 0, 0);
        if (!wait_until([&] { return finished.has_value(); }, kDropFinishTimeoutMs)) {
            core::log_warn(core::log_target::kAppDragout,
                           "drag out: window 0x{:x} did not finish the drop", target);
            // The target has already been sent the drop, so it is forgotten without a leave
            // message.
            target = 0;
            return DragResult{DragEnd::Dropped, kDropEffectNone};
        }
        const auto& f = *finished;
        std::uint32_t effect = effect_of(target_action);
        // From version 5 the finished message carries its own verdict: bit 0 says whether the drop
        // was performed and the next word gives the action. Older targets leave those out, so the
        // action of their last status is used.
        if (version >= 5) effect = (f.data.data32[1] & 1) ? effect_of(f.data.data32[2]) : 0;
        target = 0;
        return DragResult{DragEnd::Dropped, effect};
    }

    bool escape_down(const std::vector<xcb_keycode_t>& codes) {
        if (codes.empty()) return false;
        auto keys = own(xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr));
        if (!keys) return false;
        for (const xcb_keycode_t c : codes) {
            // The keymap is a bit array with eight keys per byte: key code 9 is bit 1 of byte 1.
            if (keys->keys[c / 8] & (1 << (c % 8))) return true;
        }
        return false;
    }

    std::uint32_t key_state(std::uint16_t mask) const {
        std::uint32_t k = 0;
        if (mask & XCB_BUTTON_MASK_1) k |= kDragKeyLeftButton;
        if (mask & XCB_BUTTON_MASK_3) k |= kDragKeyRightButton;
        if (mask & XCB_MOD_MASK_SHIFT) k |= kDragKeyShift;
        if (mask & XCB_MOD_MASK_CONTROL) k |= kDragKeyControl;
        return k;
    }

    // The order of the setup matters: prepare needs the atoms, the type list must be on the window
    // before any target is entered, and ownership needs the server time. Failing in prepare leaves
    // nothing to undo, as the selection has not been taken yet.
    std::expected<DragResult, std::uint32_t> run() {
        intern();
        if (!prepare()) return std::unexpected(kDragBadFormat);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, src.m_window, type_list, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(types.size()), types.data());
        time = server_time();
        xcb_set_selection_owner(conn, src.m_window, selection, time);
        xcb_flush(conn);
        const auto escape = escape_codes(conn);

        std::optional<std::uint16_t> last_mask;
        std::int16_t last_x = 0, last_y = 0;
        bool last_escape = false;
        std::optional<DragResult> result;
        while (!result) {
            const auto p = src.pointer();
            const bool esc = escape_down(escape);
            // Events the server sent before it answered are in hand now: a target's status
            // always counts before the button state it came ahead of.
            drain();
            if (!p || xcb_connection_has_error(conn)) {
                leave_target();
                return std::unexpected(kDragConnectionLost);
            }
            // 0x1F00 covers the five buttons, 0x01 shift, 0x04 control and 0x08 Mod1. The lock
            // bits are left out, so toggling Caps Lock does not start a round.
            const std::uint16_t buttons = p->mask & 0x1F0D;  // buttons, shift, control
            // In the first round last_mask is empty, which counts as movement: the drop source is
            // asked and a target looked up even if the pointer rests. It also means the next line
            // reads *last_mask only when it holds a value.
            const bool moved = !last_mask || p->root_x != last_x || p->root_y != last_y;
            const bool changed = moved || buttons != *last_mask || (esc && !last_escape);
            if (changed || woken) {
                woken = false;
                last_mask = buttons;
                last_x = p->root_x;
                last_y = p->root_y;
                last_escape = esc;
                switch (source.query_continue(esc, key_state(p->mask))) {
                    case DragContinue::Cancel:
                        leave_target();
                        result = DragResult{DragEnd::Cancelled, kDropEffectNone};
                        break;
                    case DragContinue::Drop:
                        // The target is brought up to the release point before the drop; otherwise
                        // a button released during a fast move would drop on the window of the
                        // previous sample.
                        if (moved) move_to(p->root_x, p->root_y);
                        result = drop();
                        break;
                    case DragContinue::Continue:
                        if (moved) move_to(p->root_x, p->root_y);
                        break;
                }
                // After a round the state is sampled again at once, since the drop source may have
                // taken time; the loop sleeps only when a sample shows nothing new.
                continue;
            }
            // Recording the release here lets a second press of Escape count as a change again.
            last_escape = esc;
            pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
            ::poll(&fd, 1, kDragSampleMs);
        }
        // Requests the target still makes after its answer find no owner.
        xcb_set_selection_owner(conn, XCB_NONE, selection, time);
        xcb_flush(conn);
        return *result;
    }
};

std::expected<DragResult, std::uint32_t> X11DragSource::do_drag(DragData& data, DropSource& source,
                                                                std::uint32_t allowed_effects) {
    if (xcb_connection_has_error(m_conn)) return std::unexpected(kDragConnectionLost);
    // Set here as well as in enter, so wake works during a drag started without enter. It is
    // cleared on success and failure alike, after which wake-ups are dropped.
    m_running = true;
    Loop loop{*this, m_conn, data, source, allowed_effects};
    auto result = loop.run();
    m_running = false;
    return result;
}

}  // namespace zv::platform::x11
