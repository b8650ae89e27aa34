// The clean-desktop page commands in the running application, called as a page calls them: the
// status from the by-hand flag, the desktop's notification state and the wallpaper object; the
// by-hand hiding that reaches the desktop, the tray's check mark and the pages (also when nothing
// changes), the toggle the toolbar asks for, and the notification settings opened through the
// shell.

#include <gtest/gtest.h>

#include "app/desktop_integration/clean_desktop.h"
#include "app/tray.h"
#include "app/wiring.h"
#include "platform/sim/desktop_look.h"
#include "tests/app/app_fixture.h"
#include "tests/app/event_stream.h"
#include "tests/app/router_fixture.h"
#include "tests/support/process_log.h"

namespace zv::app {
namespace {

using app_fixture::Fixture;
using nlohmann::json;
using platform::sim::SimShellOps;

struct CleanApp {
    Fixture f{"clean-commands"};
    std::shared_ptr<platform::sim::SimDesktopLook> look =
        std::make_shared<platform::sim::SimDesktopLook>();
    std::shared_ptr<shell::AsyncRuntime> runtime = std::make_shared<shell::AsyncRuntime>(1);
    std::unique_ptr<Router> router;

    CleanApp() {
        f.rt->clean_parts.icons = &look->icons();
        f.rt->clean_parts.wallpaper = look->wallpaper_factory();
        f.setup();
        auto state = shared_app_state(f.app);
        router = std::make_unique<Router>(
            f.app,
            startup_command_table(StartupContext{f.app, state, &f.platform,
                                                 make_program_services(f.app, state, &f.platform)}),
            runtime);
    }
    shell::Outcome call(std::string command, json args = json::object()) {
        return router_fixture::call_and_wait(*router, "main", std::move(command), std::move(args));
    }
    static json answer(const shell::Outcome& o) {
        if (!o) return json("failed: " + o.error());
        return std::get<json>(*o);
    }
    // The hide-icons check mark of the tray menu as the refresh builds it.
    bool tray_checked() {
        const auto menu = build_tray_menu(f.app);
        if (!menu) {
            ADD_FAILURE() << "no tray menu";
            return false;
        }
        if (const auto* item = shell::find_menu_item(menu->items, "hide-icons"))
            return item->checked;
        ADD_FAILURE() << "no hide-icons item";
        return false;
    }
};

TEST(CleanCommands, StatusTellsTheByHandFlagTheNotificationsAndTheWallpaper) {
    struct Case {
        const char* name;
        platform::NotificationState notifications;
        bool wallpaper;
        json want;
    };
    // clang-format off
    const Case kCases[] = {
        {"notifications on", platform::NotificationState::Accepting, true,
         {{"iconsHidden", false}, {"notifications", "shown"}, {"wallpaperSupported", true}}},
        {"quiet hours", platform::NotificationState::Quiet, true,
         {{"iconsHidden", false}, {"notifications", "quiet"}, {"wallpaperSupported", true}}},
        {"no wallpaper object", platform::NotificationState::Unknown, false,
         {{"iconsHidden", false}, {"notifications", "unknown"}, {"wallpaperSupported", false}}},
    };
    // clang-format on
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CleanApp a;
        a.f.backend->desktop.set_notification_state(c.notifications);
        a.look->set_wallpaper_available(c.wallpaper);
        EXPECT_EQ(CleanApp::answer(a.call("clean_status")), c.want);
    }
    // Icons hidden for a running capture do not count; by hand they do.
    CleanApp a;
    a.f.backend->desktop.set_notification_state(platform::NotificationState::Accepting);
    auto session = std::optional<std::uint64_t>(a.f.rt->clean->begin({std::nullopt, true}));
    EXPECT_EQ(CleanApp::answer(a.call("clean_status"))["iconsHidden"], false);
    a.f.rt->clean->end(session);
    ASSERT_EQ(CleanApp::answer(a.call("clean_set_icons", {{"hidden", true}})), true);
    EXPECT_EQ(CleanApp::answer(a.call("clean_status"))["iconsHidden"], true);
}

TEST(CleanCommands, SetIconsReachesTheDesktopTheTrayAndThePagesEvenWhenNothingChanges) {
    CleanApp a;
    testing::EventStream page(*a.f.app, "main");
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(CleanApp::answer(a.call("clean_set_icons", {{"hidden", true}})), true);
        EXPECT_EQ(page.until("clean:changed"), "true");
        EXPECT_FALSE(a.look->state().icons_visible);
        EXPECT_TRUE(a.tray_checked());
    }
    // The toolbar and the palette ask without an argument (or with null): a toggle.
    EXPECT_EQ(CleanApp::answer(a.call("clean_set_icons")), false);
    EXPECT_EQ(page.until("clean:changed"), "false");
    EXPECT_TRUE(a.look->state().icons_visible);
    EXPECT_FALSE(a.tray_checked());
    EXPECT_EQ(CleanApp::answer(a.call("clean_set_icons", {{"hidden", nullptr}})), true);
    EXPECT_FALSE(a.look->state().icons_visible);
    const auto refused = a.call("clean_set_icons", {{"hidden", "yes"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("hidden"), std::string::npos) << refused.error();
    EXPECT_FALSE(a.look->state().icons_visible) << "a refused call changes nothing";
}

TEST(CleanCommands, NotificationSettingsOpenThroughTheShellAndItsFailureIsTold) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> failure;
        std::string want;  // the answer, or the failure's text
    };
    const Case kCases[] = {
        {"opened", std::nullopt, "null"},
        {"the desktop has none", ENOENT, "failed: clean.noNotificationSettings"},
        {"the program did not start", 5, "failed: clean.notificationSettingsFailed"},
    };
    (void)zv::test::process_log();  // the log is open before anything is written to it
    for (const Case& c : kCases) {
        CleanApp a;
        a.f.backend->shell.set_failure(SimShellOps::Op::NotificationSettings, c.failure);
        const json answer = CleanApp::answer(a.call("clean_open_notifications"));
        EXPECT_EQ(answer.is_null() ? "null" : answer.get<std::string>(), c.want) << c.name;
        const auto calls = a.f.backend->shell.calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls.back(), (SimShellOps::Call{SimShellOps::Op::NotificationSettings, ""}))
            << "never a Windows settings address: " << c.name;
    }
    EXPECT_NE(zv::test::process_log().find("open notification settings: ShellExecute failed (5)"),
              std::string::npos)
        << "the system's code is in the log";
}

}  // namespace
}  // namespace zv::app
