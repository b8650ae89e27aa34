// The browser's context menu in the program's windows, on a real X server: a right click on a
// picture or the page's background opens nothing ("Open Image in New Window", "Copy Image
// Address" and "Reload" are the browser's, not the program's), while a text field keeps its menu
// for cut, copy and paste.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>

#include "shell/shell.h"
#include "tests/shell/engine_on_xvfb.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::shell {
namespace {

using namespace std::chrono_literals;
using test_engine::EngineOnXvfb;
using test_engine::page_window;

// A picture over the top half, a text field below it.
constexpr std::string_view kMenuPage = R"(<!doctype html>
<meta charset="utf-8">
<title>menus</title>
<style>
html, body { margin: 0; height: 100%; background: #203040; }
img { position: absolute; left: 0; top: 0; width: 400px; height: 150px; }
input { position: absolute; left: 20px; top: 220px; width: 300px; height: 30px; font-size: 16px; }
</style>
<img alt="" src="data:image/gif;base64,R0lGODlhAQABAIAAAP8AAP///ywAAAAAAQABAAACAkQBADs=">
<input value="some text">
)";

TEST(WebKitMenus, OnlyATextFieldOpensTheBrowsersMenu) {
    EngineOnXvfb e({.width = 640, .height = 480});
    ASSERT_XVFB(e.x);
    test::X11Client desk(e.x.display());
    ASSERT_TRUE(desk.ok());
    ASSERT_EQ(e.open({EmbeddedFile{"menus.html", kMenuPage}}), "");
    e.run([&] {
        WindowSpec spec =
            page_window("main", "menus.html", "Menus", 400, 300, Position{0, 0, Units::Physical});
        spec.decorations = false;
        ASSERT_TRUE(e.shell->create_window(spec));
        desk.watch_root();
        const auto ours = [&] { return desk.windows_with("WM_WINDOW_ROLE", "main"); };
        const auto shown = desk.wait_mapped([&](xcb_window_t w) {
            const auto role = desk.text_property(w, "WM_WINDOW_ROLE");
            return role == "main";
        });
        ASSERT_TRUE(shown) << "the window never mapped";
        ASSERT_EQ(ours().size(), 1u);
        // Its page on the screen: the background colour below the picture.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (desk.pixel(200, 180) != 0x203040 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(desk.pixel(200, 180), 0x203040u) << "the page never painted";

        // GTK's own helper windows map off the screen; a menu maps on it, at the click.
        const auto on_screen = [&](xcb_window_t w) {
            const auto g = desk.geometry(w);
            return g && (*g)[0] >= 0 && (*g)[1] >= 0 && (*g)[2] > 20 && (*g)[3] > 20;
        };
        // The picture and the background: no menu within a few seconds (a menu that came
        // later still would be caught by the field's check below, which takes the first).
        for (const char* where : {"mousemove 100 60 click 3", "mousemove 300 180 click 3"}) {
            SCOPED_TRACE(where);
            ASSERT_TRUE(test::xdotool(e.x.display(), where));
            const auto menu = desk.wait_mapped(on_screen, 3s);
            EXPECT_FALSE(menu) << "a menu opened";
            if (menu) {
                ASSERT_TRUE(test::xdotool(e.x.display(), "key Escape"));
            }
        }
        // The text field: its menu, where the click was.
        ASSERT_TRUE(test::xdotool(e.x.display(), "mousemove 120 235 click 3"));
        const auto menu = desk.wait_mapped(on_screen);
        ASSERT_TRUE(menu) << "the text field opened no menu";
        const auto at = desk.geometry(*menu);
        ASSERT_TRUE(at);
        EXPECT_GE((*at)[1], 200) << "the menu opened above the field (over the picture)";
        ASSERT_TRUE(test::xdotool(e.x.display(), "key Escape"));
    });
}

}  // namespace
}  // namespace zv::shell
