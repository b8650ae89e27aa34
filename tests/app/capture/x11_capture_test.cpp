// The program on a real X server, as a user runs it: `zarvelle capture region` on a private Xvfb
// with another program's windows of known pixels shows the selection overlay over the whole
// screen, an xdotool drag saves exactly that region of the screen as a PNG, and a click on the
// other program's window saves exactly that window. Started for the tray, the region hotkey
// followed at once by a button press and 50 ms later by the rest of the drag saves the dragged
// region: the press is sent right behind the key, before the program can have shown anything,
// and the X server holds both in order (the hotkey's grab freezes the input until the program
// takes it), so the verdict does not depend on how fast the machine is or when the overlay paints.
// The moves wait for the program's word that it holds the input.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/fake_input.h"
#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// The other program's windows: a backdrop and one window, each with a picture of its own in
// which neighbouring pixels differ, so any offset or size error shows.
struct Known {
    int x, y, w, h;
    std::uint8_t tint;
};
constexpr Known kBackdrop{0, 0, kWidth, kHeight, 0x20};
constexpr Known kWindow{430, 260, 240, 160, 0xD0};

std::uint32_t known_pixel(const Known& k, int x, int y) {
    return (std::uint32_t{k.tint} << 16) | (std::uint32_t((x * 7) & 0xFF) << 8) |
           std::uint32_t((y * 3 + x) & 0xFF);
}

// A window whose background is its picture, so the server shows it without help.
xcb_window_t known_window(test::X11Client& c, const Known& k, const char* title) {
    core::Image pixels{static_cast<std::uint32_t>(k.w), static_cast<std::uint32_t>(k.h),
                       std::vector<std::uint8_t>(std::size_t(k.w) * std::size_t(k.h) * 4)};
    for (int y = 0; y < k.h; ++y)
        for (int x = 0; x < k.w; ++x) {
            const std::uint32_t v = known_pixel(k, x, y);
            std::memcpy(pixels.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                        &v, 4);
        }
    return c.picture_window(k.x, k.y, pixels, title);
}

// What the screen shows at (x, y) with only the known windows on it.
std::uint32_t expected_screen(int x, int y) {
    if (x >= kWindow.x && x < kWindow.x + kWindow.w && y >= kWindow.y &&
        y < kWindow.y + kWindow.h) {
        return known_pixel(kWindow, x - kWindow.x, y - kWindow.y);
    }
    return known_pixel(kBackdrop, x, y);
}

// Waits (bounded) until one of our windows of `wm_class` is mapped; its geometry.
std::optional<std::array<int, 4>> wait_mapped(test::X11Client& c, std::string_view wm_class) {
    const auto w = c.wait_mapped_class(wm_class);
    return w ? c.geometry(*w) : std::nullopt;
}

std::uint32_t rgb(const core::Image& img, int x, int y) {
    const std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_XVFB(server);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
        known_window(other, kBackdrop, "Backdrop");
        window = known_window(other, kWindow, "Known window");
        const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(other.conn(), other.root(), XCB_CW_EVENT_MASK, mask);
        other.drain();
        for (int y = 0; y < kHeight; y += 37)
            for (int x = 0; x < kWidth; x += 41)
                ASSERT_EQ(other.pixel(x, y), expected_screen(x, y)) << x << "," << y;
    }

    // Starts `zarvelle capture region` and waits for its overlay.
    void start_region_capture() {
        ASSERT_TRUE(test::xdotool(server.display(), "mousemove 40 30"));
        ASSERT_TRUE(program.start({.display = server.display(), .args = {"capture", "region"}}))
            << program.error();
        const auto overlay = wait_mapped(other, "ZarvelleOverlay");
        ASSERT_TRUE(overlay) << "no overlay appeared; the log:\n" << program.log_text();
        EXPECT_EQ(*overlay, (std::array<int, 4>{0, 0, kWidth, kHeight}));
    }

    test::Xvfb server{{.width = kWidth, .height = kHeight, .extra_args = {"-br"}}};
    test::X11Client other{server.display()};
    xcb_window_t window = XCB_WINDOW_NONE;
    zv::test::SavingProgram program;
};

TEST_F(X11Capture, RegionOverlayCoversTheScreenAndADragSavesExactlyThatRegion) {
    ASSERT_NO_FATAL_FAILURE(start_region_capture());
    // The overlay paints its key bar at the top over the frozen picture of the screen, which it
    // shows in place below (the pointer is on the backdrop window, which is taken as hovered
    // and so is not dimmed).
    std::size_t painted = 0;
    const auto bar = other.screen(0, 0, kWidth, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < kWidth; ++x)
            painted += bar[std::size_t(y) * kWidth + x] != expected_screen(x, y);
    EXPECT_GT(painted, 5000u) << "no key bar at the top";
    std::size_t moved = 0;
    const auto low = other.screen(0, 450, kWidth, kHeight - 450);
    for (int y = 450; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            moved += low[std::size_t(y - 450) * kWidth + x] != expected_screen(x, y);
    EXPECT_EQ(moved, 0u) << "the frozen picture is not where the screen was";
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS")) {
        test::run_command(server.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-region-overlay.png"));
    }

    ASSERT_TRUE(test::xdotool(server.display(),
                              "mousemove 100 80 mousedown 1 mousemove 180 150 "
                              "mousemove 520 330 mouseup 1"));
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    ASSERT_EQ(png->width, 421u);  // 100..520 and 80..330, both ends included
    ASSERT_EQ(png->height, 251u);
    std::size_t wrong = 0;
    for (int y = 0; y < 251; ++y)
        for (int x = 0; x < 421; ++x) wrong += rgb(*png, x, y) != expected_screen(100 + x, 80 + y);
    EXPECT_EQ(wrong, 0u) << "pixels of the saved region that differ from the screen";
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(X11Capture, ADragMadeRightAfterTheHotkeyBeforeTheOverlayPaintsSavesThatRegion) {
    test::FakeInput user(server.display());
    ASSERT_TRUE(user.ok());
    user.move(40, 30);
    user.settle();
    ASSERT_TRUE(program.start({.display = server.display(), .args = {"--tray"}}))
        << program.error();
    const std::string registered = program.wait_for_log("hotkey Region: Registered");
    ASSERT_NE(registered.find("hotkey Region: Registered"), std::string::npos)
        << "the region hotkey was not registered; the log:\n"
        << registered;
    const auto print = user.keycode(0xFF61);  // XK_Print
    ASSERT_TRUE(print);
    // The press goes out right behind the key, on the same connection: the server takes it
    // after the key's press, while the hotkey's grab holds the input frozen, so it comes before
    // anything of the program's is on the screen however fast the machine is. The rest of the
    // drag comes 50 ms later, as a quick user's would, and once the program has said that it
    // holds the input (on a slow machine that may be later than the 50 ms).
    user.move(100, 80);
    user.tap(*print);
    user.button(1, true);
    std::this_thread::sleep_for(50ms);
    const std::string held = program.wait_for_log("pointer and keyboard held for the selection");
    ASSERT_NE(held.find("pointer and keyboard held"), std::string::npos) << held;
    user.move(180, 150);
    user.move(520, 330);
    user.button(1, false);
    user.settle();
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    ASSERT_EQ(png->width, 421u);
    ASSERT_EQ(png->height, 251u);
    std::size_t wrong = 0;
    for (int y = 0; y < 251; ++y)
        for (int x = 0; x < 421; ++x) wrong += rgb(*png, x, y) != expected_screen(100 + x, 80 + y);
    EXPECT_EQ(wrong, 0u) << "pixels of the saved region that differ from the screen";
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(X11Capture, AClickOnAWindowSavesExactlyThatWindow) {
    ASSERT_NO_FATAL_FAILURE(start_region_capture());
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 500 300 click 1"));
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    ASSERT_EQ(png->width, static_cast<std::uint32_t>(kWindow.w));
    ASSERT_EQ(png->height, static_cast<std::uint32_t>(kWindow.h));
    std::size_t wrong = 0;
    for (int y = 0; y < kWindow.h; ++y)
        for (int x = 0; x < kWindow.w; ++x) wrong += rgb(*png, x, y) != known_pixel(kWindow, x, y);
    EXPECT_EQ(wrong, 0u) << "pixels of the saved window that differ from it";
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
