#pragma once
// A small X client of its own for the X11 tests: a second connection to the server (so to the
// server it is another program) that puts up windows with known pixels, titles, classes and
// process ids, sets window-manager hints on the root as a window manager would, and grabs keys.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/connection.h"
#include "zv-core/image.h"

namespace zv::test {

using platform::x11::XcbReply;

class X11Client {
public:
    explicit X11Client(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
    }
    ~X11Client() { xcb_disconnect(m_conn); }
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool ok() const { return xcb_connection_has_error(m_conn) == 0 && m_screen; }
    xcb_connection_t* conn() const { return m_conn; }
    xcb_window_t root() const { return m_screen->root; }

    struct WindowSpec {
        std::int16_t x = 0, y = 0;
        std::uint16_t w = 100, h = 100;
        // The window's pixels (w x h, BGRA; the fourth byte is ignored); empty: `fill`.
        core::Image pixels;
        std::uint32_t fill = 0x808080;  // 0xRRGGBB
        bool override_redirect = true;  // no window manager should move it
        std::string title;
        std::string instance, class_name;
        std::uint32_t pid = 0;  // 0: no _NET_WM_PID
        bool wm_state = false;  // set WM_STATE as a managed window has it
    };

    // Creates and maps a window whose background is the given pixels, so the server paints them
    // whenever it is exposed; returns once the server has mapped it.
    xcb_window_t window(const WindowSpec& s) {
        const xcb_window_t w = xcb_generate_id(m_conn);
        std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
        const std::uint32_t values[] = {s.fill, s.override_redirect ? 1u : 0u};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, w, root(), s.x, s.y, s.w, s.h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual, mask, values);
        if (!s.pixels.data.empty()) set_background(w, s.pixels);
        if (!s.title.empty()) set_string(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), s.title);
        if (!s.class_name.empty()) {
            std::string cls = s.instance + '\0' + s.class_name + '\0';
            set_string(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, cls);
        }
        if (s.pid != 0) set_cardinals(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {s.pid});
        if (s.wm_state) set_cardinals(w, atom("WM_STATE"), atom("WM_STATE"), {1, 0});
        xcb_map_window(m_conn, w);
        sync();
        return w;
    }

    void set_background(xcb_window_t w, const core::Image& pixels) {
        const xcb_pixmap_t pm = xcb_generate_id(m_conn);
        xcb_create_pixmap(m_conn, m_screen->root_depth, pm, w,
                          static_cast<std::uint16_t>(pixels.width),
                          static_cast<std::uint16_t>(pixels.height));
        const xcb_gcontext_t gc = xcb_generate_id(m_conn);
        xcb_create_gc(m_conn, gc, pm, 0, nullptr);
        // One strip at a time keeps each request under the server's limit.
        const std::uint32_t rows = std::max<std::uint32_t>(1, 60000 / (pixels.width * 4));
        for (std::uint32_t y = 0; y < pixels.height; y += rows) {
            const std::uint32_t n = std::min(rows, pixels.height - y);
            xcb_put_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc,
                          static_cast<std::uint16_t>(pixels.width), static_cast<std::uint16_t>(n),
                          0, static_cast<std::int16_t>(y), 0, m_screen->root_depth,
                          n * pixels.width * 4,
                          pixels.data.data() + std::size_t{y} * pixels.width * 4);
        }
        xcb_change_window_attributes(m_conn, w, XCB_CW_BACK_PIXMAP, &pm);
        xcb_clear_area(m_conn, 0, w, 0, 0, 0, 0);
        xcb_free_gc(m_conn, gc);
        xcb_free_pixmap(m_conn, pm);
        sync();
    }

    void raise(xcb_window_t w) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_conn, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        sync();
    }
    void unmap(xcb_window_t w) {
        xcb_unmap_window(m_conn, w);
        sync();
    }
    void destroy(xcb_window_t w) {
        xcb_destroy_window(m_conn, w);
        sync();
    }

    xcb_atom_t atom(std::string_view name) {
        XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            m_conn,
            xcb_intern_atom(m_conn, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        return r ? r->atom : XCB_ATOM_NONE;
    }
    void set_string(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::string_view text) {
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, w, property, type, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
        sync();
    }
    void set_cardinals(xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                       const std::vector<std::uint32_t>& values) {
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, w, property, type, 32,
                            static_cast<std::uint32_t>(values.size()), values.data());
        sync();
    }
    void remove_property(xcb_window_t w, xcb_atom_t property) {
        xcb_delete_property(m_conn, w, property);
        sync();
    }

    // A passive grab of `keycode` with `mods` on the root, as another program's hotkey; true
    // when the server took it.
    bool grab_key(xcb_keycode_t keycode, std::uint16_t mods) {
        XcbReply<xcb_generic_error_t> err(xcb_request_check(
            m_conn, xcb_grab_key_checked(m_conn, 1, root(), mods, keycode, XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC)));
        return err == nullptr;
    }

    void sync() {
        XcbReply<xcb_get_input_focus_reply_t> r(
            xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }

private:
    xcb_connection_t* m_conn = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

// A w x h image of seeded noise: every pixel differs from its neighbours, so an offset or a
// swapped channel shows.
inline core::Image noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    core::Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        s = s * 1664525u + 1013904223u;
        img.data[i] = static_cast<std::uint8_t>(s >> 24);
        img.data[i + 1] = static_cast<std::uint8_t>(s >> 16);
        img.data[i + 2] = static_cast<std::uint8_t>(s >> 8);
        img.data[i + 3] = 255;
    }
    return img;
}

}  // namespace zv::test
