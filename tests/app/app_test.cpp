// The running application on the simulated platform in a temporary home: the setup sequence and
// its log lines, the first-run save, the tray menu and its language, hotkey statuses, hotkey
// presses reaching the capture service, applying settings, the hand-over from a second copy and
// the quit routine with a stuck capture service.

#include "app/app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app/clean.h"
#include "app/settings_apply.h"
#include "app/tray.h"
#include "platform/sim/backend.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The logger is process-wide: every fixture logs into the first one's folder.
const fs::path& log_file() {
    static const fs::path path = [] {
        fs::path dir = fs::temp_directory_path() / fmt::format("zv-app-log-{}", ::getpid());
        fs::remove_all(dir);
        core::init_logger(dir);
        return dir / core::kLogFileName;
    }();
    return path;
}

struct Fixture {
    fs::path root;
    platform::sim::SimBackend backend;
    platform::Platform platform;
    shell::AppHandle app;
    std::shared_ptr<AppRuntime> rt;
    std::size_t log_start = 0;

    explicit Fixture(const std::string& name)
        : root(fs::temp_directory_path() / fmt::format("zv-app-{}-{}", name, ::getpid())),
          backend(platform::sim::SimBackendOptions{root}),
          platform(backend.platform()) {
        fs::remove_all(root);
        fs::create_directories(root);
        log_start = read_text(log_file()).size();
        shell::ShellOptions options;
        options.display = false;
        options.http_threads = 2;
        app = *shell::Shell::create(std::move(options));
        rt = std::make_shared<AppRuntime>();
        rt->platform = &platform;
        rt->exe_path = root / "bin" / "zarvelle";
        app->manage(rt);
    }
    ~Fixture() {
        if (auto service = capture_service(app)) service->stop();
        fs::remove_all(root);
    }
    fs::path roaming() { return *backend.folders.path(platform::KnownFolder::RoamingData) / kAppId; }
    std::string new_log() const { return read_text(log_file()).substr(log_start); }
    void setup(StartupOptions options = {}) {
        options.tray = true;
        ASSERT_TRUE(setup_app(app, options));
    }
    std::vector<std::string> pending() {
        std::lock_guard guard(rt->pending_lock);
        return rt->pending_calls;
    }
};

// Waits, without a clock, until the service has handled everything sent before.
void drain(CaptureService& service) {
    auto reply = service.set_hotkeys({});
    reply.wait();
}

TEST(AppSetup, FirstStartLogsInOrderAndSavesTheFirstRunMark) {
    Fixture f("first");
    f.setup();
    const std::string log = f.new_log();
    const auto starting = log.find("Zarvelle 0.4.9 starting (os Linux)");
    const auto hotkey = log.find("hotkey region: Registered");
    const auto ready = log.find("startup: tray + hotkeys ready ");
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(hotkey, std::string::npos) << log;
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_LT(starting, hotkey);
    EXPECT_LT(hotkey, ready);
    EXPECT_NE(log.find("[zarvelle_lib::perf] startup: tray + hotkeys ready"), std::string::npos);

    const auto saved = core::parse_config(read_text(f.roaming() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->state.first_run_done);
    EXPECT_FALSE(saved->general.toolbar_mode);
    ASSERT_TRUE(f.app->trays().exists(std::string(kTrayId)));
    EXPECT_TRUE(f.rt->startup_ms.has_value());
}

TEST(AppSetup, LaterStartWritesNothingAndOverridesToolbarAndAutostart) {
    Fixture f("later");
    auto config = core::default_config();
    config.state.first_run_done = true;
    config.general.toolbar_mode = true;
    config.general.launch_at_startup = true;  // the registry has no Run value
    fs::create_directories(f.roaming());
    ASSERT_TRUE(core::write_config(f.roaming() / "config.json", config));
    const std::string before = read_text(f.roaming() / "config.json");
    f.setup();
    EXPECT_EQ(read_text(f.roaming() / "config.json"), before);
    const auto live = config_snapshot(app_state(f.app));
    EXPECT_FALSE(live.general.toolbar_mode);
    EXPECT_FALSE(live.general.launch_at_startup);
}

TEST(AppSetup, UnreadableSettingsFileIsNotReplacedByTheFirstRunSave) {
    Fixture f("unreadable");
    fs::create_directories(f.roaming());
    const fs::path file = f.roaming() / "config.json";
    {
        std::ofstream out(file);
        out << "{\"version\": 1}";
    }
    fs::permissions(file, fs::perms::none);
    if (std::ifstream(file).good()) GTEST_SKIP() << "running with rights that read anything";
    f.setup();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_text(file), "{\"version\": 1}");
    EXPECT_TRUE(config_snapshot(app_state(f.app)).state.first_run_done);
}

TEST(AppSetup, ServiceThatNeverReportsReadyFailsSetupWithinTheBound) {
    Fixture f("stuck-start");
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    f.rt->service_ready_limit = std::chrono::milliseconds(50);
    f.rt->service_hold_start = [released] { released.wait(); };
    StartupOptions options;
    options.tray = true;
    const auto done = setup_app(f.app, options);
    release->set_value();
    ASSERT_FALSE(done);
    EXPECT_EQ(core::format_core_error(done.error()), "capture thread failed to start");
    EXPECT_FALSE(f.app->trays().exists(std::string(kTrayId)));
}

TEST(AppHotkeys, DuplicateBindingMarksTheLaterSlotAndPressesReachTheService) {
    Fixture f("hotkeys");
    auto config = core::default_config();
    config.state.first_run_done = true;
    config.hotkeys[core::HotkeyAction::Region] = "Ctrl+Shift+1";
    config.hotkeys[core::HotkeyAction::Fullscreen] = "ctrl + shift + 1";
    config.hotkeys[core::HotkeyAction::Text] = "   ";
    fs::create_directories(f.roaming());
    ASSERT_TRUE(core::write_config(f.roaming() / "config.json", config));
    f.setup();
    const auto statuses = hotkey_status_snapshot(app_state(f.app));
    ASSERT_EQ(statuses.size(), core::kHotkeyActionCount);
    EXPECT_EQ(statuses[0].status.state, HotkeyStatus::State::Registered);
    EXPECT_EQ(statuses[2].status, (HotkeyStatus{HotkeyStatus::State::Invalid, "duplicate"}));
    EXPECT_EQ(statuses[6].status.state, HotkeyStatus::State::Disabled);
    EXPECT_NE(f.new_log().find("hotkey fullscreen: Invalid(\"duplicate\")"), std::string::npos);

    auto service = capture_service(f.app);
    ASSERT_TRUE(service);
    service->press_hotkey(1);  // region
    service->press_hotkey(3);  // the duplicate: not registered, ignored
    drain(*service);
    EXPECT_NE(f.new_log().find("capture request Region"), std::string::npos);
    EXPECT_EQ(f.new_log().find("capture request Fullscreen"), std::string::npos);
}

TEST(AppTray, MenuInEnglishThenAfterSwitchingTheLanguage) {
    Fixture f("tray");
    f.setup();
    auto menu = f.app->trays().get(std::string(kTrayId))->menu;
    ASSERT_EQ(menu.items.size(), kTrayMenuEntries);
    const std::string english = dump_menu(menu);
    EXPECT_EQ(menu.items[0].id, "region");
    EXPECT_EQ(menu.items[5].text, "Capture region in 3s");
    EXPECT_FALSE(menu.items[4].enabled);  // no last region yet
    EXPECT_EQ(menu.items[36].text, "Exit");
    std::cout << "tray menu (en):\n" << english;

    auto config = config_snapshot(app_state(f.app));
    config.general.language = "de";
    config.hotkeys[core::HotkeyAction::Fullscreen] = "Ctrl+PrintScreen";
    ASSERT_TRUE(apply_settings(f.app, config));
    menu = f.app->trays().get(std::string(kTrayId))->menu;
    const std::string german = dump_menu(menu);
    std::cout << "tray menu (de):\n" << german;
    EXPECT_NE(german, english);
    EXPECT_TRUE(menu.items[2].text.ends_with("\tCtrl+PrintScreen"));
    EXPECT_EQ(app_state(f.app).catalogue.code, "de");
    EXPECT_EQ(capture_service(f.app)->settings()->overlay.font_face, "Segoe UI");
}

TEST(AppApply, EffectsOfLanguageBindingThemeAndAutostart) {
    Fixture f("apply");
    f.setup();
    auto service = capture_service(f.app);
    const std::size_t registrations_before = [&] {
        const auto log = f.new_log();
        std::size_t n = 0;
        for (auto at = log.find("hotkey region:"); at != std::string::npos;
             at = log.find("hotkey region:", at + 1))
            ++n;
        return n;
    }();
    auto count_regs = [&] {
        const auto log = f.new_log();
        std::size_t n = 0;
        for (auto at = log.find("hotkey region:"); at != std::string::npos;
             at = log.find("hotkey region:", at + 1))
            ++n;
        return n;
    };
    // Unchanged document: saved, but no hotkey registration.
    ASSERT_TRUE(apply_settings(f.app, config_snapshot(app_state(f.app))));
    drain(*service);
    EXPECT_EQ(count_regs(), registrations_before);

    auto config = config_snapshot(app_state(f.app));
    config.general.language = "ko";
    config.general.theme = "dark";
    config.general.launch_at_startup = true;
    config.hotkeys[core::HotkeyAction::Region] = "Ctrl+Alt+R";
    config.state.first_run_done = false;  // the state section always comes from the live one
    ASSERT_TRUE(apply_settings(f.app, config));
    drain(*service);
    EXPECT_EQ(count_regs(), registrations_before + 1);
    EXPECT_EQ(service->settings()->overlay.font_face, "Malgun Gothic");
    EXPECT_TRUE(autostart_state(f.app));
    const auto run = f.backend.registry.read(kRunKey, kRunValue);
    ASSERT_TRUE(run);
    EXPECT_EQ(std::get<std::string>(*run), autostart_command(*f.rt->exe_path));
    const auto saved = core::parse_config(read_text(f.roaming() / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->general.theme, "dark");
    EXPECT_TRUE(saved->state.first_run_done);
    const auto menu = f.app->trays().get(std::string(kTrayId))->menu;
    EXPECT_TRUE(menu.items[34].checked);  // "startup"
}

TEST(AppIcons, StoresTheStateTheDesktopReached) {
    Fixture f("icons");
    f.setup();
    EXPECT_TRUE(set_icons_hidden(f.app, 2));
    EXPECT_FALSE(set_icons_hidden(f.app, 2));
    f.rt->sync_icons = [](bool) { return std::optional<bool>(false); };  // the desktop refuses
    EXPECT_FALSE(set_icons_hidden(f.app, 1));
    EXPECT_FALSE(f.rt->icons_hidden.load());
}

TEST(AppSecondInstance, ActsOnTheForwardedCommandLine) {
    Fixture f("handover");
    f.setup();
    auto service = capture_service(f.app);
    handle_second_instance(f.app, {"/home/u/pictures", {"zarvelle", "capture", "fullscreen"}});
    handle_second_instance(f.app, {"/home/u", {"zarvelle", "--capture=region", "--settings"}});
    drain(*service);
    const auto log = f.new_log();
    EXPECT_NE(log.find("capture request Fullscreen"), std::string::npos) << log;
    EXPECT_NE(log.find("capture request Region"), std::string::npos) << log;
    handle_second_instance(f.app, {"/home/u/pictures", {"zarvelle", "shot.png"}});
    EXPECT_NE(f.new_log().find("open viewer /home/u/pictures/shot.png (mode none)"),
              std::string::npos);
}

TEST(AppQuit, OrderAndTheBoundedWaitForAStuckService) {
    Fixture f("quit");
    f.setup();
    f.rt->stop_idle_limit = std::chrono::milliseconds(40);
    f.rt->stop_limit = std::chrono::milliseconds(400);
    auto service = capture_service(f.app);
    auto unblock = std::make_shared<std::promise<void>>();
    auto unblocked = unblock->get_future().share();
    service->set_request_hook([unblocked] { unblocked.wait(); });
    service->request_capture(core::CaptureMode::Region);  // the thread now hangs in the hook
    auto& state = app_state(f.app);
    shell::RunEvent ask{shell::RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(f.app, ask);
    EXPECT_TRUE(ask.prevent_exit);  // the last window closed: stay in the tray
    run_exit_cleanup(f.app);
    unblock->set_value();
    EXPECT_TRUE(state.quitting.load());
    EXPECT_TRUE(state.rec_stop->load());
    EXPECT_FALSE(capture_service(f.app));
    const auto log = f.new_log();
    const auto warn = log.find("capture service still busy at shutdown; not waiting");
    const auto exit = log.find("[zarvelle_lib::app] exit");
    ASSERT_NE(warn, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos);
    EXPECT_LT(warn, exit);
    shell::RunEvent again{shell::RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(f.app, again);
    EXPECT_FALSE(again.prevent_exit);
}

TEST(AppClean, RecoveryFromTheJournal) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("zv-clean-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path journal = dir / "clean-desktop.json";
    struct Case {
        std::optional<std::string> text;
        bool icons_were_hidden;
        bool icons;
        bool removed;
    };
    const Case cases[] = {
        {std::nullopt, true, false, false},               // no journal: nothing at all
        {"{}", true, false, true},                        // empty journal: removed
        {"{\"iconsHidden\": false}", true, false, true},
        {"{\"iconsHidden\": true}", true, true, true},
        {"{\"iconsHidden\": true}", false, false, true},  // icons already visible
        {"", true, true, true},                           // invalid JSON shows the icons
        {"{\"iconsHidden\": 1}", true, true, true},       // wrong type
    };
    for (const auto& c : cases) {
        fs::remove(journal);
        if (c.text) std::ofstream(journal) << *c.text;
        const auto done = recover_clean_desktop(journal, nullptr, [&] { return c.icons_were_hidden; });
        EXPECT_EQ(done.icons, c.icons) << c.text.value_or("<none>");
        EXPECT_EQ(done.removed, c.removed) << c.text.value_or("<none>");
        EXPECT_EQ(fs::exists(journal), !c.removed && c.text.has_value());
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::app
