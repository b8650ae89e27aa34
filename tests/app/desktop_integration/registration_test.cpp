// The viewer's registration with the desktop: the values written to the registry store (pinned by
// a golden dump), the stop at the first failed write, the off/stale/on states, the desktop entries
// and the user's defaults in mimeapps.list as the freedesktop tools read them back, and the
// integration commands over all of it.

#include "app/desktop_integration/registration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "app/desktop_integration/default_apps.h"
#include "platform/sim/registry.h"
#include "tests/app/router_fixture.h"
#include "tests/support/test_support.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the bytes unchanged, so comparisons include line endings. A file that cannot be opened
// reads as an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Texts as "[key]", and the autostart entry there when `starts` says so.
struct RegistrationTexts final : IntegrationHost {
    explicit RegistrationTexts(bool starts_with_session) : starts(starts_with_session) {}
    bool starts;
    // Returning the key in brackets lets a test see which text was asked for, without depending on
    // a catalogue: windows.editVerb becomes "[windows.editVerb]".
    std::string translate(std::string_view key) const override { return fmt::format("[{}]", key); }
    bool autostart() const override { return starts; }
};

// The store, with the writes counted and the Nth one refused.
class CountingRegistry final : public platform::Registry {
public:
    // Open to the tests so that they can look at what was really stored, or prepare values,
    // without touching the count.
    platform::sim::SimRegistry inner;
    // Advances only while fail_at is set, because the condition in write() stops at an empty
    // fail_at before it reaches the increment.
    std::size_t writes = 0;
    std::optional<std::size_t> fail_at;  // 1-based

    std::optional<platform::RegistryValue> read(std::string_view k, std::string_view n) override {
        return inner.read(k, n);
    }
    platform::OsStatus write(std::string_view k, std::string_view n,
                             const platform::RegistryValue& v) override {
        // Equality refuses exactly one write and would let later ones pass. Values missing after
        // the refused one therefore prove that the caller stopped by itself. The 5 comes back in
        // the error text that the tests compare.
        if (fail_at && ++writes == *fail_at) return platform::os_fail(5);
        return inner.write(k, n, v);
    }
    // Removals go through uncounted, so unregistering never uses up the write that a test wants
    // refused.
    platform::OsStatus remove_value(std::string_view k, std::string_view n) override {
        return inner.remove_value(k, n);
    }
    platform::OsStatus remove_key(std::string_view k) override { return inner.remove_key(k); }
};

// One line per entry, in list order. Data is quoted and absent data is "(none)", so an empty
// string and no data stay distinguishable; an empty value name prints as "(default)".
std::string dump(const std::vector<RegEntry>& entries) {
    std::string out;
    for (const auto& e : entries)
        out += fmt::format("{} | {} | {}\n", e.key, e.name.empty() ? "(default)" : e.name,
                           e.data ? fmt::format("\"{}\"", *e.data) : std::string("(none)"));
    return out;
}

TEST(Registration, TheValuesWrittenMatchTheGoldenDump) {
    // The space in the folder name makes the quoting of the path visible in the dump.
    const fs::path exe = "/opt/Zarvelle Apps/zarvelle";
    const auto types = file_type_entries(exe, "Zarvelle Image", "Clean, fast image viewer");
    // A wrong number of entries ends the test here, with a clearer message than a long text
    // difference would give.
    ASSERT_EQ(types.size(), 39u);
    const auto verb = edit_verb_entries(exe, "Edit with Zarvelle");
    ASSERT_EQ(verb.size(), 4u);
    // The golden text holds both lists in their order, parted by a "--" line, so adding, changing
    // or merely reordering an entry means updating that file as well.
    const std::string golden = read_all(fs::path(ZV_TEST_DATA_DIR) / "registration.golden");
    EXPECT_EQ(dump(types) + "--\n" + dump(verb), golden);
}

TEST(Registration, WritingStopsAtTheFirstRefusedValue) {
    test::ScratchDir home("zv-reg-fail");
    const DesktopDirs dirs{home.path() / "applications", home.path() / "mimeapps.list"};
    // Built from the same arguments as the registration below, this list predicts which values are
    // written and in what order.
    const auto entries = file_type_entries("/opt/z/zarvelle", "N", "D");
    CountingRegistry registry;
    // Counting starts at 1, so the 20th write belongs to entries[19], and the 19 entries before it
    // are stored.
    registry.fail_at = 20;
    const auto done = register_file_types(registry, dirs, "/opt/z/zarvelle", "N", "D");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, fmt::format("RegSetKeyValueW {} failed (5)", entries[19].key));
    // Checks both sides of the stop: indexes 0 to 18 must be present, 19 and everything after it
    // absent.
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(registry.inner.read(entries[i].key, entries[i].name).has_value(), i < 19) << i;
    EXPECT_FALSE(fs::exists(dirs.applications / kViewerDesktopId)) << "no entry after a failure";
    // What was written before the failure stays; its listing is complete enough to read as on.
    EXPECT_EQ(viewer_registration_state(registry, "/opt/z/zarvelle"), RegState::On);

    CountingRegistry verb_registry;
    // The verb has four values, as the golden test counts, so this refuses the last one. A verb
    // broken off there has to read as off, unlike the file types above, which already read as on.
    verb_registry.fail_at = 4;
    ASSERT_FALSE(register_edit_verb(verb_registry, dirs, "/opt/z/zarvelle", "Edit"));
    EXPECT_EQ(edit_verb_state(verb_registry, "/opt/z/zarvelle"), RegState::Off);
    EXPECT_FALSE(fs::exists(dirs.applications / kEditDesktopId));
}

TEST(Registration, StatesFollowTheExecutableAndTheCapabilitiesListing) {
    test::ScratchDir home("zv-reg-state");
    const DesktopDirs dirs{home.path() / "applications", home.path() / "mimeapps.list"};
    platform::sim::SimRegistry registry;
    const fs::path exe = "/opt/A/zarvelle";
    // An empty store is the baseline: off means that nothing is registered, whereas stale needs a
    // registration that does not match.
    EXPECT_EQ(viewer_registration_state(registry, exe), RegState::Off);
    EXPECT_EQ(edit_verb_state(registry, exe), RegState::Off);
    ASSERT_TRUE(register_file_types(registry, dirs, exe, "N", "D"));
    ASSERT_TRUE(register_edit_verb(registry, dirs, exe, "Edit"));
    struct Case {
        fs::path asked;
        RegState want;
    };
    // The store stays as it is and only the path asked about changes, as when the program is
    // started from another folder. Stale then means that a registration exists but names a
    // different executable.
    const Case kCases[] = {
        {exe, RegState::On},
        {"/OPT/a/ZARVELLE", RegState::On},  // ASCII case does not matter
        {"/opt/B/zarvelle", RegState::Stale},
        {"/opt/A/zarvelle2", RegState::Stale},  // only the whole quoted path counts
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(viewer_registration_state(registry, c.asked), c.want) << c.asked;
        EXPECT_EQ(edit_verb_state(registry, c.asked), c.want) << c.asked;
    }
    // Without its listing the file-type registration is incomplete; the verb has no such check.
    ASSERT_TRUE(registry.remove_value(kRegisteredAppsKey, kAppName));
    // The stored command still names this executable, so the lost listing makes the state stale
    // and not off.
    EXPECT_EQ(viewer_registration_state(registry, exe), RegState::Stale);
    EXPECT_EQ(edit_verb_state(registry, exe), RegState::On);

    // Removal takes our values and entries and leaves other programs' values alone.
    ASSERT_TRUE(registry.write("Software\\Classes\\.png\\OpenWithProgids", "Other.Image",
                               platform::RegistryNone{}));
    // The viewer's listing is already gone at this point, so this also shows that removal copes
    // with a registration that is only partly there.
    unregister_file_types(registry, dirs);
    unregister_edit_verb(registry, dirs);
    EXPECT_EQ(viewer_registration_state(registry, exe), RegState::Off);
    EXPECT_EQ(edit_verb_state(registry, exe), RegState::Off);
    // The key is shared with other programs: our value has to leave it while Other.Image, written
    // just before, survives. Deleting the whole key would break the next check.
    EXPECT_FALSE(registry.read("Software\\Classes\\.png\\OpenWithProgids", kProgId));
    EXPECT_TRUE(registry.read("Software\\Classes\\.png\\OpenWithProgids", "Other.Image"));
    EXPECT_FALSE(registry.read(kCapabilitiesKey, "ApplicationName"));
    EXPECT_FALSE(fs::exists(dirs.applications / kViewerDesktopId));
    EXPECT_FALSE(fs::exists(dirs.applications / kEditDesktopId));
    // Removing what is not there is quiet.
    unregister_file_types(registry, dirs);
}

// The count is of file extensions, not of MIME types: seven types give nine, because image/jpeg
// stands for three. Only the first program named for a type counts, and the case of its id does
// not matter, as the jpeg row shows.
TEST(Registration, DefaultsAreCountedFromTheFirstChoiceOfEachType) {
    test::ScratchDir home("zv-reg-count");
    const fs::path list = home.path() / "mimeapps.list";
    struct Case {
        const char* name;
        const char* text;
        std::uint32_t want;
    };
    // clang-format off
    const Case kCases[] = {
        {"none", "", 0},
        {"png only", "[Default Applications]\nimage/png=zarvelle-viewer.desktop;\n", 1},
        {"jpeg covers jpg, jpeg and jfif", "[Default Applications]\nimage/jpeg=Zarvelle-Viewer.desktop\n", 3},
        {"another program first", "[Default Applications]\nimage/png=gimp.desktop;zarvelle-viewer.desktop;\n", 0},
        {"the first line of a type decides",
         "[Default Applications]\nimage/png=eog.desktop;\nimage/png=zarvelle-viewer.desktop;\n", 0},
        {"other sections do not count",
         "[Added Associations]\nimage/png=zarvelle-viewer.desktop;\n[Default Applications]\nimage/gif=x.desktop\n",
         0},
        {"all nine",
         "[Default Applications]\nimage/png=zarvelle-viewer.desktop\nimage/jpeg=zarvelle-viewer.desktop\n"
         "image/gif=zarvelle-viewer.desktop\nimage/bmp=zarvelle-viewer.desktop\n"
         "image/webp = zarvelle-viewer.desktop\nimage/vnd.microsoft.icon=zarvelle-viewer.desktop\n"
         "image/avif=zarvelle-viewer.desktop\n",
         9},
    };
    // clang-format on
    for (const auto& c : kCases) {
        // Truncating leaves only this row's text in the file. The temporary stream closes at the
        // end of the statement, so the text is on disk before the count reads it.
        std::ofstream(list, std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(count_default_types(list), c.want) << c.name;
    }
    // A user who never chose a default may have no such file; that counts as zero, like the empty
    // text in the first row.
    fs::remove(list);
    EXPECT_EQ(count_default_types(list), 0u);
}

// The old image/png line is taken out, and lines for all seven types go to the end of the Default
// Applications section, before the blank line that closes it. The comment, the text/html choice
// and the neighbouring sections keep their bytes.
TEST(Registration, SettingTheDefaultKeepsTheUsersOtherLines) {
    test::ScratchDir home("zv-reg-default");
    const fs::path list = home.path() / "mimeapps.list";
    std::ofstream(list)
        << "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
           "[Default Applications]\n# mine\nimage/png=eog.desktop;\n"
           "text/html=firefox.desktop\n\n[Removed Associations]\nimage/gif=x.desktop;\n";
    ASSERT_TRUE(set_default_viewer(list));
    EXPECT_EQ(
        read_all(list),
        "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
        "[Default Applications]\n# mine\ntext/html=firefox.desktop\n"
        "image/png=zarvelle-viewer.desktop;\nimage/jpeg=zarvelle-viewer.desktop;\n"
        "image/gif=zarvelle-viewer.desktop;\nimage/bmp=zarvelle-viewer.desktop;\n"
        "image/webp=zarvelle-viewer.desktop;\nimage/vnd.microsoft.icon=zarvelle-viewer.desktop;\n"
        "image/avif=zarvelle-viewer.desktop;\n\n"
        "[Removed Associations]\nimage/gif=x.desktop;\n");
    EXPECT_EQ(count_default_types(list), 9u);
    // Again: nothing doubles.
    const std::string once = read_all(list);
    // A second run has to find its own seven lines and end with the same bytes; appending without
    // removing first would repeat them.
    ASSERT_TRUE(set_default_viewer(list));
    EXPECT_EQ(read_all(list), once);
}

// Only our id is cut out of a line, and the line goes when no program remains on it, while an
// emptied section keeps its heading. Removed Associations is left alone even where it names the
// viewer, since an entry there is not a choice of it.
TEST(Registration, UnregisteringTakesTheViewerOutOfTheUsersChoices) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;  // null: the file is not rewritten
    };
    // clang-format off
    const Case kCases[] = {
        {"only ours: the lines go",
         "[Default Applications]\nimage/png=zarvelle-viewer.desktop;\nimage/gif=zarvelle-viewer.desktop\n",
         "[Default Applications]\n"},
        {"others kept in their order",
         "[Default Applications]\nimage/png=eog.desktop;zarvelle-viewer.desktop;gimp.desktop;\n",
         "[Default Applications]\nimage/png=eog.desktop;gimp.desktop;\n"},
        {"added associations too, other sections and comments untouched",
         "# top\n[Added Associations]\nimage/png=zarvelle-viewer.desktop;eog.desktop;\n\n"
         "[Removed Associations]\nimage/gif=zarvelle-viewer.desktop;\n"
         "[Default Applications]\n# mine\ntext/html=firefox.desktop\n"
         "image/jpeg = zarvelle-viewer.desktop ;\n",
         "# top\n[Added Associations]\nimage/png=eog.desktop;\n\n"
         "[Removed Associations]\nimage/gif=zarvelle-viewer.desktop;\n"
         "[Default Applications]\n# mine\ntext/html=firefox.desktop\n"},
        {"a look-alike id is another program's",
         "[Default Applications]\nimage/png=zarvelle-viewer.desktop.old;\n", nullptr},
        {"nothing of ours", "[Default Applications]\nimage/png=eog.desktop;\n", nullptr},
    };
    // clang-format on
    test::ScratchDir home("zv-reg-forget");
    const fs::path list = home.path() / "mimeapps.list";
    for (const auto& c : kCases) {
        std::ofstream(list, std::ios::binary | std::ios::trunc) << c.before;
        const auto written = fs::last_write_time(list);
        // Moved back an hour, the file's time would jump forward on any rewrite, even one with
        // identical bytes, which comparing the text could not reveal.
        fs::last_write_time(list, written - std::chrono::hours(1));
        ASSERT_TRUE(forget_default_viewer(list)) << c.name;
        EXPECT_EQ(read_all(list), c.after ? c.after : c.before) << c.name;
        // Rows without an expected text must leave the file untouched, so the backdated time has
        // to be still there.
        if (!c.after) {
            EXPECT_EQ(fs::last_write_time(list), written - std::chrono::hours(1)) << c.name;
        }
    }
    // With no file there is nothing to forget: the call succeeds and must not create one.
    fs::remove(list);
    EXPECT_TRUE(forget_default_viewer(list)) << "no file: nothing to do";
    EXPECT_FALSE(fs::exists(list));
}

// Two layers of escaping add up. Quoting puts a backslash before a dollar sign, backquote, double
// quote or backslash, and the desktop entry's string rule then doubles every backslash: $ becomes
// \\$, and a single backslash becomes four. A percent sign is doubled because it would otherwise
// start a field code such as %f.
TEST(Registration, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    struct Case {
        const char* arg;
        const char* want;
    };
    const Case kCases[] = {
        {"/opt/z/zarvelle", R"("/opt/z/zarvelle")"},
        {"/opt/my apps/zarvelle", R"("/opt/my apps/zarvelle")"},
        {"/opt/$HOME/`x`/a\"b", R"("/opt/\\$HOME/\\`x\\`/a\\"b")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/100%/z", R"("/opt/100%%/z")"},
    };
    for (const auto& c : kCases) EXPECT_EQ(desktop_exec_quote(c.arg), c.want) << c.arg;
}

// xdg-mime in a private home: the desktop reads our entry and our default back.
std::string run_xdg_mime(const fs::path& home, const std::string& args) {
    // env -i drops the session's own variables, and the system-wide folders point at a path inside
    // the scratch home, so the machine's installed defaults cannot answer in place of ours. The
    // home sits between single quotes and must not contain one; args is left unquoted so that the
    // shell splits it into words.
    const std::string command = fmt::format(
        "env -i PATH=/usr/bin:/bin HOME='{0}' XDG_CONFIG_HOME='{0}/.config' "
        "XDG_DATA_HOME='{0}/.local/share' XDG_DATA_DIRS='{0}/none' XDG_CONFIG_DIRS='{0}/none' "
        "xdg-mime {1} 2>&1",
        home.string(), args);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buf[256];
    while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // A failed run leaves its mark in the text, so a caller expecting an empty answer does not
    // mistake an error for "no default". The number is the raw wait status: exit code 1 shows as
    // 256.
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += fmt::format("[exit {}]", status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Registration, TheFreedesktopToolsReadTheDefaultViewerBack) {
    ASSERT_EQ(::system("command -v xdg-mime >/dev/null"), 0)
        << "xdg-mime is missing: install the Debian package xdg-utils (scripts/setup does)";
    test::ScratchDir home("zv-reg-xdg");
    // These have to match the XDG_DATA_HOME and XDG_CONFIG_HOME that run_xdg_mime sets, or the
    // tool would look in other folders than the ones written.
    const DesktopDirs dirs{home.path() / ".local/share/applications",
                           home.path() / ".config/mimeapps.list"};
    platform::sim::SimRegistry registry;
    const RegistrationTexts texts(false);
    IntegrationEnv env{.host = texts};
    env.registry = &registry;
    env.dirs = dirs;
    env.exe = home.path() / "bin" / "zarvelle";
    // Nothing is the default beforehand, so the answers after registering can only come from what
    // this test wrote.
    EXPECT_EQ(run_xdg_mime(home.path(), "query default image/png"), "");
    // One call does the whole job: the registry values, the desktop entry and the user's defaults,
    // each of which is checked below.
    ASSERT_TRUE(register_default_app(env));
    EXPECT_EQ(viewer_registration_state(registry, env.exe), RegState::On);
    for (const char* mime : {"image/png", "image/jpeg", "image/webp", "image/avif"})
        EXPECT_EQ(run_xdg_mime(home.path(), fmt::format("query default {}", mime)),
                  "zarvelle-viewer.desktop")
            << mime;
    const std::string entry = read_all(dirs.applications / kViewerDesktopId);
    // The path is quoted but %f stands outside the quotes, because a field code inside a quoted
    // argument is not to be relied on.
    EXPECT_NE(entry.find(fmt::format("Exec=\"{}\" %f\n", env.exe.string())), std::string::npos)
        << entry;
    // Compared as text, so the order of the keys is fixed too. The edit verb stays off: becoming
    // the default viewer does not bring it along.
    EXPECT_EQ(
        integration_status(env).dump(),
        R"({"viewer":"on","editVerb":"off","defaultTypes":9,"totalTypes":9,"autostart":false})");
    // Unregistered: the desktop no longer finds the viewer as any type's default.
    unregister_file_types(registry, dirs);
    for (const char* mime : {"image/png", "image/jpeg", "image/webp", "image/avif"})
        EXPECT_EQ(run_xdg_mime(home.path(), fmt::format("query default {}", mime)), "") << mime;
    EXPECT_EQ(
        integration_status(env).dump(),
        R"({"viewer":"off","editVerb":"off","defaultTypes":0,"totalTypes":9,"autostart":false})");
}

// The commands over a scratch home.
class DefaultAppsCommands : public router_fixture::RouterFixture {
protected:
    test::ScratchDir home{"zv-reg-cmds"};
    CountingRegistry registry;
    RegistrationTexts texts{true};
    // Shared with the command table, so a test that changes env->exe later changes what the
    // commands see, as if another copy of the program were running.
    std::shared_ptr<IntegrationEnv> env =
        std::make_shared<IntegrationEnv>(IntegrationEnv{.host = texts});

    void SetUp() override {
        // The environment is filled in before the commands are built on it and served, so no call
        // meets it half set.
        env->registry = &registry;
        env->dirs = {home.path() / "applications", home.path() / "mimeapps.list"};
        env->exe = "/opt/z/zarvelle";
        CommandTable table;
        add_default_apps_commands(table, env);
        serve(std::move(table));
    }
    // Only the three changing fields are parameters; autostart is true because the fixture's texts
    // were made with true.
    static shell::Outcome status(const char* viewer, const char* verb, int defaults) {
        return shell::Answer(json{{"viewer", viewer},
                                  {"editVerb", verb},
                                  {"defaultTypes", defaults},
                                  {"totalTypes", 9},
                                  {"autostart", true}});
    }
};

// The calls build on each other: each expected status includes what the earlier ones switched on,
// so their order matters.
TEST_F(DefaultAppsCommands, SwitchingAnswersTheFreshStatus) {
    EXPECT_EQ(call("integration_status", json::object()), status("off", "off", 0));
    EXPECT_EQ(call("integration_set", json{{"kind", "viewer"}, {"on", true}}),
              status("on", "off", 0));
    // The viewer stays on when the verb is added, and the defaults stay at 0: registering the
    // viewer does not by itself make it the user's choice.
    EXPECT_EQ(call("integration_set", json{{"kind", "editVerb"}, {"on", true}}),
              status("on", "on", 0));
    // The bracketed key shows that the entry's name came from the translated texts and not from a
    // fixed string.
    EXPECT_NE(read_all(env->dirs.applications / kEditDesktopId).find("Name=[windows.editVerb]\n"),
              std::string::npos);
    EXPECT_EQ(registry.inner.read(kCapabilitiesKey, "ApplicationDescription"),
              platform::RegistryValue(std::string("[windows.progDesc]")));
    // autostart is reported in the status but cannot be switched here, and kinds are matched with
    // their exact case.
    for (const char* kind : {"autostart", "", "Viewer"})
        EXPECT_EQ(call("integration_set", json{{"kind", kind}, {"on", true}}),
                  std::unexpected(std::string("error.unknown")))
            << kind;
    EXPECT_EQ(call("open_default_apps", json::object()), shell::Outcome(shell::Answer(json())));
    // Switched off, the viewer leaves no choice of the user naming its removed desktop entry.
    EXPECT_EQ(call("integration_set", json{{"kind", "viewer"}, {"on", false}}),
              status("off", "on", 0));
    EXPECT_EQ(read_all(env->dirs.mimeapps).find("zarvelle"), std::string::npos)
        << read_all(env->dirs.mimeapps);
    // Aims at the very next write: writes is still 0, so fail_at becomes 1. The refused call
    // leaves writes at 1, and the same line further down then aims at 2.
    registry.fail_at = registry.writes + 1;
    EXPECT_EQ(call("integration_set", json{{"kind", "viewer"}, {"on", true}}),
              std::unexpected(std::string("windows.registerFailed")));
    // open_default_apps registers the viewer before it opens anything, so a refused write gives
    // the same answer as integration_set does.
    registry.fail_at = registry.writes + 1;
    EXPECT_EQ(call("open_default_apps", json::object()),
              std::unexpected(std::string("windows.registerFailed")));
}

TEST_F(DefaultAppsCommands, TheStartRefreshRewritesOnlyWhatExists) {
    // With nothing registered the refresh has nothing to renew, and it must not register anything
    // the user did not ask for.
    apply_edit_verb_setting(*env);
    EXPECT_EQ(call("integration_status", json::object()), status("off", "off", 0))
        << "nothing made";
    // Registered by a copy in another folder: both are taken over.
    env->exe = "/old/zarvelle";
    // This call is what registers the file types under env->exe: the next line covers the verb
    // alone, yet the status below finds the viewer stale as well.
    ASSERT_TRUE(localized_prog_texts(*env));
    ASSERT_TRUE(register_edit_verb(registry, env->dirs, env->exe, "old text"));
    // From here the running program is a different executable from the one in the store, which
    // turns both states stale.
    env->exe = "/opt/z/zarvelle";
    EXPECT_EQ(call("integration_status", json::object()), status("stale", "stale", 0));
    // The refresh renews the file types along with the verb, so one call brings both back to on.
    apply_edit_verb_setting(*env);
    EXPECT_EQ(call("integration_status", json::object()), status("on", "on", 0));
    // The label is renewed together with the path: "old text" has given way to the current
    // translation.
    EXPECT_EQ(registry.inner.read(kEditVerbKey, "MUIVerb"),
              platform::RegistryValue(std::string("[windows.editVerb]")));
}

}  // namespace
}  // namespace zv::app
