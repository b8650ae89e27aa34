// The page windows on the user's road: the real program started to the tray as the README starts
// it, on a private Xvfb. The first card after the start (a capture at once, before any other
// window, its window built as the capture began; or, left alone, built hidden after the start),
// the editor opened from the card, the main window (a second start) and the viewer (a second
// start handing an image over) each come on the screen with their page painted: from the moment
// each is mapped, every look at its place finds either what was there before or its painted page,
// never a blank window (unless its page took so long that the window showed anyway, which the log
// then says).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/viewer_picture.h"
#include "tests/support/window_watch.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/image.h"
#include "zv-core/png.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

using test::Sighting;
using test::WindowWatch;

constexpr int kWidth = 1280, kHeight = 800;

// The program started to the tray, showing a card after each capture that stays until closed.
bool start_to_tray(test::Program& app, const test::Xvfb& x) {
    app.write_config(R"({"capture": {"showPreview": true, "previewSeconds": 0}})");
    return app.start(
        {.display = x.display(),
         .args = {"--tray"},
         .env = {{"GSETTINGS_BACKEND", "memory"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}});
}

TEST(X11PaintRoad, EachPageWindowComesOnTheScreenPainted) {
    test::Xvfb x({.width = kWidth, .height = kHeight});
    ASSERT_XVFB(x);
    test::Program app;
    ASSERT_TRUE(start_to_tray(app, x)) << app.error();
    app.wait_for_log("tray + hotkeys ready");
    const auto picture = test::write_viewer_picture(app.home() / "cwd");
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());

    const auto expect_painted = [&](const std::string& role, const std::string& waited_too_long,
                                    const std::function<void()>& ask) {
        SCOPED_TRACE(role);
        WindowWatch watch(x.display(), role, kWidth, kHeight);
        ask();
        const Sighting seen = watch.result();
        EXPECT_TRUE(seen.mapped) << "never mapped\n" << app.log_text();
        EXPECT_TRUE(seen.painted) << "never showed its page\n" << app.log_text();
        if (app.log_text().find(waited_too_long) == std::string::npos) {
            EXPECT_EQ(seen.blank, "") << "a blank window was on the screen";
        }
    };
    const auto slow = [](const std::string& label) {
        return "window `" + label + "`: page not painted within";
    };
    expect_painted("preview", "preview window: page not drawn within", [&] {
        EXPECT_EQ(app.run_second({"capture", "fullscreen"}), 0);
    });
    {
        // The first card's window was built ahead of its card (a moment after the start, or
        // as its capture began), not by the card.
        const std::string log = app.log_text();
        const auto built = log.find("preview window: built ahead of its card");
        EXPECT_NE(built, std::string::npos) << log;
        EXPECT_LT(built, log.find("preview window: showing")) << log;
    }
    expect_painted("editor", slow("editor"), [&] {
        const auto card = screen.windows_with("WM_WINDOW_ROLE", "preview");
        ASSERT_EQ(card.size(), 1u);
        EXPECT_TRUE(test::xdotool(x.display(),
                                  "windowfocus --sync " + std::to_string(card.front()) + " key e"));
    });
    expect_painted("main", slow("main"), [&] { EXPECT_EQ(app.run_second({}), 0); });
    expect_painted("viewer", slow("viewer"),
                   [&] { EXPECT_EQ(app.run_second({picture.string()}), 0); });
}

// Left alone after its start, the program builds the card's window, hidden, so that the first
// card waits for no web process: the window is there before any capture, nothing of it is on the
// screen, and the first card then comes painted.
TEST(X11PaintRoad, TheCardsWindowIsBuiltHiddenAfterTheStartBeforeAnyCapture) {
    test::Xvfb x({.width = kWidth, .height = kHeight});
    ASSERT_XVFB(x);
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());
    const auto before = screen.screen(0, 0, kWidth, kHeight);
    test::Program app;
    ASSERT_TRUE(start_to_tray(app, x)) << app.error();
    const std::string log = app.wait_for_log("preview window: built ahead of its card");
    ASSERT_NE(log.find("preview window: built ahead of its card"), std::string::npos) << log;
    EXPECT_EQ(log.find("preview window: showing"), std::string::npos) << log;
    // The window engine builds it on its own loop after the line.
    test::poll_until([&] { return !screen.windows_with("WM_WINDOW_ROLE", "preview").empty(); });
    EXPECT_EQ(screen.windows_with("WM_WINDOW_ROLE", "preview").size(), 1u);
    EXPECT_TRUE(screen.screen(0, 0, kWidth, kHeight) == before) << "the hidden card showed";
    WindowWatch watch(x.display(), "preview", kWidth, kHeight);
    EXPECT_EQ(app.run_second({"capture", "fullscreen"}), 0);
    const Sighting seen = watch.result();
    EXPECT_TRUE(seen.painted) << "never showed its page\n" << app.log_text();
    if (app.log_text().find("preview window: page not drawn within") == std::string::npos) {
        EXPECT_EQ(seen.blank, "") << "a blank window was on the screen";
    }
}

}  // namespace
}  // namespace zv::platform::x11
