// The clean desktop on the user's road: the real program on a private Xvfb, set to clear the
// desktop for screenshots, is asked for a region capture; while its selection overlay waits, the
// icons are hidden and the solid colour is on, with the journal saying so. The process is killed
// there. The next start of the program puts the icons and the wallpaper back and deletes the
// journal. The desktop is the simulated one, whose state lives in a file of the home.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/desktop_settings.h"
#include "tests/support/program.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using zv::test::read_text;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits (bounded) until the log holds `needle` `times` times; the log's text then.
std::string wait_times(const test::Program& app, const std::string& needle, std::size_t times) {
    std::string text = app.wait_for_log(needle);
    for (int i = 0; i < 600 && count(text, needle) < times; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the program's next lines
        text = app.log_text();
    }
    return text;
}

constexpr const char* kSessionStart =
    "clean desktop: session start Changes { icons: Some(false), wallpaper: Some(false) }";
constexpr const char* kSessionEnd =
    "clean desktop: session end Changes { icons: Some(true), wallpaper: Some(true) }";
constexpr const char* kRepaired =
    "clean desktop: restored after an unclean exit (Changes { icons: Some(true), wallpaper: "
    "Some(true) })";

// Clean desktop for screenshots: icons hidden and a red wallpaper.
void write_clean_config(const fs::path& home) {
    const fs::path config = home / "config" / "com.orrindale.zarvelle";
    fs::create_directories(config);
    std::ofstream(config / "config.json")
        << R"({"state": {"firstRunDone": true}, "clean": {"hideIcons": true, "solidWallpaper": true,
              "wallpaperColor": "#FF0000", "includeScreenshots": true}})";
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
        // A desktop whose settings are not known: the simulated look stands in.
        ASSERT_TRUE(first.start({.display = x.display(),
                                 .args = {"--tray"},
                                 .env = {{"XDG_CURRENT_DESKTOP", ""}},
                                 .home = home.path()}))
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
    ASSERT_TRUE(second.start({.display = x.display(),
                              .args = {"--tray"},
                              .env = {{"XDG_CURRENT_DESKTOP", ""}},
                              .home = home.path()}))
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

// The same road on a GNOME session whose settings live in GSettings (GLib's keyfile backend, the
// desktops' schemas compiled into the home): a capture sets the plain colour and hides the icons
// through the settings, Esc puts every key back exactly; a second capture's run is killed, and
// the next start puts the keys back exactly too.
TEST(X11CleanDesktop, GnomeSettingsAreSetAndPutBackExactly) {
    ASSERT_TRUE(fs::exists(test::kProgramPath)) << "the program is not built";
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    test::Xvfb x({.width = 800, .height = 600});
    ASSERT_XVFB(x);
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());
    screen.watch_root();
    test::ScratchDir home("zv-clean-gnome");
    write_clean_config(home.path());
    const fs::path schemas = home.path() / "schemas";
    ASSERT_EQ(test::compile_desktop_schemas(schemas), "");
    const test::EnvList settings = test::gsettings_env(schemas, home.path() / "config");
    // The user's desktop: a picture of their own and a colour in upper case; the picture
    // options, the shading and the icons as the desktop ships them.
    std::ofstream(home.path() / "wall.jpg") << "jpeg";
    const std::string uri = "file://" + (home.path() / "wall.jpg").string();
    ASSERT_EQ(test::gsettings(settings,
                              "set org.gnome.desktop.background picture-uri " + test::quote(uri))
                  .status,
              0);
    ASSERT_EQ(test::gsettings(settings, "set org.gnome.desktop.background primary-color '#1A2B3C'")
                  .status,
              0);
    const fs::path keyfile = test::keyfile_of(home.path() / "config");
    const auto before = test::keyfile_entries(read_text(keyfile));
    ASSERT_EQ(before.size(), 2u) << read_text(keyfile);
    const auto get = [&](const std::string& key) {
        return test::gsettings(settings, "get org.gnome.desktop.background " + key).out;
    };
    test::EnvList env = {{"GSETTINGS_BACKEND", "keyfile"},
                         {"GSETTINGS_SCHEMA_DIR", schemas.string()},
                         {"XDG_CURRENT_DESKTOP", "GNOME"}};
    const fs::path journal =
        home.path() / "config" / "com.orrindale.zarvelle" / "clean-desktop.json";
    {
        test::Program first;
        ASSERT_TRUE(first.start(
            {.display = x.display(), .args = {"--tray"}, .env = env, .home = home.path()}))
            << first.error();
        std::string log = first.wait_for_log("startup: tray + hotkeys ready");
        EXPECT_NE(log.find("clean desktop: GNOME through GSettings (org.gnome.desktop.background; "
                           "desktop icons org.gnome.desktop.background show-desktop-icons)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(first.run_second({"capture", "region"}), 0);
        log = wait_times(first, kSessionStart, 1);
        ASSERT_EQ(count(log, kSessionStart), 1u) << log;
        EXPECT_EQ(get("picture-options"), "'none'");
        EXPECT_EQ(get("color-shading-type"), "'solid'");
        EXPECT_EQ(get("primary-color"), "'#ff0000'");
        EXPECT_EQ(get("show-desktop-icons"), "false");
        EXPECT_EQ(get("picture-uri"), "'" + uri + "'");
        ASSERT_TRUE(screen.wait_mapped_class("ZarvelleOverlay")) << first.log_text();
        ASSERT_TRUE(test::xdotool(x.display(), "key Escape"));
        log = wait_times(first, kSessionEnd, 1);
        ASSERT_EQ(count(log, kSessionEnd), 1u) << log;
        EXPECT_EQ(test::keyfile_entries(read_text(keyfile)), before) << read_text(keyfile);

        // Again, and the process dies while the desktop is clean.
        EXPECT_EQ(first.run_second({"capture", "region"}), 0);
        log = wait_times(first, kSessionStart, 2);
        ASSERT_EQ(count(log, kSessionStart), 2u) << log;
        EXPECT_EQ(get("picture-options"), "'none'");
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(journal)) << "the killed run left its journal";
    EXPECT_NE(test::keyfile_entries(read_text(keyfile)), before);

    test::Program second;
    ASSERT_TRUE(
        second.start({.display = x.display(), .args = {"--tray"}, .env = env, .home = home.path()}))
        << second.error();
    const std::string log = second.wait_for_log("clean desktop: restored after an unclean exit");
    EXPECT_NE(log.find(kRepaired), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(test::keyfile_entries(read_text(keyfile)), before) << read_text(keyfile);
    EXPECT_EQ(second.stop(), 0);
}

// XFCE keeps its backdrops in xfconf: the program on the session bus of a private xfconf daemon
// sets the plain colour and the icon style for a capture, is killed, and its next start puts
// every property back exactly (those that were never set are gone again).
TEST(X11CleanDesktop, XfconfPropertiesAreRepairedAfterAKill) {
    ASSERT_TRUE(fs::exists(test::kProgramPath)) << "the program is not built";
    test::Xvfb x({.width = 800, .height = 600});
    ASSERT_XVFB(x);
    test::SessionBus bus;
    ASSERT_SESSION_BUS(bus);
    test::ScratchDir home("zv-clean-xfce");
    write_clean_config(home.path());
    test::Xfconfd xfconf(bus.address(), home.path() / "xfconf");
    ASSERT_TRUE(xfconf.ok()) << xfconf.error();
    std::ofstream(home.path() / "wall.jpg") << "jpeg";
    const std::string backdrop = "/backdrop/screen0/monitorscreen/workspace0";
    const auto q = [&](const std::string& args) {
        return xfconf.query("-c xfce4-desktop " + args);
    };
    ASSERT_EQ(
        q("-n -p " + backdrop + "/last-image -t string -s " + test::quote(home.path() / "wall.jpg"))
            .status,
        0);
    ASSERT_EQ(q("-n -p " + backdrop + "/image-style -t int -s 5").status, 0);
    const std::string before = q("-l -v").out;
    const test::EnvList env = {{"XDG_CURRENT_DESKTOP", "XFCE"}};
    {
        test::Program first;
        ASSERT_TRUE(first.start({.display = x.display(),
                                 .args = {"--tray"},
                                 .session_bus = bus.address(),
                                 .env = env,
                                 .home = home.path()}))
            << first.error();
        first.wait_for_log("startup: tray + hotkeys ready");
        EXPECT_EQ(first.run_second({"capture", "region"}), 0);
        const std::string log = wait_times(first, kSessionStart, 1);
        ASSERT_EQ(count(log, kSessionStart), 1u) << log;
        EXPECT_EQ(q("-p " + backdrop + "/image-style").out, "0");
        EXPECT_EQ(q("-p " + backdrop + "/color-style").out, "0");
        EXPECT_EQ(q("-p /desktop-icons/style").out, "0");
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    }
    EXPECT_NE(q("-l -v").out, before);
    test::Program second;
    ASSERT_TRUE(second.start({.display = x.display(),
                              .args = {"--tray"},
                              .session_bus = bus.address(),
                              .env = env,
                              .home = home.path()}))
        << second.error();
    const std::string log = second.wait_for_log("clean desktop: restored after an unclean exit");
    EXPECT_NE(log.find(kRepaired), std::string::npos) << log;
    EXPECT_EQ(q("-l -v").out, before);
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace
}  // namespace zv
