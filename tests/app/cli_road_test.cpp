// The program's own answers on the command line, as a user types them in a terminal: the usage
// text and the version come from the copy that was started, whether or not another copy runs; a
// start that would show windows where there is no display says so and fails, unless a running
// copy takes the request over; an option the program does not know starts nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_support.h"

namespace zv::test {
namespace {

// Runs the program once in `home`'s folders without a display or a session bus, as a terminal
// outside the desktop would; the exit code and everything it printed.
CommandResult run_in(const std::filesystem::path& home, const std::vector<std::string>& args) {
    std::string cmd = "cd " + quote(home / "cwd") +
                      " && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS"
                      " -u ZV_BACKEND -u ZV_ENTRY_FILE HOME=" +
                      quote(home) + " XDG_CONFIG_HOME=" + quote(home / "config") +
                      " XDG_DATA_HOME=" + quote(home / "data") +
                      " XDG_RUNTIME_DIR=" + quote(home / "run") + " TMPDIR=" + quote(home / "tmp") +
                      " " + quote(kProgramPath);
    for (const auto& a : args) cmd += " " + quote(a);
    return run_command(cmd);
}

// "--help" and "--version" answer here and end with 0, whatever else the line holds.
void expect_info_answers(const std::filesystem::path& home) {
    const auto help = run_in(home, {"--help"});
    EXPECT_EQ(help.status, 0) << help.out;
    EXPECT_TRUE(help.out.starts_with("Usage: zarvelle [OPTION...] [FILE]\n")) << help.out;
    for (const char* option : {"--tray", "--settings", "--edit", "--capture=MODE", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;

    // The first of the two wins, wherever it stands.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case& c : {Case{{"--version"}, "Zarvelle 0.4.9\n"},
                          Case{{"capture", "region", "--version", "--help"}, "Zarvelle 0.4.9\n"}}) {
        const auto got = run_in(home, c.args);
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_EQ(got.out, c.out);
    }
    EXPECT_TRUE(run_in(home, {"--settings", "--help"}).out.starts_with("Usage: "));
}

TEST(CommandLineRoad, HelpVersionAndAStartWithoutDisplayAloneAndBesideARunningCopy) {
    ScratchDir home;
    for (const char* sub : {"config", "data", "run", "cwd", "tmp"})
        std::filesystem::create_directories(home.path() / sub);
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    {
        SCOPED_TRACE("no copy runs");
        expect_info_answers(home.path());
        // Without a display every start that would show a window ends at once, saying why.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"--settings"}, {"capture", "region"}, {"shot.png"}}) {
            const auto got = run_in(home.path(), args);
            EXPECT_EQ(got.status, 1) << got.out;
            EXPECT_NE(got.out.find("zarvelle: no display found (neither DISPLAY nor "
                                   "WAYLAND_DISPLAY is set), so no window can be shown."),
                      std::string::npos)
                << got.out;
            EXPECT_NE(got.out.find("--tray"), std::string::npos) << got.out;
            EXPECT_EQ(got.out.find("WebKitGTK"), std::string::npos) << got.out;
        }
    }

    {
        SCOPED_TRACE("an unknown option");
        // It starts nothing, says which option it is, and shows a long one only in part.
        const std::string huge = "--" + std::string(100'000, 'y');
        const auto log = home.path() / "data" / "com.orrindale.zarvelle" / "logs" / "zarvelle.log";
        const std::string logged = read_text(log);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--tray", "--trya"}, {"--tray", huge}}) {
            const auto got = run_in(home.path(), args);
            EXPECT_EQ(got.status, 2) << got.out.substr(0, 300);
            EXPECT_NE(got.out.find("zarvelle: unknown option '" + args[1].substr(0, 12)),
                      std::string::npos)
                << got.out.substr(0, 300);
            EXPECT_LT(got.out.size(), 300u);
            EXPECT_EQ(got.out.find("running"), std::string::npos) << got.out.substr(0, 300);
        }
        EXPECT_EQ(read_text(log), logged) << "the program started";
    }

    // A copy in the notification area: the usage text and the version still come from the copy
    // asked and reach nothing of the running one; any other start is the running copy's to show.
    SCOPED_TRACE("a copy runs");
    Program running;
    ASSERT_TRUE(running.start({.args = {"--tray"}, .home = home.path()})) << running.error();
    running.wait_for_log("startup: tray + hotkeys ready");
    const std::size_t before = running.log_text().size();
    expect_info_answers(home.path());
    const std::string after = running.log_text().substr(before);
    EXPECT_EQ(after.find("main window"), std::string::npos) << after;
    EXPECT_EQ(after.find("open viewer"), std::string::npos) << after;
    EXPECT_FALSE(running.wait_exit(std::chrono::seconds(0))) << "the running copy ended";

    const auto handed = run_in(home.path(), {"shot.png"});
    EXPECT_EQ(handed.status, 0) << handed.out;
    EXPECT_EQ(handed.out.find("no display"), std::string::npos) << handed.out;
    EXPECT_NE(running.wait_for_log("open viewer").find("shot.png"), std::string::npos);
    EXPECT_EQ(running.stop(), 0);
}

}  // namespace
}  // namespace zv::test
