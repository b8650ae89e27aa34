// The page windows on a newcomer's XFCE desktop: the real program started to the tray under xfwm4,
// with its compositor off and on, in the dark look. From the moment a window is mapped (its frame
// and its own window) until its page has painted, every look at the window's own area, taken
// every 5 ms, shows only what lay on the screen before or the page's own background: never a blank
// white window, nor any other colour the page does not have. The first card after a start, the
// main window (a second start, as the tray's "Open" does) and the viewer (a second start handing
// an image over) are watched. Once painted, a decorated window has its frame (the title bar above
// it), standing where the window stood before it showed; the card has none.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/page_sheet.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/viewer_picture.h"
#include "tests/support/x11_client.h"
#include "tests/support/xfce_desktop.h"
#include "tests/support/xvfb.h"
#include "zv-core/image.h"
#include "zv-core/png.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 1280, kScreenH = 800;
// A painted page shows more colours than this; a blank window one or two.
constexpr std::size_t kPagePaintedColours = 8;
// The viewer's picture's pixels (tests/support/viewer_picture.h), shown at its own size.
constexpr std::size_t kPicturePixels = 320 * 200;
const std::filesystem::path kCloser =
    std::filesystem::path(ZV_BINARY_DIR) / "tests" / "shell" / "x11_close_request";

// The window manager's frame around `window` as it says in _NET_FRAME_EXTENTS: left, right, top,
// bottom; none before it has said.
std::optional<std::array<std::uint32_t, 4>> frame_extents(test::X11Client& x, xcb_window_t window) {
    test::XcbReply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(x.conn(),
                               xcb_get_property(x.conn(), 0, window, x.atom("_NET_FRAME_EXTENTS"),
                                                XCB_ATOM_CARDINAL, 0, 4),
                               nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 16) return std::nullopt;
    std::array<std::uint32_t, 4> out{};
    std::memcpy(out.data(), xcb_get_property_value(r.get()), sizeof out);
    return out;
}

// Screen pixels (0xRRGGBB) of a w x h area written as a PNG file.
void write_look_png(const std::filesystem::path& file, const std::vector<std::uint32_t>& px, int w,
                    int h) {
    core::Image shot{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(px.size() * 4)};
    for (std::size_t i = 0; i < px.size(); ++i) {
        shot.data[i * 4 + 0] = std::uint8_t(px[i]);
        shot.data[i * 4 + 1] = std::uint8_t(px[i] >> 8);
        shot.data[i * 4 + 2] = std::uint8_t(px[i] >> 16);
        shot.data[i * 4 + 3] = 255;
    }
    const auto png = core::encode_png(shot.view(), true);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
}

struct Looks {
    bool mapped = false;
    std::optional<std::pair<int, int>> first_at;  // the window's place on the screen at its map
    bool painted = false;
    int looks = 0;
    std::string foreign;  // the first look with a colour of neither the page nor what lay there
    std::chrono::milliseconds to_paint{0};
    std::optional<std::chrono::milliseconds> to_show;  // its first look with pixels of its own
    // Pixels of the viewer's picture (tests/support/viewer_picture.h: blue the column, green the
    // row, red their sum) in its first look with the page painted.
    std::size_t first_picture = 0;
};

// Whether a screen pixel is one of the viewer's picture: its red the sum of its green and blue,
// which neither the page's greys nor its accent colours are (black, the picture's corner, aside).
bool picture_pixel(std::uint32_t c) {
    const std::uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    return (g | b) != 0 && ((g + b) & 0xFF) == r;
}

// Looks at the window of `role`'s own area every 5 ms from its map until its page shows. A pixel
// the same as on the screen before the window was asked for is what lay there; the others are the
// window's. Until the window's pixels show more than a few colours (its page painted), each of
// them must be the page's background.
class PaintWatch {
public:
    // `shot`: the file name of its first look with a foreign colour, written into the folder
    // ZV_ROAD_SHOTS names.
    PaintWatch(const std::string& display, std::string role, std::vector<std::uint32_t> before,
               std::uint32_t background, std::string shot)
        : m_role(std::move(role)),
          m_before(std::move(before)),
          m_background(background),
          m_shot(std::move(shot)) {
        m_thread = std::thread([this, display] { watch(display); });
        while (!m_armed) std::this_thread::sleep_for(1ms);
    }
    ~PaintWatch() {
        if (m_thread.joinable()) m_thread.join();
    }
    PaintWatch(const PaintWatch&) = delete;
    PaintWatch& operator=(const PaintWatch&) = delete;

    Looks result() {
        if (m_thread.joinable()) m_thread.join();
        return m_seen;
    }

private:
    void watch(const std::string& display) {
        test::X11Client x(display);
        m_armed = true;
        const auto end = std::chrono::steady_clock::now() + 90s;
        std::optional<xcb_window_t> window;
        std::chrono::steady_clock::time_point mapped_at;
        while (std::chrono::steady_clock::now() < end && !m_seen.painted) {
            const auto next = std::chrono::steady_clock::now() + 5ms;
            if (!window) window = x.window_of_role(x.root(), m_role);
            if (window && x.viewable(*window)) {
                if (!m_seen.mapped) mapped_at = std::chrono::steady_clock::now();
                m_seen.mapped = true;
                look(x, *window, mapped_at);
            }
            std::this_thread::sleep_until(next);
        }
    }

    void look(test::X11Client& x, xcb_window_t window,
              std::chrono::steady_clock::time_point mapped_at) {
        test::XcbReply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(x.conn(), xcb_get_geometry(x.conn(), window), nullptr));
        test::XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            x.conn(), xcb_translate_coordinates(x.conn(), window, x.root(), 0, 0), nullptr));
        if (!g || !at) return;
        const int left = std::max(0, int{at->dst_x}), top = std::max(0, int{at->dst_y});
        const int w = std::min(kScreenW - left, int{g->width});
        const int h = std::min(kScreenH - top, int{g->height});
        if (w <= 0 || h <= 0) return;
        if (!m_seen.first_at) m_seen.first_at = std::pair<int, int>{at->dst_x, at->dst_y};
        const auto px = x.screen(left, top, w, h);
        if (px.size() != std::size_t(w) * std::size_t(h)) return;
        ++m_seen.looks;
        std::vector<std::uint32_t> colours;  // up to one more than a blank window shows
        std::optional<std::size_t> first_foreign;
        std::size_t foreign_count = 0;
        int fx0 = w, fy0 = h, fx1 = -1, fy1 = -1;  // the foreign pixels' bounds
        for (int row = 0; row < h; ++row) {
            const std::uint32_t* now = px.data() + std::size_t(row) * w;
            const std::uint32_t* was = m_before.data() + std::size_t(top + row) * kScreenW + left;
            if (std::equal(now, now + w, was)) continue;
            for (int col = 0; col < w; ++col) {
                const std::uint32_t c = now[col];
                if (c == was[col]) continue;
                if (colours.size() <= kPagePaintedColours &&
                    std::ranges::find(colours, c) == colours.end())
                    colours.push_back(c);
                if (c != m_background) {
                    if (!first_foreign) first_foreign = std::size_t(row) * w + col;
                    ++foreign_count;
                    fx0 = std::min(fx0, col);
                    fx1 = std::max(fx1, col);
                    fy0 = std::min(fy0, row);
                    fy1 = std::max(fy1, row);
                }
            }
        }
        if (!colours.empty() && !m_seen.to_show) {
            m_seen.to_show = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - mapped_at);
        }
        if (colours.size() > kPagePaintedColours) {
            m_seen.first_picture =
                static_cast<std::size_t>(std::ranges::count_if(px, picture_pixel));
            m_seen.painted = true;
            m_seen.to_paint = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - mapped_at);
            return;
        }
        if (!first_foreign || !m_seen.foreign.empty()) return;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%06x", px[*first_foreign]);
        m_seen.foreign = "#" + std::string(hex) + " and " + std::to_string(colours.size()) +
                         " colours in all on " + std::to_string(foreign_count) + " of " +
                         std::to_string(px.size()) + " pixels of " + std::to_string(w) + "x" +
                         std::to_string(h) + " at " + std::to_string(left) + "," +
                         std::to_string(top) + ", look " + std::to_string(m_seen.looks) +
                         ", within " + std::to_string(fx1 - fx0 + 1) + "x" +
                         std::to_string(fy1 - fy0 + 1) + " at " + std::to_string(fx0) + "," +
                         std::to_string(fy0) + " of the window";
        if (const char* shots = std::getenv("ZV_ROAD_SHOTS"))
            write_look_png(std::filesystem::path(shots) / m_shot, px, w, h);
    }

    std::string m_role;
    std::vector<std::uint32_t> m_before;
    std::uint32_t m_background;
    std::string m_shot;
    std::atomic<bool> m_armed{false};
    Looks m_seen;
    std::thread m_thread;
};

class XfwmPaintRoad : public ::testing::TestWithParam<bool> {};

TEST_P(XfwmPaintRoad, PageWindowsShowOnlyThePagesColoursFromTheirMap) {
    const bool compositing = GetParam();
    test::Xvfb x({.width = kScreenW, .height = kScreenH});
    ASSERT_XVFB(x);
    test::XfceDesktop desk(x.display(), {.compositing = compositing});
    ASSERT_TRUE(desk.ok()) << desk.error();
    test::Program app;
    app.write_config(
        R"({"general": {"theme": "dark"}, "capture": {"showPreview": true, "previewSeconds": 0}})");
    ASSERT_TRUE(app.start({.display = x.display(),
                           .args = {"--tray"},
                           .session_bus = desk.bus_address(),
                           .env = {{"GSETTINGS_BACKEND", "memory"}}}))
        << app.error();
    app.wait_for_log("tray + hotkeys ready");
    const auto picture = test::write_viewer_picture(app.home() / "cwd");
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());

    // The main window closed as its frame's close button closes it, until it is off the screen
    // and the screen shows what lies below it.
    const auto close_main = [&] {
        const auto main = screen.window_of_role(screen.root(), "main");
        ASSERT_TRUE(main);
        const auto closed =
            test::run_command(x.env_prefix() + test::quote(kCloser) + " " + std::to_string(*main));
        ASSERT_EQ(closed.status, 0) << closed.out << app.log_text();
        ASSERT_TRUE(test::poll_until([&] { return !screen.viewable(*main); }, 20ms));
        // A compositor draws the screen without the window a moment later: what lies there is
        // what the screen shows once two looks agree.
        std::vector<std::uint32_t> last;
        ASSERT_TRUE(test::poll_until([&] {
            auto now = screen.screen(0, 0, kScreenW, kScreenH);
            const bool still = now == last;
            last = std::move(now);
            return still;
        }));
    };
    // How often the log says a window was shown before its page painted.
    const auto waits_run_out = [&] {
        const std::string log = app.log_text();
        std::size_t n = 0;
        for (auto at = log.find("page not painted within"); at != std::string::npos;
             at = log.find("page not painted within", at + 1))
            ++n;
        return n;
    };
    struct Case {
        std::string what, role, sheet;
        bool framed;  // decorated: the window manager frames it
        std::function<void()> ask;
    };
    const std::vector<Case> cases = {
        {"the first card", "preview", "preview/preview.css", false,
         [&] {
             EXPECT_EQ(app.run_second({"capture", "fullscreen"}), 0);
         }},
        {"the main window", "main", "main/main.css", true,
         [&] { EXPECT_EQ(app.run_second({}), 0); }},
        {"the main window again", "main", "main/main.css", true,
         [&] { EXPECT_EQ(app.run_second({}), 0); }},
        {"the viewer", "viewer", "viewer/viewer.css", true,
         [&] { EXPECT_EQ(app.run_second({picture.string()}), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What the screen shows before the window is there, and the page's own background.
        // The main window closed before it opens again, and before the viewer comes, so that the
        // viewer's place shows nothing that changes by itself while it is watched.
        if (c.what == "the main window again" || c.role == "viewer") {
            close_main();
            // A window not closed would be judged against a screen that still shows it.
            if (HasFatalFailure()) return;
        }
        PaintWatch watch(x.display(), c.role, screen.screen(0, 0, kScreenW, kScreenH),
                         test::sheet_background(c.sheet, true),
                         c.role + (c.what.ends_with("again") ? "-again" : "") +
                             (compositing ? "-on" : "-off") + "-foreign.png");
        const std::size_t waits_before = waits_run_out();
        c.ask();
        const Looks seen = watch.result();
        // A window whose page did not paint within the engine's wait was shown without it.
        const bool waited_out = waits_run_out() > waits_before;
        std::printf(
            "[ %s, compositing %s ] %d looks, shown %lld ms and painted %lld ms after "
            "the map%s, %zu picture pixels in its first painted look\n",
            c.what.c_str(), compositing ? "on" : "off", seen.looks,
            static_cast<long long>(seen.to_show.value_or(seen.to_paint).count()),
            static_cast<long long>(seen.to_paint.count()),
            waited_out ? " (shown when the wait for its page ran out)" : "", seen.first_picture);
        EXPECT_TRUE(seen.mapped) << "never mapped\n" << app.log_text();
        EXPECT_TRUE(seen.painted) << "never showed its page\n" << app.log_text();
        // Also a window shown before its page painted (on a loaded machine its wait can pass)
        // shows only its page's colour.
        EXPECT_EQ(seen.foreign, "") << "a colour not of the page was on the screen";
        // The viewer's page, once it shows, shows the picture it opened: its first painted look
        // holds the whole picture (unless it was shown without waiting for its page).
        if (c.role == "viewer" && !waited_out) {
            EXPECT_GE(seen.first_picture, kPicturePixels * 99 / 100)
                << "the viewer's first look lacks its picture";
        }

        // Its frame: a title bar and borders for a decorated window, with the frame's corner where
        // the window stood before it showed; none for the card.
        const auto window = screen.window_of_role(screen.root(), c.role);
        ASSERT_TRUE(window);
        std::optional<std::array<std::uint32_t, 4>> frame;
        std::optional<std::pair<int, int>> at;
        const bool settled = test::poll_until(
            [&] {
                frame = frame_extents(screen, *window);
                test::XcbReply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
                    screen.conn(),
                    xcb_translate_coordinates(screen.conn(), *window, screen.root(), 0, 0),
                    nullptr));
                if (t) at = std::pair<int, int>{t->dst_x, t->dst_y};
                if (!frame || !at || !seen.first_at) return false;
                const auto [left, right, top, bottom] = *frame;
                return (!c.framed || top > 0) &&
                       std::pair<int, int>{at->first - int(left), at->second - int(top)} ==
                           *seen.first_at;
            },
            20ms);
        if (const char* shots = std::getenv("ZV_ROAD_SHOTS")) {
            write_look_png(
                std::filesystem::path(shots) / (c.role + (compositing ? "-on" : "-off") + ".png"),
                screen.screen(0, 0, kScreenW, kScreenH), kScreenW, kScreenH);
        }
        ASSERT_TRUE(frame) << "the window manager gave no frame extents";
        ASSERT_TRUE(at && seen.first_at);
        EXPECT_TRUE(settled) << "frame " << (*frame)[0] << "," << (*frame)[1] << "," << (*frame)[2]
                             << "," << (*frame)[3] << "; window at " << at->first << ","
                             << at->second << ", first at " << seen.first_at->first << ","
                             << seen.first_at->second;
        if (c.framed)
            EXPECT_GT((*frame)[2], 0u) << "no title bar";
        else
            EXPECT_EQ(*frame, (std::array<std::uint32_t, 4>{})) << "the card has a frame";
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, XfwmPaintRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace zv::platform::x11
