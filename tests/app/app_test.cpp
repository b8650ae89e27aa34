// The running application on the simulated platform in a temporary home: the setup sequence and
// its log lines, the first-run save, the tray menu and its language, applying settings, the
// clean desktop's repair, the system language, the start-up error box and the quit routine with
// a stuck capture service. The last tests run the real program as two processes.

#include "app/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/capture/capture_service.h"
#include "app/capture/interval.h"
#include "app/capture/native_texts.h"
#include "app/desktop_integration/clean.h"
#include "app/desktop_integration/clean_desktop.h"
#include "app/hotkeys.h"
#include "app/instance.h"
#include "app/tray.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "platform/linux/clock.h"
#include "platform/sim/backend.h"
#include "platform/sim/desktop_look.h"
#include "tests/app/app_fixture.h"
#include "tests/app/event_stream.h"
#include "tests/support/xvfb.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

using namespace app_fixture;

// Starts with an empty home, so there is no settings file yet. The order is checked by comparing
// positions in the log text written since the fixture was made, which is why each position is
// first asserted to exist: npos would otherwise compare as the largest number.
TEST(AppSetup, FirstStartLogsInOrderAndSavesTheFirstRunMark) {
    Fixture f("first");
    f.setup();
    const std::string log = f.new_log();
    const auto starting = log.find("Zarvelle 0.4.9 starting (os Linux)");
    const auto hotkey = log.find("[zv_core::win::service] hotkey Region: Registered");
    const auto ready = log.find("startup: tray + hotkeys ready ");
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(hotkey, std::string::npos) << log;
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_LT(starting, hotkey);
    EXPECT_LT(hotkey, ready);
    EXPECT_NE(log.find("[zarvelle_lib::perf] startup: tray + hotkeys ready"), std::string::npos);
    EXPECT_NE(log.find(" ms after process creation"), std::string::npos);

    // Read back from the disk rather than from the live state, since the point is that the
    // first-run mark reached the file.
    const auto saved = core::parse_config(read_text(f.roaming() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->state.first_run_done);
    EXPECT_FALSE(saved->general.toolbar_mode);
    ASSERT_TRUE(f.app->trays().exists(std::string(kTrayId)));
    EXPECT_TRUE(f.rt->startup_ms.has_value());
    EXPECT_TRUE(capture_service_running(*f.rt));
}

// Starts with a saved document whose first run is done. The file must stay the same byte for byte,
// while the live settings differ from it: toolbar mode is switched off and the autostart setting
// follows the registry, which holds no entry. The overrides thus live in memory and are not saved
// by the start.
TEST(AppSetup, LaterStartWritesNothingAndOverridesToolbarAndAutostart) {
    Fixture f("later");
    auto config = settings_with_first_run_done();
    config.general.toolbar_mode = true;
    config.general.launch_at_startup = true;  // the registry has no Run value
    f.write_settings(config);
    const std::string before = read_text(f.roaming() / "config.json");
    f.setup();
    EXPECT_EQ(read_text(f.roaming() / "config.json"), before);
    const auto live = config_snapshot(app_state(f.app));
    EXPECT_FALSE(live.general.toolbar_mode);
    EXPECT_FALSE(live.general.launch_at_startup);
}

// While it lives, this thread (and the threads it starts) reads files by their permissions only:
// the rights to read and search anything are out of its effective set, as for a user who is not
// root. Capabilities belong to each thread, so the rest of the test program keeps its own.
class WithoutReadingRights {
public:
    // A pid of 0 in the header means the calling thread. Version 3 of the interface takes two
    // structures of 32 bits each, and both rights lie in the first: bits 1 and 2, so the mask
    // cleared is 6. The permitted set is left as it was, which is what allows the destructor to
    // raise the effective rights again. If either call fails, m_dropped stays false.
    WithoutReadingRights() {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0) return;
        __user_cap_data_struct fewer[2] = {m_saved[0], m_saved[1]};
        fewer[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_dropped = ::syscall(SYS_capset, &m_header, fewer) == 0;
    }
    // Has to run on the thread that made the object, since capset changes the calling thread. It
    // does nothing when the rights were not dropped.
    ~WithoutReadingRights() {
        if (m_dropped) ::syscall(SYS_capset, &m_header, m_saved);
    }
    // A copy would put the saved rights back a second time, possibly while the other object still
    // counts on them being gone.
    WithoutReadingRights(const WithoutReadingRights&) = delete;
    WithoutReadingRights& operator=(const WithoutReadingRights&) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};

// The rights are dropped before the fixture is made, because a new thread inherits those of the
// thread that starts it; the object also outlives the fixture. The file is made unreadable before
// the setup and readable again afterwards, so that its text can be compared.
TEST(AppSetup, UnreadableSettingsFileIsNotReplacedByTheFirstRunSave) {
    const WithoutReadingRights as_a_user;
    Fixture f("unreadable");
    fs::create_directories(f.roaming());
    const fs::path file = f.roaming() / "config.json";
    {
        // The block closes the stream, so the text is in the file before its permissions are taken
        // away.
        std::ofstream out(file);
        out << "{\"version\": 1}";
    }
    fs::permissions(file, fs::perms::none);
    // If the file could still be read, the setup would find ordinary settings and the test would
    // pass without showing anything.
    ASSERT_FALSE(std::ifstream(file).good()) << "the test cannot make a file it cannot read";
    f.setup();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_text(file), "{\"version\": 1}");
    // The mark is set for the running program although it could not be saved over the unreadable
    // file.
    EXPECT_TRUE(config_snapshot(app_state(f.app)).state.first_run_done);
}

// Makes the capture service miss its start limit without waiting in real time. The hook runs in
// the starting service, moves the virtual clock to 16 s, one past the bound, and then blocks on
// the future until the test lets it go. Setup must fail with its error text and leave neither a
// tray icon nor a running service.
TEST(AppSetup, ServiceThatNeverReportsReadyFailsSetupWithinTheBound) {
    Fixture f("stuck-start");
    auto release = std::make_shared<std::promise<void>>();
    // Shared, since the hook is stored as a copyable function and a plain future cannot be copied.
    auto released = release->get_future().share();
    // The thread holds back its ready answer while the clock passes the 15 s bound.
    f.rt->test_hooks.service_hold_start = [keep = f.backend, released] {
        keep->clock.advance(kServiceReadyLimit + 1s);
        released.wait();
    };
    StartupOptions options;
    options.tray = true;
    // Called directly because the fixture's setup() asserts success, and here the failure is the
    // result wanted.
    const auto done = setup_app(f.app, options);
    // Released before the first assertion: a failed ASSERT returns at once and would leave the
    // service thread blocked while the fixture is torn down.
    release->set_value();
    ASSERT_FALSE(done);
    EXPECT_EQ(core::format_core_error(done.error()), "capture thread failed to start");
    EXPECT_FALSE(f.app->trays().exists(std::string(kTrayId)));
    EXPECT_FALSE(capture_service_running(*f.rt));
}

// Builds the table from the default commands and those added at start-up, then looks up a sample
// of names. It shows that they are registered; none of them is called.
TEST(AppSetup, EveryFeatureAddsItsCommands) {
    Fixture f("commands");
    f.setup();
    auto state = shared_app_state(f.app);
    CommandTable table = default_commands();
    add_startup_commands(table, StartupContext{f.app, state, &f.platform,
                                               make_program_services(f.app, state, &f.platform)});
    const auto names = table.names();
    for (const char* name : {"capture", "capture_delayed", "get_bootstrap", "history_list",
                             "collection_create", "drag_capture", "copy_text", "get_capture",
                             "capture_apps", "present", "toolbar_menu", "selftest_ping"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST(AppTray, MenuInEnglishThenAfterSwitchingTheLanguage) {
    Fixture f("tray");
    f.setup();
    // The menu is fetched again after each change of settings, since this copy keeps the texts it
    // had when it was taken.
    auto menu = f.app->trays().get(std::string(kTrayId))->menu;
    // Every entry, each submenu followed by its own.
    auto entries = shell::menu_entries(menu.items);
    // An assertion, because the checks below use fixed positions up to 41 in this flat list. They
    // differ from positions in menu.items, which holds the 16 top-level entries alone: "Exit" is
    // number 41 here and the last one there.
    ASSERT_EQ(entries.size(), kTrayMenuEntries);
    const std::string english = dump_menu(menu);
    EXPECT_EQ(menu.items[0].id, "region");
    EXPECT_EQ(menu.items.size(), 16u);  // the rest in five submenus
    EXPECT_EQ(entries[6]->text, "Capture region in 3s");
    EXPECT_FALSE(entries[5]->enabled);  // no last region yet
    EXPECT_EQ(entries[41]->text, "Exit");
    EXPECT_EQ(menu.items.back().text, "Exit");
    std::cout << "tray menu (en):\n" << english;

    // Changes the language and one binding in a single step, so the new menu must show both:
    // German texts, and the new binding after the tab of the third entry.
    auto config = config_snapshot(app_state(f.app));
    config.general.language = "de";
    config.hotkeys[core::HotkeyAction::Fullscreen] = "Ctrl+PrintScreen";
    ASSERT_TRUE(apply_settings(f.app, config));
    menu = f.app->trays().get(std::string(kTrayId))->menu;
    const std::string german = dump_menu(menu);
    std::cout << "tray menu (de):\n" << german;
    EXPECT_NE(german, english);
    // The binding is written with the German key names; the stored text keeps its spelling.
    EXPECT_TRUE(menu.items[2].text.ends_with("\tStrg+Druck")) << menu.items[2].text;
    EXPECT_EQ(config_snapshot(app_state(f.app)).hotkeys[core::HotkeyAction::Fullscreen],
              "Ctrl+PrintScreen");
    EXPECT_EQ(app_state(f.app).catalogue.code, "de");
    EXPECT_EQ(capture_service_settings(*f.rt)->overlay.font_face, "Segoe UI");
}

// Follows three entries through a recording's start and end. recording_changed sets the state and
// refresh_tray brings the menu up to date, so each check comes after both calls.
TEST(AppTray, StopAndPauseEntriesAreEnabledOnlyWhileTheirRunRuns) {
    Fixture f("tray-runs");
    f.setup();
    // Reads the icon anew on each call, so it sees the latest menu. An unknown id is recorded as a
    // failure, since the plain false would let the EXPECT_FALSE checks pass on a misspelt name.
    auto enabled = [&](std::string_view id) {
        const auto icon = f.app->trays().get(std::string(kTrayId));
        if (!icon) return false;
        if (const auto* item = shell::find_menu_item(icon->menu.items, id)) return item->enabled;
        ADD_FAILURE() << "no entry " << id;
        return false;
    };
    const char* kRunEntries[] = {"rec-pause", "gif-stop", "interval-stop"};
    for (const char* id : kRunEntries) EXPECT_FALSE(enabled(id)) << id;
    EXPECT_TRUE(enabled("gif"));
    EXPECT_TRUE(enabled("interval"));

    // A recording runs: its two entries act on it; the interval's stays off.
    recording_changed(f.app, true);
    refresh_tray(f.app);
    EXPECT_TRUE(enabled("rec-pause"));
    EXPECT_TRUE(enabled("gif-stop"));
    EXPECT_FALSE(enabled("interval-stop"));
    recording_changed(f.app, false);
    refresh_tray(f.app);
    for (const char* id : kRunEntries) EXPECT_FALSE(enabled(id)) << id;
}

// Applies a settings document twice, first unchanged and then with several fields altered, and
// checks each place that a change must reach: the service, the registry, the file, the tray menu
// and the window.
TEST(AppApply, EffectsOfLanguageBindingThemeAndAutostart) {
    Fixture f("apply");
    f.setup();
    f.open_main_window();
    // Counts the log lines for one hotkey, so each registration of the whole set adds one.
    const auto registrations = [&] { return count_of(f.new_log(), "hotkey Region:"); };
    const std::size_t registrations_before = registrations();
    // Unchanged document: saved, but no hotkey registration.
    ASSERT_TRUE(apply_settings(f.app, config_snapshot(app_state(f.app))));
    // This call registers once itself. A total of one more than before therefore means that
    // applying the unchanged document added none; the real change below then brings it to two.
    register_hotkeys(f.app);  // waits for the service: anything sent before is handled
    EXPECT_EQ(registrations(), registrations_before + 1);

    // A page listening for the change.
    auto events = std::make_shared<std::promise<void>>();
    auto config = config_snapshot(app_state(f.app));
    config.general.language = "ko";
    config.general.theme = "dark";
    config.general.launch_at_startup = true;
    config.hotkeys[core::HotkeyAction::Region] = "Ctrl+Alt+R";
    config.state.first_run_done = false;  // the state section always comes from the live one
    ASSERT_TRUE(apply_settings(f.app, config));
    EXPECT_EQ(registrations(), registrations_before + 2);
    EXPECT_EQ(hotkey_status_snapshot(app_state(f.app))[0].binding, "Ctrl+Alt+R");
    EXPECT_EQ(capture_service_settings(*f.rt)->overlay.font_face, "Malgun Gothic");
    EXPECT_TRUE(autostart_state(f.app));
    // The autostart setting has to end up as a registry value holding the command for this
    // program's path, not just as a flag in the settings.
    const auto run = f.backend->registry.read(kRunKey, kRunValue);
    ASSERT_TRUE(run);
    EXPECT_EQ(std::get<std::string>(*run), autostart_command(*f.rt->exe_path));
    const auto saved = core::parse_config(read_text(f.roaming() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->general.theme, "dark");
    EXPECT_TRUE(saved->state.first_run_done);
    const auto menu = f.app->trays().get(std::string(kTrayId))->menu;
    EXPECT_TRUE(shell::find_menu_item(menu.items, "startup")->checked);
    EXPECT_EQ(f.app->window(std::string(kMainLabel))->theme, "dark");
}

TEST(AppApply, ConfigChangedReachesAnOpenPage) {
    Fixture f("config-changed");
    f.setup();
    // Opened before the settings are applied, so that the stream is there to receive the event.
    testing::EventStream page(*f.app, "main");
    auto config = config_snapshot(app_state(f.app));
    config.general.theme = "light";
    ASSERT_TRUE(apply_settings(f.app, config));
    EXPECT_TRUE(page.until("config:changed"));
}

// Follows the icons on a simulated desktop through hiding by hand. The value 2 flips the state, so
// two calls in a row hide and then show them, while 1 hides them. The result is true when the
// icons end up hidden.
TEST(AppIcons, ByHandHidingReachesTheDesktopAndTheFlag) {
    Fixture f("icons");
    auto look = std::make_shared<platform::sim::SimDesktopLook>();
    // The desktop parts have to be in place before setup, so that the cleaner works on this
    // simulated desktop from the start.
    f.rt->clean_parts.icons = &look->icons();
    f.rt->clean_parts.wallpaper = look->wallpaper_factory();
    f.setup();
    EXPECT_TRUE(set_icons_hidden(f.app, 2));
    EXPECT_FALSE(look->state().icons_visible);
    EXPECT_TRUE(f.rt->clean->icons_hidden_by_hand());
    EXPECT_FALSE(set_icons_hidden(f.app, 2));
    EXPECT_TRUE(look->state().icons_visible);
    EXPECT_TRUE(set_icons_hidden(f.app, 1));
    // Quitting shows them again.
    run_exit_cleanup(f.app);
    EXPECT_TRUE(look->state().icons_visible);
    EXPECT_NE(f.new_log().find("clean desktop: restored on exit (Changes { icons: Some(true), "
                               "wallpaper: None })"),
              std::string::npos);
}

// Quits through the tray menu while an interval run is active. A request to exit that carries no
// code is refused at first, because the program lives on in the tray; the menu's exit entry then
// ends the loop with code 0, having stopped the runs and the service.
TEST(AppQuit, FromTheTrayInOrderWithExitCodeZero) {
    Fixture f("quit-tray");
    f.setup();
    auto& state = app_state(f.app);
    // An interval run that would go on until stopped.
    ASSERT_TRUE(
        start_interval(f.app, running_interval_env(f.app, shell_tray_menu(f.app)), 1, 0, "all"));
    ASSERT_TRUE(interval_snapshot(state).running);
    shell::RunEvent ask{shell::RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(f.app, ask);
    EXPECT_TRUE(ask.prevent_exit);  // the last window closed: stay in the tray
    f.app->deliver_tray_menu_event(std::string(kTrayId), {"exit"});
    EXPECT_EQ(f.app->run(), 0);
    EXPECT_TRUE(state.quitting.load());
    EXPECT_TRUE(state.rec_stop->load());
    EXPECT_FALSE(interval_snapshot(state).running);
    EXPECT_FALSE(capture_service_running(*f.rt));
    const auto log = f.new_log();
    const auto pins = log.find("[zarvelle_lib::pins] pin session: cleared");
    const auto exit = log.find("[zarvelle_lib::app] exit");
    // Both are asserted present before the comparison, since a missing first line would give npos
    // and a missing second one would hide the reason for the failure.
    ASSERT_NE(pins, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos) << log;
    EXPECT_LT(pins, exit);
    EXPECT_EQ(log.find("still busy at shutdown"), std::string::npos);
    // The same request as before, now let through because the program is quitting.
    shell::RunEvent again{shell::RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(f.app, again);
    EXPECT_FALSE(again.prevent_exit);
}

// Holds a capture run open and measures how long quitting waits for it. The limit depends on
// whether a recording is in progress. Time is read from the virtual clock, so the 3 s and 20 s are
// not really spent and the result may exceed the limit by less than 100 ms.
TEST(AppQuit, StuckServiceIsGivenUpAfterItsLimitsOnTheVirtualClock) {
    struct Case {
        const char* name;
        bool recording;
        platform::Duration limit;
    };
    const Case cases[] = {
        {"a still capture: 3 s", false, desktop::kServiceBusyWait},
        {"a recording: 20 s", true, std::chrono::seconds(desktop::kServiceQuitWaitSecs)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f("quit-stuck");
        f.setup();
        {
            // The lock is let go at the end of the block; the service thread needs it to record
            // the run.
            std::lock_guard guard(f.runs->lock);
            f.runs->hold = true;
        }
        program_services(f.app).capture_requester.request(core::CaptureMode::Region);
        // The run must have reached its hold before quitting begins; otherwise the service might
        // still be idle and would end at once.
        ASSERT_TRUE(f.runs->wait_holding());
        desktop::recording_in_progress() = c.recording;
        const Instant asked = f.clock().now();
        run_exit_cleanup(f.app);
        const platform::Duration waited = f.clock().now() - asked;
        // The flag is reached through a function and is not part of the fixture, so it is put back
        // before the checks, where a failed assertion could return early and leave it set for
        // later tests.
        desktop::recording_in_progress() = false;
        // The thread is still inside the held run after it was given up; this lets it finish
        // before the fixture goes.
        f.runs->release();
        EXPECT_GE(waited, c.limit);
        EXPECT_LT(waited, c.limit + 100ms);
        const auto log = f.new_log();
        const auto warn = log.find("capture service still busy at shutdown; not waiting");
        const auto exit = log.find("[zarvelle_lib::app] exit");
        ASSERT_NE(warn, std::string::npos) << log;
        ASSERT_NE(exit, std::string::npos);
        EXPECT_LT(warn, exit);
        EXPECT_FALSE(capture_service_running(*f.rt));
    }
}

// Starts with a journal that says the icons were hidden, as an earlier run that did not end
// cleanly leaves it. Setup shows them again unless the desktop's own HideIcons value is 1. The
// journal is gone in both cases, while the log speaks of a restore just where one took place.
TEST(AppClean, SetupRepairsTheDesktopFromTheJournalInTheRoamingFolder) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> hide_icons_setting;
        bool want_shown;
    };
    const Case cases[] = {
        {"icons shown again", std::nullopt, true},
        {"the desktop's own setting keeps them hidden", 1u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f("clean");
        fs::create_directories(f.roaming());
        const fs::path journal = f.roaming() / std::string(kCleanJournalName);
        std::ofstream(journal) << R"({"iconsHidden": true, "wallpaper": null})";
        if (c.hide_icons_setting) {
            ASSERT_TRUE(f.platform.registry.write(kExplorerAdvancedKey, "HideIcons",
                                                  *c.hide_icons_setting));
        }
        // The simulated desktop begins with its icons hidden, to match the journal; with visible
        // icons the first case would pass without any repair.
        platform::sim::SimDesktopState hidden;
        hidden.icons_visible = false;
        auto look = std::make_shared<platform::sim::SimDesktopLook>(std::nullopt, hidden);
        f.rt->clean_parts.icons = &look->icons();
        f.rt->clean_parts.wallpaper = look->wallpaper_factory();
        f.setup();
        EXPECT_EQ(look->state().icons_visible, c.want_shown);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(
            f.new_log().find("clean desktop: restored after an unclean exit") != std::string::npos,
            c.want_shown);
        EXPECT_FALSE(f.rt->clean->icons_hidden_by_hand());
    }
}

// The locale variables for one test, put back afterwards.
struct LocaleEnvironment {
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved;
    // A null pointer removes the variable and an empty string sets it to empty, which lets a test
    // tell the two apart. The old values are saved in the order of kNames, and a variable that was
    // not set is remembered as none.
    LocaleEnvironment(const char* lc_all, const char* lc_messages, const char* lang) {
        const char* values[] = {lc_all, lc_messages, lang};
        for (std::size_t i = 0; i < 3; ++i) {
            const char* old = std::getenv(kNames[i]);
            saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
            if (values[i]) {
                ::setenv(kNames[i], values[i], 1);
            } else {
                ::unsetenv(kNames[i]);
            }
        }
    }
    // Restores by position, so `saved` must hold one entry for each name. A variable that was
    // absent is removed again rather than left empty.
    ~LocaleEnvironment() {
        for (std::size_t i = 0; i < 3; ++i) {
            if (saved[i]) {
                ::setenv(kNames[i], saved[i]->c_str(), 1);
            } else {
                ::unsetenv(kNames[i]);
            }
        }
    }
};

// Checks each row twice: with the three values passed directly, then through the environment of
// this process. LC_ALL goes before LC_MESSAGES, and that before LANG, with empty values passed
// over. So "", "de_DE.UTF-8", "ru_RU.UTF-8" gives "de", while "C" in LC_ALL gives "en" although
// LANG names Japanese.
TEST(AppLanguage, SystemLanguageFromTheLocaleVariablesAsTheCatalogueChoosesIt) {
    struct Case {
        const char* name;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::string_view want;
    };
    const Case cases[] = {
        {"Vietnamese", "", "", "vi_VN.UTF-8", "vi"},
        {"Indonesian", "", "", "id_ID.UTF-8", "id"},
        {"Indonesian under its older code", "", "", "in_ID", "id"},
        {"Italian has no catalogue", "", "", "it_IT.UTF-8", "en"},
        {"Dutch has no catalogue", "", "", "nl_NL.UTF-8", "en"},
        {"Polish has no catalogue", "", "", "pl_PL.UTF-8", "en"},
        {"Chinese of Hong Kong", "", "", "zh_HK.UTF-8", "zh-TW"},
        {"Chinese of Macau", "", "", "zh_MO", "zh-TW"},
        {"Chinese of Taiwan", "", "", "zh_TW.UTF-8", "zh-TW"},
        {"Chinese of Singapore", "", "", "zh_SG.UTF-8", "zh-CN"},
        {"Chinese of the PRC", "", "", "zh_CN.GB18030", "zh-CN"},
        {"Chinese without a territory", "", "", "zh", "zh-CN"},
        {"Portuguese of Portugal", "", "", "pt_PT.UTF-8", "pt-BR"},
        {"German with a modifier", "", "", "de_DE@euro", "de"},
        {"Korean", "", "", "ko_KR.UTF-8", "ko"},
        {"Japanese", "", "", "ja_JP.UTF-8", "ja"},
        {"Russian", "", "", "ru_RU.UTF-8", "ru"},
        {"Spanish", "", "", "es_ES.UTF-8", "es"},
        {"French of Canada", "", "", "fr_CA.UTF-8", "fr"},
        {"English", "", "", "en_GB.UTF-8", "en"},
        {"LC_ALL before the others", "fr_FR.UTF-8", "de_DE.UTF-8", "ru_RU.UTF-8", "fr"},
        {"LC_MESSAGES before LANG", "", "de_DE.UTF-8", "ru_RU.UTF-8", "de"},
        {"the C locale in LC_ALL", "C", "", "ja_JP.UTF-8", "en"},
        {"C.UTF-8 in LC_MESSAGES", "", "C.UTF-8", "ko_KR.UTF-8", "en"},
        {"POSIX", "", "", "POSIX", "en"},
        {"nothing set", "", "", "", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            core::pick_language("system", ui_language_from_locale(c.lc_all, c.lc_messages, c.lang)),
            c.want);
        // The same through this process's environment; an empty variable counts as unset.
        const LocaleEnvironment env(*c.lc_all ? c.lc_all : nullptr, c.lc_messages, c.lang);
        EXPECT_EQ(core::pick_language("system", user_ui_language()), c.want);
        // A language named in the settings goes before the system's.
        EXPECT_EQ(core::pick_language("ja", user_ui_language()), "ja");
    }
}

// Builds the expected text by hand from the Korean catalogue and compares it whole, so a
// placeholder that is left over, filled wrongly or filled twice is noticed.
TEST(AppStartupError, TextsInTheSystemLanguageWithThePlaceholdersFilled) {
    const LocaleEnvironment env(nullptr, nullptr, "ko_KR.UTF-8");
    const auto korean = core::load_catalogue("ko");
    const std::string body = core::translate(korean, "error.startup");
    for (const char* placeholder : {"{detail}", "{webview}", "{log}"})
        ASSERT_EQ(count_of(body, placeholder), 1u) << placeholder;
    using State = WindowEngineState::State;
    struct Case {
        const char* name;
        WindowEngineState engine;
        fs::path log;
        std::string want_engine;
    };
    const Case cases[] = {
        {"engine present",
         {State::Present, "WebKitGTK 2.44.1"},
         "/home/u/.local/share/com.orrindale.zarvelle/logs/zarvelle.log",
         "WebKitGTK 2.44.1"},
        {"engine missing",
         {State::Missing, {}},
         "/tmp/logs/zarvelle.log",
         core::translate(korean, "error.startupNoWebView")},
        {"engine state unknown, no log folder", {State::Unknown, {}}, "", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces in the cause are deliberate: text that comes in through a value must appear
        // as it is, not be taken for a placeholder.
        const std::string cause = "connection refused {n}";
        const std::string text = startup_error_text(cause, c.log, c.engine);
        // The caption, then the body with each placeholder's own value in its place.
        std::string want = core::translate(korean, "app.name") + ": " + body;
        // The numbers are the lengths of the placeholders with their braces: 8, 9 and 5. Each find
        // succeeds because the body was asserted to hold each of them once.
        want.replace(want.find("{detail}"), 8, cause);
        want.replace(want.find("{webview}"), 9, c.want_engine);
        want.replace(want.find("{log}"), 5, c.log.string());
        EXPECT_EQ(text, want);
    }
}

// ---- the real program as two processes ---------------------------------------------------------

const fs::path kProgram = fs::path(ZV_BINARY_DIR) / "app" / "zarvelle";

// A temporary home for the program, removed with the object. The process id in its name keeps test
// programs running at the same time apart, and the folder is emptied first in case an earlier one
// with the same id left something behind.
struct Home {
    fs::path root;
    explicit Home(const std::string& name)
        : root(fs::temp_directory_path() / fmt::format("zv-home-{}-{}", name, ::getpid())) {
        fs::remove_all(root);
        for (const char* sub : {"config", "data", "run", "cwd"}) fs::create_directories(root / sub);
        // The child gets this folder as XDG_RUNTIME_DIR, which must belong to the user with access
        // for nobody else.
        fs::permissions(root / "run", fs::perms::owner_all);
    }
    ~Home() { fs::remove_all(root); }
    fs::path log() const { return root / "data" / kAppId / "logs" / core::kLogFileName; }
};

// A started program and the reading end of its standard output. Destroying or copying it neither
// stops the program nor closes the stream: wait() does the closing, so it is to be called once for
// each child.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
    // Reads one line of the child's output (blocking); empty at its end.
    std::string line() {
        // Takes at most 511 characters at a time; a longer line comes in pieces.
        char buffer[512];
        if (!out || !std::fgets(buffer, sizeof buffer, out)) return {};
        return buffer;
    }
    int wait() {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        if (out) std::fclose(out);
        out = nullptr;
        // The exit code, or 128 plus the signal's number if a signal ended the program: 143 for
        // SIGTERM. The tests expect 0 after SIGTERM, so the program has to catch it and quit by
        // itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// `env`: variables to set (a value) or to remove (none) in the child, after the home's own.
Child spawn_program(
    const Home& home, std::vector<std::string> args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
    // Carries the child's standard output to the test; its error output still goes where the
    // test's own does.
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    // The child loses both display variables and the entry file variable, whatever the test
    // program was started with, so it runs without a display unless `env` names one. Those
    // settings come last and therefore win.
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::chdir((home.root / "cwd").c_str());
        ::setenv("HOME", home.root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home.root / "run").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv(std::string(kEntryFileVariable).c_str());
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // The pointers lead into `args` and the program's path, which stay alive until execv
        // replaces the process. If that fails, code 127 is returned through _exit, so that the
        // forked copy does not run the test program's exit handlers.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kProgram.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(kProgram.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own writing end by now; while it was open, reading would never
    // come to an end after the child had gone.
    return Child{pid, ::fdopen(pipe_fds[0], "r")};
}

// Starts three copies in one home. The first stays and the other two hand over their arguments and
// end with 0. The log must then show three launches but a single start, and the exit line after
// the viewer was opened.
TEST(AppProcess, SecondCopyHandsOverAndTheFirstQuitsWithCodeZero) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
    Home home("process");
    Child first = spawn_program(home, {"--tray"});
    // Reading the line blocks until the first copy is running, so the later ones find it there to
    // take their arguments.
    ASSERT_TRUE(first.line().starts_with("Zarvelle 0.4.9 running")) << "first copy did not start";

    // The relative name has to be resolved against the folder this copy was started in, which the
    // log line checked below shows as a full path under "cwd".
    Child relative = spawn_program(home, {"shot.png"});
    EXPECT_EQ(relative.wait(), 0);
    Child capture = spawn_program(home, {"capture", "fullscreen"});
    EXPECT_EQ(capture.wait(), 0);

    ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
    EXPECT_EQ(first.wait(), 0);
    const std::string log = read_text(home.log());
    const auto viewer = log.find(
        fmt::format("open viewer {} (mode none)", (home.root / "cwd" / "shot.png").string()));
    EXPECT_NE(viewer, std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Zarvelle 0.4.9 starting"), 1u);  // the second copies set up nothing
    EXPECT_EQ(count_of(log, "launch 0.4.9"), 3u);
    const auto exit = log.rfind("[zarvelle_lib::app] exit");
    ASSERT_NE(exit, std::string::npos) << log;
    EXPECT_LT(viewer, exit);
}

// One command over the program's page transport, as a page would send it; the answer's body.
std::string call_program(std::string_view entry_address, std::string_view command) {
    // "http://127.0.0.1:<port>/session#label=main&secret=<secret>&to=..."
    const auto host_at = entry_address.find("127.0.0.1:");
    const auto host_end = entry_address.find('/', host_at);
    const auto secret_at = entry_address.find("secret=");
    if (host_at == std::string_view::npos || host_end == std::string_view::npos ||
        secret_at == std::string_view::npos)
        return {};
    const std::string host(entry_address.substr(host_at, host_end - host_at));
    const auto secret_end = entry_address.find('&', secret_at);
    // The 7 skips "secret=". Without a following "&" the end is npos, and the length that results
    // is so large that substr takes the rest of the text.
    const std::string secret(entry_address.substr(secret_at + 7, secret_end - secret_at - 7));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Reading gives up after 20 s without data, so a program that does not answer fails the test
    // instead of hanging it.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The first 10 characters of the host are the loopback address with its colon; what follows is
    // the port.
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(10))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The body is an empty JSON object, two bytes long; its braces are doubled for fmt. Asking
        // for the connection to be closed lets the loop below read until recv returns 0, without
        // looking at the answer's length.
        const std::string request = fmt::format(
            "POST /ipc/{} HTTP/1.1\r\nHost: {}\r\nx-zv-secret: {}\r\nx-zv-label: main\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}",
            command, host, secret);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The headers end at the first empty line, and the 4 skips its two line ends. An answer that
    // never came gives an empty string, which the callers then fail to parse.
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// Whoever waits for the "running" line (or the entry file) may call at once: the commands are
// installed by then. A few starts, since the gap was a race.
TEST(AppProcess, TheFirstCallRightAfterTheRunningLineIsAnswered) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
    for (int round = 0; round < 5; ++round) {
        // A new home in each round, so that each start is a first one with its own entry file.
        Home home("first-call");
        const fs::path entry = home.root / "run" / "entry";
        Child program =
            spawn_program(home, {"--tray"}, {{std::string(kEntryFileVariable), entry.string()}});
        ASSERT_TRUE(program.line().starts_with("Zarvelle 0.4.9 running")) << "did not start";
        const std::string bootstrap = call_program(read_text(entry), "get_bootstrap");
        // Stopped before the answer is checked, since a failed assertion would return and leave
        // the program running.
        ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
        EXPECT_EQ(program.wait(), 0);
        // With exceptions turned off, text that is not JSON gives a discarded value, which is not
        // an object and so fails the assertion with the text shown.
        const auto answer = nlohmann::json::parse(bootstrap, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer.contains("lang"))
            << "round " << round << ": " << bootstrap;
    }
}

// Starts the program with a locale in its environment and a damaged journal in its settings
// folder, then checks the language it reports to a page and what it did with the journal. LC_ALL
// is removed, so LC_MESSAGES decides over LANG and the language is Vietnamese, not German.
TEST(AppProcess, SystemLanguageFromTheLocaleAndTheJournalReadStrictlyAtStart) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
    Home home("locale");
    const fs::path roaming = home.root / "config" / kAppId;
    fs::create_directories(roaming);
    const fs::path journal = roaming / std::string(kCleanJournalName);
    // The same field twice, which a lenient JSON reader would accept. The second name runs from
    // column 24 to its closing quote at column 36, the position the log line must give.
    std::ofstream(journal) << R"({"iconsHidden": false, "iconsHidden": false})";
    const fs::path entry = home.root / "run" / "entry";
    Child program = spawn_program(home, {"--tray"},
                                  {{"LC_ALL", std::nullopt},
                                   {"LC_MESSAGES", "vi_VN.UTF-8"},
                                   {"LANG", "de_DE.UTF-8"},
                                   {std::string(kEntryFileVariable), entry.string()}});
    ASSERT_TRUE(program.line().starts_with("Zarvelle 0.4.9 running")) << "did not start";
    // A second copy's hand-over is acted on after the setup, and the copy ends only then.
    Child second = spawn_program(home, {"shot.png"});
    // Waiting for the second copy makes sure that the setup is over, journal included, before the
    // log and the files are looked at.
    EXPECT_EQ(second.wait(), 0);
    const std::string bootstrap = call_program(read_text(entry), "get_bootstrap");
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.wait(), 0);
    const auto answer = nlohmann::json::parse(bootstrap, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << bootstrap;
    EXPECT_EQ(answer.value("lang", ""), "vi");
    const std::string log = read_text(home.log());
    // The reader says where in the file the repeated field stands.
    EXPECT_NE(log.find("[zv_core::clean] clean-desktop journal unreadable (duplicate field "
                       "`iconsHidden` at line 1 column 36); showing icons"),
              std::string::npos)
        << log;
    // The simulated desktop's icons are showing: nothing to restore; the file is kept aside.
    EXPECT_EQ(log.find("restored after an unclean exit"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(journal.string() + ".corrupt"));
}

// The libraries loaded on first use (recording and the camera through FFmpeg, sound, HTTP, the
// face detector with LAPACK and BLAS, text recognition, the page-test transport's server with
// OpenSSL and Brotli, OpenSSL's libcrypto, TIFF) are not in a program that has just started on an X
// display: its start pays for none of them. (AVIF is left out: WebKitGTK links it.) Started for the
// page tests, the program has loaded the transport's module from beside it.
// A copy of the program elsewhere finds its modules only in its own folders: no place of the build
// that made it is written into it.
TEST(AppProcess, TheProgramHoldsNoPlaceOfItsBuild) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
    // Neither the launcher nor the application it becomes.
    for (const fs::path& program : {kProgram, kProgram.parent_path() / "zarvelle-app"}) {
        const std::string bytes = read_text(program);
        // A file that is missing or cannot be read gives an empty text, in which no path would be
        // found, and the test would pass for nothing.
        ASSERT_FALSE(bytes.empty()) << program;
        for (const char* module : {"zv-http-gate.so", "zv-faces.so"}) {
            // The full path that each module has in the build folder, searched for in the raw
            // bytes of the program.
            const std::string built = (kProgram.parent_path() / module).string();
            EXPECT_EQ(bytes.find(built), std::string::npos) << program << ": " << built;
        }
    }
}

// A start in the notification area where the display named cannot be reached runs without
// windows, as it should: nothing in its log is an error.
TEST(AppProcess, AHeadlessStartLogsNoError) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
    Home home("headless");
    Child program = spawn_program(home, {"--tray"}, {{"DISPLAY", ":65000"}});
    ASSERT_TRUE(program.line().starts_with("Zarvelle 0.4.9 running")) << "did not start";
    // Its start is complete once the tray and the hotkeys are ready (a generous bound).
    for (int i = 0; i < 600 && read_text(home.log()).find("startup: tray + hotkeys ready") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.wait(), 0);
    const std::string log = read_text(home.log());
    // Tells a start that never finished, after which the loop simply ran out, from one that
    // finished without an error.
    ASSERT_NE(log.find("startup: tray + hotkeys ready"), std::string::npos) << log;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
}

// Starts the program twice on a virtual X display and reads which libraries are mapped into it.
// The first start must show none of those listed; the second, given an entry file, must show the
// page transport's module. The first has ended before the second begins, as both share one home
// and a second copy would hand over and quit.
TEST(AppProcess, AStartedProgramHasNotLoadedWhatItLoadsOnFirstUse) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
    test::Xvfb x;
    ASSERT_XVFB(x);
    Home home("first-use");
    // The kernel lists the files mapped into a process here, and the list goes away with the
    // process, so it has to be read while the program runs.
    const auto maps_of = [](const Child& program) {
        return read_text(fs::path("/proc") / std::to_string(program.pid) / "maps");
    };
    {
        Child program = spawn_program(home, {"--tray"}, {{"DISPLAY", x.display()}});
        ASSERT_TRUE(program.line().starts_with("Zarvelle 0.4.9 running")) << "did not start";
        const std::string maps = maps_of(program);
        for (const char* library :
             {"libavutil.so", "libavcodec.so", "libavformat.so", "libavdevice.so", "libswscale.so",
              "libswresample.so", "libpulse", "libcurl.so", "libdlib.so", "liblapack.so",
              "libblas.so", "zv-faces.so", "libtesseract.so", "zv-http-gate.so",
              "libcpp-httplib.so", "libssl.so", "libbrotlienc.so", "libcrypto.so", "libtiff.so"})
            EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded at start";
        ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
        EXPECT_EQ(program.wait(), 0);
    }
    const fs::path entry = home.root / "entry" / "main";
    // The entry file goes into a folder made for it, open to its owner alone, since the file holds
    // the secret that page calls need.
    fs::create_directories(entry.parent_path());
    fs::permissions(entry.parent_path(), fs::perms::owner_all);
    Child program = spawn_program(
        home, {"--tray"},
        {{"DISPLAY", x.display()}, {std::string(kEntryFileVariable), entry.string()}});
    ASSERT_TRUE(program.line().starts_with("Zarvelle 0.4.9 running")) << "did not start";
    EXPECT_NE(read_text(entry).find("127.0.0.1:"), std::string::npos) << read_text(entry);
    // The full path is looked for, not the bare name, so a module of the same name loaded from
    // another folder does not count.
    const fs::path beside = kProgram.parent_path() / "zv-http-gate.so";
    EXPECT_NE(maps_of(program).find(beside.string()), std::string::npos)
        << beside << " is not loaded";
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace zv::app
