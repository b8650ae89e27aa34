#pragma once
// Watches a page window of the program come on the screen, on an X connection of its own: from
// before the window exists until its page shows, each look at the window's place once the window
// is mapped with a shape that shows it (a window waiting for its page's paint is mapped with an
// empty one). Such a look shows either the painted page (more than a few colours: text, icons,
// pictures) or a blank window (one or two).
//
//     zv::test::WindowWatch watch(x.display(), "main", 1280, 800);
//     ...ask for the window...
//     const zv::test::Sighting seen = watch.result();

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/x11_client.h"

namespace zv::test {

struct Sighting {
    bool mapped = false;
    bool painted = false;
    std::string blank;  // how the first blank look was, when there was one
    int looks = 0;      // looks at the mapped window's place, up to the painted one
    std::chrono::steady_clock::time_point mapped_at, painted_at;
};

class WindowWatch {
public:
    // A page painted shows more colours than this; a blank window one or two.
    static constexpr std::size_t kPaintedColours = 8;

    WindowWatch(const std::string& display, std::string role, int screen_width, int screen_height,
                std::chrono::seconds limit = std::chrono::seconds(90))
        : m_role(std::move(role)) {
        m_thread = std::thread([this, display, screen_width, screen_height, limit] {
            X11Client x(display);
            m_armed = true;
            const auto end = std::chrono::steady_clock::now() + limit;
            std::optional<xcb_window_t> window;
            while (std::chrono::steady_clock::now() < end && !m_seen.painted) {
                if (!window) {
                    const auto found = x.windows_with("WM_WINDOW_ROLE", m_role);
                    if (!found.empty()) window = found.front();
                }
                if (!window || !x.viewable(*window) || !shows(x, *window)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (!m_seen.mapped) m_seen.mapped_at = std::chrono::steady_clock::now();
                m_seen.mapped = true;
                const auto g = x.geometry(*window);
                if (!g) continue;
                const int left = std::max(0, (*g)[0]), top = std::max(0, (*g)[1]);
                const int w = std::min(screen_width - left, (*g)[2]);
                const int h = std::min(screen_height - top, (*g)[3]);
                if (w <= 0 || h <= 0) continue;
                const auto px = x.screen(left, top, w, h);
                ++m_seen.looks;
                const std::set<std::uint32_t> colours(px.begin(), px.end());
                if (colours.size() > kPaintedColours) {
                    m_seen.painted = true;
                    m_seen.painted_at = std::chrono::steady_clock::now();
                } else if (m_seen.blank.empty()) {
                    m_seen.blank = std::to_string(colours.size()) + " colours (the first " +
                                   std::to_string(*colours.begin()) + ") at " +
                                   std::to_string(left) + "," + std::to_string(top) + " " +
                                   std::to_string(w) + "x" + std::to_string(h) + ", look " +
                                   std::to_string(m_seen.looks);
                }
            }
        });
        while (!m_armed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~WindowWatch() {
        if (m_thread.joinable()) m_thread.join();
    }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    // Waits for the watch to end: the page shown, or the limit passed.
    Sighting result() {
        if (m_thread.joinable()) m_thread.join();
        return m_seen;
    }

private:
    // Whether the window's bounding shape shows anything of it.
    static bool shows(X11Client& x, xcb_window_t window) {
        xcb_shape_get_rectangles_reply_t* r = xcb_shape_get_rectangles_reply(
            x.conn(), xcb_shape_get_rectangles(x.conn(), window, XCB_SHAPE_SK_BOUNDING), nullptr);
        if (!r) return false;
        const bool any = xcb_shape_get_rectangles_rectangles_length(r) > 0;
        std::free(r);
        return any;
    }

    std::string m_role;
    std::atomic<bool> m_armed{false};
    Sighting m_seen;
    std::thread m_thread;
};

}  // namespace zv::test
