// The wlroots screen copy behind our display on headless sway, over another program's window
// that changes only when told (the tests' scrolled page, full-screen, a wheel notch at a time):
// a still grab shows the window as it is once its change is on the screen, however closely it
// follows the grab before it. A grab close after another must not take the picture a stream
// kept from before the change (the compositor sends a stream's next copy only at its next
// frame, after the grab has returned); only a moving capture, which holds the stream open, takes
// a stream's pictures.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/display.h"
#include "platform/wayland/screencopy.h"
#include "tests/support/wayland_session.h"

namespace zv::platform::wayland {
namespace {

// The pixels of `still` unlike the page from row `offset` down, but near the bottom-right
// corner, where the compositor draws the pointer's tip into its copies.
std::size_t unlike_page(const core::Image& still, int offset) {
    constexpr std::uint32_t kPointer = 32;
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < still.height; ++y)
        for (std::uint32_t x = 0; x < still.width; ++x) {
            if (x + kPointer >= still.width && y + kPointer >= still.height) continue;
            const std::uint8_t* p = still.pixel(x, y);
            const std::uint32_t rgb =
                (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
            wrong += rgb != (test::WaylandScroller::page_pixel(static_cast<int>(x),
                                                               offset + static_cast<int>(y)) &
                             0xFFFFFFu);
        }
    return wrong;
}

TEST(WaylandScreencopy, AStillShowsTheScreenAsItIsHoweverCloseItFollowsTheGrabBefore) {
    test::WaylandSession desktop;
    ASSERT_WAYLAND(desktop);
    test::WaylandScroller page(desktop);
    ASSERT_TRUE(page.ok()) << page.error() << "\n" << desktop.logs();
    auto conn = WaylandConnection::open(desktop.wayland_display());
    ASSERT_TRUE(conn) << "no compositor";
    auto frames = Screencopy::open(**conn);
    ASSERT_TRUE(frames) << "the compositor offers no screen copy";
    InputState input;
    WaylandDisplay display(**conn, nullptr, input, std::move(frames));
    const Rect screen = display.virtual_screen();
    auto still = display.allocate(static_cast<std::uint32_t>(screen.w),
                                  static_cast<std::uint32_t>(screen.h));
    ASSERT_TRUE(still);
    // The wheel turns over the page at the screen's corner, where the pointer hides.
    display.set_cursor_pos(Point{screen.w - 1, screen.h - 1});

    ASSERT_TRUE(display.grab(screen, *still));
    ASSERT_EQ(unlike_page(*still, 0), 0u) << "the first still is not the page's top";
    for (int notch = 1; notch <= 6; ++notch) {
        SCOPED_TRACE(notch);
        // A still, the page moved a notch down, and at once the next still.
        ASSERT_TRUE(display.grab(screen, *still));
        display.inject_wheel(-kWheelNotch, false);
        const int offset = notch * test::WaylandScroller::kStep;
        ASSERT_EQ(page.next_line(), "offset " + std::to_string(offset) + "\n")
            << "the page did not scroll";
        ASSERT_TRUE(display.grab(screen, *still));
        EXPECT_EQ(unlike_page(*still, offset), 0u)
            << "pixels of the still unlike the page as it shows now";
    }
}

}  // namespace
}  // namespace zv::platform::wayland
