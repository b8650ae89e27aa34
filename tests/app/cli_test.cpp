/*
 * Feeds argument lists to the start-up parser and its companions and compares the results with
 * hand-written expectations. The builders at the top make the expected StartupOptions, so a table
 * row states only what differs from a plain start. The parser and the unknown-option check are
 * tested apart because they disagree on purpose: parse_startup_options passes over an option it
 * does not know, while unknown_option returns the first such argument. The message functions get
 * their inputs as plain strings, so nothing here depends on the environment the tests run in.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::app {
namespace {

using core::CaptureMode;

// Takes the options by value so that builders nest: with_capture(CaptureMode::Gif,
// with_file("a.png")) holds both the mode and the file, and leaves the other fields as they were.
StartupOptions with_capture(CaptureMode mode, StartupOptions o = {}) {
    o.capture = mode;
    return o;
}

StartupOptions with_file(std::string file, StartupOptions o = {}) {
    o.file = std::move(file);
    return o;
}

StartupOptions tray() {
    StartupOptions o;
    o.tray = true;
    return o;
}

// Sets the flags only; capture and file stay untouched, because the row that uses this passes
// neither a mode nor a file.
StartupOptions all_flags() {
    StartupOptions o;
    o.tray = o.settings = o.selftest = o.edit = o.default_viewer = true;
    return o;
}

// One command line and the complete options it must give. The arguments come without the program
// name, so an empty list is a bare start.
struct Case {
    const char* name;
    std::vector<std::string> args;
    StartupOptions expected;
};

// The two spellings of a bad mode act differently. "--capture=bogus" replaces an earlier mode with
// none, so gif followed by it ends without a mode. "--capture bogus" keeps the earlier mode and
// leaves "bogus" to be read as an ordinary argument, which becomes the file unless one came
// before. An empty argument also takes the file's place: after "" the "b.png" is ignored.
const Case kCases[] = {
    {"nothing", {}, {}},
    {"capture_word_then_mode", {"capture", "region"}, with_capture(CaptureMode::Region)},
    {"mode_name_ignores_case", {"capture", "REGION"}, with_capture(CaptureMode::Region)},
    {"dashed_capture_mode_ignores_case",
     {"--capture", "Region"},
     with_capture(CaptureMode::Region)},
    {"capitalised_option_is_ignored_and_name_becomes_file",
     {"--Capture", "region"},
     with_file("region")},
    {"unknown_mode_stays_in_place_as_file", {"--capture", "bogus", "shot.png"}, with_file("bogus")},
    {"capture_last_sets_nothing", {"--capture"}, {}},
    {"bare_capture_word_last_is_no_file", {"capture"}, {}},
    {"bad_equals_form_clears_mode", {"--capture=gif", "--capture=bogus"}, {}},
    {"bad_spaced_form_keeps_mode_and_word_becomes_file",
     {"--capture", "gif", "--capture", "bogus"},
     with_capture(CaptureMode::Gif, with_file("bogus"))},
    {"bad_spaced_form_after_file_is_ignored",
     {"a.png", "--capture", "gif", "--capture", "bogus"},
     with_capture(CaptureMode::Gif, with_file("a.png"))},
    {"empty_equals_form_is_no_mode", {"--capture="}, {}},
    {"equals_form_sets_mode",
     {"--capture=scroll-h"},
     with_capture(CaptureMode::ScrollingHorizontal)},
    {"equals_form_ignores_case", {"--capture=MP4"}, with_capture(CaptureMode::Video)},
    {"equals_form_keeps_blanks", {"--capture= gif"}, {}},
    {"last_mode_wins", {"capture", "gif", "--capture=ocr"}, with_capture(CaptureMode::Text)},
    {"equals_form_needs_the_equals", {"--capturegif"}, {}},
    {"first_file_wins", {"one.png", "two.png"}, with_file("one.png")},
    {"empty_argument_is_an_empty_file", {"", "b.png"}, with_file("")},
    {"tray_with_value_is_ignored", {"--tray=1"}, {}},
    {"minimized_means_tray", {"--minimized"}, tray()},
    {"tray", {"--tray"}, tray()},
    {"open_sets_nothing", {"--open", "x.png"}, with_file("x.png")},
    {"lone_hyphen_is_ignored", {"-"}, {}},
    {"unknown_options_are_not_files", {"-x", "--foo", "--settings=1"}, {}},
    {"flags_are_case_sensitive", {"--TRAY", "--Settings"}, {}},
    {"every_flag",
     {"--tray", "--settings", "--selftest", "--edit", "--default-viewer"},
     all_flags()},
    {"flags_are_never_cleared",
     {"--tray", "--edit", "--tray", "--capture=bogus"},
     [] {
         // Built in place by a lambda called at once, since no builder sets just these two flags.
         // The bad mode at the end of the row must leave both of them set.
         StartupOptions o = tray();
         o.edit = true;
         return o;
     }()},
    {"mode_word_consumed_is_not_a_file",
     {"capture", "last", "pic.png"},
     with_capture(CaptureMode::LastRegion, with_file("pic.png"))},
    {"matting_is_an_ignored_option", {"--matting", "a", "b", "c"}, with_file("a")},
    {"abbreviation_is_ignored", {"--set"}, {}},
};

TEST(StartupOptions, CommandLineCases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const StartupOptions got = parse_startup_options(c.args);
        // The mode and the file are compared on their own first, so a failure names the field; the
        // whole comparison after them also covers the flags.
        EXPECT_EQ(got.capture, c.expected.capture);
        EXPECT_EQ(got.file, c.expected.file);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(StartupOptions, CaptureModeNames) {
    struct Name {
        const char* text;
        std::optional<CaptureMode> mode;
    };
    // Case is ignored but nothing else is forgiven: "activeWindow" lacks the hyphen, "region "
    // keeps its blank, and neither a shortened nor a lengthened name matches.
    const Name kNames[] = {
        {"region", CaptureMode::Region},
        {"window", CaptureMode::ActiveWindow},
        {"Active-Window", CaptureMode::ActiveWindow},
        {"screen", CaptureMode::Fullscreen},
        {"monitor", CaptureMode::Fullscreen},
        {"fullscreen", CaptureMode::Fullscreen},
        {"all", CaptureMode::AllMonitors},
        {"all-monitors", CaptureMode::AllMonitors},
        {"last", CaptureMode::LastRegion},
        {"last-region", CaptureMode::LastRegion},
        {"scroll", CaptureMode::Scrolling},
        {"scrolling", CaptureMode::Scrolling},
        {"scroll-h", CaptureMode::ScrollingHorizontal},
        {"SCROLLING-HORIZONTAL", CaptureMode::ScrollingHorizontal},
        {"ocr", CaptureMode::Text},
        {"text", CaptureMode::Text},
        {"gif", CaptureMode::Gif},
        {"video", CaptureMode::Video},
        {"mp4", CaptureMode::Video},
        {"", std::nullopt},
        {"color", std::nullopt},
        {"fixed-size", std::nullopt},
        {"activeWindow", std::nullopt},
        {"region ", std::nullopt},
        {"regio", std::nullopt},
        {"regions", std::nullopt},
        {"GiF", CaptureMode::Gif},
    };
    for (const auto& n : kNames) {
        SCOPED_TRACE(n.text);
        EXPECT_EQ(parse_capture_mode(n.text), n.mode);
    }
}

TEST(InfoRequest, HelpOrVersionAnywhereTheFirstWinsAndNothingElseAsksForEither) {
    struct Case {
        std::vector<std::string> args;
        InfoRequest want;
    };
    // The whole line is searched, also behind words the parser takes as a mode, and the order
    // decides: help before version gives Help, the reverse gives Version.
    const Case cases[] = {
        {{}, InfoRequest::None},
        {{"--tray", "shot.png"}, InfoRequest::None},
        {{"--help"}, InfoRequest::Help},
        {{"--version"}, InfoRequest::Version},
        {{"capture", "region", "--help", "--version"}, InfoRequest::Help},
        {{"--version", "--help"}, InfoRequest::Version},
        // Whole arguments only, case and all.
        {{"-h", "--HELP", "--help=yes", "-V", "--versions", "help"}, InfoRequest::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(info_request(c.args), c.want) << ::testing::PrintToString(c.args);
    // The start-up options never see them: they start nothing.
    EXPECT_EQ(parse_startup_options(std::vector<std::string>{"--help", "--version"}),
              StartupOptions{});
}

TEST(InfoRequest, OnlyTheTrayTheSelfTestAndThePageTransportStartWithoutADisplay) {
    // The options are judged first with the second argument false. A true there is enough by
    // itself to lift the need for a display, even for a bare start.
    EXPECT_TRUE(start_needs_display({}, false));
    EXPECT_TRUE(start_needs_display(with_capture(CaptureMode::Region), false));
    EXPECT_TRUE(start_needs_display(with_file("a.png"), false));
    EXPECT_FALSE(start_needs_display(tray(), false));
    EXPECT_FALSE(start_needs_display({}, true));
    StartupOptions selftest;
    selftest.selftest = true;
    EXPECT_FALSE(start_needs_display(selftest, false));

    // The arguments are the values of DISPLAY and WAYLAND_DISPLAY. Two empty ones read as not set;
    // a filled one is named as the display that could not be opened.
    EXPECT_NE(no_display_text("", "").find("(neither DISPLAY nor WAYLAND_DISPLAY is set)"),
              std::string::npos);
    EXPECT_NE(no_display_text(":7", "").find("(the display :7 cannot be opened)"),
              std::string::npos);
    EXPECT_NE(no_display_text("", "wayland-0").find("(the Wayland display wayland-0 cannot be"),
              std::string::npos);
    EXPECT_TRUE(usage_text("zv", "1.2.3").starts_with("Usage: zv [OPTION...] [FILE]\n"));
    EXPECT_EQ(version_text("1.2.3"), "Zarvelle 1.2.3\n");
}

// Which argument of a start is an option the program does not know; mode names after "capture"
// are the grammar's, a file is no option, and "--help" and "--version" are known.
TEST(UnknownOption, NamesTheFirstOptionThatIsNone) {
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> unknown;
    };
    // A bad mode value is no unknown option, so "--capture=bogus" passes, but "--settings=1" is
    // reported because that flag takes no value. In "--capture -v" the second word is no mode, so
    // it is judged by itself and reported; in "capture --tray" the same step finds a known option.
    const Row rows[] = {
        {{}, std::nullopt},
        {{"--tray", "--minimized", "--settings", "--selftest", "--edit", "--open",
          "--default-viewer", "--help", "--version", "shot.png"},
         std::nullopt},
        {{"capture", "region", "--capture", "gif", "--capture=bogus", "--capture="}, std::nullopt},
        {{"--tray", "--trya"}, "--trya"},
        {{"-x", "--foo"}, "-x"},
        {{"--settings=1"}, "--settings=1"},
        {{"--TRAY"}, "--TRAY"},
        {{"--set"}, "--set"},
        {{"-"}, "-"},
        {{"--capture", "-v"}, "-v"},
        {{"capture", "--tray"}, std::nullopt},
        {{"shot.png", "--verbose"}, "--verbose"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(unknown_option(r.args), r.unknown) << ::testing::PrintToString(r.args);
    }
}

// What is shown back of an argument is short and plain, however long or odd the argument is.
TEST(UnknownOption, ShowsTheArgumentShortAndPlain) {
    EXPECT_EQ(shown_argument("--bogus"), "--bogus");
    // Control bytes turn into a backslash, x and two hex digits, so a newline or a terminal
    // sequence in the argument cannot act on the terminal. Valid UTF-8 stays as it is, while a
    // stray 0xFF or a lead byte without its follower is written out in hex.
    EXPECT_EQ(shown_argument("--a\nb\x1b[2J"), "--a\\x0ab\\x1b[2J");
    EXPECT_EQ(shown_argument("--caf\xC3\xA9"), "--caf\xC3\xA9");
    EXPECT_EQ(shown_argument("--\xFF\xC3"), "--\\xff\\xc3");
    // Two hyphens and 10 * 1024 * 1024 letters make 10485762 bytes. The hyphens count towards
    // kShownArgumentChars, hence the - 2 below, and the full size is told after the cut.
    const std::string huge = "--" + std::string(10 * 1024 * 1024, 'x');
    const std::string shown = shown_argument(huge);
    EXPECT_EQ(shown, "--" + std::string(kShownArgumentChars - 2, 'x') + "… (10485762 bytes)");
    const std::string text = unknown_option_text(huge);
    EXPECT_LT(text.size(), 200u);
    EXPECT_TRUE(text.starts_with("zarvelle: unknown option '--xx")) << text;
    EXPECT_NE(text.find("--help"), std::string::npos);
}

}  // namespace
}  // namespace zv::app
