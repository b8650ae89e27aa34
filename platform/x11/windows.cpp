/*
 * Answers questions about the windows on an X server (which is in front, how they stack, their
 * state, names and rectangles) and asks for one to be activated. A window manager may wrap a
 * program's window in a frame, so lookups climb to the child of the root and then search down for
 * the window carrying WM_STATE; callers thus get the program's window rather than the frame. Root
 * properties published by the manager are preferred, with the input focus and the window tree as
 * fallbacks. Window state is read from the server at each call, and a window can vanish between
 * two requests, so a missing reply becomes an empty or default result.
 */
#include "platform/x11/windows.h"

#include <xcb/shape.h>

#include <algorithm>

#include "platform/x11/properties.h"

namespace zv::platform::x11 {

namespace {

constexpr std::uint32_t kIconicState = 3;  // WM_STATE of a minimised window

xcb_window_t xid(WindowId w) { return static_cast<xcb_window_t>(w.value); }
WindowId wid(xcb_window_t w) { return WindowId{w}; }

}  // namespace

X11Windows::X11Windows(X11Connection& conn) : m_conn(conn) {}

// Asks for zero bytes of the value, since the reply's type alone tells: the server reports type
// None for a property the window lacks.
bool X11Windows::has_property(xcb_window_t w, xcb_atom_t property) {
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_conn.conn(),
        xcb_get_property(m_conn.conn(), 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
}

bool X11Windows::wm_manages() {
    // A window manager that follows EWMH names its check window on the root.
    return read_cardinal(m_conn, m_conn.root(), m_conn.atom("_NET_SUPPORTING_WM_CHECK"),
                         XCB_ATOM_WINDOW)
        .has_value();
}

// Depth-first search for the window marked with WM_STATE, starting with `w` itself, so an unframed
// client is its own answer. `depth` is the number of levels still allowed below `w`; it bounds the
// search, as each window visited costs round trips to the server.
std::optional<xcb_window_t> X11Windows::client_of(xcb_window_t w, int depth) {
    if (has_property(w, m_conn.atom("WM_STATE"))) return w;
    if (depth == 0) return std::nullopt;
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(m_conn.conn(), xcb_query_tree(m_conn.conn(), w), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    // The server lists children bottom first, so counting down tries the topmost child first.
    for (int i = n - 1; i >= 0; --i)
        if (auto c = client_of(kids[i], depth - 1)) return c;
    return std::nullopt;
}

// Climbs parent by parent until the next parent is the root. The root itself has no such ancestor
// and gives nullopt, as does a window destroyed during the climb. Each step is a round trip, and
// the guard ends the loop after 64 of them.
std::optional<xcb_window_t> X11Windows::child_of_root(xcb_window_t w) {
    const xcb_window_t root = m_conn.root();
    for (int guard = 0; guard < 64 && w != XCB_WINDOW_NONE; ++guard) {
        if (w == root) return std::nullopt;
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_conn.conn(), xcb_query_tree(m_conn.conn(), w), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == root) return w;
        w = tree->parent;
    }
    return std::nullopt;
}

std::optional<WindowId> X11Windows::foreground() {
    if (auto active = read_cardinal(m_conn, m_conn.root(), m_conn.atom("_NET_ACTIVE_WINDOW"),
                                    XCB_ATOM_WINDOW);
        active && *active != XCB_WINDOW_NONE)
        return root(wid(*active));
    if (wm_manages()) return std::nullopt;  // the manager says nothing is active
    XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(m_conn.conn(), xcb_get_input_focus(m_conn.conn()), nullptr));
    // None and PointerRoot are special focus values, not windows, so they must be sorted out
    // before the id is looked up in the tree.
    if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
        focus->focus == m_conn.root())
        return std::nullopt;
    // The focus may sit on a window nested deep inside the program's own, so it is mapped to the
    // top-level one.
    return root(wid(focus->focus));
}

// Goes up to the root's child first and only then down, so any window nested in a frame leads to
// the same client. Where nothing below carries WM_STATE, such as a popup menu, the root's child
// itself is the answer.
std::optional<WindowId> X11Windows::root(WindowId w) {
    const auto top = child_of_root(xid(w));
    if (!top) return std::nullopt;
    // Inside a window manager's frame the program's own window is the top-level one.
    if (auto client = client_of(*top)) return wid(*client);
    return wid(*top);
}

bool X11Windows::exists(WindowId w) {
    // Ids on X are 32 bits wide and `xid` cuts off the rest, so larger values are refused first:
    // 0x100000001 would otherwise be looked up as window 1.
    if (!w || w.value > 0xFFFFFFFFu) return false;
    XcbReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
        m_conn.conn(), xcb_get_window_attributes(m_conn.conn(), xid(w)), nullptr));
    return a != nullptr;
}

// Returns the windows topmost first, the reverse of the order in which both the server and the
// manager list them.
std::vector<WindowId> X11Windows::top_level() {
    xcb_connection_t* c = m_conn.conn();
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, m_conn.root()), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());

    // Ask for every child's attributes at once; the server stacks them bottom first.
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(n));
    // All requests go out before the first reply is awaited, so the whole list costs about one
    // round trip instead of one per window.
    for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_window_attributes(c, kids[i]));
    struct Child {
        xcb_window_t window;
        bool override_redirect;
        bool mapped;
    };
    std::vector<Child> children;
    for (int i = 0; i < n; ++i) {
        XcbReply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, cookies[static_cast<std::size_t>(i)], nullptr));
        // A window destroyed since the tree was read has no reply, and an input-only window never
        // shows any pixels; both are left out.
        if (!a || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        children.push_back(
            Child{kids[i], a->override_redirect != 0, a->map_state == XCB_MAP_STATE_VIEWABLE});
    }

    std::vector<WindowId> out;
    const auto stacking = read_cardinals(m_conn, m_conn.root(),
                                         m_conn.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    if (stacking) {
        // The manager's stacking list (bottom first) for its clients; shown override-redirect
        // windows lie above every managed one.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            if (it->override_redirect && it->mapped) out.push_back(wid(it->window));
        for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) out.push_back(wid(*it));
        return out;
    }
    // Without a stacking list the tree's order decides. Unmapped windows stay in the result here,
    // and a frame is replaced by the client found inside it.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (it->override_redirect) {
            out.push_back(wid(it->window));
        } else if (auto client = client_of(it->window)) {
            out.push_back(wid(*client));
        } else {
            out.push_back(wid(it->window));
        }
    }
    return out;
}

std::vector<xcb_atom_t> X11Windows::net_wm_state(xcb_window_t w) {
    return read_cardinals(m_conn, w, m_conn.atom("_NET_WM_STATE"), XCB_ATOM_ATOM)
        .value_or(std::vector<xcb_atom_t>{});
}

WindowAttributes X11Windows::attributes(WindowId w) {
    xcb_connection_t* c = m_conn.conn();
    WindowAttributes out;
    XcbReply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xid(w)), nullptr));
    if (!a) return out;
    out.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
    const auto state = net_wm_state(xid(w));
    const bool hidden =
        std::find(state.begin(), state.end(), m_conn.atom("_NET_WM_STATE_HIDDEN")) != state.end();
    const auto wm_state = read_cardinal(m_conn, xid(w), m_conn.atom("WM_STATE"));
    // Either sign is enough: the EWMH hidden state or the iconic value in WM_STATE.
    out.minimised = hidden || (wm_state && *wm_state == kIconicState);
    out.pid =
        read_cardinal(m_conn, xid(w), m_conn.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).value_or(0);
    // An empty input shape lets every click through.
    if (m_conn.extension_opcode(xcb_shape_id)) {
        XcbReply<xcb_shape_get_rectangles_reply_t> rects(xcb_shape_get_rectangles_reply(
            c, xcb_shape_get_rectangles(c, xid(w), XCB_SHAPE_SK_INPUT), nullptr));
        out.click_through = rects && xcb_shape_get_rectangles_rectangles_length(rects.get()) == 0;
    }
    if (auto opacity =
            read_cardinal(m_conn, xid(w), m_conn.atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL))
        out.layered_alpha = static_cast<std::uint8_t>(*opacity >> 24);
    // X has no compositor cloaking to ask about.
    out.cloaked = std::nullopt;
    return out;
}

std::string X11Windows::class_name(WindowId w) {
    // WM_CLASS holds the instance name and the class name, each ending in a zero byte.
    const auto text = read_bytes(m_conn, xid(w), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!text) return {};
    const auto first = text->find('\0');
    if (first == std::string::npos) return *text;
    // With "xterm\0XTerm\0" the first zero is at 5, the rest is "XTerm\0", and cutting at its zero
    // leaves "XTerm". An empty class name falls back to the instance name.
    std::string cls = text->substr(first + 1);
    if (const auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return cls.empty() ? text->substr(0, first) : cls;
}

std::string X11Windows::title(WindowId w) {
    if (auto t =
            read_bytes(m_conn, xid(w), m_conn.atom("_NET_WM_NAME"), m_conn.atom("UTF8_STRING")))
        return *t;
    // WM_NAME is Latin-1 (or compound text, read as such only for its ASCII).
    auto t = read_bytes(m_conn, xid(w), XCB_ATOM_WM_NAME);
    if (!t) return {};
    std::string out;
    // The bytes must be unsigned, or those from 0x80 up could compare as negative and pass for
    // ASCII. Latin-1 codes equal the Unicode ones, so two UTF-8 bytes suffice for each of the
    // others: 0xE9 becomes 0xC3 0xA9.
    for (const unsigned char ch : *t) {
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
    }
    return out;
}

std::optional<Edges> X11Windows::window_rect(WindowId w) {
    xcb_connection_t* c = m_conn.conn();
    XcbReply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, xid(w)), nullptr));
    if (!g) return std::nullopt;
    // The geometry's own position is relative to the parent, which may be a frame, so the window's
    // origin is translated to root coordinates instead.
    XcbReply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, xid(w), m_conn.root(), 0, 0), nullptr));
    if (!t) return std::nullopt;
    Edges e{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
    // The window manager's decorations belong to the window as the user sees it.
    if (auto ext =
            read_cardinals(m_conn, xid(w), m_conn.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
        ext && ext->size() >= 4) {
        // The property's order is left, right, top, bottom. A client at 100,130 of 800x600 with
        // extents 1, 1, 30, 1 gives left 99, top 100, right 901, bottom 731; right and bottom lie
        // just past the last pixel.
        e.left -= static_cast<std::int32_t>((*ext)[0]);
        e.right += static_cast<std::int32_t>((*ext)[1]);
        e.top -= static_cast<std::int32_t>((*ext)[2]);
        e.bottom += static_cast<std::int32_t>((*ext)[3]);
    }
    return e;
}

std::optional<Edges> X11Windows::frame_bounds(WindowId w) {
    auto e = window_rect(w);
    if (!e) return std::nullopt;
    // A window that draws its own decorations says how much of it is invisible shadow.
    if (auto ext =
            read_cardinals(m_conn, xid(w), m_conn.atom("_GTK_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
        ext && ext->size() >= 4) {
        Edges inner{e->left + static_cast<std::int32_t>((*ext)[0]),
                    e->top + static_cast<std::int32_t>((*ext)[2]),
                    e->right - static_cast<std::int32_t>((*ext)[1]),
                    e->bottom - static_cast<std::int32_t>((*ext)[3])};
        // Extents that would leave nothing are ignored: 26 on both sides of a window 40 wide puts
        // left at 26 and right at 14, so the full rectangle is returned.
        if (inner.left < inner.right && inner.top < inner.bottom) return inner;
    }
    return e;
}

// With a manager running, activation is a request it may refuse, so returning from here does not
// mean the window is active.
void X11Windows::request_active(xcb_window_t w, xcb_timestamp_t time) {
    xcb_connection_t* c = m_conn.conn();
    if (wm_manages()) {
        xcb_client_message_event_t msg{};
        msg.response_type = XCB_CLIENT_MESSAGE;
        msg.format = 32;
        msg.window = w;
        msg.type = m_conn.atom("_NET_ACTIVE_WINDOW");
        msg.data.data32[0] = 1;  // source: an application
        msg.data.data32[1] = time;
        msg.data.data32[2] = XCB_WINDOW_NONE;
        // The message goes to the root with the substructure masks because the manager listens
        // there; `msg.window` names the window meant.
        xcb_send_event(c, 0, m_conn.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&msg));
    } else {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        // The server ignores a focus change whose time is earlier than the last one, so a stale
        // `time` has no effect. If the window later becomes unviewable, the focus passes to its
        // parent.
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, time);
    }
    // Neither branch waits for a reply, so without the flush the requests could stay in the
    // client's buffer.
    m_conn.flush();
}

}  // namespace zv::platform::x11
