// The region overlay on a newcomer's XFCE desktop: the program as the README starts it,
// `zarvelle capture region`, under xfwm4 with xfce4-panel's bars. The overlay lies above every
// panel: the panel's pixels show dimmed, and a drag over a panel saves the panel as the screen
// showed it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xfce_desktop.h"
#include "tests/support/xvfb.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPanelScreenW = 1280, kPanelScreenH = 800;

// Every mapped dock window anywhere in the tree (the window manager may reparent them) that lies
// on the screen, as its rectangle there: x, y, width, height.
void find_docks(test::X11Client& x, xcb_window_t under, std::vector<std::array<int, 4>>& out) {
    test::XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.conn(), xcb_query_tree(x.conn(), under), nullptr));
    if (!tree) return;
    const xcb_atom_t type = x.atom("_NET_WM_WINDOW_TYPE"),
                     dock = x.atom("_NET_WM_WINDOW_TYPE_DOCK");
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t w = kids[i];
        test::XcbReply<xcb_get_property_reply_t> p(xcb_get_property_reply(
            x.conn(), xcb_get_property(x.conn(), 0, w, type, XCB_ATOM_ATOM, 0, 8), nullptr));
        bool is_dock = false;
        if (p) {
            const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(p.get()));
            for (int k = 0; k < xcb_get_property_value_length(p.get()) / 4; ++k)
                is_dock = is_dock || types[k] == dock;
        }
        if (is_dock && x.viewable(w)) {
            const auto g = x.geometry(w);
            test::XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
                x.conn(), xcb_translate_coordinates(x.conn(), w, x.root(), 0, 0), nullptr));
            // Only those wholly on the screen (a panel that hides itself slides off it).
            if (g && at && at->dst_x >= 0 && at->dst_y >= 0 &&
                at->dst_x + (*g)[2] <= kPanelScreenW && at->dst_y + (*g)[3] <= kPanelScreenH)
                out.push_back({at->dst_x, at->dst_y, (*g)[2], (*g)[3]});
        }
        find_docks(x, w, out);
    }
}

std::uint32_t png_rgb(const core::Image& img, int x, int y) {
    const std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

class X11PanelOverlay : public ::testing::TestWithParam<bool> {};

TEST_P(X11PanelOverlay, TheOverlayDimsEveryPanelAndADragOverAPanelSavesIt) {
    test::Xvfb server({.width = kPanelScreenW, .height = kPanelScreenH});
    ASSERT_XVFB(server);
    test::XfceDesktop desk(server.display(), {.compositing = GetParam(), .panel = true});
    ASSERT_TRUE(desk.ok()) << desk.error();
    test::X11Client screen(server.display());
    ASSERT_TRUE(screen.ok());
    screen.watch_root();

    // The panels once each has drawn (more than a plain area) and the screen holds still
    // (bounded).
    std::vector<std::array<int, 4>> docks;
    std::vector<std::uint32_t> before;
    const auto drawn = [&](const std::array<int, 4>& d) {
        const auto [x, y, w, h] = d;
        std::vector<std::uint32_t> colours;
        for (int row = y; row < y + h && colours.size() < 3; ++row)
            for (int col = x; col < x + w && colours.size() < 3; ++col) {
                const std::uint32_t c = before[std::size_t(row) * kPanelScreenW + col];
                if (std::ranges::find(colours, c) == colours.end()) colours.push_back(c);
            }
        return colours.size() >= 3;
    };
    ASSERT_TRUE(test::poll_until(
        [&] {
            docks.clear();
            find_docks(screen, screen.root(), docks);
            auto now = screen.screen(0, 0, kPanelScreenW, kPanelScreenH);
            const bool still = !docks.empty() && now == before;
            before = std::move(now);
            return still && std::ranges::all_of(docks, drawn);
        },
        500ms))
        << "the panels never drew and held still";
    std::erase_if(docks, [](const auto& d) { return d[2] < 24 || d[3] < 8; });
    ASSERT_FALSE(docks.empty()) << "no panel large enough to drag over";
    const auto at = [&](int x, int y) { return before[std::size_t(y) * kPanelScreenW + x]; };

    test::Program program;
    const fs::path shots = program.home() / "shots";
    fs::create_directories(shots);
    // Started to the tray, as the desktop's autostart does, and asked from the command line as
    // a hotkey asks: the card the capture will show is built while the overlay is up.
    program.write_config(R"({"capture": {"showPreview": true}, "output": {"autoSave": true, )"
                         R"("saveDir": ")" +
                         shots.string() + R"("}})");
    ASSERT_TRUE(program.start({.display = server.display(),
                               .args = {"--tray"},
                               .session_bus = desk.bus_address(),
                               .env = {{"GSETTINGS_BACKEND", "memory"}}}))
        << program.error();
    program.wait_for_log("tray + hotkeys ready");
    EXPECT_EQ(program.run_second({"capture", "region"}), 0);
    ASSERT_TRUE(screen.wait_mapped_class("ZarvelleOverlay")) << program.log_text();

    // Every panel's pixels dimmed, as the rest of the screen: the middle of each differs from what
    // it showed before (bounded: the overlay paints a moment after its map, and the panel may be
    // raised meanwhile). A panel above the overlay shows itself unchanged.
    const auto all_dimmed = [&] {
        for (const auto& [x, y, w, h] : docks) {
            const auto now = screen.screen(x, y, w, h);
            std::size_t same = 0;
            for (int row = 0; row < h; ++row)
                for (int col = 0; col < w; ++col)
                    same += now[std::size_t(row) * w + col] == at(x + col, y + row);
            if (same * 10 > std::size_t(w) * h) return false;
        }
        return true;
    };
    ASSERT_TRUE(test::poll_until(all_dimmed, 50ms)) << "a panel lies above the overlay";
    // The card's window, built while the overlay is up, is one the window manager stacks, and it
    // restacks its panels with it; the overlay stays above them.
    ASSERT_TRUE(test::poll_until([&] {
        const auto card = screen.window_of_role(screen.root(), "preview");
        return card && screen.viewable(*card);
    })) << "the card's window was never built";
    EXPECT_TRUE(test::poll_until(all_dimmed, 50ms))
        << "a panel went above the overlay after the card's window came";
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        test::run_command(server.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-panel-overlay.png"));

    // A drag across the largest panel, inside it, saves its pixels as the screen showed them.
    const auto& [px, py, pw, ph] = *std::ranges::max_element(
        docks, [](const auto& a, const auto& b) { return a[2] * a[3] < b[2] * b[3]; });
    const int x0 = px + 4, y0 = py + 2, x1 = px + std::min(pw - 5, 300), y1 = py + ph - 3;
    ASSERT_TRUE(
        test::xdotool(server.display(), fmt::format("mousemove {} {} mousedown 1 mousemove {} {} "
                                                    "mousemove {} {} mouseup 1",
                                                    x0, y0, (x0 + x1) / 2, (y0 + y1) / 2, x1, y1)));
    const auto png = test::wait_png(shots);
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    ASSERT_EQ(png->width, static_cast<std::uint32_t>(x1 - x0 + 1));
    ASSERT_EQ(png->height, static_cast<std::uint32_t>(y1 - y0 + 1));
    std::size_t wrong = 0;
    for (int y = 0; y <= y1 - y0; ++y)
        for (int x = 0; x <= x1 - x0; ++x) wrong += png_rgb(*png, x, y) != at(x0 + x, y0 + y);
    EXPECT_EQ(wrong, 0u) << "pixels of the saved panel that differ from the screen";
    EXPECT_EQ(program.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Compositor, X11PanelOverlay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace zv::app
