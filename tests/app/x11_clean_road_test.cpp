// The clean desktop on the user's road: the real program on a private Xvfb, set to clear the
// desktop for screenshots, is asked for a region capture; while its selection overlay waits, the
// icons are hidden and the solid colour is on, with the journal saying so. The process is killed
// there. The next start of the program puts the icons and the wallpaper back and deletes the
// journal. The desktop is the simulated one, whose state lives in a file of the home.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tests/support/program.h"
#include "tests/support/xvfb.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(X11CleanDesktop, AKilledSessionIsRepairedAtTheNextStart) {
    ASSERT_TRUE(fs::exists(test::kProgramPath)) << "the program is not built";
    test::Xvfb x({.width = 800, .height = 600});
    test::ScratchDir home("zv-clean-road");
    const fs::path config = home.path() / "config" / "com.orrindale.zarvelle";
    const fs::path data = home.path() / "data" / "com.orrindale.zarvelle";
    fs::create_directories(config);
    fs::create_directories(data);
    // Clean desktop for screenshots: icons hidden and a red wallpaper.
    std::ofstream(config / "config.json")
        << R"({"state": {"firstRunDone": true}, "clean": {"hideIcons": true, "solidWallpaper": true,
              "wallpaperColor": "#FF0000", "includeScreenshots": true}})";
    // The desktop before: icons showing, a picture on its one monitor, a dark background.
    std::ofstream(home.path() / "wall.jpg") << "jpeg";
    const json before = {
        {"iconList", true},
        {"iconsVisible", true},
        {"background", 0x332211},
        {"monitors",
         json::array({{{"monitor", "sim-1"}, {"path", (home.path() / "wall.jpg").string()}}})},
        {"slideshow", false},
        {"enabled", true}};
    const fs::path desk = data / "clean-desktop-sim.json";
    std::ofstream(desk) << before.dump(2);
    const fs::path journal = config / "clean-desktop.json";

    {
        test::Program first;
        ASSERT_TRUE(first.start({.display = x.display(), .args = {"--tray"}, .home = home.path()}))
            << first.error();
        first.wait_for_log("startup: tray + hotkeys ready");
        EXPECT_EQ(first.run_second({"capture", "region"}), 0);
        const std::string log = first.wait_for_log(
            "clean desktop: session start Changes { icons: Some(false), wallpaper: Some(false) }");
        ASSERT_NE(log.find("session start Changes { icons: Some(false), wallpaper: Some(false) }"),
                  std::string::npos)
            << log;
        const json changed = json::parse(read_text(desk));
        EXPECT_EQ(changed["iconsVisible"], false);
        EXPECT_EQ(changed["enabled"], false);
        EXPECT_EQ(changed["background"], 0x0000FF);  // red, as 0x00BBGGRR
        const json said = json::parse(read_text(journal));
        EXPECT_EQ(said["iconsHidden"], true);
        EXPECT_EQ(said["wallpaper"]["background"], 0x332211);
        EXPECT_EQ(said["wallpaper"]["monitors"][0]["path"], (home.path() / "wall.jpg").string());
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(journal)) << "the killed run left its journal";

    test::Program second;
    ASSERT_TRUE(second.start({.display = x.display(), .args = {"--tray"}, .home = home.path()}))
        << second.error();
    const std::string log = second.wait_for_log("clean desktop: restored after an unclean exit");
    EXPECT_NE(
        log.find("clean desktop: restored after an unclean exit (Changes { icons: Some(true), "
                 "wallpaper: Some(true) })"),
        std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(json::parse(read_text(desk)), before);
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace
}  // namespace zv
