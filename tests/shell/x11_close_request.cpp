// Asks an X window to close as a window manager does when its close button is pressed: a
// WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. Test servers run no window manager, and
// xdotool can only destroy a window, which skips the program's own close handling.
//
//     x11_close_request <window id>      (DISPLAY names the server)

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
    const auto cookie =
        xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x11_close_request <window id>\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long window = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || window == 0 || window > 0xFFFFFFFFul) {
        std::fprintf(stderr, "x11_close_request: not a window id: %s\n", argv[1]);
        return 2;
    }
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "x11_close_request: cannot reach the X server\n");
        xcb_disconnect(conn);
        return 1;
    }
    // A window that does not exist is reported: asked before the request, since the program may
    // close the window as soon as the request reaches it, before a question asked after it.
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        conn, xcb_get_window_attributes(conn, static_cast<xcb_window_t>(window)), &error);
    const bool ok = attributes != nullptr && error == nullptr;
    std::free(attributes);
    std::free(error);
    if (ok) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = static_cast<xcb_window_t>(window);
        message.type = atom(conn, "WM_PROTOCOLS");
        message.data.data32[0] = atom(conn, "WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        // A round trip, so that the request has reached the server before this ends.
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    xcb_disconnect(conn);
    if (!ok) std::fprintf(stderr, "x11_close_request: no window %s\n", argv[1]);
    return ok ? 0 : 1;
}
