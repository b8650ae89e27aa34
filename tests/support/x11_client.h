#pragma once
// Another program on a test's X server: its own connection (so to the server it is another
// program) that puts up windows with known pixels, titles, classes and process ids, sets
// window-manager hints on the root as a window manager would, grabs keys, reads the screen's
// pixels and reports the clicks its windows get. Also xdotool against the server.
//
//     zv::test::X11Client other(x.display());
//     const xcb_window_t w = other.window(100, 100, 200, 150, 0xFF3060C0, "Known");
//     EXPECT_TRUE(other.wait_button_press(w));
//     other.window({.x = 10, .y = 10, .pixels = noise_image(64, 48, 7), .title = "Noise"});

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/x11/connection.h"
#include "tests/support/test_support.h"
#include "zv-core/image.h"

namespace zv::test {

using platform::x11::XcbReply;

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

    bool ok() const { return xcb_connection_has_error(m_conn) == 0 && m_screen != nullptr; }
    xcb_connection_t* conn() const { return m_conn; }
    xcb_window_t root() const { return m_screen->root; }

    // A shown top-level window filled with `argb`'s colour, with the title and the class
    // "known"/"Known", that reports clicks on it.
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

    // Another program's window at (x, y) showing `pixels` (BGRA) as its background picture.
    xcb_window_t picture_window(int x, int y, const core::Image& pixels, const std::string& title) {
        const xcb_window_t w =
            window(x, y, static_cast<int>(pixels.width), static_cast<int>(pixels.height), 0, title);
        set_background(w, pixels);
        return w;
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

    xcb_atom_t atom(std::string_view name) {
        XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            m_conn,
            xcb_intern_atom(m_conn, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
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
    // The text of a STRING or UTF8_STRING property of `w` ("" when it has none).
    std::string text_property(xcb_window_t w, std::string_view property) {
        XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            m_conn,
            xcb_get_property(m_conn, 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr));
        if (!r) return {};
        return {static_cast<const char*>(xcb_get_property_value(r.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(r.get()))};
    }

    // From now on the windows mapped on the root are reported (wait_mapped).
    void watch_root() {
        const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(m_conn, root(), XCB_CW_EVENT_MASK, mask);
        sync();
    }
    // Waits (bounded) until a window of the root that `wanted` accepts is mapped, after
    // watch_root(); that window.
    template <typename Wanted>
    std::optional<xcb_window_t> wait_mapped(Wanted&& wanted,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_conn)) {
                std::optional<xcb_window_t> mapped;
                if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY)
                    mapped = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
                std::free(e);
                if (mapped && wanted(*mapped)) return mapped;
            }
            pollfd p{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            ::poll(&p, 1, 200);
        }
        return std::nullopt;
    }
    // The same for a window whose WM_CLASS holds `wm_class` ("ZarvelleOverlay").
    std::optional<xcb_window_t> wait_mapped_class(
        std::string_view wm_class, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait_mapped(
            [&](xcb_window_t w) {
                return text_property(w, "WM_CLASS").find(wm_class) != std::string::npos;
            },
            limit);
    }
    // A window's position in its parent and size: x, y, width, height.
    std::optional<std::array<int, 4>> geometry(xcb_window_t w) {
        XcbReply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, w), nullptr));
        if (!g) return std::nullopt;
        return std::array<int, 4>{g->x, g->y, g->width, g->height};
    }
    // Whether `w` is mapped now.
    bool viewable(xcb_window_t w) {
        XcbReply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, w), nullptr));
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    // The top-level windows whose `property` (a text) is `value`.
    std::vector<xcb_window_t> windows_with(std::string_view property, std::string_view value) {
        std::vector<xcb_window_t> out;
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, root()), nullptr));
        if (!tree) return out;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            if (text_property(kids[i], property) == value) out.push_back(kids[i]);
        return out;
    }
    // The window anywhere in the tree below `under` (a window manager reparents a window into
    // its frame) whose WM_WINDOW_ROLE is `role`: a child of `under` before any window further
    // down, the lowest in stacking order first.
    std::optional<xcb_window_t> window_of_role(xcb_window_t under, std::string_view role) {
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, under), nullptr));
        if (!tree) return std::nullopt;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n; ++i)
            if (text_property(kids[i], "WM_WINDOW_ROLE") == role) return kids[i];
        for (int i = 0; i < n; ++i)
            if (auto found = window_of_role(kids[i], role)) return found;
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

// Runs xdotool on the display; true when it succeeded.
inline bool xdotool(const std::string& display, const std::string& args) {
    return run_command("DISPLAY='" + display + "' xdotool " + args).status == 0;
}

}  // namespace zv::test
