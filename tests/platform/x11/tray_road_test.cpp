// The tray on the user's road: the real program started as the README starts it, on a private
// Xvfb and a private session bus where a StatusNotifierWatcher stand-in plays the desktop's
// tray. Its item registers with the whole menu (every entry, separator and check entry), "Open
// Zarvelle" maps the main window, and "Exit" ends the program with code 0. A screenshot of the X
// screen goes to <build>/screenshots/tray.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/session_bus.h"
#include "tests/support/status_notifier.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Entry;

// The program's menu as the desktop reads it, each submenu followed by its entries: 42 entries
// in four groups, five of them submenus (more captures, recording, pins, tools, options); the
// check entries are the toolbar, always on top, hide icons and start-up, in the options.
constexpr std::size_t kEntries = 42;
constexpr std::size_t kSeparators[] = {19, 32, 40};
constexpr std::size_t kSubmenus[] = {4, 11, 21, 27, 35};
constexpr std::size_t kChecks[] = {36, 37, 38, 39};
constexpr std::size_t kOpen = 33;
constexpr std::size_t kExit = 41;

fs::path screenshot(const test::Xvfb& x, const std::string& name) {
    const fs::path dir = fs::path(ZV_BINARY_DIR) / "screenshots" / "tray";
    fs::create_directories(dir);
    const fs::path file = dir / name;
    const auto shot =
        test::run_command(x.env_prefix() + "import -window root " + test::quote(file));
    EXPECT_EQ(shot.status, 0) << "import (Debian package imagemagick): " << shot.out;
    return file;
}

TEST(X11TrayRoad, TheItemRegistersWithTheWholeMenuOpenShowsTheMainWindowAndExitEndsWithZero) {
    ASSERT_TRUE(test::have_tool("import")) << "import is needed (Debian package imagemagick)";
    test::Xvfb x({.width = 1280, .height = 800});
    ASSERT_XVFB(x);
    test::SessionBus bus;
    ASSERT_SESSION_BUS(bus);
    test::Watcher watcher(bus.address());
    ASSERT_NE(watcher.conn, nullptr);
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());
    screen.watch_root();

    test::Program app;
    ASSERT_TRUE(app.start(
        {.display = x.display(),
         .args = {"--tray"},
         .session_bus = bus.address(),
         .env = {{"GSETTINGS_BACKEND", "memory"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}}))
        << app.error();

    ASSERT_TRUE(test::spin_until([&] { return !watcher.items.empty(); }, 60s))
        << "the program's item never registered\n"
        << app.log_text();
    ASSERT_EQ(watcher.items.size(), 1u);
    const auto item = watcher.items[0];
    auto props = test::item_properties(watcher.conn, item);
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["Title"], "Zarvelle");
    // The program's own icon, in the size the build rendered for the tray.
    EXPECT_NE(props["IconName"], "camera-photo");
    const auto shown = test::read_bytes(std::filesystem::path(props["IconThemePath"]) /
                                        (props["IconName"] + ".png"));
    const auto rendered = test::read_bytes(std::filesystem::path(ZV_BINARY_DIR) /
                                           "app/icons/hicolor/64x64/apps/zarvelle.png");
    EXPECT_FALSE(rendered.empty());
    EXPECT_EQ(shown, rendered);
    const std::string menu_path = props["Menu"];
    ASSERT_NE(menu_path, "/");

    test::wait_for_menu(watcher.conn, item.sender, menu_path);
    const std::vector<Entry> entries = test::read_menu(watcher.conn, item.sender, menu_path);
    ASSERT_EQ(entries.size(), kEntries);
    int top_level = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool separator = std::ranges::find(kSeparators, i) != std::end(kSeparators);
        const bool check = std::ranges::find(kChecks, i) != std::end(kChecks);
        const bool submenu = std::ranges::find(kSubmenus, i) != std::end(kSubmenus);
        EXPECT_EQ(entries[i].type, separator ? "separator" : "standard") << i << entries[i];
        EXPECT_EQ(entries[i].submenu, submenu) << i << entries[i];
        if (entries[i].depth == 0) ++top_level;
        if (i > 0 && entries[i].depth > 0) {
            // A submenu's entry follows the submenu or another of its entries.
            EXPECT_TRUE(entries[i - 1].submenu || entries[i - 1].depth == entries[i].depth)
                << i << entries[i];
        }
        if (separator) continue;
        EXPECT_FALSE(entries[i].label.empty()) << i;
        EXPECT_EQ(entries[i].toggle_type, check ? "checkmark" : "") << i << entries[i];
        if (check) {
            EXPECT_TRUE(entries[i].toggle_state == 0 || entries[i].toggle_state == 1) << i;
        }
    }
    EXPECT_EQ(entries[kOpen].label, "Open Zarvelle");
    EXPECT_EQ(entries[kExit].label, "Exit");
    // The menu itself is short: the first captures, the submenus, History, Open, Settings, Exit.
    EXPECT_EQ(top_level, 16);
    for (const std::size_t i : kChecks) EXPECT_EQ(entries[i].depth, 1) << i;

    // Started to the tray, no main window is on the screen; "Open Zarvelle" maps it.
    for (const xcb_window_t w : screen.windows_with("WM_WINDOW_ROLE", "main"))
        EXPECT_FALSE(screen.viewable(w)) << "the main window is shown before it was asked for";
    test::click(watcher.conn, item.sender, menu_path, entries[kOpen].id);
    const auto main = screen.wait_mapped(
        [&](xcb_window_t w) { return screen.text_property(w, "WM_WINDOW_ROLE") == "main"; });
    ASSERT_TRUE(main) << "the main window was never mapped\n" << app.log_text();
    const std::string log = app.wait_for_log("main window: page loaded");
    EXPECT_NE(log.find("main window: page loaded"), std::string::npos) << log;
    // On the screen, centred on its monitor, with its page painted (more than a background).
    test::XcbReply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(screen.conn(), xcb_get_geometry(screen.conn(), *main), nullptr));
    ASSERT_TRUE(g);
    EXPECT_LE(std::abs((g->x + g->width / 2) - 640), 1) << g->x << " " << g->width;
    EXPECT_LE(std::abs((g->y + g->height / 2) - 400), 1) << g->y << " " << g->height;
    std::size_t colours = 0;
    EXPECT_TRUE(test::spin_until(
        [&] {
            const auto px = screen.screen(g->x, g->y, g->width, g->height);
            colours = std::set<std::uint32_t>(px.begin(), px.end()).size();
            return colours > 8;
        },
        60s))
        << colours << " colours";
    screenshot(x, "main-from-tray.png");

    // "Exit" ends the program, with code 0.
    test::click(watcher.conn, item.sender, menu_path, entries[kExit].id);
    const auto code = app.wait_exit();
    ASSERT_TRUE(code) << "the program did not end after Exit\n" << app.log_text();
    EXPECT_EQ(*code, 0) << app.log_text();
}

}  // namespace
}  // namespace zv::platform::x11
