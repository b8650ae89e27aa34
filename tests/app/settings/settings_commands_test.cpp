// The settings page's commands on parts of the live settings: the onboarding flags (set once,
// saved only when they change, other steps ignored), the default hotkey table put back through
// applying with every other section kept, and suspending and resuming the hotkeys.

#include "app/settings/settings_commands.h"

#include <gtest/gtest.h>

#include "tests/app/fake_services.h"
#include "tests/app/router_fixture.h"
#include "tests/support/test_support.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsCommands : public router_fixture::RouterFixture {
protected:
    // No monitor for the settings' payload.
    ListedDisplay display;
    FixedSystemSettings system;
    UnusedPins pins;
    test::ScratchDir scratch{"zv-settings-cmd"};
    fs::path root = scratch.path();
    std::shared_ptr<AppState> state;
    std::vector<core::Config> applied;
    std::optional<std::string> apply_failure;
    std::vector<bool> suspends;
    // Applies as the program does, recording each document, or fails with `apply_failure`.
    struct Host final : SettingsHost {
        SettingsCommands& t;
        explicit Host(SettingsCommands& f) : t(f) {}
        zv::app::KeyResult<void> apply(core::Config c, ApplyOptions) const override {
            if (t.apply_failure) return zv::app::fail_key(*t.apply_failure);
            t.applied.push_back(c);
            std::unique_lock guard(t.state->config_lock);
            t.state->config = std::move(c);
            return {};
        }
        void suspend_hotkeys(bool suspend) const override { t.suspends.push_back(suspend); }
    } host{*this};

    void SetUp() override {
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.library_dir = root / "library";
        auto config = core::default_config();
        config.general.language = "de";
        config.hotkeys[core::HotkeyAction::Region] = "Ctrl+Alt+9";
        state = std::make_shared<AppState>(paths, config, core::load_catalogue("en"));
        auto env = std::make_shared<SettingsCommandEnv>(
            SettingsCommandEnv{.state = state,
                               .bootstrap = std::make_shared<BootstrapSources>(BootstrapSources{
                                   .display = display, .system = system, .pins = pins}),
                               .host = host});
        CommandTable table;
        add_settings_commands(table, env);
        serve(std::move(table));
    }
};

TEST_F(SettingsCommands, OnboardingSetsItsTwoFlagsOnceAndSavesOnlyAChange) {
    const shell::Outcome null_answer = shell::Answer{json()};
    for (const char* step : {"Dismiss", "dismissed", "", " dismiss", "captured", "pinned"}) {
        EXPECT_EQ(call("onboarding", {{"step", step}}), null_answer) << step;
    }
    EXPECT_EQ(config_snapshot(*state).state.onboarding, core::Onboarding{});
    EXPECT_FALSE(fs::exists(root / "config.json"));

    EXPECT_EQ(call("onboarding", {{"step", "history"}}), null_answer);
    ASSERT_TRUE(fs::exists(root / "config.json"));
    EXPECT_TRUE(core::load_config(root / "config.json").state.onboarding.opened_history);
    // A second call leaves the file alone: removed, it is not written again.
    fs::remove(root / "config.json");
    EXPECT_EQ(call("onboarding", {{"step", "history"}}), null_answer);
    EXPECT_FALSE(fs::exists(root / "config.json"));

    EXPECT_EQ(call("onboarding", {{"step", "dismiss"}}), null_answer);
    const auto flags = config_snapshot(*state).state.onboarding;
    EXPECT_TRUE(flags.dismissed && flags.opened_history);
    EXPECT_FALSE(flags.captured || flags.pinned);
    EXPECT_TRUE(core::load_config(root / "config.json").state.onboarding.dismissed);
    // Settings applied by the command layer are the only road; nothing was applied here.
    EXPECT_TRUE(applied.empty());
    EXPECT_FALSE(call("onboarding", {{"step", 1}}));
}

TEST_F(SettingsCommands, ResetHotkeysAppliesTheDefaultTableAndAnswersThePayload) {
    const auto answer = call("reset_hotkeys", json::object());
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].hotkeys, core::default_hotkeys());
    EXPECT_EQ(applied[0].general.language, "de");  // every other section as it was
    const json payload = std::get<json>(*answer);
    EXPECT_EQ(payload["config"]["general"]["language"], "de");
    EXPECT_EQ(payload["config"]["hotkeys"]["region"],
              *core::default_hotkeys()[core::HotkeyAction::Region]);
    // A failure of applying is passed on unchanged.
    apply_failure = "error.save";
    EXPECT_EQ(call("reset_hotkeys", json::object()), std::unexpected(std::string("error.save")));
}

TEST_F(SettingsCommands, SuspendTakesABooleanAndAnswersNull) {
    EXPECT_EQ(call("suspend_hotkeys", {{"suspend", true}}), shell::Answer{json()});
    EXPECT_EQ(call("suspend_hotkeys", {{"suspend", false}}), shell::Answer{json()});
    for (const json& bad : {json(nullptr), json("true"), json(1)}) {
        EXPECT_FALSE(call("suspend_hotkeys", {{"suspend", bad}})) << bad;
    }
    EXPECT_FALSE(call("suspend_hotkeys", json::object()));
    EXPECT_EQ(suspends, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zv::app
