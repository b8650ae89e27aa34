// The diagnostics report line by line (monitors numbered in the engine's order with their scale,
// the PrintScreen setting, each hotkey's state with escaped reasons, the last capture's timings,
// the log's last 15 problem lines cleaned, cut and with the profile folder masked, and no problems
// section for a log that is not UTF-8), and the cleaning of a page's error report.

#include "app/settings/diagnostics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/app/fake_services.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

class Diagnostics : public ::testing::Test {
protected:
    fs::path root = fs::temp_directory_path() / fmt::format("zv-diagnostics-{}", ::getpid());
    std::shared_ptr<AppState> state;
    // Two monitors, the left one at 125 %, and the virtual screen they make up (set up below).
    ListedDisplay screens;
    // The snipping-key setting set to 0 (set up below).
    FixedSystemSettings system;
    DiagnosticsSources sources{.display = screens,
                               .system = system,
                               .os_version = "Debian GNU/Linux 13 (trixie) · Linux 6.12.48-amd64"};

    void SetUp() override {
        screens.list = {{0, "L", {-1280, 0, 1280, 1024}, {}, 120, false},
                        {1, "P", {0, 0, 1920, 1080}, {}, 96, true}};
        screens.screen = {-1280, 0, 3200, 1080};
        fs::remove_all(root);
        fs::create_directories(root / "logs");
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.logs_dir = root / "logs";
        paths.library_dir = root / "library";
        state =
            std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
        system.snipping = 0;
        sources.profile = "/home/ada";
    }
    void TearDown() override { fs::remove_all(root); }
    void log(const std::string& text) {
        std::ofstream(root / "logs" / "zarvelle.log", std::ios::binary) << text;
    }
};

TEST_F(Diagnostics, TheReportNamesMachineHotkeysCaptureAndRecentProblems) {
    {
        std::lock_guard guard(state->hotkey_status_lock);
        state->hotkey_status = {
            {core::HotkeyAction::Region,
             "PrintScreen",
             {desktop::HotkeyStatus::Kind::Registered, {}}},
            {core::HotkeyAction::Text, std::nullopt, {desktop::HotkeyStatus::Kind::Disabled, {}}},
            {core::HotkeyAction::ReleasePins,
             "X",
             {desktop::HotkeyStatus::Kind::Invalid, "a \"b\"\\\t\x01"}},
        };
    }
    auto capture = std::make_shared<StoredCapture>();
    capture->width = 640;
    capture->height = 480;
    capture->perf.grab_ms = 12.34f;
    capture->perf.overlay_ms = 5;
    capture->perf.to_overlay_ms = 20.06f;
    capture->encode_ms = 3.25f;
    remember_capture(*state, capture);
    log("1 INFO  [a] fine\r\n2 WARN  [a] in /home/ada/x\tok\r\n3 warn lower\n"
        "4 INFO  thread panicked here\n5 ERROR [b] last without line end");
    EXPECT_EQ(diagnostics_report(*state, sources),
              "Zarvelle 0.4.9\n"
              "Debian GNU/Linux 13 (trixie) · Linux 6.12.48-amd64\n"
              "Monitors: 2\n"
              "  #1 1280x1024 at (-1280,0) 125%\n"
              "  #2 1920x1080 at (0,0) 100% primary\n"
              "Virtual desktop: 3200x1080 at (-1280,0)\n"
              "Snipping Tool PrintScreen setting: Some(false)\n"
              "Hotkey Region: Registered\n"
              "Hotkey Text: Disabled\n"
              "Hotkey ReleasePins: Invalid(\"a \\\"b\\\"\\\\\\t\\u{1}\")\n"
              "Last capture: 640x480 grab 12.3ms overlay 5.0ms to-overlay 20.1ms encode 3.2ms\n"
              "Recent problems:\n"
              "  2 WARN  [a] in %USERPROFILE%/xok\n"
              "  4 INFO  thread panicked here\n"
              "  5 ERROR [b] last without line end\n");
}

TEST_F(Diagnostics, ProblemsAreTheLastFifteenCutAndTheSectionNeedsAReadableLog) {
    system.snipping = std::nullopt;
    screens.list = {};
    std::string text;
    for (int i = 1; i <= 20; ++i) text += fmt::format("{} WARN  line {}\n", i, i);
    text += "21 WARN  " + std::string(500, 'x') + "\n";
    log(text);
    const std::string report = diagnostics_report(*state, sources);
    // Where the system has no such setting, the report does not speak of it.
    EXPECT_EQ(report.find("Snipping Tool"), std::string::npos) << report;
    EXPECT_EQ(report.find("Last capture"), std::string::npos);
    EXPECT_EQ(report.find("  6 WARN  line 6\n"), std::string::npos);
    EXPECT_NE(report.find("Recent problems:\n  7 WARN  line 7\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  21 WARN  " + std::string(300 - 9, 'x') + "\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("x\n"));

    log("1 INFO quiet\n");
    EXPECT_TRUE(diagnostics_report(*state, sources).ends_with("Recent problems:\n  none\n"));
    // A log that cannot be read leaves the section out.
    log("1 WARN  \xff\xfe bad bytes\n");
    EXPECT_EQ(diagnostics_report(*state, sources).find("Recent problems"), std::string::npos);
    fs::remove(root / "logs" / "zarvelle.log");
    EXPECT_EQ(diagnostics_report(*state, sources).find("Recent problems"), std::string::npos);
}

TEST(DiagnosticsText, CleaningDropsControlCharactersAndCutsByCharacter) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string clean;
    };
    const Case kCases[] = {
        {"two\nlines\r\n", 60, "twolines"},
        {"tab\tgone", 60, "tabgone"},
        {"c1 \xc2\x85 control", 60, "c1  control"},
        {std::string(100, 'c'), 60, std::string(60, 'c')},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"", 5, ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(clean_text(c.text, c.n), c.clean) << c.text;
    EXPECT_EQ(filter_problem_lines("a WARN b\nx ERROR y\r\nz\n ERROR \npanic"),
              (std::vector<std::string>{"a WARN b", "x ERROR y", " ERROR ", "panic"}));
}

}  // namespace
}  // namespace zv::app
