// The clean desktop on the simulated desktop and the virtual clock: sessions that overlap with
// different colours, the by-hand hiding, the journal on disk after each step, the wallpaper calls
// that do not answer in time, the icon list that does not hide or show, and the repair at start
// from what a run left behind.

#include "app/desktop_integration/clean_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/sim/clock.h"
#include "platform/sim/desktop_look.h"
#include "platform/sim/registry.h"
#include "tests/support/process_log.h"
#include "tests/support/test_support.h"
#include "zv-core/helper_threads.h"
#include "zv-core/logger.h"
#include "zv-desktop/clean.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::SimDesktopLook;
using platform::sim::SimDesktopState;

// Runs a CleanEngine over simulated icons, wallpaper, clock and registry, and compares the
// simulated desktop, the engine's journal in memory and the journal file's text. Desk wires these
// parts and calls recover first, the one place where the engine is handed its journal path. A
// session is a token from begin that goes back through end, while by-hand hiding and leave act on
// the same icons and journal. Wallpaper calls run on helper threads, so tests that hold a call
// release it and wait for the threads before they look at the result.
std::string read_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path& log_file() { return zv::test::process_log_path(); }

// Both ends flush first: the constructor so that lines still buffered are not counted as new,
// since() so that fresh ones are not missed. The log also holds what earlier steps wrote, and
// without a mark such a line could satisfy a search. The file may only grow in between, because
// substr throws when start lies beyond the end.
struct LogMark {
    std::size_t start;
    LogMark() {
        core::log_flush();
        start = read_file_text(log_file()).size();
    }
    std::string since() const {
        core::log_flush();
        return read_file_text(log_file()).substr(start);
    }
};

constexpr std::uint32_t kRed = 0x0000FF;  // 0x00BBGGRR
constexpr std::uint32_t kBlue = 0xFF0000;
// Read as 0x00BBGGRR this is blue 0x33, green 0x22, red 0x11, so #112233. It differs from kRed and
// kBlue, which lets a test tell a restored background from a session colour left behind.
constexpr std::uint32_t kSaved = 0x332211;

// A desktop with two monitors showing their images, a journal folder and an engine over both.
struct Desk {
    // Must stay above journal, whose initializer already calls dir.path().
    test::ScratchDir dir{"zv-clean-desk"};
    SimDesktopLook look;
    platform::sim::SimClock clock;
    platform::sim::SimRegistry registry;
    // Declared after look, clock and registry because it is given their addresses; members are
    // destroyed in reverse order, so the engine goes before the objects it points to.
    std::unique_ptr<CleanEngine> engine;
    fs::path journal = dir.path() / "clean-desktop.json";

    explicit Desk(std::chrono::milliseconds wait = kWallpaperWait) : look(std::nullopt, initial()) {
        // The saved paths have to name real files, since a restore skips an image that no longer
        // exists. Each temporary stream closes at the end of its statement, so the file is
        // complete at once.
        std::ofstream(dir.path() / "a.jpg") << "a";
        std::ofstream(dir.path() / "b.jpg") << "b";
        // Changes a copy of the current state so that the background from initial() survives; a
        // fresh SimDesktopState would lose kSaved.
        auto s = look.state();
        s.monitors = {{"mon-1", (dir.path() / "a.jpg").string()},
                      {"mon-2", (dir.path() / "b.jpg").string()}};
        look.set_state(s);
        CleanDesktopParts parts;
        parts.icons = &look.icons();
        parts.wallpaper = look.wallpaper_factory();
        parts.clock = &clock;
        parts.registry = &registry;
        parts.wallpaper_wait = wait;
        engine = std::make_unique<CleanEngine>(parts);
        // There is no journal file yet, so nothing is repaired here; the call is needed to tell
        // the engine where to write.
        engine->recover(journal);
    }
    // The hold is released first, or a helper thread still stuck in a held call could not finish
    // and the wait would use up its 60 seconds. The wait comes before the members go away, because
    // those threads may still be using look.
    ~Desk() {
        look.hold_wallpaper(false);
        (void)core::wait_for_helper_threads(60s);
    }
    // Static because the constructor calls it while look is still being built, when no member that
    // follows can be read.
    static SimDesktopState initial() {
        SimDesktopState s;
        s.background = kSaved;
        return s;
    }
    // The snapshot the engine should take of an untouched Desk. It repeats the constructor's
    // monitors in the same order, so a change to one must be made in both.
    WallpaperSnapshot saved() const {
        return {kSaved,
                {{"mon-1", (dir.path() / "a.jpg").string()},
                 {"mon-2", (dir.path() / "b.jpg").string()}},
                false};
    }
    // Tells a missing file (nullopt) from an empty one (an empty string), so a journal that was
    // emptied but not deleted fails the checks for nullopt.
    std::optional<std::string> on_disk() const {
        if (!fs::exists(journal)) return std::nullopt;
        return read_file_text(journal);
    }
};

TEST(CleanJournalFile, WrittenPrettyInKeyOrderAndDeletedWhenEmpty) {
    test::ScratchDir dir("zv-clean-journal");
    // The test never creates "sub" itself, so the writer has to make the missing folder.
    const fs::path path = dir.path() / "sub" / "clean-desktop.json";
    ASSERT_TRUE(write_journal_file(Journal{}, path)) << "no file is success";
    EXPECT_FALSE(fs::exists(path));
    Journal j{true, std::nullopt};
    ASSERT_TRUE(write_journal_file(j, path));
    EXPECT_EQ(read_file_text(path), "{\n  \"iconsHidden\": true,\n  \"wallpaper\": null\n}");
    // 4294967295 is the largest 32-bit unsigned value; a signed conversion on the way to the file
    // would show up as -1.
    j.wallpaper = WallpaperSnapshot{4294967295u, {}, true};
    ASSERT_TRUE(write_journal_file(j, path));
    EXPECT_EQ(read_file_text(path),
              "{\n  \"iconsHidden\": true,\n  \"wallpaper\": {\n    \"background\": 4294967295,\n"
              "    \"monitors\": [],\n    \"slideshow\": true\n  }\n}");
    j.wallpaper->monitors = {{"\\\\?\\DISPLAY#1", "C:\\Bilder\\Großer Bär.jpg"}};
    ASSERT_TRUE(write_journal_file(j, path));
    // Nothing but the journal is left beside it, and only its owner may read it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sub"), fs::directory_iterator()),
              1);
    // Masking with perms::all drops the set-id and sticky bits, leaving just the nine access bits
    // to compare with 0600.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const auto read = read_clean_journal(path);
    ASSERT_TRUE(std::holds_alternative<Journal>(read));
    EXPECT_EQ(std::get<Journal>(read), j) << "backslashes and non-ASCII letters survive";
    // An empty journal removes the existing file instead of writing an empty object, so a file on
    // disk means that something still has to be put back.
    ASSERT_TRUE(write_journal_file(Journal{}, path));
    EXPECT_FALSE(fs::exists(path));
}

// The first session wants red, the second blue and hidden icons. The second start adds only the
// icon half, so the journal goes from {false, saved} to {true, saved} with the snapshot still the
// one taken before red. Were it taken again, red would be saved as the user's background.
TEST(CleanEngine, OverlappingSessionsKeepTheFirstColourUntilTheLastEnds) {
    Desk d;
    const LogMark mark;
    auto first = std::optional<std::uint64_t>(d.engine->begin({kRed, false}));
    EXPECT_EQ(*first, 1u);
    auto s = d.look.state();
    EXPECT_EQ(s.background, kRed);
    // Applying a colour also switches the wallpaper images off, so a restore has two things to
    // undo: the background and this flag.
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(d.engine->journal(), (Journal{false, d.saved()}));
    // Checked apart from the journal in memory, because after a crash the file is all that recover
    // has to go by.
    EXPECT_EQ(d.on_disk(), journal_text(Journal{false, d.saved()}));
    auto second = std::optional<std::uint64_t>(d.engine->begin({kBlue, true}));
    EXPECT_EQ(d.look.state().background, kRed) << "the colour applied first stays";
    EXPECT_FALSE(d.look.state().icons_visible);
    EXPECT_EQ(d.on_disk(), journal_text(Journal{true, d.saved()}));
    d.engine->end(first);
    // end empties the caller's optional, so a holder cannot end its session twice.
    EXPECT_FALSE(first);
    EXPECT_EQ(d.look.state().background, kRed) << "the second session still wants a colour";
    d.engine->end(second);
    s = d.look.state();
    EXPECT_EQ(s.background, kSaved);
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.icons_visible);
    EXPECT_EQ(d.on_disk(), std::nullopt);
    const std::string log = mark.since();
    // In these lines false means hidden or switched off, true means put back, and None means not
    // touched by this step. The first end reports None twice because the second session still
    // needs both. The search does not check the order of the lines.
    for (const char* line : {"session start Changes { icons: None, wallpaper: Some(false) }",
                             "session start Changes { icons: Some(false), wallpaper: None }",
                             "session end Changes { icons: None, wallpaper: None }",
                             "session end Changes { icons: Some(true), wallpaper: Some(true) }"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The images on the monitors were never touched: they already showed the saved ones.
    for (const auto& call : d.look.wallpaper_calls())
        EXPECT_FALSE(call.starts_with("setWallpaper"));

    // Ending the same holder again does nothing and logs nothing.
    const LogMark again;
    d.engine->end(second);
    EXPECT_EQ(again.since().find("session end"), std::string::npos);
}

TEST(CleanEngine, ByHandHidingOutlivesSessionsAndSessionsNeverTakeItOver) {
    Desk d;
    auto session = std::optional<std::uint64_t>(d.engine->begin({std::nullopt, true}));
    EXPECT_FALSE(d.look.state().icons_visible);
    // The session has already hidden the icons, so this only records the by-hand wish. The result
    // matches the by-hand flag after the call: true here, false after the toggle further down that
    // shows the icons again.
    EXPECT_TRUE(d.engine->set_icons_by_hand(IconsByHand::Hide));
    d.engine->end(session);
    EXPECT_FALSE(d.look.state().icons_visible) << "still hidden by hand";
    // The journal has a single flag for the icons, whoever hid them, so it stays true after the
    // session as long as the by-hand hiding lasts.
    EXPECT_EQ(d.on_disk(), journal_text(Journal{true, std::nullopt}));
    // A session that hides icons while they are hidden by hand changes nothing.
    const LogMark mark;
    session = d.engine->begin({std::nullopt, true});
    d.engine->end(session);
    EXPECT_NE(mark.since().find("session start Changes { icons: None, wallpaper: None }"),
              std::string::npos);
    EXPECT_FALSE(d.look.state().icons_visible);
    // With no session running the by-hand wish is the last reason to hide, so toggling it off
    // shows the icons and deletes the journal.
    EXPECT_FALSE(d.engine->set_icons_by_hand(IconsByHand::Toggle));
    EXPECT_TRUE(d.look.state().icons_visible);
    EXPECT_EQ(d.on_disk(), std::nullopt);
    // Leaving ends the by-hand hiding too.
    EXPECT_TRUE(d.engine->set_icons_by_hand(IconsByHand::Toggle));
    // leave returns what it put back: the icons, and no wallpaper because no colour was applied.
    EXPECT_EQ(d.engine->leave(), (Changes{true, std::nullopt}));
    EXPECT_FALSE(d.engine->icons_hidden_by_hand());
    EXPECT_TRUE(d.look.state().icons_visible);
}

TEST(CleanEngine, WhatTheDesktopDoesNotOfferIsLeftAlone) {
    struct Case {
        const char* name;
        bool icon_list;
        bool icons_visible;
        bool wallpaper;
        // What begin should change. The expected log line and the expected journal are both
        // derived from it: {nullopt, false} means the icons were left alone and the wallpaper went
        // off, which gives Journal{false, saved}.
        Changes want;
    };
    const Case kCases[] = {
        {"asking for nothing", true, true, true, {}},
        {"icons switched off by the user", true, false, true, {std::nullopt, false}},
        {"no icon list", false, true, true, {std::nullopt, false}},
        {"no wallpaper object", true, true, false, {false, std::nullopt}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Desk d;
        auto s = d.look.state();
        s.icon_list = c.icon_list;
        s.icons_visible = c.icons_visible;
        d.look.set_state(s);
        d.look.set_wallpaper_available(c.wallpaper);
        // The row is picked by its name; if that text is changed in the table alone, the row asks
        // for red and hidden icons like the others.
        const bool nothing = std::string_view(c.name) == "asking for nothing";
        const platform::Instant before = d.clock.now();
        const LogMark mark;
        auto token = std::optional<std::uint64_t>(
            d.engine->begin(nothing ? CleanRequestOptions{} : CleanRequestOptions{kRed, true}));
        EXPECT_TRUE(token);
        EXPECT_NE(mark.since().find("session start " + changes_text(c.want)), std::string::npos)
            << mark.since();
        // The virtual clock moves only when something waits or advances it, so an equal time
        // proves that a start without changes did not wait at all.
        if (!c.want.any()) {
            EXPECT_EQ(d.clock.now(), before) << "no repaint wait";
        }
        // has_value() is enough for the icons, since a start can only hide them; a present value
        // means hidden, and that is what the journal records.
        EXPECT_EQ(d.engine->journal(),
                  (Journal{c.want.icons.has_value(),
                           c.want.wallpaper ? std::optional(d.saved()) : std::nullopt}));
        d.engine->end(token);
        // Compared with the state before the session, not with true: icons the user had switched
        // off must still be off afterwards.
        EXPECT_EQ(d.look.state().icons_visible, c.icons_visible);
        EXPECT_EQ(d.on_disk(), std::nullopt);
    }
}

TEST(CleanEngine, AnIconListThatIsLateStaysJournalledUntilItIsSeenBack) {
    Desk d;
    d.look.set_icon_delay(-1);  // never follows within the wait
    const platform::Instant before = d.clock.now();
    auto token = std::optional<std::uint64_t>(d.engine->begin({std::nullopt, true}));
    // Nothing really sleeps here; begin spends the whole wait on the virtual clock before it gives
    // up on the list.
    EXPECT_GE(d.clock.now() - before, kIconHideWait);
    // It may still hide late: the journal keeps the entry.
    EXPECT_EQ(d.on_disk(), journal_text(Journal{true, std::nullopt}));
    // From here the list follows at once, so the end below can see the icons come back and may
    // drop the entry.
    d.look.set_icon_delay(0);
    auto s = d.look.state();
    s.icons_visible = false;  // the late hide
    d.look.set_state(s);
    d.engine->end(token);
    EXPECT_TRUE(d.look.state().icons_visible);
    EXPECT_EQ(d.on_disk(), std::nullopt);

    // A list that does not come back within the wait stays journalled for the next try.
    EXPECT_TRUE(d.engine->set_icons_by_hand(IconsByHand::Hide));
    // Set only after the by-hand hide has gone through, so that just the showing is late.
    d.look.set_icon_delay(-1);
    // The result is false because nobody wants the icons hidden any more, although they have not
    // been seen back. The journal therefore still says true, and leave tries again from it.
    EXPECT_FALSE(d.engine->set_icons_by_hand(IconsByHand::Show));
    EXPECT_EQ(d.on_disk(), journal_text(Journal{true, std::nullopt}));
    d.look.set_icon_delay(0);
    EXPECT_EQ(d.engine->leave(), (Changes{true, std::nullopt}));
    EXPECT_EQ(d.on_disk(), std::nullopt);
}

TEST(CleanEngine, WallpaperCallsThatDoNotAnswerInTimeAreDroppedInOrder) {
    Desk d;
    // A held call never answers. Its wait runs out on the virtual clock, moved past the wait once
    // the call is held; the calls that answer are waited for however slowly their thread runs.
    const auto time_runs_out = [&] { d.clock.advance(kWallpaperWait); };
    // The snapshot does not come: nothing is changed or journalled.
    d.look.hold_wallpaper(true, time_runs_out);
    LogMark mark;
    // Holding the call moves the clock by exactly kWallpaperWait, so the snapshot times out. begin
    // still gives a token, and it must be ended as usual even though there is nothing to restore.
    auto token = std::optional<std::uint64_t>(d.engine->begin({kRed, false}));
    EXPECT_NE(mark.since().find("clean desktop: shell COM call timed out after 3s; continuing "
                                "without it"),
              std::string::npos);
    EXPECT_EQ(d.on_disk(), std::nullopt);
    d.engine->end(token);
    d.look.hold_wallpaper(false);
    // Without this wait the next check could run before the released snapshot call has finished,
    // and would then prove nothing about its late effects.
    ASSERT_TRUE(core::wait_for_helper_threads(60s));
    EXPECT_TRUE(d.look.state().enabled) << "the late snapshot changed nothing";

    // A colour applied, then a restore that does not answer: the snapshot stays in the journal
    // and the next try puts the wallpaper back.
    token = d.engine->begin({kRed, false});
    EXPECT_EQ(d.look.state().background, kRed);
    // Held only after the colour is on, so that the restore inside end is the call that gets no
    // answer.
    d.look.hold_wallpaper(true, time_runs_out);
    d.engine->end(token);
    // The snapshot leaves the journal only once a restore has been confirmed; dropping it at the
    // timeout would lose the user's background for good.
    EXPECT_EQ(d.on_disk(), journal_text(Journal{false, d.saved()}));
    d.look.hold_wallpaper(false);
    ASSERT_TRUE(core::wait_for_helper_threads(60s));
    EXPECT_EQ(d.engine->leave(), (Changes{std::nullopt, true}));
    EXPECT_EQ(d.on_disk(), std::nullopt);
    EXPECT_EQ(d.look.state().background, kSaved);
}

// Setting the background fails during begin, after which the images must be enabled and the
// journal empty in memory and on disk. Otherwise a later start would repair a change that never
// took hold. The token stays valid and is ended normally.
TEST(CleanEngine, AColourThatCannotBeAppliedIsUndoneAtOnce) {
    Desk d;
    d.look.set_fail_background(true);
    auto token = std::optional<std::uint64_t>(d.engine->begin({kRed, false}));
    EXPECT_EQ(d.engine->journal(), Journal{});
    EXPECT_EQ(d.on_disk(), std::nullopt);
    EXPECT_TRUE(d.look.state().enabled);
    d.engine->end(token);
}

TEST(CleanWallpaper, RestoreTouchesOnlyMonitorsThatDifferAndStillHaveTheirImage) {
    test::ScratchDir dir("zv-clean-restore");
    std::ofstream(dir.path() / "a.jpg") << "a";
    const std::string a = (dir.path() / "a.jpg").string();
    const std::string gone = (dir.path() / "gone.jpg").string();
    std::string a_upper = a;
    // The last five characters are "a.jpg", so size() - 5 is the index of the file name's "a" and
    // the path now ends in "A.jpg". The folder part stays as it was.
    a_upper.replace(a_upper.size() - 5, 1, "A");
    struct Case {
        const char* name;
        std::vector<platform::MonitorWallpaper> now;
        WallpaperSnapshot saved;
        // The exact setWallpaper calls in order; empty means that no monitor may be touched.
        std::vector<std::string> want_sets;
    };
    const Case kCases[] = {
        {"a monitor showing another image",
         {{"m1", "/x.jpg"}},
         {7, {{"m1", a}}, false},
         {"setWallpaper(m1," + a + ")"}},
        {"the same image in other ASCII case", {{"m1", a_upper}}, {7, {{"m1", a}}, false}, {}},
        {"a saved image deleted since", {{"m1", "/x.jpg"}}, {7, {{"m1", gone}}, false}, {}},
        {"a monitor with no saved image", {{"m1", "/x.jpg"}}, {7, {{"m1", ""}}, false}, {}},
        {"a slideshow", {{"m1", "/x.jpg"}}, {7, {{"m1", a}}, true}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SimDesktopState s;
        s.monitors = c.now;
        // Starts switched off, so the check for enabled shows that the restore turned the images
        // on, also in the rows where no image is set.
        s.enabled = false;
        SimDesktopLook look(std::nullopt, s);
        // The first pair of parentheses gets the factory, the second calls it for the wallpaper
        // object.
        auto w = look.wallpaper_factory()();
        ASSERT_TRUE(w);
        EXPECT_TRUE(restore_wallpaper_body(*w, c.saved));
        EXPECT_TRUE(look.state().enabled);
        EXPECT_EQ(look.state().background, 7u);
        std::vector<std::string> sets;
        for (const auto& call : look.wallpaper_calls())
            if (call.starts_with("setWallpaper")) sets.push_back(call);
        EXPECT_EQ(sets, c.want_sets);
    }
}

TEST(CleanEngine, TheCaptureRunsColourReachesTheWallpaperInItsByteOrder) {
    // Red 0x2B, green 0x2F and blue 0x36 swap ends: 0x2B2F36 becomes 0x362F2B, with green staying
    // in the middle.
    Desk d;
    // The capture run asks in 0xRRGGBB (#2B2F36); the wallpaper takes 0x00BBGGRR.
    const auto token = d.engine->begin_clean_desktop({true, 0x2B2F36, false});
    EXPECT_EQ(d.look.state().background, 0x362F2Bu);
    d.engine->end_clean_desktop(token);
    EXPECT_EQ(d.look.state().background, kSaved);
}

// Still captures and recordings both ask with the request the settings give; the wallpaper shows
// the colour the user wrote.
TEST(CleanEngine, TheSettingsColourReachesTheWallpaperOnEitherRoad) {
    struct Case {
        const char* name;
        const char* color;
        std::uint32_t shown;  // 0x00BBGGRR
    } const kCases[] = {
        {"a colour", "#112233", 0x332211},
        {"red", "#FF0000", kRed},
        {"not a colour: the default", "blue-ish", 0x362F2B},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Desk d;
        desktop::ServiceSettings settings;
        // The colour text counts only with this switched on; the request must then exist even for
        // text that is no colour, where it carries the default #2B2F36.
        settings.solid_wallpaper = true;
        settings.wallpaper_color = c.color;
        const auto request = desktop::clean_desktop_request(settings);
        ASSERT_TRUE(request);
        const auto token = d.engine->begin_clean_desktop(*request);
        EXPECT_EQ(d.look.state().background, c.shown);
        d.engine->end_clean_desktop(token);
        EXPECT_EQ(d.look.state().background, kSaved);
    }
}

TEST(CleanRecovery, PutsBackWhatTheJournalNamesAndKeepsWhatItCannotConfirm) {
    const std::string restored =
        "[zv_core::win::clean] clean desktop: restored after an unclean exit";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no journal
        bool icons_hidden_now;
        bool icon_list;
        // The HideIcons value under kExplorerAdvancedKey. With 1 the user hides the icons on
        // purpose, so recovery leaves them hidden and still drops the journal entry.
        std::optional<std::uint32_t> hide_icons_setting;
        bool wallpaper_available;
        std::string want_line;             // empty: nothing restored is logged
        std::optional<Journal> want_left;  // none: no journal afterwards
        bool want_aside;
    };
    // 1122867 is 0x112233 in decimal, the form in which the journal stores the background.
    const std::string snapshot_journal =
        R"({"iconsHidden": true, "wallpaper": {"background": 1122867, "monitors": [], "slideshow": false}})";
    // Each half is settled by itself: without a wallpaper object the icons are shown and {true,
    // snapshot} shrinks to {false, snapshot} for a later start. Nothing in an unreadable journal
    // is believed, not even its leading "iconsHidden": false; the icons are shown to be on the
    // safe side, while the wallpaper stays as it is for want of a snapshot.
    const Case kCases[] = {
        {"no journal", std::nullopt, false, true, std::nullopt, true, "", std::nullopt, false},
        {"icons and wallpaper", snapshot_journal, true, true, std::nullopt, true,
         restored + " (Changes { icons: Some(true), wallpaper: Some(true) })", std::nullopt, false},
        {"the desktop's own setting hides the icons", R"({"iconsHidden": true})", true, true, 1u,
         true, "", std::nullopt, false},
        {"icons already visible", R"({"iconsHidden": true})", false, true, std::nullopt, true, "",
         std::nullopt, false},
        {"no icon list yet: kept", R"({"iconsHidden": true})", true, false, std::nullopt, true, "",
         Journal{true, std::nullopt}, false},
        {"no wallpaper object yet: kept", snapshot_journal, true, true, std::nullopt, false,
         restored + " (Changes { icons: Some(true), wallpaper: None })",
         Journal{false, WallpaperSnapshot{1122867, {}, false}}, false},
        {"garbage: icons shown, file kept aside", "{\"iconsHidden\": false, \"iconsHidden\": 1}",
         true, true, std::nullopt, true,
         restored + " (Changes { icons: Some(true), wallpaper: None })", std::nullopt, true},
        {"not text: counted as corrupt", "{\"iconsHidden\": true, \"x\": \"\xFF\"}", true, true,
         std::nullopt, true, restored + " (Changes { icons: Some(true), wallpaper: None })",
         std::nullopt, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir("zv-clean-recover");
        const fs::path journal = dir.path() / "clean-desktop.json";
        if (c.text) std::ofstream(journal, std::ios::binary) << *c.text;
        SimDesktopState s;
        s.icon_list = c.icon_list;
        s.icons_visible = !c.icons_hidden_now;
        // The state a run with a solid colour leaves behind when it ends without restoring.
        s.enabled = false;
        SimDesktopLook look(std::nullopt, s);
        look.set_wallpaper_available(c.wallpaper_available);
        platform::sim::SimClock clock;
        platform::sim::SimRegistry registry;
        if (c.hide_icons_setting) {
            ASSERT_TRUE(registry.write(kExplorerAdvancedKey, "HideIcons", *c.hide_icons_setting));
        }
        // Built by hand because Desk calls recover in its constructor, before a journal or a
        // changed desktop could be put in place. The parts are given by position: icons,
        // wallpaper, clock, registry.
        CleanEngine engine({&look.icons(), look.wallpaper_factory(), &clock, &registry});
        const LogMark mark;
        engine.recover(journal);
        const std::string log = mark.since();
        // An empty want_line cannot go through the search below, since find("") matches in any
        // text; the absence of the fixed words is checked instead.
        if (c.want_line.empty()) {
            EXPECT_EQ(log.find("restored after"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.want_line), std::string::npos) << log;
        }
        if (c.want_left) {
            ASSERT_TRUE(fs::exists(journal));
            EXPECT_EQ(read_file_text(journal), journal_text(*c.want_left));
        } else {
            EXPECT_FALSE(fs::exists(journal));
        }
        EXPECT_EQ(fs::exists(dir.path() / "clean-desktop.json.corrupt"), c.want_aside);
        // The engine carries on with what could not be put back, so its journal in memory has to
        // agree with the file that was left.
        EXPECT_EQ(engine.journal(), c.want_left.value_or(Journal{})) << "the live journal";
        if (c.want_aside) {
            EXPECT_NE(log.find("clean-desktop journal unreadable ("), std::string::npos) << log;
        }
        (void)core::wait_for_helper_threads(60s);
    }
}

}  // namespace
}  // namespace zv::app
