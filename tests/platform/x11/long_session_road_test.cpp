// A long session on the user's road, with WebKitGTK's and GTK's criticals fatal
// (G_DEBUG=fatal-criticals, so a script sent to a view that is gone ends the program): the real
// program on a private Xvfb and session bus, 200 `zarvelle capture fullscreen` from second
// copies (each showing the preview card), the viewer opened on a file and History opened from
// the tray and both closed by the window manager's close request, then a step recording of three
// clicks started and stopped from the tray. The program runs through it all and ends with 0.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

constexpr int kLongSessionCaptures = 200;
constexpr int kLongSessionWindowRoundEvery = 50;  // the viewer and History opened and closed
// The tray menu's entries (see app/tray.cpp): the step recorder, History, Exit.
constexpr std::size_t kLongSessionStepsEntry = 18;  // in the recording submenu
constexpr std::size_t kLongSessionHistoryEntry = 20;
constexpr std::size_t kLongSessionExitEntry = 41;

const fs::path kLongSessionCloser =
    fs::path(ZV_BINARY_DIR) / "tests" / "shell" / "x11_close_request";

TEST(X11LongSessionRoad, CapturesViewerHistoryAndAStepRecordingRunWithoutACritical) {
    ASSERT_TRUE(test::have_tool("convert")) << "convert is needed (Debian package imagemagick)";
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is needed (Debian package xdotool)";
    ASSERT_TRUE(fs::exists(kLongSessionCloser)) << kLongSessionCloser << " is not built";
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
    ASSERT_TRUE(app.start({.display = x.display(),
                           .args = {"--tray"},
                           .session_bus = bus.address(),
                           .env = {{"G_DEBUG", "fatal-criticals"},
                                   {"GSETTINGS_BACKEND", "memory"},
                                   {"NO_AT_BRIDGE", "1"},
                                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                   {"ZV_STEPS_ACCEPT_INJECTED", "1"}},
                           .test_transport = true}))
        << app.error();
    ASSERT_TRUE(test::spin_until([&] { return !watcher.items.empty(); }, 60s))
        << "the program's item never registered\n"
        << app.log_text();
    const auto item = watcher.items[0];
    auto props = test::item_properties(watcher.conn, item);
    const std::string menu = props["Menu"];
    test::wait_for_menu(watcher.conn, item.sender, menu);
    const std::vector<test::Entry> entries = test::read_menu(watcher.conn, item.sender, menu);
    ASSERT_GT(entries.size(), kLongSessionExitEntry);
    ASSERT_EQ(entries[kLongSessionHistoryEntry].label, "History");
    ASSERT_EQ(entries[kLongSessionExitEntry].label, "Exit");
    const auto running = [&] { return !app.wait_exit(0s).has_value(); };

    const fs::path picture = app.home() / "cwd" / "picture.png";
    ASSERT_EQ(
        test::run_command("convert -size 320x200 gradient:#2563eb-#f59e0b " + test::quote(picture))
            .status,
        0);
    // A window of the program with the role, once it is mapped; closed as the window manager's
    // close button closes it.
    const auto close_role = [&](const std::string& role) {
        const auto w = screen.wait_mapped(
            [&](xcb_window_t id) { return screen.text_property(id, "WM_WINDOW_ROLE") == role; });
        if (!w) return false;
        return test::run_command(x.env_prefix() + test::quote(kLongSessionCloser) + " " +
                                 std::to_string(*w))
                   .status == 0;
    };

    for (int i = 1; i <= kLongSessionCaptures; ++i) {
        ASSERT_EQ(app.run_second({"capture", "fullscreen"}), 0) << "capture " << i;
        ASSERT_TRUE(running()) << "the program ended after capture " << i << "\n" << app.log_text();
        if (i % kLongSessionWindowRoundEvery != 0) continue;
        ASSERT_EQ(app.run_second({picture.string()}), 0);
        EXPECT_TRUE(close_role("viewer")) << "the viewer after capture " << i;
        test::click(watcher.conn, item.sender, menu, entries[kLongSessionHistoryEntry].id);
        EXPECT_TRUE(close_role("main")) << "History after capture " << i;
        ASSERT_TRUE(running()) << app.log_text();
    }

    // The step recording: started from the tray, three clicks on the desktop (xdotool's input
    // counts with the test switch), each a step, stopped again.
    test::click(watcher.conn, item.sender, menu, entries[kLongSessionStepsEntry].id);
    app.wait_for_log("steps: recording started");
    int clicks = 0;
    for (const char* at : {"200 200", "600 300", "900 600"}) {
        ASSERT_TRUE(test::xdotool(x.display(), std::string("mousemove ") + at + " click 1"));
        ++clicks;
        const std::string want = "\"uid\"";
        EXPECT_TRUE(test::spin_until(
            [&] {
                const std::string state = app.invoke("steps_state");
                std::size_t n = 0;
                for (auto p = state.find(want); p != std::string::npos; p = state.find(want, p + 1))
                    ++n;
                return n >= static_cast<std::size_t>(clicks);
            },
            60s))
            << "step " << clicks << ": " << app.invoke("steps_state");
    }
    test::click(watcher.conn, item.sender, menu, entries[kLongSessionStepsEntry].id);
    const std::string log = app.wait_for_log("steps: recording stopped");
    EXPECT_NE(log.find("steps: recording stopped"), std::string::npos) << log;
    ASSERT_TRUE(running()) << app.log_text();
    EXPECT_EQ(log.find("its view is gone"), std::string::npos) << log;

    test::click(watcher.conn, item.sender, menu, entries[kLongSessionExitEntry].id);
    const auto code = app.wait_exit();
    ASSERT_TRUE(code) << "the program did not end after Exit\n" << app.log_text();
    EXPECT_EQ(*code, 0) << app.log_text();
}

}  // namespace
}  // namespace zv::platform::x11
