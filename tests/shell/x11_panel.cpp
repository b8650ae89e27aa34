// A desktop panel for the tests on Xvfb: a dock window along the bottom of the screen that
// reserves its height (_NET_WM_STRUT_PARTIAL), so that the window manager takes it off the work
// area as it does a taskbar. It prints "ready" once mapped and stays until its input closes.
//
//     x11_panel <height>      (DISPLAY names the server)

#include <unistd.h>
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
    char* end = nullptr;
    const long height = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0' || height <= 0 || height > 1000) {
        std::fprintf(stderr, "usage: x11_panel <height>\n");
        return 2;
    }
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "x11_panel: cannot reach the X server\n");
        xcb_disconnect(conn);
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const auto h = static_cast<std::uint16_t>(height);
    const xcb_window_t window = xcb_generate_id(conn);
    const std::uint32_t values[] = {0x2d3748u};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0,
                      static_cast<std::int16_t>(screen->height_in_pixels - h),
                      screen->width_in_pixels, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const xcb_atom_t dock = atom(conn, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(conn, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &dock);
    // left, right, top, bottom, then the start and end of each side's span.
    const std::uint32_t strut[12] = {0, 0, 0, h, 0, 0,
                                     0, 0, 0, 0, 0, std::uint32_t(screen->width_in_pixels) - 1};
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(conn, "_NET_WM_STRUT_PARTIAL"),
                        XCB_ATOM_CARDINAL, 32, 12, strut);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(conn, "_NET_WM_STRUT"),
                        XCB_ATOM_CARDINAL, 32, 4, strut);
    xcb_map_window(conn, window);
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    xcb_disconnect(conn);
    return 0;
}
