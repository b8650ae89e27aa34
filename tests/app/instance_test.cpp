// One running copy: the hand-over from a second copy, the wait for a first copy that is still
// starting, and the page tests' entry file.

#include "app/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/capture/capture_service.h"
#include "app/desktop_integration/registration.h"
#include "app/runtime.h"
#include "app/wiring.h"
#include "tests/app/app_fixture.h"
#include "zv-core/helper_threads.h"

namespace zv::app {
namespace {

using namespace app_fixture;

// The four hand-overs share one fixture, so each acts on what the earlier ones left: the main
// window must still be absent after the second for the last one to show that it opens it.
TEST(AppSecondInstance, ActsOnTheForwardedCommandLine) {
    Fixture f("handover");
    f.setup();
    // The two calls cover both spellings of a capture, the word followed by its mode and the
    // option with "=".
    handle_second_instance(f.app, {"/home/u/pictures", {"zarvelle", "capture", "fullscreen"}});
    handle_second_instance(f.app, {"/home/u", {"zarvelle", "--capture=region", "--settings"}});
    ASSERT_TRUE(f.runs->wait_for(2));
    const auto runs = f.runs->snapshot();
    EXPECT_EQ(runs[0].mode, core::CaptureModeValue(core::CaptureMode::Fullscreen));
    EXPECT_EQ(runs[1].mode, core::CaptureModeValue(core::CaptureMode::Region));
    EXPECT_FALSE(f.app->window(std::string(kMainLabel)));  // "--settings" gave way to the capture
    // The relative name is joined to the folder forwarded with it: "/home/u/pictures" and
    // "shot.png" give the path expected in the log.
    handle_second_instance(f.app, {"/home/u/pictures", {"zarvelle", "shot.png"}});
    EXPECT_NE(f.new_log().find("open viewer /home/u/pictures/shot.png (mode none)"),
              std::string::npos);
    handle_second_instance(f.app, {"/home/u", {"zarvelle", "--tray"}});
    EXPECT_TRUE(f.app->window(std::string(kMainLabel)));
}

TEST(AppSecondInstance, EachForwardedRequestTakesItsRoad) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // With none, neither an "open viewer" line nor a viewer window may appear.
        std::optional<std::string> want_viewer;  // the "open viewer" line's path and mode
        // With none, the marker capture must be the first run the service records.
        std::optional<core::CaptureMode> want_capture;
        // Decides both whether the main window is left closed beforehand and whether the desktop
        // entry and the image default must exist afterwards.
        bool want_register;
    };
    // Every row but the third forwards several requests of which one may take effect; together
    // they fix the order: registration, then file, then capture.
    const Case cases[] = {
        {"a file goes before a capture",
         {"zarvelle", "--capture=region", "shot.png"},
         "/home/u/shot.png (mode none)",
         std::nullopt,
         false},
        {"a file to edit",
         {"zarvelle", "--edit", "/tmp/a.png", "capture", "fullscreen"},
         "/tmp/a.png (mode edit)",
         std::nullopt,
         false},
        {"a capture, the main window staying",
         {"zarvelle", "capture", "fullscreen"},
         std::nullopt,
         core::CaptureMode::Fullscreen,
         false},
        {"the viewer registration goes before a file and a capture",
         {"zarvelle", "--default-viewer", "shot.png", "capture", "region"},
         std::nullopt,
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the run count awaited below has to start at zero.
        Fixture f("handover-road");
        f.setup();
        // With the viewer registration the main window is shown; otherwise it is open already.
        if (!c.want_register) f.open_main_window();
        // The check against requested_at holds only if this clock has not moved by the time the
        // request is made, so a pause before the capture would show up as a difference.
        const Instant asked = f.clock().now();
        handle_second_instance(f.app, {"/home/u", c.args});
        // A marker capture after the hand-over: the service runs requests in order, so what the
        // hand-over sent comes first.
        program_services(f.app).capture_requester.request(core::CaptureMode::LastRegion);
        // A row with a capture gives two runs, its own and the marker; the others give the marker
        // alone.
        ASSERT_TRUE(f.runs->wait_for(c.want_capture ? 2 : 1));
        const auto runs = f.runs->snapshot();
        if (c.want_capture) {
            EXPECT_EQ(runs.at(0).mode, core::CaptureModeValue(*c.want_capture));
            EXPECT_EQ(runs.at(0).requested_at, asked) << "sent at once, not after hiding";
        } else {
            EXPECT_EQ(runs.at(0).mode, core::CaptureModeValue(core::CaptureMode::LastRegion));
        }
        // The main window is never hidden first here.
        ASSERT_TRUE(f.app->window(std::string(kMainLabel)));
        EXPECT_TRUE(f.app->window(std::string(kMainLabel))->visible);
        EXPECT_FALSE(app_state(f.app).main_hidden.load());
        const auto log = f.new_log();
        if (c.want_viewer) {
            EXPECT_NE(log.find("open viewer " + *c.want_viewer), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("open viewer"), std::string::npos) << log;
        }
        // The log line tells what was asked for, this tells that the window really exists, or that
        // none was opened.
        EXPECT_EQ(f.app->window("viewer").has_value(), c.want_viewer.has_value());
        // The registration runs beside the main loop: once it has ended, the viewer's desktop
        // entry exists and is the default for images, and only when it was asked for.
        ASSERT_TRUE(core::wait_for_helper_threads(std::chrono::seconds(20)));
        auto& folders = f.backend->folders;
        const auto entry = *folders.path(platform::KnownFolder::LocalData) / "applications" /
                           std::string(kViewerDesktopId);
        const auto mimeapps = *folders.path(platform::KnownFolder::RoamingData) / "mimeapps.list";
        EXPECT_EQ(fs::exists(entry), c.want_register) << entry;
        const std::string defaults = read_text(mimeapps);
        // The search result is compared as a bool, so one check demands the default when
        // registration was asked for and its absence otherwise.
        EXPECT_EQ(defaults.find("image/png=" + std::string(kViewerDesktopId)) != std::string::npos,
                  c.want_register)
            << defaults;
    }
}

// The callback plays the first copy and answers by the simulated time elapsed, so the waits, even
// the full 10 s, are measured on that clock.
TEST(AppSecondInstance, StartingFirstCopyIsAwaitedOnTheClock) {
    using Role = shell::SingleInstance::Role;
    struct Case {
        const char* name;
        // The answer is noticed at the next attempt, not at the moment it becomes possible: 120 ms
        // here is reported as a wait of 150 ms. One hour lies far beyond the 10 s limit and so
        // means no answer.
        platform::Duration answers_after;  // when the first copy starts answering
        Role want;
        const char* want_line;  // none: no line about the wait
    };
    const Case cases[] = {
        {"answers at once", 0ms, Role::HandedOver, nullptr},
        {"answers after 30 ms", 30ms, Role::HandedOver, nullptr},
        {"answers after 120 ms", 120ms, Role::HandedOver,
         "waited 150 ms for the starting instance"},
        {"never answers", 1h, Role::Alone,
         "another instance holds the lock but never became ready (10 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::sim::SimClock clock;
        const Instant begun = clock.now();
        // The rows write to the same log, so only the text after this offset belongs to the
        // current one.
        const std::size_t log_start = read_text(log_file()).size();
        int attempts = 0;
        auto started = start_single_instance(
            [&]() -> core::Result<shell::SingleInstance::Start> {
                ++attempts;
                shell::SingleInstance::Start s;
                // Alone stands for "no answer yet" here; the caller has to go on trying until
                // HandedOver comes or the limit passes.
                s.role = clock.now() - begun >= c.answers_after ? Role::HandedOver : Role::Alone;
                return s;
            },
            clock);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->role, c.want);
        // Without the flush, lines of this row might not be in the file yet when it is read.
        core::log_flush();
        const std::string log = read_text(log_file()).substr(log_start);
        if (c.want_line) {
            EXPECT_NE(log.find(c.want_line), std::string::npos) << log;
        } else {
            // The phrase leaves out the duration, so a wait line with any number of milliseconds
            // fails the row.
            EXPECT_EQ(log.find("for the starting instance"), std::string::npos) << log;
        }
        if (c.want == Role::Alone) {
            // Exact equality: giving up earlier or one step past the limit would both fail.
            EXPECT_EQ(clock.now() - begun, kInstanceWaitLimit);
        }
        EXPECT_GE(attempts, 1);
    }
}

TEST(AppEntryFile, WrittenOnlyAsANewPrivateFile) {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / fmt::format("zv-entry-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The folder has to be the owner's alone before the first write, since a folder open to others
    // is refused, as the last check shows.
    fs::permissions(dir, fs::perms::owner_all);
    const fs::path file = dir / "entry";
    ASSERT_TRUE(write_entry_file(file, "http://127.0.0.1:1/session#secret=abc"));
    // The newline at the end is added by write_entry_file.
    EXPECT_EQ(read_text(file), "http://127.0.0.1:1/session#secret=abc\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(write_entry_file(file, "again"));  // never over an existing file
    // A bare name is refused because the path is not absolute.
    EXPECT_FALSE(write_entry_file("entry", "relative"));
    // This replaces the permissions, giving 0705. The next call uses a name not yet taken, so its
    // refusal comes from the folder and not from an existing file.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_FALSE(write_entry_file(dir / "other", "open folder"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::app
