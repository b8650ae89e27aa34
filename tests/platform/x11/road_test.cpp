// The user's road on X: the real program started under a private Xvfb with a private home, as
// the README starts it. A hotkey sent with xdotool reaches the capture service and the capture
// lands; a combination another program grabbed first is reported in use, by name.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/x11/keys.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

TEST(X11Road, AHotkeySentWithXdotoolTakesAFullScreenCapture) {
    test::Xvfb x({.width = 1024, .height = 768});
    ASSERT_XVFB(x);
    test::Program app;
    ASSERT_TRUE(app.start({.display = x.display(), .args = {"--tray"}})) << app.error();
    std::string log = app.wait_for_log("hotkey Fullscreen: Registered");
    ASSERT_NE(log.find("hotkey Fullscreen: Registered"), std::string::npos) << log;
    EXPECT_NE(log.find("desktop backend x11"), std::string::npos) << log;

    const auto sent = test::run_command(x.env_prefix() + "xdotool key ctrl+Print");
    ASSERT_EQ(sent.status, 0) << sent.out;
    log = app.wait_for_log("perf mode=Fullscreen 1024x768");
    EXPECT_NE(log.find("perf mode=Fullscreen 1024x768"), std::string::npos) << log;
    EXPECT_EQ(app.stop(), 0);
}

TEST(X11Road, ACombinationAnotherProgramHoldsIsReportedInUseByName) {
    test::Xvfb x({.width = 800, .height = 600});
    ASSERT_XVFB(x);
    test::X11Client other(x.display());
    ASSERT_TRUE(other.ok());
    // Another program holds Ctrl+PrintScreen (the full-screen slot) in every lock state.
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(other.conn());
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, *keysym_of_key(kKeyPrintScreen));
    ASSERT_TRUE(codes && codes[0] != XCB_NO_SYMBOL);
    const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                   XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};
    for (const std::uint16_t lock : locks)
        ASSERT_TRUE(
            other.grab_key(codes[0], static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | lock)));
    std::free(codes);
    xcb_key_symbols_free(syms);

    test::Program app;
    ASSERT_TRUE(app.start({.display = x.display(), .args = {"--tray"}})) << app.error();
    const std::string log = app.wait_for_log("hotkey Fullscreen: InUse");
    EXPECT_NE(log.find("hotkey Fullscreen: InUse"), std::string::npos) << log;
    EXPECT_NE(log.find("hotkey Fullscreen: Ctrl+PrintScreen is in use by another program"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("hotkey Region: Registered"), std::string::npos) << log;
    EXPECT_EQ(app.stop(), 0);
}

}  // namespace
}  // namespace zv::platform::x11
