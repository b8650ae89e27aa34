#pragma once
// Another program on a test's X server: its own connection that puts up plain windows of one
// colour (named, with a class and a process id, as a real program's windows are), reads the
// screen's pixels and reports the clicks its windows get. Also xdotool against the server.
//
//     zv::test::X11Client other(x.display());
//     const xcb_window_t w = other.window({100, 100, 200, 150}, 0xFF3060C0, "Known");
//     EXPECT_TRUE(other.wait_button_press(w));

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::test {

class X11Client {
public:
    explicit X11Client(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_conn)) return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
    }
    ~X11Client() { xcb_disconnect(m_conn); }
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool ok() const { return m_screen != nullptr; }
    xcb_connection_t* conn() const { return m_conn; }
    xcb_window_t root() const { return m_screen->root; }

    // A shown top-level window filled with `argb`'s colour that reports clicks on it.
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t argb, const std::string& title,
                        bool override_redirect = false) {
        const xcb_window_t win = xcb_generate_id(m_conn);
        const std::uint32_t values[] = {argb & 0xFFFFFF, override_redirect ? 1u : 0u,
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, win, root(), static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                            8, static_cast<std::uint32_t>(title.size()), title.data());
        const char wm_class[] = "known\0Known";
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                            8, sizeof wm_class, wm_class);
        xcb_map_window(m_conn, win);
        sync();
        return win;
    }

    void destroy(xcb_window_t w) {
        xcb_destroy_window(m_conn, w);
        sync();
    }

    void focus(xcb_window_t w) {
        xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        sync();
    }

    // The screen's pixels of the rectangle, 0xRRGGBB each, rows top to bottom.
    std::vector<std::uint32_t> screen(int x, int y, int w, int h) {
        std::vector<std::uint32_t> out;
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            m_conn,
            xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0u),
            nullptr);
        if (!r) return out;
        const auto* p = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r));
        out.assign(p, p + std::size_t(w) * h);
        for (auto& v : out) v &= 0xFFFFFF;
        std::free(r);
        return out;
    }
    std::uint32_t pixel(int x, int y) {
        auto px = screen(x, y, 1, 1);
        return px.empty() ? 0xDEADBEEF : px[0];
    }

    // Waits (bounded) for a button press on `w`; the press's position inside the window.
    std::optional<std::pair<int, int>> wait_button_press(xcb_window_t w) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_conn)) {
                const bool hit = (e->response_type & 0x7F) == XCB_BUTTON_PRESS &&
                                 reinterpret_cast<xcb_button_press_event_t*>(e)->event == w;
                std::optional<std::pair<int, int>> at;
                if (hit) {
                    auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                    at = std::pair<int, int>{b->event_x, b->event_y};
                }
                std::free(e);
                if (at) return at;
            }
            pollfd p{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        return std::nullopt;
    }
    // Drops the events waiting so far.
    void drain() {
        sync();
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_conn)) std::free(e);
    }

    void sync() {
        std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }

private:
    xcb_connection_t* m_conn = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

// Runs xdotool on the display; true when it succeeded.
inline bool xdotool(const std::string& display, const std::string& args) {
    return run_command("DISPLAY='" + display + "' xdotool " + args).status == 0;
}

}  // namespace zv::test
