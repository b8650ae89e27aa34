// Element snapping on the user's road: the program as the README starts it, `zarvelle capture
// region` with element detection on, on a private Xvfb with a private session bus and the
// accessibility bus at-spi-bus-launcher starts there, beside another program's GTK window. The
// overlay snaps to the button under the pointer, and a click saves exactly the button's
// rectangle of the screen as a PNG.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/a11y_desktop.h"
#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint32_t pixel_rgb(const core::Image& img, int x, int y) {
    const std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(X11ElementCapture, RegionCaptureSnapsToAnotherProgramsButton) {
    test::Xvfb server({.width = 1024, .height = 768, .extra_args = {"-br"}});
    ASSERT_XVFB(server);
    test::SessionBus bus;
    ASSERT_SESSION_BUS(bus);
    test::AccessibilityBus a11y(bus.address(), server.display());
    ASSERT_TRUE(a11y.ok()) << a11y.error();
    test::AccessibleWindow app(bus.address(), server.display(), 120, 90);
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(a11y.wait_applications(1)) << "the window never registered on the bus";
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";

    const auto [bx, by, bw, bh] = app.rect("cancel");
    ASSERT_GT(bw, 0);
    test::X11Client screen(server.display());
    ASSERT_TRUE(screen.ok());
    screen.watch_root();
    // The button as the screen shows it with the pointer over it (GTK lights a hovered button,
    // with a short transition): once it has changed and holds still, bounded.
    const int px = bx + bw - 12, py = by + 10;  // inside the button, away from its label
    const auto unhovered = screen.screen(bx, by, bw, bh);
    ASSERT_TRUE(test::xdotool(server.display(), fmt::format("mousemove {} {}", px, py)));
    auto before = screen.screen(bx, by, bw, bh);
    const auto settled_by = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        std::this_thread::sleep_for(100ms);
        const auto now = screen.screen(bx, by, bw, bh);
        const bool settled = now == before && now != unhovered;
        before = now;
        if (settled || std::chrono::steady_clock::now() > settled_by) break;
    }
    // A point of the window beside the button: shown as it is while the whole window is the
    // hovered one, dimmed once the button is.
    const int side_x = bx - 8, side_y = by + bh / 2;
    const std::uint32_t side_before = screen.pixel(side_x, side_y);

    test::Program program;
    const fs::path shots = program.home() / "shots";
    fs::create_directories(shots);
    program.write_config(
        R"({"capture": {"showPreview": false, "detectWindows": true, "detectElements": true},)"
        R"( "output": {"autoSave": true, "saveDir": ")" +
        shots.string() + R"("}})");
    ASSERT_TRUE(program.start(
        {.display = server.display(), .args = {"capture", "region"}, .session_bus = bus.address()}))
        << program.error();
    ASSERT_TRUE(screen.wait_mapped_class("ZarvelleOverlay")) << program.log_text();
    ASSERT_TRUE(test::xdotool(server.display(), fmt::format("mousemove {} {}", px - 1, py + 1)));
    // Wait (bounded) until the overlay highlights the button rather than the window.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (screen.pixel(side_x, side_y) == side_before &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(screen.pixel(side_x, side_y), side_before)
        << "the overlay never snapped to the button; the log:\n"
        << program.log_text();

    ASSERT_TRUE(test::xdotool(server.display(), "click 1"));
    const auto png = test::wait_png(shots);
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    ASSERT_EQ(png->width, static_cast<std::uint32_t>(bw));
    ASSERT_EQ(png->height, static_cast<std::uint32_t>(bh));
    std::size_t wrong = 0;
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x)
            wrong +=
                pixel_rgb(*png, x, y) != (before[std::size_t(y) * std::size_t(bw) + x] & 0xFFFFFF);
    EXPECT_EQ(wrong, 0u) << "pixels of the saved button that differ from the screen";
    EXPECT_NE(program.log_text().find("element detection: accessibility bus at"),
              std::string::npos);
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
