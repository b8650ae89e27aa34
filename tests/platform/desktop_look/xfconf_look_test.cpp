// The clean desktop's look on XFCE, against xfconf's own daemon on a private session bus: the
// backdrops are found in xfce4-desktop, the plain colour and hidden icons set on each of them, and
// every property put back exactly (one that was never set is reset, not written), also by a
// later process after the first one died.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/settings_look.h"
#include "tests/support/desktop_settings.h"
#include "tests/support/session_bus.h"

namespace zv::platform::linux_os {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackdrop1 = "/backdrop/screen0/monitorVGA-1/workspace0";
constexpr const char* kBackdrop2 = "/backdrop/screen0/monitorHDMI-1/workspace0";

// A session bus with xfconf on it, the user's backdrops set as xfce4-settings would: a picture
// zoomed on each monitor, the first one's colour given, the icon style never set.
struct XfceSession {
    test::ScratchDir dir{"zv-xfconf-look"};
    test::SessionBus bus;
    std::unique_ptr<test::Xfconfd> xfconf;
    fs::path wall;
    XfceSession() {
        if (!bus.ok()) return;
        xfconf = std::make_unique<test::Xfconfd>(bus.address(), dir.path() / "config");
        // The look in this process reaches the same bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        wall = dir.path() / "wall.jpg";
        test::write_file(wall, "jpeg");
    }
    test::CommandResult q(const std::string& args) const {
        return xfconf->query("-c xfce4-desktop " + args);
    }
    // Every property with its value, as xfconf-query lists them.
    std::string all() const { return q("-l -v").out; }
};

#define ASSERT_XFCE(s)           \
    ASSERT_SESSION_BUS((s).bus); \
    ASSERT_TRUE((s).xfconf);     \
    ASSERT_TRUE((s).xfconf->ok()) << (s).xfconf->error()

void set_backdrops(const XfceSession& s) {
    for (const char* b : {kBackdrop1, kBackdrop2}) {
        ASSERT_EQ(s.q(std::string("-n -p ") + b + "/last-image -t string -s " + test::quote(s.wall))
                      .status,
                  0);
        ASSERT_EQ(s.q(std::string("-n -p ") + b + "/image-style -t int -s 5").status, 0);
    }
    ASSERT_EQ(s.q(std::string("-n -p ") + kBackdrop1 +
                  "/rgba1 -t double -t double -t double -t double -s 0.2 -s 0.4 -s 0.6 -s 1")
                  .status,
              0);
}

TEST(XfconfDesktopLook, PlainColourAndHiddenIconsArePutBackExactly) {
    XfceSession s;
    ASSERT_XFCE(s);
    set_backdrops(s);
    const std::string before = s.all();
    ASSERT_NE(before.find("last-image"), std::string::npos) << before;

    std::string why;
    const fs::path values = s.dir.path() / "values.json";
    auto look = open_settings_look("XFCE", values, why);
    ASSERT_TRUE(look) << why;
    EXPECT_TRUE(look->layout().xfconf);
    ASSERT_NE(look->icons(), nullptr);
    auto w = look->wallpaper_factory()();
    // 0.2, 0.4, 0.6 of 255, as 0x00BBGGRR.
    EXPECT_EQ(w->background_color(), std::optional<std::uint32_t>(0x996633));
    EXPECT_EQ(w->monitors(), (std::vector<std::string>{std::string(kBackdrop2) + "/last-image",
                                                       std::string(kBackdrop1) + "/last-image"}));
    EXPECT_EQ(w->wallpaper(std::string(kBackdrop1) + "/last-image"), s.wall.string());
    EXPECT_EQ(look->icons()->visible(), true);

    EXPECT_TRUE(w->set_background_color(0x0000FF));
    EXPECT_TRUE(w->enable(false));
    look->icons()->hide();
    for (const char* b : {kBackdrop1, kBackdrop2}) {
        SCOPED_TRACE(b);
        EXPECT_EQ(s.q(std::string("-p ") + b + "/image-style").out, "0");
        EXPECT_EQ(s.q(std::string("-p ") + b + "/color-style").out, "0");
        const std::string rgba = s.q(std::string("-p ") + b + "/rgba1").out;
        EXPECT_NE(rgba.find("1.000000\n0.000000\n0.000000\n1.000000"), std::string::npos) << rgba;
        EXPECT_EQ(s.q(std::string("-p ") + b + "/last-image").out, s.wall.string());
    }
    EXPECT_EQ(s.q("-p /desktop-icons/style").out, "0");
    EXPECT_EQ(look->icons()->visible(), false);

    EXPECT_TRUE(w->enable(true));
    EXPECT_TRUE(w->set_background_color(0x996633));
    look->icons()->show();
    EXPECT_EQ(s.all(), before);
    EXPECT_NE(s.q("-p /desktop-icons/style").status, 0) << "the style was never set";
    EXPECT_FALSE(fs::exists(values));
}

TEST(XfconfDesktopLook, ALaterProcessPutsBackWhatAnEarlierOneChanged) {
    XfceSession s;
    ASSERT_XFCE(s);
    set_backdrops(s);
    const std::string before = s.all();
    const fs::path values = s.dir.path() / "values.json";
    std::string why;
    {
        auto first = open_settings_look("XFCE", values, why);
        ASSERT_TRUE(first) << why;
        auto w = first->wallpaper_factory()();
        ASSERT_TRUE(w->set_background_color(0x0000FF));
        ASSERT_TRUE(w->enable(false));
        first->icons()->hide();
        ASSERT_NE(s.all(), before);
    }
    auto second = open_settings_look("XFCE", values, why);
    ASSERT_TRUE(second) << why;
    second->icons()->show();
    auto w = second->wallpaper_factory()();
    EXPECT_TRUE(w->enable(true));
    EXPECT_TRUE(w->set_background_color(0x996633));
    EXPECT_EQ(s.all(), before);
    EXPECT_FALSE(fs::exists(values));
}

TEST(XfconfDesktopLook, AnXfceWithoutBackdropsIsNotFound) {
    XfceSession s;
    ASSERT_XFCE(s);
    std::string why;
    EXPECT_FALSE(open_settings_look("XFCE", s.dir.path() / "values.json", why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace zv::platform::linux_os
