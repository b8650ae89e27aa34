/*
 * Checks two commands and the functions behind them: one names the capture tools found in a
 * process list, the other hides the main window while a presenter runs and then brings it back.
 * The command tests register both over fakes and run the command body directly, without a router.
 * The presenter tests run run_present against a scene whose simulated clock also carries the
 * scripted events, so a presenter closing or a quit falls at a set simulated instant while the run
 * waits.
 */
#include "app/capture/capture_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "platform/linux/processes.h"
#include "platform/sim/clock.h"
#include "tests/support/test_support.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the command's body on the calling thread with empty arguments. It serves commands that
// answer with JSON: std::get throws if the result holds another alternative.
json call_body(const CommandTable& table, const std::string& name) {
    shell::Call call;
    call.window = "main";
    call.command = name;
    call.args = json::object();
    Invocation invocation(shell::AppHandle{}, std::move(call));
    const CommandBody* body = table.find(name);
    EXPECT_NE(body, nullptr);
    auto result = (*body)(invocation);
    EXPECT_TRUE(result.has_value());
    return std::get<json>(*result);
}

TEST(CaptureApps, KnownToolsInTableOrderEachOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> processes;
        std::vector<std::string> expected;
    };
    // Names are compared whole, and a tool's Windows and Linux names are separate entries:
    // obs64.exe and obs both give OBS Studio, while obs.exe gives nothing. The result follows the
    // tool table, so Dropbox.exe listed before picpick.exe still answers PicPick first.
    const Case kCases[] = {
        {"none running", {"bash", "explorer.exe"}, {}},
        {"two of one program", {"sharex.exe", "ShareX.exe"}, {"ShareX"}},
        {"one name for several executables", {"snagit32.exe", "snagiteditor.exe"}, {"Snagit"}},
        {"mixed case is lowered", {"PowerToys.exe"}, {"PowerToys"}},
        {"table order, not process order", {"Dropbox.exe", "picpick.exe"}, {"PicPick", "Dropbox"}},
        {"only the listed executable", {"obs.exe", "obs32.exe"}, {}},
        {"whole names only", {"sharex.exe.bak", "xsharex.exe", "sharex"}, {}},
        {"non-ASCII is not folded", {"ONEDRIVE.EXE", "Ｏnedrive.exe"}, {"OneDrive"}},
        // Linux process tables show bare names.
        {"a Linux tool", {"systemd", "flameshot"}, {"Flameshot"}},
        {"Linux and Windows names of one tool", {"obs", "obs64.exe", "OBS"}, {"OBS Studio"}},
        {"Linux names in table order",
         {"dropbox", "obs", "snipaste", "Gyazo"},
         {"Gyazo", "Snipaste", "OBS Studio", "Dropbox"}},
        {"no bare name where the tool has no Linux build", {"sharex", "greenshot"}, {}},
    };
    for (const auto& c : kCases) EXPECT_EQ(running_capture_apps(c.processes), c.expected) << c.name;
    std::set<std::string_view> names;
    // The set folds repeats, so the count pins distinct display names. A tool added under a new
    // name changes it; a second row under an existing name would not.
    for (const auto& t : kKnownCaptureTools) names.insert(t.name);
    EXPECT_EQ(names.size(), 21u);
}

// A process list, or none when the snapshot failed.
struct ListedPrograms final : RunningPrograms {
    std::optional<std::vector<std::string>> names;
    std::optional<std::vector<std::string>> process_names() const override { return names; }
};

// The presenter nobody asks for.
struct NoPresentation final : Presentation {
    bool hide_main_window() const override { return unexpected(); }
    void start_presentation() const override { unexpected(); }
    bool presenter_running() const override { return unexpected(); }
    void show_main_window() const override { unexpected(); }
    bool quitting() const override { return unexpected(); }
    // ADD_FAILURE is not fatal: the caller goes on with false, and the test is still marked as
    // failed.
    static bool unexpected() {
        ADD_FAILURE() << "the presenter was used";
        return false;
    }
};

TEST(CaptureApps, CommandAnswersAnArrayAndAnEmptyOneWithoutASnapshot) {
    ListedPrograms programs;
    programs.names = {"greenshot.exe", "obs64.exe"};
    NoPresentation present;
    platform::sim::SimClock clock;
    CommandTable table;
    add_capture_tool_commands(table, std::make_shared<const CaptureToolCommandEnv>(
                                         CaptureToolCommandEnv{programs, present, clock}));
    // Two strings in braces make a JSON array. The outer parentheses keep the macro from splitting
    // its arguments at the comma.
    EXPECT_EQ(call_body(table, "capture_apps"), (json{"Greenshot", "OBS Studio"}));
    // The change reaches the command already registered because its environment refers to this
    // very object, so the fakes have to outlive the calls. The failed snapshot answers an empty
    // array, not null or an error.
    programs.names = std::nullopt;
    EXPECT_EQ(call_body(table, "capture_apps"), json::array());
}

TEST(CaptureApps, CommandNamesALinuxToolOfTheProcessTable) {
    // A process table as /proc lays it out: a resident Flameshot, a Gyazo script run by its
    // interpreter (its own name is the command name), and a shell.
    test::ScratchDir proc;
    // Lays out one process folder: the exe link and the comm name with its closing newline. The
    // link's target need not exist on the test machine, since a symlink merely stores the path.
    const auto process = [&](const char* pid, const char* exe, const char* comm) {
        std::filesystem::create_directories(proc.path() / pid);
        std::filesystem::create_symlink(exe, proc.path() / pid / "exe");
        std::ofstream(proc.path() / pid / "comm") << comm << "\n";
    };
    process("1", "/usr/lib/systemd/systemd", "systemd");
    // Here exe names the interpreter and comm the script, so Gyazo can be found through comm
    // alone.
    process("812", "/usr/bin/ruby3.1", "gyazo");
    process("977", "/usr/bin/flameshot", "flameshot");
    process("1200", "/usr/bin/bash", "bash");
    platform::linux_os::LinuxProcesses processes(proc.path());
    ListedPrograms programs;
    programs.names = processes.running_process_names();
    NoPresentation present;
    platform::sim::SimClock clock;
    CommandTable table;
    add_capture_tool_commands(table, std::make_shared<const CaptureToolCommandEnv>(
                                         CaptureToolCommandEnv{programs, present, clock}));
    EXPECT_EQ(call_body(table, "capture_apps"), (json{"Gyazo", "Flameshot"}));
}

// The window and the presenter are reduced to two flags. The state is mutable because the
// interface's methods are const.
struct PresentScene final : Presentation {
    mutable platform::sim::SimClock clock;
    mutable bool visible = true;
    mutable bool running = false;
    mutable int starts = 0;
    mutable std::optional<platform::Instant> started_at, shown_at;
    // Has to stay below clock: members are initialised in declaration order, and this one reads
    // the clock.
    platform::Instant begin = clock.now();
    platform::Duration presentation = 3s;  // how long the presenter runs once started
    bool thread_fails = false;
    std::function<bool()> quit;  // the program's quit, none: never

    bool hide_main_window() const override {
        // False means there was nothing to hide, and the run then neither waits nor shows the
        // window afterwards.
        if (!visible) return false;
        visible = false;
        return true;
    }
    void start_presentation() const override {
        // Counted and timed before the early return, so an attempt that starts nothing still
        // leaves an instant to measure from.
        ++starts;
        started_at = clock.now();
        if (running || thread_fails) return;
        running = true;
        // The event holds this, so the scene must stay where it is while the event is pending.
        clock.after(presentation, [this] { running = false; });
    }
    bool presenter_running() const override { return running; }
    void show_main_window() const override {
        visible = true;
        shown_at = clock.now();
    }
    bool quitting() const override { return quit && quit(); }
    void run() { run_present(*this, clock); }
};

TEST(Present, VisibleMainWindowIsHiddenForThePresentation) {
    PresentScene s;
    s.run();
    // A window that was just hidden gets 250 ms before the presenter starts. The hidden-window
    // case below has no such pause.
    EXPECT_EQ(*s.started_at - s.begin, 250ms);
    ASSERT_TRUE(s.shown_at.has_value());
    // The presenter ends 3 s after it started; the window is back at the next 200 ms test.
    const auto back = *s.shown_at - *s.started_at;
    EXPECT_GE(back, 3s);
    EXPECT_LT(back, 3s + 200ms);
    EXPECT_TRUE(s.visible);
}

TEST(Present, HiddenWindowRunningPresenterAndFailedStart) {
    {
        PresentScene s;
        s.visible = false;  // minimised, hidden or in the tray
        s.run();
        EXPECT_EQ(s.starts, 1);
        EXPECT_EQ(s.clock.now(), s.begin);  // answered at once
        EXPECT_FALSE(s.shown_at.has_value());
        EXPECT_FALSE(s.visible);
    }
    {
        // Another presenter already runs for 2 more seconds: none is added, and the window
        // comes back after it closes.
        PresentScene s;
        s.running = true;
        s.clock.after(2s, [&] { s.running = false; });
        s.run();
        // Measured from the beginning, not from the start attempt, because the other presenter's 2
        // s were scheduled before the run.
        EXPECT_GE(*s.shown_at - s.begin, 2s);
        EXPECT_LT(*s.shown_at - s.begin, 2s + 200ms);
    }
    {
        // The presenter's thread cannot start: the window is back 500 ms after the attempt.
        PresentScene s;
        s.thread_fails = true;
        s.run();
        EXPECT_EQ(*s.shown_at - *s.started_at, 500ms);
    }
}

TEST(Present, QuitEndsTheWaitForAPresenterThatNeverCloses) {
    PresentScene s;
    s.presentation = 1h;  // nobody closes it
    bool quitting = false;
    s.quit = [&] { return quitting; };
    s.clock.after(2s, [&] { quitting = true; });
    s.run();  // returns: the quit does not wait for the command
    EXPECT_TRUE(s.running);
    // The quit is noticed at the next 200 ms test after 2 s. The added 1 ms lets a return at
    // exactly 2.2 s pass the strict comparison.
    EXPECT_LT(s.clock.now() - s.begin, 2s + 200ms + 1ms);
    EXPECT_FALSE(s.shown_at.has_value()) << "the window stays hidden while the program quits";
}

TEST(Present, CommandAnswersNull) {
    PresentScene s;
    // With the window hidden the run returns right after the start, so the body answers without
    // waiting for the presenter to close.
    s.visible = false;
    ListedPrograms programs;
    CommandTable table;
    add_capture_tool_commands(table, std::make_shared<const CaptureToolCommandEnv>(
                                         CaptureToolCommandEnv{programs, s, s.clock}));
    EXPECT_EQ(call_body(table, "present"), json(nullptr));
    EXPECT_EQ(s.starts, 1);
}

}  // namespace
}  // namespace zv::app
