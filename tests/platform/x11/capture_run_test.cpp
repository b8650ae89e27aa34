// The capture runs of the simulated desktop's table, on a real X server: the same rows, where
// they apply, with the X11 backend under Xvfb. Two logical monitors of different DPI
// (xrandr --setmonitor), another program's two windows of seeded noise with the window
// manager's hints a desktop keeps, and the user's input through xdotool once the overlay is on
// the screen. Each run ends with one final event, its image equal to the screen at the captured
// rectangle, and writes the last region back only for region captures.

#include "zv-desktop/capture_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/backend.h"
#include "tests/support/capture_run_table.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/text.h"

namespace zv::platform::x11 {
namespace {

using core::CaptureMode;
using core::CaptureModeValue;
using core::CaptureSource;
using core::CoreError;
using core::OverlayAction;
using test::X11Client;

using namespace test::capture_runs;

// Another program whose process the windows name (its executable is what a window's source
// names).
struct OtherProcess {
    pid_t pid = -1;
    OtherProcess() {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OtherProcess() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// The screen as one server holds it for the whole table.
struct Screen {
    test::Xvfb xvfb{{.width = 3200, .height = 1080, .extra_args = {"-br"}}};
    std::string error;
    OtherProcess other;
    Screen() {
        if (!xvfb.ok()) return;
        // 1920 px on 508 mm is 96 DPI, 1280 px on 271 mm 120 DPI; the first is the primary.
        for (const char* cmd : {"xrandr --setmonitor '*DP-1' 1920/508x1080/286+0+0 screen",
                                "xrandr --setmonitor DP-2 1280/271x1024/217+1920+0 none"}) {
            const auto r = test::run_command(xvfb.env_prefix() + cmd);
            if (r.status != 0) error += std::string(cmd) + ": " + r.out;
        }
    }
};

Screen& screen() {
    static Screen s;
    return s;
}

// One run: the other program's windows, the backend, the settings and what the run reported.
struct RunRig {
    X11Client client{screen().xvfb.display()};
    xcb_window_t editor = XCB_WINDOW_NONE;
    xcb_window_t terminal = XCB_WINDOW_NONE;
    desktop::ServiceSettings settings;
    std::string input;  // xdotool's commands once the overlay is shown; empty: none needed

    RunRig() {
        const auto pid = static_cast<std::uint32_t>(screen().other.pid);
        editor = client.window({.x = 100,
                                .y = 100,
                                .w = 800,
                                .h = 600,
                                .pixels = test::noise_image(800, 600, 1),
                                .title = "Editor",
                                .instance = "editor",
                                .class_name = "EditorWindow",
                                .pid = pid,
                                .wm_state = true});
        terminal = client.window({.x = 500,
                                  .y = 300,
                                  .w = 800,
                                  .h = 600,
                                  .pixels = test::noise_image(800, 600, 2),
                                  .title = "Terminal",
                                  .instance = "term",
                                  .class_name = "TermWindow",
                                  .pid = pid,
                                  .wm_state = true});
        stacking({editor, terminal});
        activate(terminal);
        pointer({40, 30});
        settings.overlay.hint = "Drag to select";
        settings.overlay.detect_windows = true;
    }
    void stacking(const std::vector<std::uint32_t>& bottom_first) {
        client.set_cardinals(client.root(), client.atom("_NET_CLIENT_LIST_STACKING"),
                             XCB_ATOM_WINDOW, bottom_first);
    }
    void activate(xcb_window_t w) {
        client.set_cardinals(client.root(), client.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                             {w});
    }
    void pointer(core::Point p) {
        ASSERT_TRUE(
            test::xdotool(screen().xvfb.display(), fmt::format("mousemove {} {}", p.x, p.y)));
    }
    void place(xcb_window_t w, Rect r) {
        const std::uint32_t values[] = {
            static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
            static_cast<std::uint32_t>(r.w), static_cast<std::uint32_t>(r.h)};
        xcb_configure_window(client.conn(), w,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        client.sync();
    }
    void drag(core::Point from, core::Point to) {
        input = fmt::format("mousemove {} {} mousedown 1 mousemove {} {} mousemove {} {} mouseup 1",
                            from.x, from.y, (from.x + to.x) / 2, (from.y + to.y) / 2, to.x, to.y);
    }
    void click(core::Point p) { input = fmt::format("mousemove {} {} click 1", p.x, p.y); }
    void key(const char* name) { input += std::string(input.empty() ? "" : " ") + "key " + name; }

    // The table's steps on this desktop (tests/support/capture_run_table.h).
    void move(core::Point p) { input = fmt::format("mousemove {} {}", p.x, p.y); }
    void escape() { key("Escape"); }
    void enter() { key("Return"); }
    void focus_desktop() { activate(XCB_WINDOW_NONE); }
    void own_window_in_front() {
        const xcb_window_t own = client.window({.x = 200,
                                                .y = 200,
                                                .w = 200,
                                                .h = 200,
                                                .title = "Zarvelle",
                                                .pid = static_cast<std::uint32_t>(::getpid()),
                                                .wm_state = true});
        stacking({editor, terminal, own});
        activate(own);
    }
    void place_terminal(Rect r) { place(terminal, r); }
    static CaptureSource terminal_source() {
        return CaptureSource::window("Terminal", "sleep", "TermWindow");
    }
};

// The screen's pixels of `r` as a grab gives them: BGRA, alpha 255.
core::Image screen_image(X11Client& c, Rect r) {
    const auto px = c.screen(r.x, r.y, r.w, r.h);
    core::Image img;
    img.width = static_cast<std::uint32_t>(r.w);
    img.height = static_cast<std::uint32_t>(r.h);
    img.data.resize(px.size() * 4);
    for (std::size_t i = 0; i < px.size(); ++i) {
        img.data[i * 4] = static_cast<std::uint8_t>(px[i]);
        img.data[i * 4 + 1] = static_cast<std::uint8_t>(px[i] >> 8);
        img.data[i * 4 + 2] = static_cast<std::uint8_t>(px[i] >> 16);
        img.data[i * 4 + 3] = 255;
    }
    return img;
}

TEST(X11CaptureRun, EveryModeEndsWithOneFinalEventAsOnTheSimulatedDesktop) {
    ASSERT_XVFB(screen().xvfb);
    ASSERT_EQ(screen().error, "");
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is needed (Debian package xdotool)";
    test::ScratchDir scratch;
    for (const Case<RunRig>& c : shared_cases<RunRig>()) {
        SCOPED_TRACE(c.name);
        RunRig run;
        c.setup(run);
        const std::optional<Rect> last_before = run.settings.last_region;
        const core::Image before = screen_image(run.client, kScreen);

        auto conn = X11Connection::open(screen().xvfb.display());
        ASSERT_TRUE(conn) << core::format_core_error(conn.error());
        X11Backend backend(std::move(*conn), scratch.path() / "registry.json",
                           scratch.path() / "trash");
        const Platform p = backend.platform();
        auto queue = backend.clock.make_queue();
        desktop::ServiceSettingsSlot slot(run.settings);
        std::vector<core::CaptureEvent> events;
        const desktop::CaptureCallback callback = [&](core::CaptureEvent e) {
            events.push_back(std::move(e));
        };
        desktop::CaptureRunOptions options;
        options.fonts = [](const core::FontSpec&) { return core::make_block_font(); };

        // The user acts once the overlay is on the screen.
        X11Client watcher(screen().xvfb.display());
        watcher.watch_root();
        std::thread user;
        if (!run.input.empty()) {
            user = std::thread([&] {
                const auto overlay = watcher.wait_mapped([&](xcb_window_t w) {
                    return watcher.text_property(w, "WM_CLASS").find("Zarvelle") !=
                           std::string::npos;
                });
                // Without an overlay nothing would end the run: Esc reaches it all the same.
                const std::string display = screen().xvfb.display();
                EXPECT_TRUE(test::xdotool(display, overlay ? run.input : "key Escape"));
            });
        }
        desktop::run_capture(desktop::CaptureRequest{0, backend.clock.now(), c.mode},
                             desktop::CaptureRunContext{p, *queue, slot, callback}, options);
        if (user.joinable()) user.join();
        check_final_event(events, before, c.expect, last_before, slot.snapshot().last_region);
    }
}

}  // namespace
}  // namespace zv::platform::x11
