// The settings form's saving command on the simulated platform in a temporary home: the page's
// document replaces the settings after normalisation, the native-kept state is carried over while
// the setup wizard's finish is taken, refused documents change nothing, "config.json" is written
// and the pages hear "config:changed"; and the main page's loaded mark of "get_bootstrap".

#include "app/settings/settings_form.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/capture/capture_service.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "platform/linux/clock.h"
#include "platform/sim/backend.h"
#include "shell/events.h"
#include "tests/app/event_stream.h"
#include "tests/app/fake_services.h"
#include "tests/support/test_support.h"
#include "zv-core/config/config_form.h"
#include "zv-core/helper_threads.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using zv::test::read_text;

struct Fixture {
    fs::path root;
    // Shared with the capture service thread, which may outlive the fixture.
    std::shared_ptr<platform::sim::SimBackend> backend;
    platform::Platform platform;
    shell::AppHandle app;
    std::shared_ptr<AppRuntime> rt;
    CommandTable table;
    // The start-up's hotkey answer is waited for on the real clock, however long a busy machine
    // takes, so no late answer announces itself during a test.
    platform::linux_os::LinuxClock answer_clock;
    // The payload's sources: no monitor, no snipping-key setting, no autostart entry, no pin.
    ListedDisplay display;
    FixedSystemSettings system;
    UnusedPins pins;
    std::shared_ptr<const BootstrapSources> no_sources() const {
        return std::make_shared<BootstrapSources>(
            BootstrapSources{.display = display, .system = system, .pins = pins});
    }
    // The documents applied as the running program applies them.
    struct AppliedSettings final : SettingsHost {
        const Fixture& f;
        explicit AppliedSettings(const Fixture& fixture) : f(fixture) {}
        KeyResult<void> apply(core::Config config, ApplyOptions options) const override {
            return apply_settings(f.app, std::move(config), options);
        }
        void suspend_hotkeys(bool) const override {}
    } host{*this};

    explicit Fixture(const std::string& name)
        : root(fs::temp_directory_path() / fmt::format("zv-form-{}-{}", name, ::getpid())),
          backend(
              std::make_shared<platform::sim::SimBackend>(platform::sim::SimBackendOptions{root})),
          platform(backend->platform()) {
        fs::remove_all(root);
        fs::create_directories(root);
        shell::ShellOptions options;
        options.display = false;
        app = *shell::Shell::create(std::move(options));
        rt = std::make_shared<AppRuntime>();
        rt->platform = &platform;
        rt->exe_path = root / "bin" / "zarvelle";
        rt->test_hooks.answer_clock = &answer_clock;
        rt->test_hooks.answer_limit = std::chrono::minutes(5);
        // No capture runs here: a request is answered as cancelled.
        rt->test_hooks.capture_runner = [keep = backend](
                                            const desktop::CaptureRequest& request,
                                            const desktop::CaptureRunContext& context) {
            context.callback(core::CaptureCancelled{request.mode});
        };
        app->manage(rt);
        // No main page loads here, so no load watchdog either.
        auto windows = make_program_windows_state(app);
        windows->hooks.page_loaded = [] { return true; };
        install_windows_state(app, windows);
        StartupOptions startup;
        startup.tray = true;
        EXPECT_TRUE(setup_app(app, startup));
        add_settings_form_commands(
            table, std::make_shared<const SettingsCommandEnv>(SettingsCommandEnv{
                       .state = shared_app_state(app), .bootstrap = no_sources(), .host = host}));
    }
    ~Fixture() {
        release_capture_service(*rt, desktop::kServiceQuitWaitSecs);
        // The start-up helpers read the platform's registry: they end before it goes.
        (void)core::wait_for_helper_threads(std::chrono::seconds(20));
        fs::remove_all(root);
    }
    fs::path config_file() {
        return *backend->folders.path(platform::KnownFolder::RoamingData) / kAppId / "config.json";
    }
    core::Config live() { return config_snapshot(app_state(app)); }
    // Calls "save_config" with the given arguments, as the router would.
    CommandResult save(json args) {
        shell::Call call;
        call.window = "main";
        call.command = "save_config";
        call.args = std::move(args);
        Invocation inv(app, std::move(call));
        return (*table.find("save_config"))(inv);
    }
    CommandResult save_document(json config) { return save(json{{"config", std::move(config)}}); }
};

json page_document(const core::Config& config) {
    return json::parse(core::config_to_json(config).dump());
}

TEST(SaveConfig, TheDocumentReplacesTheSettingsAfterNormalisationAndComesBackInThePayload) {
    Fixture f("replace");
    json doc = page_document(f.live());
    doc["version"] = 7;
    doc["general"]["theme"] = "dark";
    doc["capture"]["delaySeconds"] = 10;
    doc["output"]["filePattern"] = "shot-{yyyy}";
    doc["hotkeys"] = json{{"video", nullptr}};  // a partial section resets the slots it leaves out
    const CommandResult result = f.save_document(doc);
    ASSERT_TRUE(result.has_value()) << result.error();
    const json& answer = std::get<json>(*result);

    core::Config expected = core::normalize_config(*core::decode_config_form(doc));
    expected.state = f.live().state;
    EXPECT_EQ(f.live(), expected);
    EXPECT_EQ(f.live().version, 1u);
    EXPECT_FALSE(f.live().hotkeys[core::HotkeyAction::Video].has_value());
    EXPECT_EQ(f.live().hotkeys[core::HotkeyAction::Region],
              core::default_config().hotkeys[core::HotkeyAction::Region]);

    const auto saved = core::parse_config(read_text(f.config_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(answer["config"], page_document(expected));
    EXPECT_EQ(answer["config"]["general"]["theme"], "dark");
    EXPECT_EQ(answer["hotkeys"].size(), 15u);
    EXPECT_TRUE(answer.contains("saveDir"));

    // An empty document resets every section but keeps the carried-over state.
    ASSERT_TRUE(f.save_document(json::object()).has_value());
    core::Config defaults = core::normalize_config(core::default_config());
    defaults.state = f.live().state;
    EXPECT_EQ(f.live(), defaults);
}

TEST(SaveConfig, NativeKeptStateIsCarriedOverAndTheWizardFinishIsTaken) {
    Fixture f("state");
    {
        auto& state = app_state(f.app);
        std::unique_lock guard(state.config_lock);
        state.config.state.last_region = core::Rect{10, 20, 300, 200};
        state.config.state.onboarding.captured = true;
        state.config.state.colors = {"#112233"};
        state.config.state.setup_done = false;
    }
    const core::State before = f.live().state;
    json doc = page_document(f.live());
    doc["state"] = json{{"lastRegion", {{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}}},
                        {"firstRunDone", !before.first_run_done},
                        {"onboarding", {{"captured", false}, {"dismissed", true}}},
                        {"colors", {"#FFFFFF", "#000000"}},
                        {"setupDone", false}};
    ASSERT_TRUE(f.save_document(doc).has_value());
    EXPECT_EQ(f.live().state, before);

    // The wizard's finish: false to true is taken, and a later false does not undo it.
    doc["state"]["setupDone"] = true;
    const CommandResult finished = f.save_document(doc);
    ASSERT_TRUE(finished.has_value());
    core::State expected = before;
    expected.setup_done = true;
    EXPECT_EQ(f.live().state, expected);
    EXPECT_EQ(std::get<json>(*finished)["config"]["state"]["setupDone"], true);
    EXPECT_TRUE(core::parse_config(read_text(f.config_file()))->state.setup_done);
    doc["state"]["setupDone"] = false;
    ASSERT_TRUE(f.save_document(doc).has_value());
    EXPECT_EQ(f.live().state, expected);
}

TEST(SaveConfig, RefusedDocumentsChangeNothingAndAreAnsweredWithTheirText) {
    Fixture f("refuse");
    const std::string prefix = "invalid args `config` for command `save_config`: ";
    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no config argument", json::object(),
         prefix + "command save_config missing required key config"},
        {"not an object", json{{"config", "hello"}},
         prefix + "invalid type: string \"hello\", expected struct Config"},
        {"negative version", json{{"config", {{"version", -1}}}},
         prefix + "invalid value: integer `-1`, expected u32"},
        {"fractional version", json{{"config", {{"version", 1.5}}}},
         prefix + "invalid type: floating point `1.5`, expected u32"},
        {"null section", json{{"config", {{"output", nullptr}}}},
         prefix + "invalid type: null, expected struct Output"},
        {"wrong type inside state", json{{"config", {{"state", {{"setupDone", "yes"}}}}}},
         prefix + "invalid type: string \"yes\", expected a boolean"},
        {"region without h",
         json{{"config", {{"state", {{"lastRegion", {{"x", 1}, {"y", 2}, {"w", 3}}}}}}}},
         prefix + "missing field `h`"},
        {"capitalised clipboard", json{{"config", {{"output", {{"clipboard", "Image"}}}}}},
         prefix + "unknown variant `Image`, expected one of `image`, `file`, `both`, `none`"},
    };
    const std::string file_before = read_text(f.config_file());
    const core::Config before = f.live();
    testing::EventStream events(*f.app, "settings");
    for (const Case& c : cases) {
        const CommandResult result = f.save(c.args);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(f.live(), before) << c.name;
        EXPECT_EQ(read_text(f.config_file()), file_before) << c.name;
    }
    // Nothing was announced for the refused saves: the next event is the one sent now.
    ASSERT_TRUE(f.app->emit("marker", nullptr));
    EXPECT_EQ(events.next().first, "marker");
}

TEST(SaveConfig, ASavedDocumentIsAnnouncedToThePages) {
    Fixture f("event");
    testing::EventStream events(*f.app, "settings");
    json doc = page_document(f.live());
    doc["capture"]["showCrosshair"] = !f.live().capture.show_crosshair;
    ASSERT_TRUE(f.save_document(doc).has_value());
    EXPECT_EQ(events.next().first, "config:changed");
    EXPECT_EQ(f.live().capture.show_crosshair, doc["capture"]["showCrosshair"].get<bool>());
}

TEST(SaveConfig, AFailedWriteRejectsWithTheSaveKeyAndKeepsTheSettings) {
    Fixture f("nowrite");
    const core::Config before = f.live();
    // A folder where the file should be makes the atomic replace fail.
    fs::remove(f.config_file());
    fs::create_directories(f.config_file() / "blocker");
    json doc = page_document(before);
    doc["general"]["theme"] = "light";
    const CommandResult result = f.save_document(doc);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "error.save");
    EXPECT_EQ(f.live(), before);
}

TEST(GetBootstrap, OnlyTheMainWindowMarksTheMainPageLoaded) {
    Fixture f("loaded");
    std::vector<std::string> marks;
    std::string calling;
    add_bootstrap_commands(f.table, shared_app_state(f.app), f.no_sources(),
                           [&] { marks.push_back(calling); });
    const CommandBody* body = f.table.find("get_bootstrap");
    ASSERT_NE(body, nullptr);
    for (const std::string window : {"preview", "editor", "viewer", "Main", "main ", "main"}) {
        calling = window;
        shell::Call call;
        call.window = window;
        call.command = "get_bootstrap";
        Invocation inv(f.app, std::move(call));
        const CommandResult result = (*body)(inv);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(std::get<json>(*result)["config"], page_document(f.live())) << window;
    }
    EXPECT_EQ(marks, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace zv::app
