// The recording's stop key on the user's road: the real program on a private Xvfb records a
// region (`zarvelle capture video`, then `capture gif`) while another program's window has the
// keyboard focus, as it has while the user records it; one press of Esc there ends the recording,
// which is saved. The time from the press to the saved file is printed; what is asserted is that
// the key ended it (the recording would otherwise run its full minute).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(X11StopKeyRoad, EscEndsARecordingWhileAnotherWindowHasTheFocus) {
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    struct Case {
        const char* mode;
        const char* ext;
        const char* ended;
    };
    const Case cases[] = {
        {"video", ".mp4", "video: the stop key ends it"},
        {"gif", ".gif", "gif: the stop key ends it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        test::Xvfb x({.width = 800, .height = 600, .extra_args = {"-br"}});
        ASSERT_XVFB(x);
        test::X11Client screen(x.display());
        ASSERT_TRUE(screen.ok());
        screen.watch_root();
        // Another program's window, which has the keyboard focus throughout.
        const xcb_window_t other = screen.window(0, 0, 300, 200, 0xFF3060A0, "Editor", true);
        screen.focus(other);

        test::Program app;
        const fs::path shots = app.home() / "shots";
        fs::create_directories(shots);
        app.write_config(std::string(R"({"capture": {"showPreview": false, "videoFps": 15,)") +
                         R"( "videoMaxSecs": 60, "gifMaxSecs": 60, "videoAudio": false,)" +
                         R"( "videoMic": false, "videoWebcam": false},)" +
                         R"( "output": {"autoSave": true, "saveDir": ")" + shots.string() +
                         R"("}})");
        ASSERT_TRUE(test::xdotool(x.display(), "mousemove 400 300"));
        ASSERT_TRUE(app.start({.display = x.display(), .args = {"capture", c.mode}}))
            << app.error();
        ASSERT_TRUE(screen.wait_mapped_class("ZarvelleOverlay")) << "no selection overlay\n"
                                                                 << app.log_text();
        ASSERT_TRUE(test::xdotool(x.display(),
                                  "mousemove 440 280 mousedown 1 mousemove 500 350 "
                                  "mousemove 679 479 mouseup 1"));
        // The recording has begun once its stop key is taken and its bar shows.
        app.wait_for_log("recording: stop key");
        ASSERT_TRUE(screen.wait_mapped_class("ZarvelleRecordingBar")) << "no recording bar\n"
                                                                      << app.log_text();
        screen.focus(other);
        // One press and release, as quick as a tap.
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::xdotool(x.display(), "key --delay 0 Escape"));
        const std::string saved = app.wait_for_log("recording saved");
        std::printf("[ %s ] saved %lld ms after Esc\n", c.mode,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - pressed)
                                               .count()));
        ASSERT_NE(saved.find("recording saved"), std::string::npos) << saved;
        const auto file = test::wait_in_folder<fs::path>(
            shots, [&](const fs::path& p) -> std::optional<fs::path> {
                if (p.extension() == c.ext) return p;
                return std::nullopt;
            });
        EXPECT_TRUE(file) << "no recording in " << shots;
        const std::string log = app.wait_for_log(c.ended);
        EXPECT_NE(log.find(c.ended), std::string::npos) << log;
        EXPECT_NE(log.find("recording: stop key grabbed"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace zv::app
