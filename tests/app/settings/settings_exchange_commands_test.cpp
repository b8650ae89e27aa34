// The settings exchange through the command router on a private roaming folder: export, edit,
// preview, apply of the previewed bytes, backups and their pruning, restore and reset.

#include "app/settings/settings_exchange_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/app/fake_services.h"
#include "tests/app/router_fixture.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/test_support.h"
#include "zv-core/config/exchange_backup.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2026-12-15T18:00:00Z.
constexpr std::int64_t kNoon = 1797357600;

// SetUp puts the same config into the live state and into the file on disk, then serves the
// exchange commands over it. The tests go through answer() and failure(), and look at three places
// afterwards: the live config, the config file and the backups folder. The clock moves only by
// tick(), which makes the backup names predictable.
class SettingsExchange : public router_fixture::RouterFixture {
protected:
    // No monitor for the settings' payload.
    ListedDisplay display;
    FixedSystemSettings system;
    UnusedPins pins;
    test::ScratchDir m_scratch{"zv-settings-exchange"};
    // Members are initialised in the order they are declared, so the scratch folder, this folder
    // and the config path must stay in this order.
    fs::path m_roaming = m_scratch.path() / "roaming";
    fs::path m_config = m_roaming / "config.json";
    std::shared_ptr<AppState> m_state;
    // The wall clock in seconds; the local time is not read.
    test::FixedClock m_clock{kNoon * 1000, platform::LocalTime{}};
    // Counts each call of apply, failed saves included, so a test can show that a refused command
    // stopped before it reached the host.
    int m_applies = 0;
    // As the program applies: normalised, the live state section kept, saved, swapped in.
    struct Host final : SettingsHost {
        SettingsExchange& t;
        explicit Host(SettingsExchange& f) : t(f) {}
        // The method is const because the interface asks for it; what it changes belongs to the
        // fixture, reached through the reference.
        zv::app::KeyResult<void> apply(core::Config c, ApplyOptions) const override {
            ++t.m_applies;
            c = core::normalize_config(std::move(c));
            std::unique_lock guard(t.m_state->config_lock);
            // Read under the lock, so the state section that is kept is the live one at the moment
            // of the swap. The state carried in by the caller is discarded.
            c.state = t.m_state->config.state;
            // Saved before the swap: if the write fails, the live config stays as it was.
            if (!core::write_config(t.m_config, c)) return zv::app::fail_key("error.save");
            t.m_state->config = std::move(c);
            return {};
        }
        // None of the exchange commands should touch the hotkeys' suspension, so a call here fails
        // the test.
        void suspend_hotkeys(bool) const override { ADD_FAILURE() << "the hotkeys were suspended"; }
    } m_host{*this};
    // Backup names carry the time to the second. One step takes the next name from 180000 to
    // 180001, so a later backup gets its own name and sorts after the earlier one.
    void tick() { m_clock.ms += 1000; }

    void SetUp() override {
        fs::create_directories(m_roaming);
        AppPaths paths;
        paths.config_path = m_config;
        paths.library_dir = m_scratch.path() / "library";
        core::Config config = core::default_config();
        // These four values differ from the defaults so that a test can tell a kept value from a
        // reset one: the language and the port are settings, while the region and the onboarding
        // flag belong to the state section.
        config.general.language = "de";
        config.state.last_region = core::Rect{5, 6, 7, 8};
        config.state.onboarding.pinned = true;
        config.phone.port = 50001;
        m_state = std::make_shared<AppState>(paths, config, core::load_catalogue("en"));
        ASSERT_TRUE(core::write_config(m_config, config));

        auto settings = std::make_shared<SettingsCommandEnv>(
            SettingsCommandEnv{.state = m_state,
                               .bootstrap = std::make_shared<BootstrapSources>(BootstrapSources{
                                   .display = display, .system = system, .pins = pins}),
                               .host = m_host});
        // The exchange commands share the settings commands' environment, and with it the same
        // state, payload sources and host. The clock is the fixture's own, so tick() reaches the
        // commands.
        auto env = std::make_shared<SettingsExchangeEnv>(
            SettingsExchangeEnv{.settings = settings, .clock = m_clock});
        // Stands in for the real hotkey parser: everything except "Nonsense" counts as a valid
        // binding, so the notices do not depend on which keys a platform knows.
        env->binding_parses = [](std::string_view b) { return b != "Nonsense"; };
        CommandTable table;
        add_settings_exchange_commands(table, env);
        serve(std::move(table));
    }

    // Uses EXPECT and not ASSERT, since a fatal assertion can only return from a void function. A
    // failed command is reported here and gives null, so the caller's own checks go on and may
    // fail as well.
    json answer(std::string command, json args = json::object()) {
        auto outcome = call(std::move(command), std::move(args));
        EXPECT_TRUE(outcome) << (outcome ? std::string() : outcome.error());
        if (!outcome) return json();
        return std::get<json>(*outcome);
    }

    // The counterpart for commands that must fail: it returns the error key. If the command
    // succeeds, that is reported and the empty text matches none of the expected keys.
    std::string failure(std::string command, json args) {
        auto outcome = call(std::move(command), std::move(args));
        EXPECT_FALSE(outcome);
        return outcome ? std::string() : outcome.error();
    }

    core::Config live() { return config_snapshot(*m_state); }

    // Sorted by name, which is by time because the stamps have a fixed width. The oldest is at the
    // front and the newest at the back, the reverse of what "settings_backups" answers.
    std::vector<std::string> backups() {
        auto names = core::list_backup_names(core::backups_dir(m_config));
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SettingsExchange, ExportEditPreviewApplyAndRestore) {
    // The date in the name comes from the fixture's clock.
    EXPECT_EQ(answer("settings_export_name"), "Zarvelle-settings-2026-12-15.zvsettings");
    const fs::path target = m_scratch.path() / "mine";
    // The path has no extension, so the command adds one and answers the path it really wrote.
    EXPECT_EQ(answer("settings_export", {{"path", target.string()}}),
              target.string() + ".zvsettings");
    const fs::path file = target.string() + ".zvsettings";
    std::string text = test::read_text(file);
    ASSERT_TRUE(text.ends_with("}\n"));

    // An unchanged export previews no change.
    json preview = answer("settings_import_preview", {{"path", file.string()}});
    EXPECT_EQ(preview["changes"], json::array());
    EXPECT_EQ(preview["source"], "export");
    EXPECT_EQ(preview["appVersion"], "0.4.9");
    EXPECT_EQ(preview["exportedAt"], "2026-12-15T18:00:00Z");

    // Edited by hand: the theme and one hotkey.
    json doc = json::parse(text);
    doc["settings"]["general"]["theme"] = "light";
    doc["settings"]["hotkeys"]["region"] = "Nonsense";
    test::write_file(file, doc.dump(2));
    preview = answer("settings_import_preview", {{"path", file.string()}});
    // Only the values that differ from the live config are listed. A binding that does not parse
    // is still shown as a change; the notice below is what warns about it.
    EXPECT_EQ(preview["changes"], json::parse(R"([
        {"key":"general.theme","from":"system","to":"light"},
        {"key":"hotkeys.region","from":"PrintScreen","to":"Nonsense"}])"));
    EXPECT_EQ(preview["notices"],
              json::parse(R"([{"kind":"hotkeyInvalid","action":"region","binding":"Nonsense"}])"));

    // Changed again on disk after the preview: the apply imports what was shown.
    doc["settings"]["general"]["theme"] = "dark";
    test::write_file(file, doc.dump());
    const json payload = answer("settings_import_apply", {{"path", file.string()}});
    // The file says "dark" by now, so "light" can only come from the bytes kept at the preview.
    EXPECT_EQ(payload["config"]["general"]["theme"], "light");
    EXPECT_EQ(live().general.theme, "light");
    EXPECT_EQ(live().general.language, "de");
    EXPECT_EQ(live().phone.port, 50001);
    EXPECT_EQ(live().state.last_region, (core::Rect{5, 6, 7, 8}));
    const auto after_import = backups();
    ASSERT_EQ(after_import, std::vector<std::string>{"config-20261215-180000-import.json"});
    // The backup holds the settings from before the import, so its theme is still the default.
    EXPECT_EQ(core::load_config(core::backups_dir(m_config) / after_import[0]).general.theme,
              "system");

    // A second apply has nothing cached: the file is read again (now "dark").
    tick();
    answer("settings_import_apply", {{"path", file.string()}});
    EXPECT_EQ(live().general.theme, "dark");

    // Restoring the first backup through the backups folder is recorded as a restore.
    const json listed = answer("settings_backups");
    // Newest first: index 0 is the backup of the second import, and index 1 is the one from the
    // first, which holds the original theme.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["name"], after_import[0]);
    const std::string restore_path = listed[1]["path"];
    tick();
    answer("settings_import_preview", {{"path", restore_path}});
    answer("settings_import_apply", {{"path", restore_path}});
    EXPECT_EQ(live().general.theme, "system");
    // Two ticks after 18:00:00, hence 180002. The reason is "restore" because the applied file
    // lies in the backups folder under a backup's name.
    EXPECT_EQ(backups().back(), "config-20261215-180002-restore.json");
}

TEST_F(SettingsExchange, AnApplyUsesOnlyTheBytesPreviewedForTheSamePathText) {
    const fs::path a = m_scratch.path() / "a.json";
    const fs::path b = m_scratch.path() / "b.json";
    // A bare settings object without the export's "format" wrapper is accepted too, and sections
    // it leaves out are no error.
    test::write_file(a, R"({"general":{"theme":"light"}})");
    test::write_file(b, R"({"general":{"theme":"dark"}})");
    answer("settings_import_preview", {{"path", a.string()}});
    // The new member is the marker: alwaysOnTop is only in the version on disk, so finding it set
    // after the apply proves that the file was read again.
    test::write_file(a, R"({"general":{"theme":"dark","alwaysOnTop":true}})");
    // A failed preview keeps the earlier entry.
    EXPECT_EQ(failure("settings_import_preview", {{"path", "relative.json"}}),
              "settingsBackup.error.read");
    // The same file named with a doubled separator counts as another path: read from disk.
    const std::string doubled = m_scratch.path().string() + "//a.json";
    answer("settings_import_apply", {{"path", doubled}});
    EXPECT_TRUE(live().general.always_on_top);

    test::write_file(a, R"({"general":{"theme":"light"}})");
    answer("settings_import_preview", {{"path", a.string()}});
    // There is one slot for previewed bytes, and this preview of B pushes A out of it.
    answer("settings_import_preview", {{"path", b.string()}});
    test::write_file(a, R"({"general":{"theme":"system","closeToTray":false}})");
    // The slot holds B: A is read again.
    answer("settings_import_apply", {{"path", a.string()}});
    // closeToTray is false only in A's last version on disk. The previewed A would have left it
    // alone.
    EXPECT_FALSE(live().general.close_to_tray);
}

TEST_F(SettingsExchange, ReadFailuresAndRefusals) {
    const fs::path big = m_scratch.path() / "big.json";
    // All blanks, so it would fail as damaged JSON if it were parsed. The expected "tooLarge"
    // shows that the size is refused first.
    test::write_file(big, std::string(2 * 1024 * 1024, ' '));
    const fs::path damaged = m_scratch.path() / "damaged.json";
    test::write_file(damaged, "{");
    const fs::path invalid = m_scratch.path() / "invalid.json";
    // Well-formed JSON whose "capture" is a number, not an object. The error key then names the
    // section after a bar: "invalid|capture".
    test::write_file(invalid, R"({"general":{},"capture":5})");
    const fs::path fifo = m_scratch.path() / "fifo.json";
    // An ordinary blocking open of a FIFO for reading waits until a writer comes, and none does
    // here. A command that tried it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string key;
    };
    const Case kCases[] = {
        {"a folder", m_scratch.path().string(), "settingsBackup.error.read"},
        {"a relative path", "a.json", "settingsBackup.error.read"},
        {"a missing file", (m_scratch.path() / "none.json").string(), "settingsBackup.error.read"},
        {"a FIFO, never waited on", fifo.string(), "settingsBackup.error.read"},
        {"two mebibytes", big.string(), "settingsBackup.error.tooLarge"},
        {"damaged", damaged.string(), "settingsBackup.error.notJson"},
        {"an unreadable section", invalid.string(), "settingsBackup.error.invalid|capture"},
    };
    const std::string before = test::read_text(m_config);
    // Each path goes through both commands. A failed preview leaves nothing to apply, so the apply
    // reads the path itself and must end with the same key.
    for (const auto& c : kCases) {
        EXPECT_EQ(failure("settings_import_preview", {{"path", c.path}}), c.key) << c.name;
        EXPECT_EQ(failure("settings_import_apply", {{"path", c.path}}), c.key) << c.name;
    }
    EXPECT_EQ(m_applies, 0);
    EXPECT_EQ(test::read_text(m_config), before);
    // Reading and checking come before the backup, so a refused file leaves no backup behind.
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(call("settings_import_preview", {{"path", 5}}));
    EXPECT_EQ(failure("settings_export", {{"path", "relative"}}), "settingsBackup.error.write");
    // The parent folders do not exist, and the export does not create them.
    EXPECT_EQ(failure("settings_export", {{"path", (m_scratch.path() / "no/such/x").string()}}),
              "settingsBackup.error.write");
}

TEST_F(SettingsExchange, ExportTargetsAndExtension) {
    const fs::path dir = m_scratch.path();
    // Already taken, which matters twice below: "a" has the extension added and moves on to
    // "a_1.zvsettings" rather than replace this file, while "a.zvsettings" typed in full
    // overwrites it.
    test::write_file(dir / "a.zvsettings", "old");
    struct Case {
        std::string given;
        std::string written;
    };
    const Case kCases[] = {
        {(dir / "Backup.ZVSETTINGS").string(), (dir / "Backup.ZVSETTINGS").string()},
        // A typed ".json" is kept, in any case; the import reads it alike.
        {(dir / "a.json").string(), (dir / "a.json").string()},
        {(dir / "Old.JSON").string(), (dir / "Old.JSON").string()},
        {(dir / "a").string(), (dir / "a_1.zvsettings").string()},
        {(dir / "a.zvsettings").string(), (dir / "a.zvsettings").string()},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(answer("settings_export", {{"path", c.given}}), c.written) << c.given;
        // For the path typed in full this also shows that "old" was replaced.
        EXPECT_TRUE(
            test::read_text(c.written).starts_with("{\n  \"format\": \"zarvelle-settings\""));
    }
}

TEST_F(SettingsExchange, ResetBacksUpKeepsTheStateAndPrunesToFive) {
    const fs::path folder = core::backups_dir(m_config);
    fs::create_directories(folder);
    // Seven backups from the day before, with seconds 00 to 06. The reset adds an eighth, and
    // pruning to five drops 00, 01 and 02, so 000003 becomes the oldest one left.
    for (int i = 0; i < 7; ++i) {
        test::write_file(folder / ("config-20261214-00000" + std::to_string(i) + "-import.json"),
                         "{}");
    }
    {
        // The guard must end with this block: the host's apply locks the same mutex during the
        // reset, and holding it here would block that call.
        std::unique_lock guard(m_state->config_lock);
        m_state->config.capture.include_cursor = true;
        m_state->config.state.colors = {"#102030"};
        ASSERT_TRUE(core::write_config(m_config, m_state->config));
    }
    const json payload = answer("settings_reset");
    EXPECT_EQ(payload["config"]["capture"]["includeCursor"], false);
    EXPECT_EQ(payload["config"]["general"]["language"], "system");
    const core::Config now = live();
    // The reset replaces the settings but not the state section: the colours, the last region and
    // the onboarding flag survive, while the language and the phone options go back to their
    // defaults.
    EXPECT_EQ(now.state.colors, std::vector<std::string>{"#102030"});
    EXPECT_EQ(now.state.last_region, (core::Rect{5, 6, 7, 8}));
    EXPECT_TRUE(now.state.onboarding.pinned);
    EXPECT_EQ(now.phone, core::PhoneOptions{});
    const auto names = backups();
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names.front(), "config-20261214-000003-import.json");
    EXPECT_EQ(names.back(), "config-20261215-180000-reset.json");
    EXPECT_TRUE(core::load_config(folder / names.back()).capture.include_cursor);

    // The next reset backs up the defaults; one after it, with nothing changed, adds nothing.
    tick();
    // The live config is now the defaults, which differ from the newest backup with its cursor
    // setting, so this reset writes 180001. The one after it would store the same content again
    // and is skipped, which is why no 180002 appears.
    answer("settings_reset");
    tick();
    answer("settings_reset");
    const json listed = answer("settings_backups");
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0]["name"], "config-20261215-180001-reset.json");
    EXPECT_EQ(listed[1]["name"], "config-20261215-180000-reset.json");
    EXPECT_EQ(listed[0]["bytes"], fs::file_size(folder / "config-20261215-180001-reset.json"));
}

TEST_F(SettingsExchange, AFailedBackupStopsTheImportAndTheReset) {
    const fs::path file = m_scratch.path() / "in.json";
    test::write_file(file, R"({"general":{"theme":"dark"}})");
    // A regular file occupies the folder's path, so the folder cannot be created and no backup can
    // be written.
    test::write_file(core::backups_dir(m_config), "a file where the folder goes");
    EXPECT_EQ(failure("settings_import_apply", {{"path", file.string()}}),
              "settingsBackup.error.backup");
    EXPECT_EQ(failure("settings_reset", json::object()), "settingsBackup.error.backup");
    // The backup comes before the apply in both commands, so when it fails the host is not called
    // and the settings stay as they were.
    EXPECT_EQ(m_applies, 0);
    EXPECT_EQ(live().general.theme, "system");
}

// The decision is made on the path's text, with none of these files present. Doubled separators
// and backslashes are evened out, but ".." is not resolved and the folder's case must match. The
// name must also have a backup's form, so "my-copy.json" in the right folder is an ordinary
// import.
TEST(SettingsExchangeReason, RestoreOnlyForBackupNamesInTheBackupsFolder) {
    const fs::path config = "/home/u/.config/zarvelle/config.json";
    struct Case {
        const char* path;
        const char* reason;
    };
    const Case kCases[] = {
        {"/home/u/.config/zarvelle/backups/config-20261215-180000-reset.json", "restore"},
        {"/home/u//.config/zarvelle/backups//config-20261215-180000-reset.json", "restore"},
        {"\\home\\u\\.config\\zarvelle\\backups\\config-20261215-180000-reset.json", "restore"},
        {"/home/u/.config/zarvelle/backups/my-copy.json", "import"},
        {"/home/u/.config/zarvelle/BACKUPS/config-20261215-180000-reset.json", "import"},
        {"/home/u/.config/zarvelle/backups/../backups/config-20261215-180000-reset.json", "import"},
        {"/tmp/config-20261215-180000-reset.json", "import"},
        {"config-20261215-180000-reset.json", "import"},
    };
    for (const auto& c : kCases) EXPECT_EQ(import_reason(c.path, config), c.reason) << c.path;
}

}  // namespace
}  // namespace zv::app
