/*
 * Checks the copies of the settings file that are kept in a "backups" folder beside it. A copy's
 * name holds the time, a cleaned reason and, if the name is taken, a numeric suffix. Names alone
 * decide what counts as a backup, which is newest and which are pruned, so much here turns on how
 * they sort. The time is passed in as Unix seconds, which keeps the expected names fixed. The
 * folder tests run backup_config on a scratch folder and look at what it leaves there.
 */
#include "zv-core/config/exchange_backup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// 2026-12-15T18:00:00Z and one second later.
constexpr std::int64_t kNoon = 1797357600;

// Sorts by bytes, so that the expected lists do not depend on the order in which the names are
// handed out.
std::vector<std::string> sorted_names(const fs::path& folder) {
    auto names = list_backup_names(folder);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingsBackupNames, WhatCountsAsABackup) {
    struct Case {
        const char* name;
        bool backup;
    };
    // The shape is "config-", eight digits, "-", six digits, "-", a reason that is not empty, and
    // ".json". The fixed parts are case-sensitive, and the reason may hold letters, digits and
    // hyphens but no underscore.
    const Case kCases[] = {
        {"config-20261215-180000-reset.json", true},
        {"config-20261215-180000-reset-1.json", true},
        {"config-99999999-999999-a.json", true},  // the digits are no date check
        {"config-20261215-180000-Some-Tool-7.json", true},
        {"config-2026-12-15.json", false},
        {"CONFIG-20261215-180000-reset.json", false},
        {"config-20261215-180000-.json", false},
        {"config-20261215-180000-reset.JSON", false},
        {"config-20261215-180000-re_set.json", false},
        {"config-2026121-1180000-reset.json", false},
        {"config-20261215-180000reset.json", false},
        {"config.json", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(is_backup_name(c.name), c.backup) << c.name;
}

TEST(SettingsBackupNames, OldBackupsAreAllButTheLastFiveByName) {
    const std::vector<std::string> seven = {
        "config-20261215-180006-import.json", "config-20261215-180000-import.json",
        "config-20261215-180001-reset.json",  "config-20261215-180001-reset-1.json",
        "config-20261215-180003-import.json", "config-20261215-180004-import.json",
        "config-20261215-180005-import.json", "notes.txt"};
    // "-" sorts before ".", so "reset-1.json" comes before "reset.json" and counts as older
    // although it has the suffix. Seven names match the shape, the last five stay, and "notes.txt"
    // is neither counted nor returned.
    EXPECT_EQ(select_old_backups(seven),
              (std::vector<std::string>{"config-20261215-180000-import.json",
                                        "config-20261215-180001-reset-1.json"}));
    EXPECT_TRUE(select_old_backups({"config-20261215-180000-import.json"}).empty());
}

TEST(SettingsBackupNames, ReasonsAreCleaned) {
    struct Case {
        const char* given;
        const char* cleaned;
    };
    // Letters are lowered, other characters dropped, and the rest is cut to 16: twenty letters end
    // at "p". If nothing is left, "auto" stands in, so the name keeps a reason part.
    const Case kCases[] = {
        {"reset", "reset"},
        {"Before Import!", "beforeimport"},
        {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {"-- !!", "auto"},
        {"", "auto"},
        {"r\u00e9set", "rset"},
    };
    for (const auto& c : kCases) EXPECT_EQ(clean_backup_reason(c.given), c.cleaned) << c.given;
}

TEST(SettingsBackupNames, FolderBesideTheSettings) {
    EXPECT_EQ(backups_dir("/home/u/.config/zarvelle/config.json"),
              fs::path("/home/u/.config/zarvelle/backups"));
    // A bare file name has no parent folder, so the current one is named explicitly. Paths compare
    // by their parts, and "backups" alone would not equal "./backups".
    EXPECT_EQ(backups_dir("config.json"), fs::path("./backups"));
}

// Each test gets a new fixture object and with it a new folder. The scratch folder has to stay the
// first member, since the two paths are built from it.
class SettingsBackupFolder : public ::testing::Test {
protected:
    test::ScratchDir m_scratch{"zv-settings-backup"};
    fs::path m_config = m_scratch.path() / "config.json";
    fs::path m_backups = m_scratch.path() / "backups";

    void settings(std::string_view text) { test::write_file(m_config, text); }
};

TEST_F(SettingsBackupFolder, NothingToBackUpWithoutSettings) {
    // A missing settings file is a success with nothing to do, as on a first start.
    EXPECT_TRUE(backup_config(m_config, "reset", kNoon));
    EXPECT_TRUE(list_backups(m_backups).empty());
}

TEST_F(SettingsBackupFolder, SameBytesAddNothingAndTheSameSecondTakesASuffix) {
    settings("{\"a\":1}");
    ASSERT_TRUE(backup_config(m_config, "reset", kNoon));
    ASSERT_TRUE(backup_config(m_config, "reset", kNoon));  // identical: skipped
    EXPECT_EQ(sorted_names(m_backups),
              std::vector<std::string>{"config-20261215-180000-reset.json"});
    settings("{\"a\":2}");
    // The reason is cleaned to "reset", so the name of the first copy comes up again and the
    // content, which differs, goes to "-1".
    ASSERT_TRUE(backup_config(m_config, "Reset", kNoon));
    EXPECT_EQ(sorted_names(m_backups),
              (std::vector<std::string>{"config-20261215-180000-reset-1.json",
                                        "config-20261215-180000-reset.json"}));
    // The newest by name is the plain one, which holds 1: a third copy of 2 is made.
    ASSERT_TRUE(backup_config(m_config, "reset", kNoon));
    EXPECT_EQ(test::read_text(m_backups / "config-20261215-180000-reset-2.json"), "{\"a\":2}");
    const auto listed = list_backups(m_backups);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.front().name, "config-20261215-180000-reset.json");  // newest first
    // The seven bytes of {"a":1}, which confirms that the first copy was left untouched.
    EXPECT_EQ(listed.front().bytes, 7u);
    EXPECT_EQ(listed.front().path, (m_backups / listed.front().name).string());
}

TEST_F(SettingsBackupFolder, SevenBackupsArePrunedToFiveKeepingTheNewOne) {
    fs::create_directories(m_backups);
    // Seven older copies and the new one make eight. Pruning to five leaves the new one and the
    // four latest of these, numbers 3 to 6.
    for (int i = 0; i < 7; ++i) {
        test::write_file(m_backups / ("config-20261215-17000" + std::to_string(i) + "-import.json"),
                         std::to_string(i));
    }
    test::write_file(m_backups / "config-2026-12-15.json", "not a backup");
    settings("{}");
    ASSERT_TRUE(backup_config(m_config, "import", kNoon));
    EXPECT_EQ(sorted_names(m_backups),
              (std::vector<std::string>{
                  "config-20261215-170003-import.json", "config-20261215-170004-import.json",
                  "config-20261215-170005-import.json", "config-20261215-170006-import.json",
                  "config-20261215-180000-import.json"}));
    EXPECT_TRUE(fs::exists(m_backups / "config-2026-12-15.json"));

    // A clock set back: the new copy sorts first and still stays.
    settings("{\"b\":1}");
    // Second 0 gives a 1970 name, which pruning by name alone would remove at once. The new copy
    // is exempt, and one of the others goes instead.
    ASSERT_TRUE(backup_config(m_config, "import", 0));
    const auto names = sorted_names(m_backups);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(names.front(), "config-19700101-000000-import.json");
    EXPECT_EQ(test::read_text(m_backups / names.front()), "{\"b\":1}");
}

TEST_F(SettingsBackupFolder, FoldersAndLinksAreNoBackups) {
    // A folder and a symbolic link both carry valid backup names here, so the kind of entry must
    // be what rules them out.
    fs::create_directories(m_backups / "config-20261215-180000-reset.json");
    test::write_file(m_scratch.path() / "elsewhere", "x");
    fs::create_symlink(m_scratch.path() / "elsewhere",
                       m_backups / "config-20261215-180001-reset.json");
    EXPECT_TRUE(list_backup_names(m_backups).empty());
    EXPECT_TRUE(list_backups(m_scratch.path() / "missing").empty());
    // Listing a missing folder answers an empty list and must not create the folder.
    EXPECT_FALSE(fs::exists(m_scratch.path() / "missing"));
}

TEST_F(SettingsBackupFolder, FailuresAnswerTheBackupKeyAndLeaveNoPartialCopy) {
    settings("{}");
    // A file where the folder should be.
    test::write_file(m_backups, "in the way");
    EXPECT_EQ(backup_config(m_config, "import", kNoon).error(), "settingsBackup.error.backup");

    fs::remove(m_backups);
    fs::create_directories(m_backups);
    // Takes the plain name and each suffix up to the limit, so no name is free. The content "x"
    // differs from the settings, which keeps the check for identical copies from ending the call
    // early with success.
    for (int n = 0; n <= kBackupNameSuffixes; ++n) {
        const std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
        test::write_file(m_backups / ("config-20261215-180000-import" + suffix + ".json"), "x");
    }
    EXPECT_EQ(backup_config(m_config, "import", kNoon).error(), "settingsBackup.error.backup");

    // The settings file cannot be read (a folder stands in its place).
    fs::remove(m_config);
    fs::create_directories(m_config);
    EXPECT_EQ(backup_config(m_config, "import", kNoon).error(), "settingsBackup.error.backup");
}

TEST_F(SettingsBackupFolder, ACopyCutShortIsRemovedAndNotTakenAsTheNewest) {
    settings(std::string(64, 'x'));
    ASSERT_TRUE(fs::create_directories(m_backups));
    // Files of this process may grow to 16 bytes only: the copy's write fails part-way.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
    // with an error that the backup can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Lowers just the soft limit. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is restored, so that a test log written to a
    // file is not cut by it.
    const auto failed = backup_config(m_config, "import", kNoon);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(failed.error(), "settingsBackup.error.backup");
    EXPECT_TRUE(list_backup_names(m_backups).empty());
    // The next backup writes the whole file under the plain name.
    ASSERT_TRUE(backup_config(m_config, "import", kNoon));
    // A partial file left behind would have taken the plain name, and this copy would then have
    // needed a suffix.
    EXPECT_EQ(test::read_text(m_backups / "config-20261215-180000-import.json"),
              std::string(64, 'x'));
}

}  // namespace
}  // namespace zv::core
