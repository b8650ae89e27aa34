// The capture runs of the simulated desktop's table, on a real X server: the same rows, where
// they apply, with the X11 backend under Xvfb. Two logical monitors of different DPI
// (xrandr --setmonitor), another program's two windows of seeded noise with the window
// manager's hints a desktop keeps, and the user's input through xdotool once the overlay is on
// the screen. Each run ends with one final event, its image equal to the screen at the captured
// rectangle, and writes the last region back only for region captures.

#include "zv-core/desktop/capture_run.h"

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

constexpr Rect kMain{0, 0, 1920, 1080};
constexpr Rect kSide{1920, 0, 1280, 1024};
constexpr Rect kScreen{0, 0, 3200, 1080};
constexpr Rect kTerminal{500, 300, 800, 600};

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

enum class Final { Image, Failed, Cancelled };

struct Expect {
    Final kind = Final::Image;
    Rect rect;
    CaptureSource source;
    CaptureModeValue mode;
    std::optional<std::uint64_t> monitor;
    OverlayAction action = OverlayAction::None;
    std::optional<CoreError> error;
    bool sets_last_region = false;
};

Expect image(Rect r, CaptureSource s, CaptureModeValue m, std::optional<std::uint64_t> mon,
             bool last = false, OverlayAction a = OverlayAction::None) {
    return Expect{Final::Image, r, std::move(s), m, mon, a, std::nullopt, last};
}
Expect failed(CaptureModeValue m, CoreError e) {
    return Expect{Final::Failed, {}, {}, m, {}, {}, std::move(e), false};
}
Expect cancelled(CaptureModeValue m) {
    return Expect{Final::Cancelled, {}, {}, m, {}, {}, {}, false};
}

CaptureSource terminal_source() { return CaptureSource::window("Terminal", "sleep", "TermWindow"); }

struct Case {
    const char* name;
    CaptureModeValue mode;
    std::function<void(RunRig&)> setup;
    Expect expect;
};

// The rows of the simulated desktop's table that an X server can play: the same names, the same
// screens and windows, the same answers.
const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"Region: a drag", CaptureMode::Region,
         [](RunRig& r) {
             r.drag({10, 10}, {19, 14});
         },
         image({10, 10, 10, 5}, CaptureSource::region(), CaptureMode::Region, 0, true)},
        {"Region: Esc", CaptureMode::Region, [](RunRig& r) { r.key("Escape"); },
         cancelled(CaptureMode::Region)},
        {"Region: a click on a window gives the window, not a last region", CaptureMode::Region,
         [](RunRig& r) {
             r.click({600, 400});
         },
         image(kTerminal, terminal_source(), CaptureMode::Region, 0)},
        {"ActiveWindow: the foreground window", CaptureMode::ActiveWindow, [](RunRig&) {},
         image(kTerminal, terminal_source(), CaptureMode::ActiveWindow, 0)},
        {"ActiveWindow: partly off-screen is clipped to the screens", CaptureMode::ActiveWindow,
         [](RunRig& r) {
             r.place(r.terminal, {-100, 50, 500, 250});
         },
         image({0, 50, 400, 250}, terminal_source(), CaptureMode::ActiveWindow, 0)},
        {"ActiveWindow: our own window in front gives the monitor under the pointer",
         CaptureMode::ActiveWindow,
         [](RunRig& r) {
             const xcb_window_t own =
                 r.client.window({.x = 200,
                                  .y = 200,
                                  .w = 200,
                                  .h = 200,
                                  .title = "Zarvelle",
                                  .pid = static_cast<std::uint32_t>(::getpid()),
                                  .wm_state = true});
             r.stacking({r.editor, r.terminal, own});
             r.activate(own);
             r.pointer({2500, 500});
         },
         image(kSide, CaptureSource::monitor(1), CaptureMode::ActiveWindow, 1)},
        {"ActiveWindow: the desktop in front gives the monitor under the pointer",
         CaptureMode::ActiveWindow,
         [](RunRig& r) {
             r.activate(XCB_WINDOW_NONE);
             r.pointer({100, 100});
         },
         image(kMain, CaptureSource::monitor(0), CaptureMode::ActiveWindow, 0)},
        {"Fullscreen: the monitor under the pointer", CaptureMode::Fullscreen,
         [](RunRig& r) {
             r.pointer({2000, 900});
         },
         image(kSide, CaptureSource::monitor(1), CaptureMode::Fullscreen, 1)},
        {"Fullscreen: a pointer off every monitor takes the nearest", CaptureMode::Fullscreen,
         [](RunRig& r) {
             r.pointer({3000, 1070});
         },
         image(kSide, CaptureSource::monitor(1), CaptureMode::Fullscreen, 1)},
        {"Monitor(1): the second in sorted order", CaptureModeValue::monitor(1), [](RunRig&) {},
         image(kSide, CaptureSource::monitor(1), CaptureModeValue::monitor(1), 1)},
        {"Monitor(0)", CaptureModeValue::monitor(0), [](RunRig&) {},
         image(kMain, CaptureSource::monitor(0), CaptureModeValue::monitor(0), 0)},
        {"Monitor(2) with two monitors fails", CaptureModeValue::monitor(2), [](RunRig&) {},
         failed(CaptureModeValue::monitor(2), CoreError::capture("monitor 2 not found"))},
        {"AllMonitors: the virtual screen, no monitor", CaptureMode::AllMonitors, [](RunRig&) {},
         image(kScreen, CaptureSource::all_monitors(), CaptureMode::AllMonitors, std::nullopt)},
        {"LastRegion: a stored region partly outside is clipped", CaptureMode::LastRegion,
         [](RunRig& r) {
             r.settings.last_region = Rect{3100, 900, 400, 400};
         },
         image({3100, 900, 100, 180}, CaptureSource::region(), CaptureMode::LastRegion, 1, true)},
        {"LastRegion: none stored opens the overlay and the capture is a Region",
         CaptureMode::LastRegion,
         [](RunRig& r) {
             r.drag({10, 10}, {19, 14});
         },
         image({10, 10, 10, 5}, CaptureSource::region(), CaptureMode::Region, 0, true)},
        {"LastRegion: one wholly outside opens the overlay", CaptureMode::LastRegion,
         [](RunRig& r) {
             r.settings.last_region = Rect{5000, 5000, 10, 10};
             r.drag({20, 20}, {29, 29});
         },
         image({20, 20, 10, 10}, CaptureSource::region(), CaptureMode::Region, 0, true)},
        {"FixedSize: starts with the first size", CaptureMode::FixedSize,
         [](RunRig& r) {
             r.settings.overlay.fixed_sizes = {{300, 250}};
             r.click({5, 5});
         },
         image({5, 5, 300, 250}, CaptureSource::region(), CaptureMode::FixedSize, 0, true)},
        {"Text: Enter over a window carries the Text action", CaptureMode::Text,
         [](RunRig& r) {
             r.input = "mousemove 600 400";
             r.key("Return");
         },
         image(kTerminal, terminal_source(), CaptureMode::Text, 0, false, OverlayAction::Text)},
        {"Text: a drag becomes the last region", CaptureMode::Text,
         [](RunRig& r) {
             r.drag({40, 40}, {59, 49});
         },
         image({40, 40, 20, 10}, CaptureSource::region(), CaptureMode::Text, 0, true,
               OverlayAction::Text)},
        {"Color: Esc without picking is only a cancel", CaptureMode::Color,
         [](RunRig& r) { r.key("Escape"); }, cancelled(CaptureMode::Color)},
        {"Gif without a recorder fails", CaptureMode::Gif, [](RunRig&) {},
         failed(CaptureMode::Gif, CoreError::capture("recording is not available"))},
    };
    return kCases;
}

void check(const std::vector<core::CaptureEvent>& events, const core::Image& before,
           const Expect& want, std::optional<Rect> last_before, std::optional<Rect> last) {
    ASSERT_EQ(events.size(), 1u) << "one final event";
    const core::CaptureEvent& ev = events.back();
    switch (want.kind) {
        case Final::Image: {
            const auto* got = std::get_if<core::ImageCaptured>(&ev);
            ASSERT_TRUE(got) << "event index " << ev.index();
            const core::CapturedImage& img = got->image;
            EXPECT_EQ(img.rect, want.rect);
            EXPECT_EQ(img.source, want.source);
            EXPECT_EQ(img.mode, want.mode);
            EXPECT_EQ(img.monitor, want.monitor);
            EXPECT_EQ(img.action, want.action);
            EXPECT_EQ(img.notice, std::nullopt);
            const auto expected = core::crop_view(before.view(), want.rect);
            ASSERT_TRUE(expected.has_value());
            EXPECT_TRUE(img.image == *expected) << "the screen at the rectangle";
            break;
        }
        case Final::Failed: {
            const auto* got = std::get_if<core::CaptureFailed>(&ev);
            ASSERT_TRUE(got) << "event index " << ev.index();
            EXPECT_EQ(got->mode, want.mode);
            EXPECT_EQ(got->error, *want.error);
            break;
        }
        case Final::Cancelled: {
            const auto* got = std::get_if<core::CaptureCancelled>(&ev);
            ASSERT_TRUE(got) << "event index " << ev.index();
            EXPECT_EQ(got->mode, want.mode);
            break;
        }
    }
    EXPECT_EQ(last, want.sets_last_region ? std::optional<Rect>(want.rect) : last_before);
    EXPECT_FALSE(desktop::capture_running());
}

TEST(X11CaptureRun, EveryModeEndsWithOneFinalEventAsOnTheSimulatedDesktop) {
    ASSERT_XVFB(screen().xvfb);
    ASSERT_EQ(screen().error, "");
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is needed (Debian package xdotool)";
    test::ScratchDir scratch;
    for (const Case& c : cases()) {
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
        check(events, before, c.expect, last_before, slot.snapshot().last_region);
    }
}

}  // namespace
}  // namespace zv::platform::x11
