// The scrolling capture on a wlroots desktop, as a user runs it: headless sway shows a window
// whose page is taller than the screen (zv-wl-counter --page, every row of its page its own), the
// user drags the area to capture over it in the program's overlay, and the program moves the seat's
// pointer there and turns the wheel through a virtual pointer of its own, the compositor's only
// road for another program's input. The saved picture is the page under the dragged area from
// its first row to its last, pixel for pixel, stitched from the compositor's screen copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland_session.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// The overlay's frozen picture as it shows it: each channel c/2 + c/8.
std::uint32_t overlay_dimmed(std::uint32_t rgb) {
    std::uint32_t out = 0;
    for (int shift : {0, 8, 16}) {
        const std::uint32_t c = (rgb >> shift) & 0xFF;
        out |= (c / 2 + c / 8) << shift;
    }
    return out;
}

std::uint32_t page_rgb(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(WaylandScroll, AScrollingCaptureOverAnotherProgramsWindowIsItsWholePage) {
    test::WaylandSession desktop;
    ASSERT_WAYLAND(desktop);
    test::WaylandPointer mouse(desktop);
    ASSERT_TRUE(mouse.ok()) << mouse.error();
    ASSERT_TRUE(mouse.send("move 600 20"));
    test::WaylandScroller page(desktop);
    ASSERT_TRUE(page.ok()) << page.error() << "\n" << desktop.logs();
    zv::test::SavingProgram program;
    ASSERT_TRUE(program.start({.args = {"capture", "scroll"},
                               .session_bus = desktop.bus_address(),
                               .env = desktop.program_env(program.home() / "run")}))
        << program.error();
    const std::string shown = "ZarvelleOverlay on the overlay layer of HEADLESS-1: 640x480";
    ASSERT_NE(program.wait_for_log(shown).find(shown), std::string::npos)
        << "no overlay appeared; the log:\n"
        << program.log_text();
    // The overlay's frame must be on the screen before the drag, or the compositor gives the
    // drag to the window below: grim reads a strip until it shows the page dimmed.
    const fs::path strip = program.home() / "strip.png";
    const auto dimmed_strip = [&] {
        const auto shot = test::run_command(desktop.env_prefix() + "grim -g '20,300 40x20' " +
                                            test::quote(strip));
        const auto seen = core::decode_png(test::read_bytes(strip), 1u << 20);
        if (shot.status != 0 || !seen || seen->width != 40 || seen->height != 20) return false;
        for (std::uint32_t y = 0; y < 20; ++y)
            for (std::uint32_t x = 0; x < 40; ++x)
                if (page_rgb(*seen, x, y) !=
                    overlay_dimmed(test::WaylandScroller::page_pixel(20 + static_cast<int>(x),
                                                                     300 + static_cast<int>(y))))
                    return false;
        return true;
    };
    ASSERT_TRUE(test::have_tool("grim")) << "grim is not installed (Debian grim)";
    ASSERT_TRUE(
        test::poll_until(dimmed_strip, std::chrono::milliseconds(100), std::chrono::seconds(60)))
        << "the overlay's frame never came on the screen";
    // 100..399 and 60..419, both ends included: 300 x 360 of the window's 640 x 480.
    for (const char* step : {"move 100 60", "down", "move 250 200", "move 399 419", "up"})
        ASSERT_TRUE(mouse.send(step)) << step;
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    const std::string log = program.log_text();
    EXPECT_NE(log.find("virtual pointer: the wheel turns through the seat's own pointer"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("takes no wheel turn"), std::string::npos) << log;

    // The page under the area from the window's first picture to its last: rows 60 .. kPage -
    // 480 + 419 of the page, columns 100 .. 399.
    constexpr int kTop = 60, kLeft = 100, kW = 300, kH = 360;
    const std::uint32_t want_h = test::WaylandScroller::kPage - 480 + kH;
    ASSERT_EQ(png->width, static_cast<std::uint32_t>(kW));
    ASSERT_EQ(png->height, want_h) << "the stitched page is not the window's whole page; the log:\n"
                                   << log;
    std::size_t wrong = 0;
    std::int64_t first_wrong = -1;
    for (std::uint32_t y = 0; y < png->height; ++y)
        for (std::uint32_t x = 0; x < png->width; ++x) {
            const bool bad = page_rgb(*png, x, y) !=
                             test::WaylandScroller::page_pixel(kLeft + static_cast<int>(x),
                                                               kTop + static_cast<int>(y));
            if (bad && first_wrong < 0) first_wrong = y;
            wrong += bad;
        }
    EXPECT_EQ(wrong, 0u) << "pixels of the stitched page that differ from the window's page, "
                            "the first in row "
                         << first_wrong;
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
