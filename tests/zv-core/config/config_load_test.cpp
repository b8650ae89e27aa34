/*
 * Exercises load_config, write_config and sweep_config_temps on real files in scratch folders.
 * Most tests set up a folder, run the load, and then compare both the returned Config and what is
 * left on disk, since where the user's bytes end up matters as much as the result. Several follow
 * the load with a save, which must be refused while the path still holds something that could be
 * neither read nor moved aside. Loads that might hang, that need the process-wide log, or savers
 * that are to be killed run in forked children, which report through their exit status, the log
 * file or a pipe.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/config/config.h"
#include "zv-core/logger.h"

// Loading "config.json" at start: defaults for a missing or unusable file, corrupt files moved
// aside under the first free backup name, and the user's file never lost.

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// line can read the file. An existing file is cut to the new text, binary mode keeps the bytes as
// given, and a missing folder isn't created.
void write_file(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Folders and dangling links are listed too, which lets a test notice any stray entry.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConfigLoad, MissingFileGivesTheDefaultsAndCreatesNothing) {
    test::ScratchDir dir;
    EXPECT_EQ(load_config(dir.path() / "config.json"), default_config());
    EXPECT_EQ(load_config(dir.path() / "no" / "such" / "config.json"), default_config());
    // Covers the second load as well: it must not have created the folder "no" on its way.
    EXPECT_TRUE(names_in(dir.path()).empty());
    // A link that leads nowhere is a missing file too.
    fs::create_symlink(dir.path() / "gone.json", dir.path() / "config.json");
    EXPECT_EQ(load_config(dir.path() / "config.json"), default_config());
}

TEST(ConfigLoad, ValidDocumentIsReadAndRepaired) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    // Each part meets a different rule: "neon" is no known theme and falls back to the default,
    // "ko" is kept, and the version and the unknown key leave no trace in the result.
    const std::string text =
        R"({"version": 7, "general": {"theme": "neon", "language": "ko"}, "unknown": [1]})";
    write_file(path, text);
    Config expected;
    expected.general.language = "ko";
    EXPECT_EQ(load_config(path), expected);
    EXPECT_EQ(test::read_text(path), text);  // loading never writes the settings
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigLoad, UnreadableFileIsLeftAloneForTheWholeRun) {
    test::ScratchDir dir;
    fs::create_directory(dir.path() / "elsewhere");
    write_file(dir.path() / "elsewhere" / "keep", "x");
    struct Case {
        const char* name;
        fs::path target;  // what config.json links to
    };
    const Case kCases[] = {
        {"a folder of that name", dir.path() / "elsewhere"},
        {"a loop of links", dir.path() / "loop.json"},
    };
    for (const auto& c : kCases) {
        const fs::path path = dir.path() / "config.json";
        // Removes the link of the previous round and not what it points to; in the first round
        // there is nothing to remove, which is no error.
        fs::remove(path);
        fs::create_symlink(c.target, path);
        // Closes the circle: config.json leads to loop.json and loop.json back to config.json, so
        // following the path fails with an error instead of reporting a missing file.
        if (c.target.filename() == "loop.json") {
            fs::remove(c.target);
            fs::create_symlink(path, c.target);
        }
        EXPECT_EQ(load_config(path), default_config()) << c.name;
        // is_symlink looks at the entry itself, so it works for the loop too, where a check that
        // follows links could not.
        EXPECT_TRUE(fs::is_symlink(path)) << c.name;
        // Saving over it later would lose the user's settings: refused, the link stays.
        auto saved = write_config(path, default_config());
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().kind, CoreError::Kind::Config) << c.name;
        EXPECT_TRUE(fs::is_symlink(path)) << c.name;
    }
    EXPECT_EQ(test::read_text(dir.path() / "elsewhere" / "keep"), "x");
}

TEST(ConfigLoad, CorruptFilesAreMovedAsideUnderTheirOwnName) {
    struct Case {
        const char* name;
        std::string text;
    };
    // An existing file without a document counts as corrupt, unlike a missing one. Others hold a
    // valid "{}" with something before or after it, and the wrong type shows that null doesn't
    // stand for an absent section.
    const Case kCases[] = {
        {"empty", ""},
        {"white space only", " \n\t "},
        {"byte-order mark", "\xef\xbb\xbf{}"},
        {"second document", "{} {}"},
        {"stray comma", "{},"},
        {"wrong type", R"({"general": null})"},
        {"cut short", R"({"general": {"theme": )"},
    };
    for (const auto& c : kCases) {
        // A fresh folder for each case keeps slot 0 free, so the backup name is the same every
        // time.
        test::ScratchDir dir;
        const fs::path path = dir.path() / "config.json";
        write_file(path, c.text);
        EXPECT_EQ(load_config(path), default_config()) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json.corrupt-0"})
            << c.name;
        EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-0"), c.text) << c.name;
        // The defaults can then be saved in the file's place.
        EXPECT_TRUE(write_config(path, default_config())) << c.name;
    }
}

TEST(ConfigLoad, TrailingWhiteSpaceIsNotCorruption) {
    test::ScratchDir dir;
    // Line ends, blanks and tabs may follow the document, while the comma in "{}," above makes the
    // file corrupt.
    write_file(dir.path() / "config.json", "{}\r\n \t\n");
    EXPECT_EQ(load_config(dir.path() / "config.json"), default_config());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigLoad, BackupTakesTheFirstFreeNumber) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    // Slots 0 to 4 are taken, so the first bad file goes to 5. Once 2 is removed, the next one
    // fills that gap instead of going on to 6.
    for (int n = 0; n < 5; ++n)
        write_file(dir.path() / fmt::format("config.json.corrupt-{}", n), "old");
    write_file(path, "bad 1");
    load_config(path);
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-5"), "bad 1");
    fs::remove(dir.path() / "config.json.corrupt-2");
    write_file(path, "bad 2");
    load_config(path);
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-2"), "bad 2");
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-0"), "old");
    // Any entry of that name counts as taken, a folder or a dangling link included.
    fs::create_directory(dir.path() / "config.json.corrupt-6");
    // The link's target doesn't exist, so a lookup that follows links would call slot 7 free. The
    // entry itself has to be checked.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "config.json.corrupt-7");
    write_file(path, "bad 3");
    load_config(path);
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-8"), "bad 3");
}

// Sets the modification time relative to now; a negative age puts it in the future. Call it after
// the last write to the file, since writing resets the time.
void set_age(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(ConfigLoad, WhenAllHundredAreTakenThePlainBackupIsUsedOnce) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    for (int n = 0; n < kCorruptBackupSlots; ++n) {
        write_file(dir.path() / fmt::format("config.json.corrupt-{}", n), "old");
    }
    write_file(path, "bad");
    EXPECT_EQ(load_config(path), default_config());
    // With slots 0 to 99 full, the name without a number is the last free place, and no numbered
    // backup has to go.
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt"), "bad");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-99"), "old");
}

// Once every backup name is taken, a new corrupt file never replaces a kept one: the oldest
// backup makes room, so the newest originals are the ones kept.
TEST(ConfigLoad, FullBackupSlotsKeepTheNewestOriginals) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    for (int n = 0; n < kCorruptBackupSlots; ++n) {
        const auto slot = dir.path() / fmt::format("config.json.corrupt-{}", n);
        write_file(slot, fmt::format("old {}", n));
        // Ages run from 1000 seconds for slot 0 down to 901 for slot 99.
        set_age(slot, 1000 - n);  // slot 0 is the oldest
    }
    write_file(dir.path() / "config.json.corrupt", "plain");
    set_age(dir.path() / "config.json.corrupt", 500);
    // Must come after the loop, which gave slot 7 an age of 993. At 5000 seconds it is now the
    // oldest, so choosing by number instead of by time would pick the wrong file.
    set_age(dir.path() / "config.json.corrupt-7", 5000);  // older than slot 0

    write_file(path, "bad 1");
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-7"), "bad 1");
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt"), "plain");

    // Slot 7 now holds a fresh file, so slot 0 with its 1000 seconds is the oldest and goes next.
    // Slot 1, at 999, stays.
    write_file(path, "bad 2");
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-0"), "bad 2");

    // Every corrupt original of the run is still there, and 101 backups in all.
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with("config.json.corrupt")) ++kept;
    }
    // Two corrupt files came in and two old backups went, so the count stays at the 100 numbered
    // names plus the plain one.
    EXPECT_EQ(kept, static_cast<std::size_t>(kCorruptBackupSlots + 1));
    EXPECT_EQ(test::read_text(dir.path() / "config.json.corrupt-1"), "old 1");
}

TEST(ConfigLoad, CorruptFileThatCannotBeMovedIsNeverOverwritten) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    // Every backup name is a folder: nothing can be moved aside, and no backup can make room.
    for (int n = 0; n < kCorruptBackupSlots; ++n) {
        fs::create_directory(dir.path() / fmt::format("config.json.corrupt-{}", n));
    }
    // A file can't be renamed onto a folder, and the inner folder also keeps this one from being
    // removed as empty.
    fs::create_directories(dir.path() / "config.json.corrupt" / "inside");
    write_file(path, "{\"general\": damaged");
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_EQ(test::read_text(path), "{\"general\": damaged");
    // The damaged file is the only copy of the user's text, so a save must fail instead of
    // replacing it.
    auto saved = write_config(path, default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, CoreError::Kind::Config);
    EXPECT_EQ(test::read_text(path), "{\"general\": damaged");
}

// A FIFO or a device where the settings file belongs neither hangs the start nor gets replaced.
TEST(ConfigLoad, EntryThatIsNotARegularFileIsLeftAlone) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading can wait for a writer that never comes. In a child, such a wait
    // costs one process and not the whole test run.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);  // a load that blocks on the FIFO ends the child with SIGALRM
        const bool defaults = load_config(path) == default_config();
        const bool refused = !write_config(path, default_config());
        // _Exit skips destructors and exit handlers, so the child's copy of the scratch folder
        // object does nothing to the folder the parent still uses.
        std::_Exit(defaults && refused ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the load hung on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_fifo(path));
}

TEST(ConfigLoad, RewriteKeepsTheFileModeAndNewFilesArePrivate) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    ASSERT_TRUE(write_config(path, default_config()));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Mode 0444 takes the write right even from the owner. The save must succeed all the same and
    // carry this mode over, instead of going back to the 0600 of a new file.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(write_config(path, default_config()));
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

TEST(ConfigLoad, SweepRemovesOnlyStaleTemporariesOfTheWriter) {
    struct Case {
        std::string name;
        int age_seconds;
        bool removed;
    };
    // A temporary's name is the settings file's name, two numbers joined by a dash, and ".tmp" at
    // the very end. The kept entries each break one part of that: text after the suffix, a missing
    // number, a letter, or another base name. The last one has a fitting name but is too new.
    const Case kCases[] = {
        {"config.json.123-0.tmp", 60, true},       {"config.json.4194304-17.tmp", 60, true},
        {"config.json.123-0.tmp.keep", 60, false}, {"config.json.123.tmp", 60, false},
        {"config.json.a-1.tmp", 60, false},        {"config.json.-1.tmp", 60, false},
        {"other.json.123-0.tmp", 60, false},       {"config.json.corrupt-0", 60, false},
        {"config.json.9-9.tmp", -60, false},  // written after this process started
    };
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    write_file(path, "{}");
    for (const auto& c : kCases) {
        write_file(dir.path() / c.name, "x");
        set_age(dir.path() / c.name, c.age_seconds);
    }
    // Only regular files are the writer's: a link with its name is left, and so is its target.
    write_file(dir.path() / "target", "kept");
    fs::create_symlink(dir.path() / "target", dir.path() / "config.json.5-5.tmp");
    // Stands in for the start of the process. Files aged 60 seconds lie before this moment and may
    // go, while the one dated 60 seconds ahead lies after it and may belong to a running save.
    const auto started = std::chrono::system_clock::now() - std::chrono::seconds(10);
    EXPECT_EQ(sweep_config_temps(path, started), 2u);
    for (const auto& c : kCases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "config.json.5-5.tmp"));
    EXPECT_EQ(test::read_text(dir.path() / "target"), "kept");
    EXPECT_EQ(test::read_text(path), "{}");
}

TEST(ConfigLoad, OversizedFileIsMovedAsideWithoutBeingRead) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    write_file(path, "{}");
    fs::resize_file(path, 65 * 1024 * 1024);  // sparse: cheap to make
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_FALSE(fs::exists(path));
    // The full 65 MiB arrive under the backup name, so nothing was cut off on the way.
    EXPECT_EQ(fs::file_size(dir.path() / "config.json.corrupt-0"), 65u * 1024 * 1024);
}

// The two warnings, with their target; run in a child, where the process-wide log is installed.
TEST(ConfigLoad, WarningsNameTheCause) {
    test::ScratchDir dir;
    fs::create_directory(dir.path() / "folder.json");
    // The faulty 1 is the 22nd character of its line, the column the expected warning names.
    write_file(dir.path() / "bad.json", "{\"pins\": {\"restore\": 1}}\n");
    // The JSON text holds a backslash and an n, which decode to a line break. The expected column
    // 31 is the closing quote, where the value is complete.
    write_file(dir.path() / "evil.json", "{\"output\": {\"clipboard\": \"a\\nb\"}}");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        init_logger(dir.path() / "logs");
        // A missing file is normal at a first start and logs nothing: four loads, but three
        // expected lines.
        load_config(dir.path() / "missing.json");
        load_config(dir.path() / "folder.json");
        load_config(dir.path() / "bad.json");
        load_config(dir.path() / "evil.json");
        // Has to come before _Exit, which runs no destructors that could still write out pending
        // lines.
        log_flush();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> lines;
    std::istringstream log(test::read_text(dir.path() / "logs" / "zarvelle.log"));
    // Drops everything up to the first space, so the comparison starts at the level. A line
    // without a space is kept whole, because npos + 1 wraps to 0.
    for (std::string line; std::getline(log, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    const std::vector<std::string> expected{
        "WARN  [zv_core::config] config read error (Is a directory); using defaults",
        "WARN  [zv_core::config] config parse error (invalid type: integer `1`, expected a "
        "boolean at line 1 column 22); backing up and using defaults",
        // The message quotes the file's text; a line break in it stays inside the one line.
        "WARN  [zv_core::config] config parse error (unknown variant `a\\nb`, expected one of "
        "`image`, `file`, `both`, `none` at line 1 column 31); backing up and using defaults",
    };
    EXPECT_EQ(lines, expected);
}

// Saves killed at random moments, many times over: the file always holds an acknowledged document
// or the one being saved, never a damaged one, and the next start leaves no temporary behind.
TEST(ConfigLoad, KilledSavesLoseNothingAndTheNextStartSweepsTheirTemporaries) {
    constexpr int kRounds = 200;
    constexpr long kMaxKillDelayNs = 4'000'000;
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    // Puts the save's number into the document, so that the file itself tells which save it holds.
    auto numbered = [](std::uint64_t n) {
        Config c = default_config();
        c.output.file_pattern = fmt::format("shot-{}", n);
        return c;
    };
    // Document 0 must exist before the first round, since a child may be killed before it has
    // saved anything.
    ASSERT_TRUE(write_config(path, numbered(0)));
    std::mt19937_64 rng(0xC0F1A);
    std::uint64_t acknowledged = 0;
    // Recorded but not checked, because a kill that falls between two saves leaves nothing to
    // sweep.
    std::size_t swept = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        const std::uint64_t first = acknowledged + 1;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(acks[0]);
            // Ends only by the kill or by a failure. A number goes into the pipe after
            // write_config has returned, so each number read there stands for a finished save.
            for (std::uint64_t n = first;; ++n) {
                if (!write_config(path, numbered(n))) std::_Exit(1);
                if (::write(acks[1], &n, sizeof n) != sizeof n) std::_Exit(2);
            }
        }
        ::close(acks[1]);
        // Between 0 and just under 4 ms. The seed fixes the delays, but which step of a save the
        // kill hits still depends on scheduling.
        const timespec delay{0, static_cast<long>(rng() % kMaxKillDelayNs)};
        ::nanosleep(&delay, nullptr);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that exited by itself had a failed save (1) or a failed acknowledgement (2).
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed with " << WEXITSTATUS(status);
        // Numbers written before the kill stay in the pipe, and the last one read wins. The loop
        // ends at end of file, which needs every write end closed: the parent closed its own
        // above, and the child's went with the child.
        for (std::uint64_t n = 0; ::read(acks[0], &n, sizeof n) == sizeof n;) acknowledged = n;
        ::close(acks[0]);

        // The next start: the sweep, then the load, which must find a whole document.
        swept +=
            sweep_config_temps(path, std::chrono::system_clock::now() + std::chrono::seconds(1));
        // The sweep above uses a cutoff one second ahead, so that even a temporary left a moment
        // ago counts as stale.
        const Config loaded = load_config(path);
        ASSERT_TRUE(fs::exists(path)) << "the settings file was moved aside as corrupt";
        std::uint64_t held = 0;
        ASSERT_EQ(std::sscanf(loaded.output.file_pattern.c_str(), "shot-%lu", &held), 1);
        ASSERT_GE(held, acknowledged) << "an acknowledged save was lost";
        // With 7 acknowledged, the kill may fall before save 8 takes effect or after it but before
        // its acknowledgement, so the file holds 7 or 8. It can't hold 9, as that save starts only
        // once 8 is acknowledged.
        ASSERT_LE(held, acknowledged + 1);
        // Continues from what the file holds, so the next child starts with a number not yet
        // saved.
        acknowledged = held;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            ASSERT_EQ(e.path().filename(), "config.json") << "left behind";
        }
    }
    RecordProperty("temporaries_swept", static_cast<int>(swept));
}

}  // namespace
}  // namespace zv::core
