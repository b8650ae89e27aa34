// The page windows on the shell's window registry: the main window made, reused and sent "nav",
// entering and leaving the toolbar bar with the kept geometry, hiding around a capture and the
// load watchdog; the preview card's corner placement, reuse and closing; the editor's single
// window; and the toolbar menu growing and shrinking the bar.

#include "app/windows.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/editor_window.h"
#include "app/state.h"
#include "shell/events.h"
#include "tests/app/event_stream.h"
#include "zv-core/locale.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::EventStream;

// A single 1920 x 1080 primary monitor whose work area ends 40 pixels higher, at 1040. The
// positions and sizes the tests expect are worked out from that work area in physical pixels, so
// changing these numbers changes most expected geometries below.
std::vector<shell::MonitorInfo> one_monitor(double scale = 1.0) {
    return {{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, scale, true}};
}

// The program as the windows ask it: the quits asked, the times the toolbar setting was left and
// the details of the start-up error boxes shown.
struct CountedWindowsProgram final : WindowsProgram {
    // The overridden methods are const, which is why the counters and the list are mutable. The
    // counters are atomic and the list has a lock, so the program may be called from a thread
    // other than the one that reads the results.
    void quit() const override { ++quits; }
    void leave_toolbar_setting() const override { ++left_toolbar_setting; }
    void show_startup_error(std::string_view detail, const fs::path&) const override {
        std::lock_guard guard(lock);
        startup_errors.emplace_back(detail);
    }
    mutable std::atomic<int> quits{0};
    mutable std::atomic<int> left_toolbar_setting{0};
    mutable std::mutex lock;
    mutable std::vector<std::string> startup_errors;  // guarded by lock
};

// Runs a shell without a display on its own loop thread while the test thread calls the window
// functions and reads back the registry. The hooks replace background threads, the clock and the
// runtime lookup, so each test decides when deferred work runs and how long a wait takes.
struct WindowsFixture {
    shell::AppHandle app;
    std::shared_ptr<AppState> state;
    // Declared before the windows state, whose initialiser takes it: members are built in
    // declaration order, so swapping the two would pass an object that is not yet constructed.
    CountedWindowsProgram program;
    std::shared_ptr<WindowsState> ws = std::make_shared<WindowsState>(program);
    std::thread loop;
    // What the windows handed to background threads, run by the test when it wants.
    std::mutex spawned_lock;
    std::vector<std::function<void()>> spawned;
    std::vector<std::chrono::seconds> waits;
    std::optional<std::string> runtime_version;

    // Both arguments have defaults, so a test names a monitor layout or a configuration just when
    // its expected numbers depend on one.
    explicit WindowsFixture(std::vector<shell::MonitorInfo> monitors = one_monitor(),
                            core::Config config = core::default_config()) {
        shell::ShellOptions options;
        options.display = false;
        options.monitors = std::move(monitors);
        app = *shell::Shell::create(std::move(options));
        // Every fixture names the same folder under the system's temporary directory, and the
        // constructor does not create or empty it. A test that starts writing there would leave
        // its files for the next one.
        const fs::path root = fs::temp_directory_path() / "zv-windows-test";
        state =
            std::make_shared<AppState>(AppPaths{root / "config.json", root / "logs", root / "shots",
                                                root / "zarvelle", root / "library"},
                                       std::move(config), core::load_catalogue("en"));
        install_app_state(app, state);
        // Bodies are queued instead of started, so a test can count them with spawned_count() and
        // choose the moment they run. A body that is never run is dropped with the fixture.
        ws->hooks.spawn = [this](std::function<void()> body) {
            std::lock_guard guard(spawned_lock);
            spawned.push_back(std::move(body));
        };
        // Reads the member at the time of the call, so a test can still set runtime_version after
        // the fixture is built, as long as it does so before the code that asks.
        ws->hooks.page_runtime_version = [this] { return runtime_version; };
        // Notes the length and returns at once, so a 25 s wait costs the test nothing. The list
        // has no lock: the waits are made inside run_spawned() or a direct call, both on the
        // test's thread.
        ws->hooks.wait = [this](std::chrono::seconds s) { waits.push_back(s); };
        EXPECT_TRUE(install_windows_state(app, ws));
        // Closing the last window must not end the loop; only the test's exit does.
        app->set_run_event_handler([](shell::RunEvent& event) {
            // An exit request without a code is the one that follows the last window closing, and
            // it is refused. The destructor's exit(0) carries a code, so it passes and lets run()
            // return.
            if (event.kind == shell::RunEvent::Kind::ExitRequested && !event.code)
                event.prevent_exit = true;
        });
        // Started last, when the state, hooks and event handler are in place. The thread holds its
        // own copy of the handle, so it does not read the fixture's member while running.
        loop = std::thread([app = app] { app->run(); });
    }
    ~WindowsFixture() {
        // The exit must come before the join, or join() would wait for a loop that nobody ended.
        // Joining here also means the loop has stopped before the members its hooks refer to are
        // destroyed.
        app->exit(0);
        loop.join();
    }
    // Waits until the main thread has run everything queued before.
    void settle() {
        std::promise<void> done;
        auto future = done.get_future();
        // Waits just when the closure was accepted; if the loop refuses it, nothing would ever set
        // the promise and the wait would hang. The closure may refer to the local promise because
        // this function stays until it has run.
        if (app->run_on_main([&] { done.set_value(); })) future.wait();
    }
    void run_spawned() {
        std::vector<std::function<void()>> bodies;
        {
            std::lock_guard guard(spawned_lock);
            // The list is emptied under the lock but the bodies run after it is released. A body
            // that spawns another would otherwise lock the same mutex twice; as it is, the new
            // body stays queued for the next run_spawned().
            bodies.swap(spawned);
        }
        for (auto& body : bodies) body();
    }
    std::size_t spawned_count() {
        std::lock_guard guard(spawned_lock);
        return spawned.size();
    }
    // Changes the stored setting alone and touches no window. It takes effect when
    // show_main_window() next reads it, so tests call this before showing the window.
    void set_toolbar_setting(bool on) {
        std::unique_lock guard(state->config_lock);
        state->config.general.toolbar_mode = on;
    }
    // A snapshot by value, so tests call it again after each change. The result is dereferenced
    // without a check: the main window must exist.
    shell::WindowInfo main() { return *app->window("main"); }
};

// Runs one of the window commands as the router would, and waits for its answer.
shell::Outcome run_command(const shell::AppHandle& app, std::string_view name, json args,
                           std::string window = "main") {
    // Builds a fresh table for each call, so a command is found just as add_window_commands()
    // registers it. The lookup is dereferenced directly, so the name must be a registered one.
    CommandTable table;
    add_window_commands(table);
    std::promise<shell::Outcome> answered;
    auto future = answered.get_future();
    shell::Call call;
    call.window = std::move(window);
    call.command = std::string(name);
    call.args = std::move(args);
    // Carries the outcome back through the promise. Capturing it by reference works because the
    // function does not return before the future has its value. A second answer would throw, since
    // a promise can be set once.
    call.responder = shell::Responder(
        [&answered](shell::Outcome outcome) { answered.set_value(std::move(outcome)); });
    Invocation invocation(app, std::move(call));
    invocation.answer((*table.find(name))(invocation));
    return future.get();
}

// Combines the window's position with its inner size, so the frame's thickness is not part of the
// width and height the tests compare.
WindowGeometry geometry(const shell::WindowInfo& w) {
    return {w.position.x, w.position.y, w.inner_width, w.inner_height};
}

// ---- main window ------------------------------------------------------------------------------

TEST(MainWindow, CreatedOnDemandWithItsSizesAndSettings) {
    auto config = core::default_config();
    config.general.show_in_taskbar = false;
    config.general.always_on_top = true;
    config.general.theme = "dark";
    WindowsFixture f(one_monitor(1.5), config);
    show_main_window(f.app, std::nullopt);
    const auto w = f.main();
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Zarvelle");
    EXPECT_EQ(w.inner_width, 1560);  // 1040 logical at 150 %
    // 700 logical would be 1050, taller than the 1040 of the work area: the window takes the work
    // area's height less its frame's (48 logical), and its top stays on the screen.
    EXPECT_EQ(w.inner_height, 968);
    // The minimum of 640 x 480 logical also grows with the scale: 640 * 1.5 = 960 and 480 * 1.5 =
    // 720.
    EXPECT_EQ(w.min_inner_width, 960);
    EXPECT_EQ(w.min_inner_height, 720);
    // Across, (1920 - 1560) / 2 = 180. Down, the 968 of content and the frame's 48 * 1.5 = 72 fill
    // the 1040 exactly, which leaves 0.
    EXPECT_EQ(w.position, (core::Point{180, 0}));  // centred in the work area, inside it
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_EQ(w.theme, "dark");
    // The page has not loaded: the watchdog is started once.
    EXPECT_EQ(f.spawned_count(), 1u);
}

TEST(MainWindow, ViewOnCreationIsThePageFragment) {
    WindowsFixture f;
    show_main_window(f.app, std::string("general"));
    // A page that is still to load cannot receive an event, so the wanted view travels in its
    // address. An existing window gets the "nav" event instead, as the next test shows.
    EXPECT_EQ(f.main().page, "index.html#general");
    EXPECT_EQ(f.program.left_toolbar_setting.load(), 0);  // the setting was off
}

TEST(MainWindow, ExistingMinimisedWindowIsRestoredFocusedAndSentNav) {
    WindowsFixture f;
    show_main_window(f.app, std::nullopt);
    ASSERT_TRUE(f.app->minimize_window("main"));
    // Minimised and hidden are separate states here, so the window is put in both, and showing it
    // has to undo each one.
    ASSERT_TRUE(f.app->hide_window("main"));
    // Listening starts before the second call, because an event sent earlier would not be in the
    // stream.
    EventStream events(*f.app, "main");
    show_main_window(f.app, std::string("history"));
    const auto w = f.main();
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.focused);
    EXPECT_EQ(w.page, "index.html");  // not reloaded
    const auto [name, data] = events.next();
    EXPECT_EQ(name, "nav");
    EXPECT_EQ(json::parse(data), json("history"));

    // Without a view no event is sent: the next one seen is the marker.
    show_main_window(f.app, std::nullopt);
    // Proves that something was not sent without waiting for a timeout: events arrive in order, so
    // a stray "nav" would come out of the stream before the marker.
    ASSERT_TRUE(f.app->emit_to("main", "marker", nullptr));
    EXPECT_EQ(events.next().first, "marker");
}

TEST(MainWindow, TrayWithToolbarSettingCreatesTheBarDirectly) {
    WindowsFixture f(one_monitor(1.5));
    f.set_toolbar_setting(true);
    show_main_window(f.app, std::nullopt);
    const auto w = f.main();
    EXPECT_EQ(w.inner_width, 1350);  // 900 x 56 logical at 150 %
    EXPECT_EQ(w.inner_height, 84);
    // The normal minimum height of 480 logical is far above the bar's 56, so the bar has to be
    // made without a minimum.
    EXPECT_EQ(w.min_inner_width, 0);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.maximizable);
    EXPECT_TRUE(w.shadow);
    // The bar is centred across the work area, (1920 - 1350) / 2 = 285, and sits 12 logical pixels
    // from the top, 12 * 1.5 = 18.
    EXPECT_EQ(w.position, (core::Point{285, 18}));
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused);
    // Showing the window without a view respects the setting; asking for a view is what turns it
    // off, as the next test checks.
    EXPECT_EQ(f.program.left_toolbar_setting.load(), 0);
}

TEST(MainWindow, AskingForAViewInToolbarModeMakesANormalWindowAndTurnsTheSettingOff) {
    WindowsFixture f;
    f.set_toolbar_setting(true);
    show_main_window(f.app, std::string("general"));
    const auto w = f.main();
    EXPECT_EQ(w.page, "index.html#general");
    EXPECT_EQ(w.inner_width, 1040);
    EXPECT_EQ(w.inner_height, 700);
    EXPECT_TRUE(w.decorations);
    // The setting is turned off on a background thread (and the watchdog starts too).
    ASSERT_EQ(f.spawned_count(), 2u);
    // Runs both queued bodies on the test's thread, so the count on the next line is final when it
    // is read.
    f.run_spawned();
    EXPECT_EQ(f.program.left_toolbar_setting.load(), 1);
}

// The answer is true just when this call took a visible window off the screen. A caller can
// therefore use it to decide whether to bring the window back.
TEST(MainWindow, HideAnswersWhetherItHid) {
    WindowsFixture f;
    EXPECT_FALSE(hide_main_window(f.app));  // no window
    show_main_window(f.app, std::nullopt);
    EXPECT_TRUE(hide_main_window(f.app));
    EXPECT_FALSE(f.main().visible);
    EXPECT_FALSE(hide_main_window(f.app));  // hidden already
    ASSERT_TRUE(f.app->show_window("main"));
    ASSERT_TRUE(f.app->minimize_window("main"));
    // A window that is visible but minimised is left alone and counts as not hidden, so the
    // visible flag must still be set afterwards.
    EXPECT_FALSE(hide_main_window(f.app));
    EXPECT_TRUE(f.main().visible);
}

// The main window's Quit asks the program to quit, once per ask, and opens or closes no window.
TEST(MainWindow, QuitAsksTheProgram) {
    WindowsFixture f;
    show_main_window(f.app, std::nullopt);
    ASSERT_TRUE(run_command(f.app, "app_quit", json::object()));
    EXPECT_EQ(f.program.quits.load(), 1);
    ASSERT_TRUE(run_command(f.app, "app_quit", json::object()));
    EXPECT_EQ(f.program.quits.load(), 2);
    EXPECT_TRUE(f.main().visible);
    EXPECT_EQ(f.program.left_toolbar_setting.load(), 0);
}

// ---- toolbar mode ------------------------------------------------------------------------------

TEST(ToolbarMode, FirstBarPlaceFollowsTheWorkAreaAndScale) {
    // Each case gives x = left + (width - 900 * scale) / 2 and y = top + 12 * scale. For the
    // offset area that is 1920 + (2560 - 1800) / 2 = 2300 and 40 + 24 = 64.
    struct Case {
        const char* name;
        core::Rect work;
        double scale;
        core::Point expected;
    };
    // The last two rows fix the rounding. -1281 + (1000 - 1125) / 2 is -1343.5 and becomes -1343;
    // rounding down would give -1344. Likewise (899 - 900) / 2 is -0.5 and becomes 0, not -1.
    const Case kCases[] = {
        {"scale 1.5 at origin", {0, 0, 1920, 1040}, 1.5, {285, 18}},
        {"scale 1", {0, 0, 1920, 1040}, 1.0, {510, 12}},
        {"offset work area", {1920, 40, 2560, 1400}, 2.0, {2300, 64}},
        {"narrower than the bar truncates towards zero", {0, 0, 899, 600}, 1.0, {0, 12}},
        {"negative remainder truncates towards zero", {-1281, 0, 1000, 800}, 1.25, {-1343, 15}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(default_bar_position(c.work, c.scale), c.expected) << c.name;
}

TEST(ToolbarMode, EnterAndLeaveKeepTheNormalGeometryAndTheBarPlace) {
    WindowsFixture f;
    show_main_window(f.app, std::nullopt);
    ASSERT_TRUE(f.app->set_window_size("main", {1200, 800, shell::Units::Physical}));
    ASSERT_TRUE(f.app->set_window_position("main", {100, 50, shell::Units::Physical}));
    // Differs from the default size and place, so that on leaving, a restored geometry cannot be
    // mistaken for a recomputed one.
    const WindowGeometry normal{100, 50, 1200, 800};

    set_toolbar_mode(f.app, true);
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{510, 12, 900, 56}));
    // If the second call were to store the current geometry again, it would replace the kept 1200
    // x 800 with the bar's 900 x 56, and the check after leaving would fail.
    set_toolbar_mode(f.app, true);  // already applied: nothing changes
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{510, 12, 900, 56}));

    // The user drags the bar, then leaves toolbar mode: the normal window comes back.
    ASSERT_TRUE(f.app->set_window_position("main", {300, 700, shell::Units::Physical}));
    // Leaving works in both directions: it restores the normal geometry and notes where the bar
    // stood, 300, 700, for the next time it is entered.
    set_toolbar_mode(f.app, false);
    auto w = f.main();
    EXPECT_EQ(geometry(w), normal);
    EXPECT_TRUE(w.decorations);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.maximizable);
    // The bar has no minimum size, so leaving has to set the normal minimum again along with the
    // frame and the buttons.
    EXPECT_EQ(w.min_inner_width, 640);
    EXPECT_EQ(w.min_inner_height, 480);

    // Entering again puts the bar where it was left.
    set_toolbar_mode(f.app, true);
    EXPECT_EQ(f.main().position, (core::Point{300, 700}));
}

TEST(ToolbarMode, FromAMaximisedWindowNoGeometryIsKept) {
    WindowsFixture f;
    show_main_window(f.app, std::nullopt);
    // A place other than the centred default. If the maximised window's geometry were kept after
    // all, leaving would bring back this corner instead of 440, 170.
    ASSERT_TRUE(f.app->set_window_position("main", {5, 5, shell::Units::Physical}));
    shell::WindowStyle maximised;
    maximised.maximized = true;
    ASSERT_TRUE(f.app->set_window_style("main", maximised));
    set_toolbar_mode(f.app, true);
    EXPECT_FALSE(f.main().maximized);
    // With nothing kept, leaving falls back to the default size centred in the work area: (1920 -
    // 1040) / 2 = 440 and (1040 - 700) / 2 = 170.
    set_toolbar_mode(f.app, false);
    // 1040 x 700 centred in the 1920 x 1040 work area.
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{440, 170, 1040, 700}));
}

TEST(ToolbarMode, NewWindowStartsOutOfToolbarMode) {
    WindowsFixture f;
    show_main_window(f.app, std::nullopt);
    set_toolbar_mode(f.app, true);
    // The window goes away while it is still a bar, so any toolbar state kept outside the window
    // has to be reset for its successor.
    ASSERT_TRUE(f.app->destroy_window("main"));
    // Lets the loop handle the destruction first, so that the next call meets no main window and
    // creates one.
    f.settle();
    show_main_window(f.app, std::nullopt);
    // The normal size also shows that set_toolbar_mode() did not switch the stored setting on:
    // with the setting on, this call would have created a bar.
    EXPECT_EQ(f.main().inner_width, 1040);
    // The new window is not taken to be a bar: entering works again.
    set_toolbar_mode(f.app, true);
    EXPECT_EQ(f.main().inner_height, 56);
}

// ---- toolbar menu ------------------------------------------------------------------------------

struct MenuFixture : WindowsFixture {
    // The setting goes on before the window is shown, so the window is created as a bar and each
    // menu test starts in toolbar mode with the menu closed.
    explicit MenuFixture(double scale = 1.0) : WindowsFixture(one_monitor(scale)) {
        set_toolbar_setting(true);
        show_main_window(app, std::nullopt);
    }
    // Takes physical pixels whatever the scale. The cast is needed because braces do not allow an
    // integer variable to narrow to double. A failed assertion here leaves this helper alone; the
    // calling test goes on.
    void place_bar(std::int32_t y) {
        ASSERT_TRUE(
            app->set_window_position("main", {12, static_cast<double>(y), shell::Units::Physical}));
    }
};

// An open menu makes the bar 244 logical high instead of 56. From 12 it ends at 256, well inside
// 1040, so the bar stays put and the answer is false: not moved up.
TEST(ToolbarMenu, GrowsDownwardWhenThereIsRoom) {
    MenuFixture f;
    f.place_bar(12);
    EXPECT_FALSE(toolbar_menu(f.app, true));
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 12, 900, 244}));
    EXPECT_FALSE(toolbar_menu(f.app, false));
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 12, 900, 56}));
}

TEST(ToolbarMenu, MovesUpNearTheBottomAndBackWhenClosed) {
    MenuFixture f;
    f.place_bar(900);  // 900 + 244 > 1040
    EXPECT_TRUE(toolbar_menu(f.app, true));
    // The shift is the growth, 244 - 56 = 188, so 900 becomes 712. The lower edge stays where it
    // was: 712 + 244 = 956 = 900 + 56.
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 712, 900, 244}));
    // Opening twice changes nothing and answers the same.
    EXPECT_TRUE(toolbar_menu(f.app, true));
    // A second shift on top of the first would have put the bar at 524.
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 712, 900, 244}));
    EXPECT_FALSE(toolbar_menu(f.app, false));
    // Closing adds the remembered shift back, 712 + 188 = 900. The shift must then be forgotten,
    // or the second close below would push the bar down to 1088.
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 900, 900, 56}));
    // Closing a closed menu sets the small size and moves nothing.
    EXPECT_FALSE(toolbar_menu(f.app, false));
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 900, 900, 56}));
}

TEST(ToolbarMenu, ScalesTheGrowthAndTheShift) {
    MenuFixture f(1.5);
    f.place_bar(700);  // 700 + 366 > 1040
    EXPECT_TRUE(toolbar_menu(f.app, true));
    // Both heights scale before the shift is taken: 244 * 1.5 = 366 and 56 * 1.5 = 84, so the
    // shift is 366 - 84 = 282 and 700 becomes 418.
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 418, 1350, 366}));  // shift 282
    EXPECT_FALSE(toolbar_menu(f.app, false));
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 700, 1350, 84}));
    f.place_bar(674);  // 674 + 366 = 1040: still fits
    // The limit itself counts as room: the bar moves when its lower edge would pass the work
    // area's end, not when it touches it.
    EXPECT_FALSE(toolbar_menu(f.app, true));
    EXPECT_EQ(f.main().position.y, 674);
}

TEST(ToolbarMenu, OutsideToolbarModeOrWithoutWindowAnswersFalse) {
    WindowsFixture f;
    EXPECT_FALSE(toolbar_menu(f.app, true));  // no window
    show_main_window(f.app, std::nullopt);
    const auto before = geometry(f.main());
    // The main window exists but is not a bar. Its 1040 x 700 must not be replaced by the menu's
    // size, so the call changes nothing.
    EXPECT_FALSE(toolbar_menu(f.app, true));
    EXPECT_EQ(geometry(f.main()), before);
}

TEST(ToolbarMenu, LeavingToolbarModeWithTheMenuShiftedKeepsTheUnshiftedPlace) {
    MenuFixture f;
    f.place_bar(900);
    ASSERT_TRUE(toolbar_menu(f.app, true));
    // Leaves with the menu open, when the bar stands at 712. The place to keep is 900, without the
    // shift; keeping 712 would let the bar climb 188 pixels with each such round.
    set_toolbar_mode(f.app, false);
    EXPECT_EQ(f.main().inner_width, 1040);
    set_toolbar_mode(f.app, true);
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 900, 900, 56}));
    // The menu starts closed again: opening it grows the bar once more.
    EXPECT_TRUE(toolbar_menu(f.app, true));
    EXPECT_EQ(geometry(f.main()), (WindowGeometry{12, 712, 900, 244}));
}

TEST(ToolbarMenu, CommandReadsItsArgument) {
    MenuFixture f;
    // Goes through the command table, so the reading of arguments and the wrapping of the answer
    // are tested along with the window change.
    auto run = [&](json args) { return run_command(f.app, "toolbar_menu", std::move(args)); };
    const auto missing = run(json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `open` for command `toolbar_menu`: command toolbar_menu missing "
              "required key open");
    const auto wrong = run(json{{"open", "yes"}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid args `open` for command `toolbar_menu`: "))
        << wrong.error();
    // Both calls failed while reading the argument, before the window was touched, so the bar
    // still has its closed height.
    EXPECT_EQ(f.main().inner_height, 56);  // nothing changed
    f.place_bar(900);
    const auto opened = run(json{{"open", true}});
    ASSERT_TRUE(opened);
    // The command answers with the same flag toolbar_menu() returns: from 900 the open bar does
    // not fit, so it moves up and the answer is true.
    EXPECT_EQ(std::get<json>(*opened), json(true));
}

// ---- watchdog ----------------------------------------------------------------------------------

TEST(MainWindowWatchdog, ReportsOnceAfterTheRuntimesWait) {
    // Without a runtime version the watchdog waits 5 s, with one 25 s. The text of the report
    // repeats the wait and then gives the version, or the reason there is none.
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        std::chrono::seconds wait;
        const char* detail;
    };
    const Case kCases[] = {
        {"without runtime", std::nullopt, std::chrono::seconds(5),
         "the main window's page did not load (5 s; no window engine: no display)"},
        {"with runtime", std::string("1.0"), std::chrono::seconds(25),
         "the main window's page did not load (25 s; 1.0)"},
    };
    for (const auto& c : kCases) {
        WindowsFixture f;
        // Set before the window is shown, so that whichever step asks for the version finds the
        // case's value.
        f.runtime_version = c.runtime;
        show_main_window(f.app, std::nullopt);
        // Runs the watchdog to its end on this thread: the wait is recorded and skipped, and as no
        // page was marked as loaded, it reports.
        f.run_spawned();
        ASSERT_EQ(f.waits.size(), 1u) << c.name;
        EXPECT_EQ(f.waits[0], c.wait) << c.name;
        ASSERT_EQ(f.program.startup_errors.size(), 1u) << c.name;
        EXPECT_EQ(f.program.startup_errors[0], c.detail) << c.name;
        // A later window starts no second watchdog, and a second run reports nothing.
        ASSERT_TRUE(f.app->destroy_window("main"));
        f.settle();
        show_main_window(f.app, std::nullopt);
        EXPECT_EQ(f.spawned_count(), 0u) << c.name;
        // Called directly, past the check that starts it, to show that the report itself is also
        // limited to one.
        main_window_watchdog(f.app);
        EXPECT_EQ(f.program.startup_errors.size(), 1u) << c.name;
    }
}

// Three reasons for silence, each arising after the watchdog was queued and before it runs. They
// hold just if the watchdog looks at the state after its wait, not when it is started.
TEST(MainWindowWatchdog, StaysQuietWhenTheMainPageLoadedOrTheProgramQuits) {
    {
        WindowsFixture f;
        show_main_window(f.app, std::nullopt);
        mark_main_page_loaded(f.app);
        f.run_spawned();
        EXPECT_TRUE(f.program.startup_errors.empty());
        // Once loaded, a new window starts no watchdog.
        ASSERT_TRUE(f.app->destroy_window("main"));
        f.settle();
        show_main_window(f.app, std::nullopt);
        EXPECT_EQ(f.spawned_count(), 0u);
    }
    {
        WindowsFixture f;
        show_main_window(f.app, std::nullopt);
        // Set after the watchdog was queued, as when the program is quit during the wait; a page
        // that has not loaded by then is no start-up error.
        f.state->quitting = true;
        f.run_spawned();
        EXPECT_TRUE(f.program.startup_errors.empty());
    }
    {
        WindowsFixture f;
        show_main_window(f.app, std::nullopt);
        ASSERT_TRUE(f.app->destroy_window("main"));
        f.settle();
        // The body runs with no main window left. A window that was closed before its page loaded
        // is not reported.
        f.run_spawned();
        EXPECT_TRUE(f.program.startup_errors.empty());
    }
}

// ---- preview -----------------------------------------------------------------------------------

TEST(PreviewWindow, GeometryFromTheMonitorsDpiAndWorkArea) {
    // The card is 360 x 268 logical, 16 from the right and lower edges of the work area. At 144
    // dpi all of it grows by 1.5: x = 2560 - 540 - 24 = 1996 and y = 1400 - 402 - 24 = 974.
    struct Case {
        const char* name;
        std::optional<desktop::Monitor> monitor;
        WindowGeometry expected;
    };
    auto monitor = [](core::Rect work, std::uint32_t dpi) {
        desktop::Monitor m;
        m.rect = work;
        m.work = work;
        m.dpi = dpi;
        return std::optional<desktop::Monitor>(m);
    };
    // Without a monitor the result equals that of a 1920 x 1040 work area at 96 dpi. At 108 dpi
    // the height is 268 * 1.125 = 301.5, rounded to 302, and the margin 18, so y = 860 - 302 - 18
    // = 540.
    const Case kCases[] = {
        {"144 dpi ending at 2560 x 1400", monitor({0, 0, 2560, 1400}, 144), {1996, 974, 540, 402}},
        {"96 dpi", monitor({0, 0, 1920, 1040}, 96), {1544, 756, 360, 268}},
        {"no monitor", std::nullopt, {1544, 756, 360, 268}},
        {"108 dpi rounds halves away from zero",
         monitor({1920, 0, 1600, 860}, 108),
         {3097, 540, 405, 302}},
    };
    for (const auto& c : kCases) EXPECT_EQ(preview_geometry(c.monitor), c.expected) << c.name;
}

TEST(PreviewWindow, OpensInTheCornerOfTheAskedMonitorWithoutFocus) {
    WindowsFixture f({{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
                      {"right", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5, false}});
    // The main window is shown first to hold the focus, so the last check can tell that the card
    // did not take it.
    show_main_window(f.app, std::nullopt);
    show_preview(f.app, "id=7", true, 1);
    const auto p = *f.app->window("preview");
    EXPECT_EQ(p.page, "preview.html?id=7");
    // Index 1 is the right monitor, so indices count from 0. Its scale of 1.5 gives x = 1920 +
    // 2560 - 540 - 24 = 3916.
    EXPECT_EQ(geometry(p), (WindowGeometry{3916, 974, 540, 402}));
    EXPECT_FALSE(p.decorations);
    EXPECT_FALSE(p.resizable);
    EXPECT_TRUE(p.always_on_top);
    EXPECT_TRUE(p.skip_taskbar);
    EXPECT_TRUE(p.excluded_from_capture);
    EXPECT_TRUE(p.visible);
    EXPECT_FALSE(p.focused);
    EXPECT_TRUE(f.main().focused);
}

TEST(PreviewWindow, MonitorChoiceFallsBackToThePrimaryThenTheFirst) {
    const std::vector<shell::MonitorInfo> two = {
        {"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, false},
        {"right", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, 1.0, true}};
    {
        WindowsFixture f(two);
        // An index past the list falls back to the primary, the right monitor: 1920 + 1920 - 360 -
        // 16 = 3464. The left one would have given 1544.
        show_preview(f.app, "id=1", true, 5);  // no monitor 5
        EXPECT_EQ(f.app->window("preview")->position.x, 3464);
    }
    {
        WindowsFixture f(two);
        // The false flag makes the index meaningless. Had the 0 been used, the card would have
        // opened on the left monitor at 1544.
        show_preview(f.app, "id=1", false, 0);  // the index is not asked for
        EXPECT_EQ(f.app->window("preview")->position.x, 3464);
    }
    {
        WindowsFixture f(two);
        // Replaces the shell's monitor list with one that has no primary. Its dpi is left at the
        // default, which works out as 96: 100 + 1000 - 360 - 16 = 724 and 800 - 268 - 16 = 516.
        f.ws->hooks.monitors = [] {
            desktop::Monitor m;
            m.work = {100, 0, 1000, 800};
            return std::vector<desktop::Monitor>{m};
        };
        show_preview(f.app, "id=1", false, 0);  // no primary: the first
        EXPECT_EQ(f.app->window("preview")->position, (core::Point{724, 516}));
    }
}

TEST(PreviewWindow, ASecondCaptureReusesTheCardWhereItIs) {
    WindowsFixture f;
    show_preview(f.app, "id=1", false, 0);
    // Stands for the user dragging the card. A second capture must not put it back in the corner.
    ASSERT_TRUE(f.app->set_window_position("preview", {40, 30, shell::Units::Physical}));
    EventStream events(*f.app, "preview");
    show_preview(f.app, "gif=2", false, 0);
    const auto p = *f.app->window("preview");
    // The page keeps the address it was created with; the new query reaches it through the event
    // instead, without a reload.
    EXPECT_EQ(p.page, "preview.html?id=1");
    EXPECT_EQ(p.position, (core::Point{40, 30}));
    EXPECT_FALSE(p.focused);
    const auto [name, data] = events.next();
    EXPECT_EQ(name, "preview:show");
    EXPECT_EQ(json::parse(data), json("gif=2"));

    // The event can also be sent on its own, without showing or placing the card again.
    emit_preview_show(f.app, "id=1&view=text");
    const auto again = events.next();
    EXPECT_EQ(again.first, "preview:show");
    EXPECT_EQ(json::parse(again.second), json("id=1&view=text"));
}

// A new card of a capture still held brings its record and its card picture (the capture's own
// PNG when it fits the card already), so that the page draws without asking; any other query,
// and a capture no longer held, goes as its text.
TEST(PreviewWindow, ANewCardOfAHeldCaptureBringsItsRecordAndPicture) {
    WindowsFixture f;
    auto scaled = std::make_shared<StoredCapture>();
    scaled->id = 7;
    scaled->width = 3000;
    scaled->png = {1, 2, 3};
    // Distinct bytes from the full picture's, so the encoded text shows which one was sent. The
    // bytes are just encoded as base64, so they need not form a whole image.
    scaled->card_png = {0x89, 'P', 'N', 'G'};
    auto fitting = std::make_shared<StoredCapture>();
    fitting->id = 8;
    // This capture has no card picture, so its own bytes have to be used: "small" encodes to
    // c21hbGw=.
    fitting->png = {'s', 'm', 'a', 'l', 'l'};
    remember_capture(*f.state, scaled);
    remember_capture(*f.state, fitting);
    // Creates the card with a capture that is not held. From here on each call finds an existing
    // card, so its content arrives as an event the stream can read.
    show_preview(f.app, "id=1", false, 0);
    EventStream events(*f.app, "preview");

    show_preview(f.app, "id=7", false, 0);
    const json card = json::parse(events.next().second);
    EXPECT_EQ(card["query"], "id=7");
    EXPECT_EQ(card["capture"]["id"], 7);
    EXPECT_EQ(card["capture"]["width"], 3000);
    EXPECT_EQ(card["picture"], "data:image/png;base64,iVBORw==");
    show_preview(f.app, "id=8", false, 0);
    EXPECT_EQ(json::parse(events.next().second)["picture"], "data:image/png;base64,c21hbGw=");

    // The fourth query guards the reading of the number: taking its leading digits would give 7, a
    // capture that is held, and send a record for a query that does not name one.
    for (const std::string query : {"id=7&view=text", "id=99", "gif=7", "id=07x"}) {
        show_preview(f.app, query, false, 0);
        EXPECT_EQ(json::parse(events.next().second), json(query)) << query;
    }

    // A picture sent ahead of its card goes at once; that card then comes without it.
    auto ahead = std::make_shared<StoredCapture>();
    ahead->id = 9;
    ahead->png = {1, 2, 3};
    ahead->card_png = {'a', 'h', 'e', 'a', 'd'};
    remember_capture(*f.state, ahead);
    // The picture goes out under the capture's id, so the page can match it with the card that
    // follows.
    send_early_card_picture(f.app, 9, ahead->card_png);
    const auto [name, data] = events.next();
    EXPECT_EQ(name, "preview:picture");
    EXPECT_EQ(json::parse(data), (json{{"id", 9}, {"picture", "data:image/png;base64,YWhlYWQ="}}));
    show_preview(f.app, "id=9", false, 0);
    const json shown = json::parse(events.next().second);
    EXPECT_EQ(shown["capture"]["id"], 9);
    // The page already has this picture, so the card brings the record without sending the same
    // bytes twice.
    EXPECT_FALSE(shown.contains("picture"));
}

// A card built ahead of its capture may not take events yet when the capture's picture is ready:
// that picture would be lost, so it comes with its card instead.
TEST(PreviewWindow, APictureAheadOfAPageNotYetListeningComesWithItsCard) {
    WindowsFixture f;
    auto ahead = std::make_shared<StoredCapture>();
    ahead->id = 4;
    ahead->png = {1, 2, 3};
    ahead->card_png = {'a', 'h', 'e', 'a', 'd'};
    remember_capture(*f.state, ahead);
    show_preview(f.app, "id=1", false, 0);
    // The condition the test rests on: the card's window exists, but no stream has been opened on
    // it, so an event sent now would reach nobody.
    ASSERT_EQ(f.app->event_listeners("preview"), 0u);
    // With nobody listening, the picture must not be noted as delivered; if it were, the card
    // below would come without it and stay blank.
    send_early_card_picture(f.app, 4, ahead->card_png);
    EventStream events(*f.app, "preview");
    show_preview(f.app, "id=4", false, 0);
    const auto [name, data] = events.next();
    EXPECT_EQ(name, "preview:show");
    EXPECT_EQ(json::parse(data)["picture"], "data:image/png;base64,YWhlYWQ=");
}

TEST(PreviewWindow, ClosingRemovesTheCardAndIsHarmlessWithoutOne) {
    WindowsFixture f;
    // The window is removed by the loop, so the helper settles after the command before the test
    // looks at the registry.
    auto close = [&] {
        auto outcome = run_command(f.app, "close_preview", json::object(), "preview");
        f.settle();
        return outcome;
    };
    const auto none = close();
    ASSERT_TRUE(none);
    EXPECT_EQ(std::get<json>(*none), json());
    show_preview(f.app, "id=3", false, 0);
    ASSERT_TRUE(f.app->window("preview"));
    ASSERT_TRUE(close());
    EXPECT_FALSE(f.app->window("preview"));
    // Nothing is sent to a card that is gone.
    emit_preview_show(f.app, "id=4");
    // Sending to a missing card must not create one either; making the window is left to
    // show_preview().
    EXPECT_FALSE(f.app->window("preview"));
}

// ---- editor ------------------------------------------------------------------------------------

TEST(EditorWindow, OpensOnceClosesThePreviewAndHandsOverLaterImages) {
    WindowsFixture f(one_monitor(1.0));
    show_preview(f.app, "id=1", false, 0);
    open_editor(f.app, "capture=1");
    // The preview is closed through the loop, so its absence can be checked after settling.
    f.settle();
    EXPECT_FALSE(f.app->window("preview"));
    auto e = *f.app->window("editor");
    EXPECT_EQ(e.page, "editor.html?capture=1");
    EXPECT_EQ(e.title, "Zarvelle Editor");
    // Centred in the work area: (1920 - 1180) / 2 = 370 and (1040 - 800) / 2 = 120.
    EXPECT_EQ(geometry(e), (WindowGeometry{370, 120, 1180, 800}));
    EXPECT_EQ(e.min_inner_width, 640);
    EXPECT_EQ(e.min_inner_height, 480);
    EXPECT_TRUE(e.focused);

    ASSERT_TRUE(f.app->set_window_size("editor", {900, 600, shell::Units::Physical}));
    ASSERT_TRUE(f.app->minimize_window("editor"));
    // A new card is opened so that the second call, which reuses the editor, is also seen to close
    // the preview.
    show_preview(f.app, "id=2", false, 0);
    EventStream events(*f.app, "editor");
    open_editor(f.app, "history=-5");
    f.settle();
    EXPECT_FALSE(f.app->window("preview"));
    e = *f.app->window("editor");
    EXPECT_EQ(e.page, "editor.html?capture=1");  // not recreated
    // The size set above survives: reusing the window restores and focuses it but does not apply
    // the default size again.
    EXPECT_EQ(e.inner_width, 900);
    EXPECT_FALSE(e.minimized);
    EXPECT_TRUE(e.visible);
    EXPECT_TRUE(e.focused);
    const auto [name, data] = events.next();
    EXPECT_EQ(name, "editor:open");
    EXPECT_EQ(json::parse(data), json("history=-5"));
}

// A seam list has to start with a lower-case v or h, hold no space and be at most 200 bytes long.
// A bad list is dropped and the image still opens; a list with neither a capture nor a history
// entry gives no query.
TEST(EditorWindow, QueryCarriesOnlyWellFormedSeamLists) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> capture;
        std::optional<std::int64_t> history;
        std::optional<std::string> seams;
        std::optional<std::string> expected;
    };
    // Exactly 200 bytes, 2 for the prefix and 198 digits, so one more character crosses the limit.
    const std::string longest = "v:" + std::string(198, '1');
    const Case kCases[] = {
        {"capture with two seams", 4, std::nullopt, "v:120,480", "capture=4&seams=v:120,480"},
        {"horizontal", 4, std::nullopt, "h:7", "capture=4&seams=h:7"},
        {"200 bytes", 4, std::nullopt, longest, "capture=4&seams=" + longest},
        {"201 bytes", 4, std::nullopt, longest + "1", "capture=4"},
        {"other letter", 4, std::nullopt, "x:120", "capture=4"},
        {"a space", 4, std::nullopt, "v:120, 480", "capture=4"},
        {"upper case", 4, std::nullopt, "V:120", "capture=4"},
        {"too short", 4, std::nullopt, "v", "capture=4"},
        {"history", std::nullopt, -5, std::nullopt, "history=-5"},
        {"capture wins", 9, 3, std::nullopt, "capture=9"},
        {"neither", std::nullopt, std::nullopt, "v:1", std::nullopt},
    };
    for (const auto& c : kCases) {
        // Spells out both optional types because the two branches need a common one. The view
        // points into the case's own string, which outlives the call.
        const auto seams =
            c.seams ? std::optional<std::string_view>(*c.seams) : std::optional<std::string_view>();
        EXPECT_EQ(editor_query(c.capture, c.history, seams), c.expected) << c.name;
    }
}

TEST(EditorWindow, OpenCommandBuildsTheQueryFromItsArguments) {
    WindowsFixture f;
    // Seams alone name no image, so there is no query: the command answers an error and opens no
    // window.
    const auto none = run_command(f.app, "editor_open", json{{"seams", "v:1"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "error.unknown");
    EXPECT_FALSE(f.app->window("editor"));
    // Capture ids are unsigned, so a negative one is refused while the arguments are read. A
    // history entry may be negative, as the query cases above show.
    const auto wrong = run_command(f.app, "editor_open", json{{"capture", -4}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid args `capture` for command `editor_open`"));
    const auto opened = run_command(
        f.app, "editor_open", json{{"capture", 4}, {"seams", "v:120,480"}, {"history", nullptr}});
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::get<json>(*opened), json());
    // A history of null counts as not given, so it does not get in the way of the query.
    EXPECT_EQ(f.app->window("editor")->page, "editor.html?capture=4&seams=v:120,480");
}

// A close the user asks for goes to a listening page, which closes the window itself; without a
// page to answer, or while the program quits, the window closes at once.
TEST(EditorWindow, CloseRequestsGoToTheListeningPage) {
    struct Case {
        const char* name;
        bool listening;
        bool quitting;
        bool kept;
    };
    const Case kCases[] = {
        {"the page listens", true, false, true},
        {"no page listens", false, false, false},
        {"the program quits", true, true, false},
    };
    for (const auto& c : kCases) {
        WindowsFixture f;
        // The shell stores the handler, so a strong handle inside it would keep the shell alive
        // through itself. The weak one is locked for each event.
        std::weak_ptr<shell::Shell> weak = f.app;
        f.app->set_window_event_handler([weak](const std::string& label, shell::WindowEvent& e) {
            if (auto app = weak.lock()) on_editor_window_event(app, label, e);
        });
        open_editor(f.app, "capture=1");
        // Opening a stream is what makes the window count as listened to, so it is created just in
        // the cases that need it, and before the close is asked.
        std::optional<EventStream> page;
        if (c.listening) page.emplace(*f.app, "editor");
        f.state->quitting = c.quitting;
        // Succeeds in all three cases, also where the window stays: the call asks for a close, and
        // the window's presence after settling shows what became of it.
        ASSERT_TRUE(f.app->close_window("editor")) << c.name;
        f.settle();
        EXPECT_EQ(f.app->window("editor").has_value(), c.kept) << c.name;
        if (c.kept) {
            const auto [name, data] = page->next();
            EXPECT_EQ(name, "window:closeRequested") << c.name;
            // The page agrees: it destroys the window, which asks nobody.
            ASSERT_TRUE(f.app->destroy_window("editor"));
            f.settle();
            EXPECT_FALSE(f.app->window("editor")) << c.name;
        }
        f.state->quitting = false;
    }
}

// Other windows close as before.
TEST(EditorWindow, CloseGuardLeavesOtherWindowsAlone) {
    WindowsFixture f;
    std::weak_ptr<shell::Shell> weak = f.app;
    f.app->set_window_event_handler([weak](const std::string& label, shell::WindowEvent& e) {
        if (auto app = weak.lock()) on_editor_window_event(app, label, e);
    });
    show_preview(f.app, "id=1", false, 0);
    // Gives the preview a listener, the very condition that keeps an editor open. The window still
    // closes, so the guard must look at the label and not at the listener alone.
    EventStream page(*f.app, "preview");
    ASSERT_TRUE(f.app->close_window("preview"));
    f.settle();
    EXPECT_FALSE(f.app->window("preview"));
}

}  // namespace
}  // namespace zv::app
