// The clean desktop's repair at start: the strict journal reader, and the recovery against a
// scripted icon list on the virtual clock, with the desktop's own hide-icons setting, the wait for
// the shown list and the log lines that say what was done.

#include "app/clean.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/sim/clock.h"
#include "platform/sim/registry.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the byte count equal to the file's size on disk, which LogMark needs because
// it uses that count as an offset. A file that cannot be opened gives an empty string, not a
// failure.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process-wide log, shared with the other application tests of this program.
const fs::path& log_file() {
    // The lambda runs once, on the first call, so the logger is set up a single time however many
    // tests ask for the path. The process id in the folder name keeps two test programs running at
    // once out of each other's log.
    static const fs::path path = [] {
        const fs::path dir = fs::temp_directory_path() / fmt::format("zv-app-log-{}", ::getpid());
        core::init_logger(dir);
        return dir / core::kLogFileName;
    }();
    return path;
}

// Remembers how long the log was at construction, so that since() can cut off everything older.
// This works only while the log grows: if it were truncated below `start`, substr would throw.
struct LogMark {
    std::size_t start;
    LogMark() {
        // Lines logged before the mark must be in the file before it is measured; one written out
        // later would land past `start` and count as new.
        core::log_flush();
        start = read_text(log_file()).size();
    }
    std::string since() const {
        core::log_flush();
        return read_text(log_file()).substr(start);
    }
};

// Each case goes through parse_clean_journal alone, with no file involved. A case with `want` set
// must parse to those two flags, and one without must fail with an error that contains `fault`.
TEST(CleanJournal, ReadStrictly) {
    struct Case {
        const char* name;
        std::string text;
        // The second flag tells only whether a snapshot was given, not what it held: a null
        // wallpaper gives false, while an empty object gives true.
        std::optional<CleanJournal> want;  // none: corrupt
        // Matched as a substring, so the rest of the parser's wording may change freely. It stays
        // empty, and unread, for journals that parse.
        std::string fault;                 // a part of the corrupt journal's description
    };
    // A raw string, so the doubled backslashes reach the parser as JSON escapes and the monitor
    // decodes to \\?\DISPLAY#1. The background is the largest 32-bit value, 4294967295; a case
    // below shows that one more, 4294967296, is refused.
    const std::string snapshot =
        R"({"background": 4294967295, "monitors": [{"monitor": "\\\\?\\DISPLAY#1", "path": "C:\\w.jpg"}], "slideshow": false})";
    // The array form gives the fields by position: in [false, [7, [["m", "p"]], true]] the outer
    // pair is iconsHidden and wallpaper, and the inner list is background, monitors and slideshow.
    // Columns count from 1, so the x in "{} x" is at column 4. The 100,000 open brackets check
    // that depth ends in an error instead of exhausting the stack.
    const Case cases[] = {
        {"empty object", "{}", CleanJournal{false, false}, ""},
        {"icons hidden", R"({"iconsHidden": true})", CleanJournal{true, false}, ""},
        {"array form", "[true]", CleanJournal{true, false}, ""},
        {"array form with a snapshot array", "[false, [7, [[\"m\", \"p\"]], true]]",
         CleanJournal{false, true}, ""},
        {"white space around", " \r\n\t{\"iconsHidden\": false}\n ", CleanJournal{false, false},
         ""},
        {"an extra key is skipped", R"({"version": 3, "iconsHidden": true})",
         CleanJournal{true, false}, ""},
        {"null wallpaper", R"({"iconsHidden": true, "wallpaper": null})", CleanJournal{true, false},
         ""},
        {"a full snapshot", R"({"iconsHidden": false, "wallpaper": )" + snapshot + "}",
         CleanJournal{false, true}, ""},
        {"an empty snapshot", R"({"wallpaper": {}})", CleanJournal{false, true}, ""},
        {"key given twice", R"({"iconsHidden": true, "iconsHidden": false})", std::nullopt,
         "duplicate field `iconsHidden`"},
        {"key twice inside the snapshot",
         R"({"wallpaper": {"monitors": [{"path": "a", "path": "b"}]}})", std::nullopt,
         "duplicate field `path`"},
        {"number for iconsHidden", R"({"iconsHidden": 1})", std::nullopt, "expected a boolean"},
        {"null for iconsHidden", R"({"iconsHidden": null})", std::nullopt, "expected a boolean"},
        {"number for the wallpaper", R"({"wallpaper": 5})", std::nullopt,
         "expected struct WallpaperSnapshot"},
        {"text for the wallpaper", R"({"wallpaper": "C:\\w.jpg"})", std::nullopt,
         "expected struct WallpaperSnapshot"},
        {"true for the wallpaper", R"({"wallpaper": true})", std::nullopt,
         "expected struct WallpaperSnapshot"},
        {"negative background", R"({"wallpaper": {"background": -1}})", std::nullopt, "u32"},
        {"fractional background", R"({"wallpaper": {"background": 1.5}})", std::nullopt, "u32"},
        {"background above 32 bits", R"({"wallpaper": {"background": 4294967296}})", std::nullopt,
         "u32"},
        {"monitors not a list", R"({"wallpaper": {"monitors": {}}})", std::nullopt,
         "expected a sequence"},
        {"monitor path a number", R"({"wallpaper": {"monitors": [{"path": 3}]}})", std::nullopt,
         "expected a string"},
        {"monitor of the wrong shape", R"({"wallpaper": {"monitors": [3]}})", std::nullopt,
         "expected struct MonitorWallpaper"},
        {"slideshow a text", R"({"wallpaper": {"slideshow": "yes"}})", std::nullopt,
         "expected a boolean"},
        {"too many values in the array form", "[true, null, 1]", std::nullopt, "invalid length"},
        {"empty file", "", std::nullopt, "line 1, column 1"},
        {"null", "null", std::nullopt, "expected struct Journal"},
        {"a number", "3", std::nullopt, "expected struct Journal"},
        {"trailing characters", "{} x", std::nullopt, "line 1, column 4"},
        {"two documents", "{}{}", std::nullopt, "parse error"},
        {"nested too deep", "{\"x\": " + std::string(100'000, '[') + "}", std::nullopt,
         "nested deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parse_clean_journal(c.text);
        if (c.want) {
            // The assertion guards the dereferences below. A failure here leaves the whole test,
            // so the cases after it do not run.
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->icons_hidden, c.want->icons_hidden);
            EXPECT_EQ(read->wallpaper, c.want->wallpaper);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.fault), std::string::npos) << read.error();
        }
    }
}

// A desktop icon list the recovery can show, which becomes visible some polls after the show.
struct IconList {
    std::optional<bool> visible_now;  // none: the desktop has no icon list
    // Counts the polls that still answer hidden once the list has been shown. With 3, the polls
    // see 3, 2 and 1 and answer hidden, and the fourth sees 0 and answers visible; with 0 the
    // first poll already answers visible.
    int polls_until_visible = 0;      // after the show; -1: never
    int shows = 0;

    // Both hooks capture `this`, so the IconList must outlive them and stay where it is. In return
    // the test can read `shows` from its own object after the recovery has run.
    DesktopIconList hooks() {
        return {[this]() -> std::optional<bool> {
                    // The order of the conditions matters: the decrement comes last, so polls made
                    // before the show leave the countdown alone, and -1 is stopped by the range
                    // check and never reaches 0.
                    if (visible_now && !*visible_now && shows > 0 && polls_until_visible >= 0 &&
                        polls_until_visible-- == 0)
                        visible_now = true;
                    return visible_now;
                },
                [this] { ++shows; }};
    }
};

TEST(CleanRecovery, RestoresWhatTheJournalNamesAndLogsOnlyThat) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("zv-clean-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path journal = dir / std::string(kCleanJournalName);
    const std::string restored_line =
        "[zv_core::win::clean] clean desktop: restored after an unclean exit (Changes { icons: "
        "Some(true), wallpaper: None })";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no journal file
        // None leaves the value unwritten, which is a different case from a stored 0, though the
        // icons are shown in both. Only a stored 1 keeps them hidden.
        std::optional<std::uint32_t> hide_icons_setting;
        std::optional<bool> list_visible;
        int polls_until_visible;
        // Stands for two checks: the reported result, and the number of shows, which must be
        // exactly one when true and none when false.
        bool want_icons;
        bool want_removed;
        // Time on the simulated clock, so it is compared exactly. Three hidden polls cost 15 ms,
        // or 5 ms each, and a list that never appears ends the wait at 405 ms, one such step past
        // 400.
        platform::Duration want_wait;
        std::vector<std::string> want_lines;
        std::vector<std::string> unwanted_lines;
    };
    // A corrupt journal leads to showing the icons even where its text says false, since it cannot
    // be relied on to say they were left alone. The wallpaper case expects a log line and the
    // journal's removal, but no claim of a restore.
    const Case cases[] = {
        {"no journal",
         std::nullopt,
         std::nullopt,
         false,
         0,
         false,
         false,
         0ms,
         {},
         {"clean desktop", "clean-desktop journal"}},
        {"empty journal", "{}", std::nullopt, false, 0, false, true, 0ms, {}, {"clean desktop"}},
        {"hidden icons shown, visible after three polls",
         R"({"iconsHidden": true})",
         std::nullopt,
         false,
         3,
         true,
         true,
         15ms,
         {restored_line},
         {}},
        {"shown list that never appears: setup goes on after 400 ms",
         R"({"iconsHidden": true})",
         std::nullopt,
         false,
         -1,
         true,
         true,
         405ms,
         {restored_line},
         {}},
        {"list already visible",
         R"({"iconsHidden": true})",
         std::nullopt,
         true,
         0,
         false,
         true,
         0ms,
         {},
         {"restored after"}},
        {"the desktop's own setting hides the icons",
         R"({"iconsHidden": true})",
         1u,
         false,
         0,
         false,
         true,
         0ms,
         {},
         {"restored after"}},
        {"the desktop's own setting shows the icons",
         R"({"iconsHidden": true})",
         0u,
         false,
         0,
         true,
         true,
         0ms,
         {restored_line},
         {}},
        {"key given twice: corrupt, icons shown",
         R"({"iconsHidden": false, "iconsHidden": false})",
         std::nullopt,
         false,
         0,
         true,
         true,
         0ms,
         {"[zv_core::clean] clean-desktop journal unreadable (duplicate field `iconsHidden`); "
          "showing icons",
          restored_line},
         {}},
        {"a wallpaper is not claimed as restored",
         R"({"iconsHidden": false, "wallpaper": {"background": 0}})",
         std::nullopt,
         false,
         0,
         false,
         true,
         0ms,
         {"[zv_core::clean] clean desktop: the saved wallpaper cannot be restored on this "
          "desktop"},
         {"restored after", "Some(true)"}},
        {"no icon list on this desktop",
         R"({"iconsHidden": true})",
         std::nullopt,
         std::nullopt,
         0,
         false,
         true,
         0ms,
         {"clean desktop: this desktop has no icon list to show again"},
         {"restored after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case may have left, so that "no journal" really means no file.
        // Removing a file that does not exist is not an error.
        fs::remove(journal);
        if (c.text) std::ofstream(journal, std::ios::binary) << *c.text;
        platform::sim::SimRegistry registry;
        if (c.hide_icons_setting)
            ASSERT_TRUE(registry.write(kExplorerAdvancedKey, "HideIcons", *c.hide_icons_setting));
        platform::sim::SimClock clock;
        // A fresh list for each case, with `shows` starting at 0, so the count below belongs to
        // this case alone.
        IconList list{c.list_visible, c.polls_until_visible};
        // Taken just before the recovery because several cases log the same restored line; without
        // the mark, an earlier case's line would satisfy or break the checks of a later one.
        const LogMark mark;
        const platform::Instant begun = clock.now();
        const auto done = recover_clean_desktop(journal, &registry, list.hooks(), clock);
        const std::string log = mark.since();
        EXPECT_EQ(done.icons, c.want_icons);
        EXPECT_EQ(list.shows, c.want_icons ? 1 : 0);
        // Holds for the whole table, including the case whose journal carries a snapshot.
        EXPECT_FALSE(done.wallpaper);
        EXPECT_EQ(done.removed, c.want_removed);
        // The file may remain only if this case wrote one and does not expect its removal.
        EXPECT_EQ(fs::exists(journal), c.text.has_value() && !c.want_removed);
        EXPECT_EQ(clock.now() - begun, c.want_wait);
        for (const auto& line : c.want_lines) EXPECT_NE(log.find(line), std::string::npos) << log;
        for (const auto& line : c.unwanted_lines)
            EXPECT_EQ(log.find(line), std::string::npos) << log;
    }
    fs::remove_all(dir);
}

TEST(CleanRecovery, JournalThatIsNotTextStaysForTheNextStart) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("zv-clean-utf8-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path journal = dir / std::string(kCleanJournalName);
    // The byte 0xFF cannot occur in UTF-8. Apart from it the journal is well formed and asks for
    // the icons, so the byte alone decides the outcome.
    std::ofstream(journal, std::ios::binary) << "{\"iconsHidden\": true, \"x\": \"\xFF\"}";
    platform::sim::SimClock clock;
    // Hidden, and ready to appear on the first poll after a show, so a count of zero shows comes
    // from the journal and not from the list.
    IconList list{false, 0};
    // Such a file is reported as absent, not corrupt. A corrupt one would have the icons shown and
    // the file removed, as the table above expects for a key given twice.
    EXPECT_TRUE(std::holds_alternative<JournalAbsent>(read_clean_journal(journal)));
    const auto done = recover_clean_desktop(journal, nullptr, list.hooks(), clock);
    EXPECT_FALSE(done.icons);
    EXPECT_FALSE(done.removed);
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(list.shows, 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::app
