// The capture service of the running application: the drop rules on the virtual clock, the
// capture requests and the waits of a hidden main window, the `capture` commands' arguments and
// a real full-screen capture reaching the outcome handling.

#include "app/capture/capture_service.h"

#include <gtest/gtest.h>

#include <future>

#include "app/hotkeys.h"
#include "app/instance.h"
#include "app/runtime.h"
#include "app/wiring.h"
#include "tests/app/app_fixture.h"

namespace zv::app {
namespace {

using namespace app_fixture;

// The program's capture requester, as the wiring hands it to the commands.
std::shared_ptr<const CaptureRequester> requester_of(const Fixture& f) {
    // The aliasing constructor points at the requester member but shares ownership of the whole
    // services object, so a command table holding the result keeps the services alive too.
    const auto services = shared_program_services(f.app);
    return {services, &services->capture_requester};
}

// The drop rules: requests and presses made while a requested capture runs are dropped
// when it ends; a request made afterwards runs.
TEST(AppService, RequestsDuringACaptureAreDroppedOnTheVirtualClock) {
    Fixture f("drops");
    auto config = settings_with_first_run_done();
    config.hotkeys[core::HotkeyAction::Fullscreen] = "Ctrl+Shift+3";
    f.write_settings(config);
    f.setup();
    {
        // The hold is set before the first request, under the lock that guards the run settings,
        // so the capture cannot slip past it. The inner block then frees the lock before the test
        // waits.
        std::lock_guard guard(f.runs->lock);
        f.runs->hold = true;
        // The held capture takes 2 s; later ones are not held.
        f.runs->during = [keep = f.backend] { keep->clock.advance(2s); };
    }
    program_services(f.app).capture_requester.request(core::CaptureMode::Region);
    // The first capture must be running before anything else is asked for, or the later requests
    // would not count as made during it.
    ASSERT_TRUE(f.runs->wait_holding());
    program_services(f.app).capture_requester.request(core::CaptureMode::ActiveWindow);
    program_services(f.app).capture_requester.request(core::CaptureMode::AllMonitors);
    // This combination matches the fullscreen hotkey configured above. A press that was not
    // dropped would show up as an extra Fullscreen run in the snapshot.
    f.backend->desktop.press_combo(platform::kModCtrl | platform::kModShift, '3');
    // Read while the capture is still held. The clock moves 2 s during that capture, so a request
    // handled after its end must carry a time of at least this value plus 2 s.
    const Instant ended_before = f.clock().now();
    f.runs->release();
    // The register call waits for its answer, which the service gives only after the drain.
    register_hotkeys(f.app);
    // Asked only once the drain is known to be over. Without the register call in between, this
    // request could arrive early and be dropped with the others.
    program_services(f.app).capture_requester.request(core::CaptureMode::LastRegion);
    ASSERT_TRUE(f.runs->wait_for(2));
    const auto runs = f.runs->snapshot();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].mode, core::CaptureModeValue(core::CaptureMode::Region));
    EXPECT_EQ(runs[1].mode, core::CaptureModeValue(core::CaptureMode::LastRegion));
    EXPECT_GE(runs[1].requested_at, ended_before + 2s);
    // Three things were asked for during the hold, but the two direct requests account for the
    // count of 2; the press is checked through the list of runs.
    EXPECT_EQ(count_of(f.new_log(), "capture request made during the previous capture: dropped"),
              2u);
}

TEST(AppService, HiddenMainWindowDelaysTheRequestBy200Milliseconds) {
    // An empty seconds means the caller gave no delay. The run's own delay is want_delay, while
    // want_wait is the virtual time between asking and the run's request time.
    struct Case {
        const char* name;
        bool main_window;
        bool delayed;
        std::optional<std::uint32_t> seconds;
        std::uint32_t want_delay;
        platform::Duration want_wait;
        bool want_hidden;
    };
    // The 200 ms wait is expected only where a window is hidden and the delay is zero; with 3
    // seconds the run is requested at once. An explicit 0 stays 0 and does not fall back to the
    // settings' 5.
    const Case cases[] = {
        {"capture, window hidden first", true, false, std::nullopt, 0, 200ms, true},
        {"capture, no window", false, false, std::nullopt, 0, 0ms, false},
        {"delayed 0, window hidden first", true, true, 0u, 0, 200ms, true},
        {"delayed 3, window hidden first", true, true, 3u, 3, 0ms, true},
        {"delayed 1000 is cut to 60", false, true, 1000u, 60, 0ms, false},
        {"delayed, the settings' delay", false, true, std::nullopt, 5, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case gives it its own run list, clock and hidden flag, so index 0
        // below is that case's run.
        Fixture f("hide");
        auto config = settings_with_first_run_done();
        config.capture.delay_seconds = 5;
        f.write_settings(config);
        f.setup();
        if (c.main_window) f.open_main_window();
        {
            // Held, so the outcome does not bring the window back before it is looked at.
            std::lock_guard guard(f.runs->lock);
            f.runs->hold = true;
        }
        const Instant asked = f.clock().now();
        if (c.delayed) {
            program_services(f.app).capture_requester.request_delayed(core::CaptureMode::Region,
                                                                      c.seconds);
        } else {
            program_services(f.app).capture_requester.request(core::CaptureMode::Region, true);
        }
        ASSERT_TRUE(f.runs->wait_holding());
        const auto run = f.runs->snapshot().at(0);
        EXPECT_EQ(run.delay, c.want_delay);
        EXPECT_EQ(run.requested_at - asked, c.want_wait);
        // The flag follows what really happened: with no window open it stays false even though
        // hiding was asked for.
        EXPECT_EQ(app_state(f.app).main_hidden.load(), c.want_hidden);
        // The lookup result is dereferenced unchecked, so it is made only in cases that opened the
        // window.
        if (c.main_window) {
            EXPECT_FALSE(f.app->window(std::string(kMainLabel))->visible);
        }
        f.runs->release();
    }
}

TEST(AppService, CaptureCommandsReadTheirArguments) {
    Fixture f("commands-capture");
    f.setup();
    CommandTable table;
    add_capture_request_commands(table, requester_of(f));
    // Runs a command by name through the table, as a call from the main window. The find result is
    // dereferenced directly, so the name must be registered.
    auto call = [&](std::string name, nlohmann::json args) {
        shell::Call c;
        c.window = "main";
        c.command = name;
        c.args = std::move(args);
        Invocation inv(f.app, std::move(c));
        return (*table.find(name))(inv);
    };
    const nlohmann::json region = {{"kind", "region"}};
    EXPECT_TRUE(call("capture", {{"mode", region}}));
    EXPECT_TRUE(call("capture_delayed", {{"mode", region}, {"seconds", 1000}}));
    EXPECT_TRUE(call("capture_delayed", {{"mode", region}, {"seconds", nullptr}}));
    // A negative number, a fraction and a string are each refused with an error naming the
    // argument, whereas null above is accepted as no value given.
    for (const auto& bad : {nlohmann::json(-1), nlohmann::json(2.5), nlohmann::json("3")}) {
        const auto refused = call("capture_delayed", {{"mode", region}, {"seconds", bad}});
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_TRUE(
            refused.error().starts_with("invalid args `seconds` for command `capture_delayed`"))
            << refused.error();
    }
    const auto no_mode = call("capture", nlohmann::json::object());
    ASSERT_FALSE(no_mode);
    EXPECT_NE(no_mode.error().find("missing required key mode"), std::string::npos);
    ASSERT_TRUE(f.runs->wait_for(3));
    const auto runs = f.runs->snapshot();
    // Run 0 is the plain capture, so the delayed ones start at index 1: 1000 is cut to 60, and
    // null takes the delay from the settings.
    EXPECT_EQ(runs[1].delay, 60u);
    EXPECT_EQ(runs[2].delay, config_snapshot(app_state(f.app)).capture.delay_seconds);
}

TEST(AppService, RealFullScreenCaptureReachesTheOutcomeHandling) {
    Fixture f("real", true);
    f.setup();
    // A promise can only be moved, so shared ownership lets a copyable hook carry it. Setting its
    // value twice would throw, so the hook must fire once.
    auto handled = std::make_shared<std::promise<void>>();
    f.rt->test_hooks.outcome_handled = [handled] { handled->set_value(); };
    // The request comes in as a second instance's working directory and command line, not through
    // the requester.
    handle_second_instance(f.app, {"/home/u", {"zarvelle", "capture", "fullscreen"}});
    // The newest capture is read only after the outcome has been handled; the 60 s limit is real
    // time, not virtual.
    ASSERT_EQ(handled->get_future().wait_for(60s), std::future_status::ready);
    const auto capture = newest_capture(app_state(f.app));
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->width, 1920u);
    EXPECT_EQ(capture->height, 1080u);
    EXPECT_EQ(capture->mode, core::CaptureModeValue(core::CaptureMode::Fullscreen));
}

TEST(AppService, CaptureCommandHidesTheMainWindowFirst) {
    Fixture f("command-hides");
    f.setup();
    f.open_main_window();
    {
        // Holding the run keeps the outcome from showing the window again before the checks below.
        std::lock_guard guard(f.runs->lock);
        f.runs->hold = true;
    }
    CommandTable table;
    add_capture_request_commands(table, requester_of(f));
    shell::Call call;
    call.window = "main";
    call.command = "capture";
    // The arguments carry only the mode, so hiding the window comes from the command itself.
    call.args = nlohmann::json{{"mode", {{"kind", "region"}}}};
    Invocation inv(f.app, std::move(call));
    const Instant asked = f.clock().now();
    ASSERT_TRUE((*table.find("capture"))(inv));
    ASSERT_TRUE(f.runs->wait_holding());
    EXPECT_FALSE(f.app->window(std::string(kMainLabel))->visible);
    EXPECT_TRUE(app_state(f.app).main_hidden.load());
    // An exact comparison works because the times come from the virtual clock.
    EXPECT_EQ(f.runs->snapshot().at(0).requested_at - asked, kHideBeforeCaptureWait);
    f.runs->release();
}

}  // namespace
}  // namespace zv::app
