// The recorded area's outline on a newcomer's XFCE desktop (xfwm4, its compositor off and on):
// the real program records a region (`zarvelle capture video`, then `capture gif`). While it
// records, the screen shows the red ring just outside the area on every side, a click on the ring
// reaches the window below it, and once the stop key ends the recording the ring is gone; no
// frame of the saved file holds a pixel of it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xfce_desktop.h"
#include "tests/support/xvfb.h"
#include "zv-desktop/recframe.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// The recorded area: a drag from (240, 180) to (519, 379), both ends included.
constexpr int kOutlineAreaX = 240, kOutlineAreaY = 180, kOutlineAreaW = 280, kOutlineAreaH = 200;

// A pixel of the ring as a screen or an encoder shows it (a video's colours move a little).
bool ring_red(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return r >= 190 && g <= 120 && b <= 120;
}

class X11RecordingOutline : public ::testing::TestWithParam<bool> {};

TEST_P(X11RecordingOutline, TheRingIsAroundTheAreaTakesNoClickAndIsInNoFrame) {
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    struct Case {
        const char* mode;
        const char* ext;
    };
    for (const Case c : {Case{"video", ".mp4"}, Case{"gif", ".gif"}}) {
        SCOPED_TRACE(c.mode);
        test::Xvfb server({.width = 800, .height = 600});
        ASSERT_XVFB(server);
        test::XfceDesktop desk(server.display(), {.compositing = GetParam()});
        ASSERT_TRUE(desk.ok()) << desk.error();
        test::X11Client screen(server.display());
        ASSERT_TRUE(screen.ok());
        screen.watch_root();
        // Another program's window below the area's top left corner and the ring there; it has
        // the keyboard focus throughout.
        const xcb_window_t other = screen.window(0, 0, 400, 300, 0xFF3060A0, "Editor", true);
        screen.focus(other);

        test::Program app;
        const fs::path shots = app.home() / "shots";
        fs::create_directories(shots);
        app.write_config(
            std::string(R"({"capture": {"showPreview": false, "includeCursor": false,)") +
            R"( "inputOverlay": {"clicks": false, "keys": false}, "videoFps": 15,)" +
            R"( "videoMaxSecs": 60, "gifMaxSecs": 60, "videoAudio": false, "videoMic": false,)" +
            R"( "videoWebcam": false}, "output": {"autoSave": true, "saveDir": ")" +
            shots.string() + R"("}})");
        ASSERT_TRUE(test::xdotool(server.display(), "mousemove 600 500"));
        ASSERT_TRUE(app.start({.display = server.display(),
                               .args = {"capture", c.mode},
                               .session_bus = desk.bus_address(),
                               .env = {{"GSETTINGS_BACKEND", "memory"}}}))
            << app.error();
        ASSERT_TRUE(screen.wait_mapped_class("ZarvelleOverlay")) << "no selection overlay\n"
                                                                 << app.log_text();
        const int right = kOutlineAreaX + kOutlineAreaW - 1,
                  bottom = kOutlineAreaY + kOutlineAreaH - 1;
        ASSERT_TRUE(test::xdotool(
            server.display(),
            fmt::format("mousemove {} {} mousedown 1 mousemove {} {} mousemove {} {} mouseup 1",
                        kOutlineAreaX, kOutlineAreaY, kOutlineAreaX + 60, kOutlineAreaY + 60, right,
                        bottom)));
        const auto frame = screen.wait_mapped_class(desktop::kRecordingFrameClass);
        ASSERT_TRUE(frame) << "no outline\n" << app.log_text();
        app.wait_for_log("recording: stop key");
        ASSERT_TRUE(screen.wait_mapped_class("ZarvelleRecordingBar")) << "no recording bar\n"
                                                                      << app.log_text();

        // Each side's middle, two pixels out (past the one-pixel gap), shows the ring; the area's
        // own edge pixels do not.
        struct Spot {
            int x, y;
            bool ring;
        };
        const Spot spots[] = {
            {kOutlineAreaX + kOutlineAreaW / 2, kOutlineAreaY - 2, true},
            {kOutlineAreaX + kOutlineAreaW / 2, bottom + 2, true},
            {kOutlineAreaX - 2, kOutlineAreaY + kOutlineAreaH / 2, true},
            {right + 2, kOutlineAreaY + kOutlineAreaH / 2, true},
            {kOutlineAreaX + kOutlineAreaW / 2, kOutlineAreaY, false},
            {kOutlineAreaX, kOutlineAreaY + kOutlineAreaH / 2, false},
            {right, kOutlineAreaY + kOutlineAreaH / 2, false},
            {kOutlineAreaX + kOutlineAreaW / 2, bottom, false},
        };
        const auto red_at = [&](int x, int y) {
            const std::uint32_t v = screen.pixel(x, y);
            return ring_red(std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v));
        };
        const auto shown = [&] {
            for (const Spot& s : spots)
                if (red_at(s.x, s.y) != s.ring) return false;
            return true;
        };
        EXPECT_TRUE(test::poll_until(shown)) << fmt::format(
            "the ring's spots: top {:06x} bottom {:06x} left {:06x} right {:06x}",
            screen.pixel(spots[0].x, spots[0].y), screen.pixel(spots[1].x, spots[1].y),
            screen.pixel(spots[2].x, spots[2].y), screen.pixel(spots[3].x, spots[3].y));
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
            test::run_command(
                server.env_prefix() + "import -window root " +
                test::quote(fs::path(keep) / fmt::format("x11-outline-{}-{}.png", c.mode,
                                                         GetParam() ? "on" : "off")));

        // A click on the ring's top band, over the other window, reaches that window.
        ASSERT_TRUE(test::xdotool(
            server.display(),
            fmt::format("mousemove {} {} click 1", kOutlineAreaX + 20, kOutlineAreaY - 3)));
        const auto press = screen.wait_button_press(other);
        EXPECT_TRUE(press) << "the click on the ring did not reach the window below it";

        screen.focus(other);
        ASSERT_TRUE(test::xdotool(server.display(), "key --delay 0 Escape"));
        const std::string saved = app.wait_for_log("recording saved");
        ASSERT_NE(saved.find("recording saved"), std::string::npos) << saved;
        EXPECT_TRUE(test::poll_until([&] { return !red_at(spots[0].x, spots[0].y); }))
            << "the ring outlived the recording";
        const auto file = test::wait_in_folder<fs::path>(
            shots, [&](const fs::path& p) -> std::optional<fs::path> {
                if (p.extension() == c.ext) return p;
                return std::nullopt;
            });
        ASSERT_TRUE(file) << "no recording in " << shots;

        // Every frame as FFmpeg decodes it: the area's size, and not one pixel of the ring.
        const fs::path raw = app.home() / "frames.rgb";
        const auto decoded = test::run_command("ffmpeg -v error -i " + test::quote(*file) +
                                               " -f rawvideo -pix_fmt rgb24 " + test::quote(raw));
        ASSERT_EQ(decoded.status, 0) << decoded.out;
        const auto bytes = test::read_bytes(raw);
        const std::size_t frame_bytes = std::size_t(kOutlineAreaW) * kOutlineAreaH * 3;
        ASSERT_GE(bytes.size(), frame_bytes);
        EXPECT_EQ(bytes.size() % frame_bytes, 0u) << "frames of another size";
        std::size_t red = 0;
        for (std::size_t i = 0; i + 2 < bytes.size(); i += 3)
            red += ring_red(bytes[i], bytes[i + 1], bytes[i + 2]);
        EXPECT_EQ(red, 0u) << "pixels of the ring in " << bytes.size() / frame_bytes
                           << " recorded frames";
        std::printf("[ %s ] %zu frames, %zu ring pixels in them\n", c.mode,
                    bytes.size() / frame_bytes, red);
        EXPECT_EQ(app.stop(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Compositor, X11RecordingOutline, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace zv::app
