/*
 * Runs the capture service on a simulated backend with a virtual clock and checks what it does
 * with hotkeys, capture requests, a missing display, shutdown and slow starts. In the fixture
 * tests the service calls a fake runner and an event callback, which store what they get in a
 * shared Recorder, and the test body blocks on that until the expected number has arrived. The
 * usual order is start(), then register_all(), then a key press or a request, then a wait, then
 * settle(), because a run is recorded before the service is back at its queue. The captured log
 * may already hold matching lines, so tests that count lines compare with a count taken
 * beforehand.
 */
#include "zv-desktop/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/backend.h"
#include "tests/zv-desktop/log_capture.h"

namespace zv::desktop {
namespace {

using core::CaptureMode;
using platform::Instant;
using platform::kKeyPrintScreen;
using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
using platform::sim::SimBackend;
using platform::sim::SimBackendOptions;
using namespace std::chrono_literals;

// The service appends the mode in brackets to this text, so counting the bare line counts dropped
// requests of any mode. A dropped hotkey press is logged in other words and is not included.
constexpr std::string_view kDropLine = "capture request made during the previous capture: dropped";
// Tells a stop that gave up from one that saw the thread end: the shutdown test expects no new
// line, the stuck capture test exactly one for each stop.
constexpr std::string_view kBusyLine = "capture service still busy at shutdown; not waiting";
// How long every simulated capture takes on the virtual clock.
constexpr platform::Duration kCaptureTime = 1s;

// Counts matches by searching again one character after each hit, so overlapping matches count
// too: "aa" occurs twice in "aaa". An empty needle would give the text's length plus one.
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// The bindings the application sends for a settings document's hotkeys section.
std::vector<HotkeyBinding> bindings_of(const core::Hotkeys& hotkeys) {
    // Each slot gets exactly one entry in enum order, so the entry at index i always belongs to
    // action i. Text that does not parse is still sent, as a refused binding carrying the parser's
    // message, so the service can report a status for it.
    std::vector<HotkeyBinding> out;
    for (std::size_t i = 0; i < core::kHotkeyActionCount; ++i) {
        const auto slot = static_cast<HotkeyAction>(i);
        const auto& text = hotkeys.bindings[i];
        if (!text) {
            out.push_back(HotkeyBinding::unbound(slot));
        } else if (auto parsed = parse_hotkey(*text)) {
            out.push_back(HotkeyBinding::parsed(slot, *parsed));
        } else {
            out.push_back(HotkeyBinding::refused(slot, core::format_core_error(parsed.error())));
        }
    }
    return out;
}

// What the service handed to its capture run and to the application's callback.
struct Recorder {
    // Guards both vectors, which the service's calls fill while the test body reads them. Both
    // kinds of waiter share one condition variable, so writers must notify all of them.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CaptureRequest> runs;
    std::vector<core::CaptureEvent> events;

    // Returns at once if enough runs are already there, so a capture that finishes before the wait
    // begins is not missed. There is no time limit: a run that never comes blocks the test.
    void wait_runs(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return runs.size() >= n; });
    }
    void wait_events(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return events.size() >= n; });
    }
    // Hands out a copy, so the caller can inspect it without holding the mutex. Calling this while
    // already holding the mutex would deadlock.
    std::vector<CaptureRequest> runs_now() {
        std::lock_guard lock(mutex);
        return runs;
    }
};

// The process id keeps test processes running side by side apart, and the name separates the tests
// within one process, as in "zv-service-1234-stuck". A directory that already exists is accepted.
std::filesystem::path test_root(std::string_view name) {
    auto root = std::filesystem::temp_directory_path() /
                ("zv-service-" + std::to_string(::getpid()) + "-" + std::string(name));
    std::filesystem::create_directories(root);
    return root;
}

class ServiceTest : public ::testing::Test {
protected:
    // Called inside each capture run with its number, before the capture's time passes.
    using During = std::function<void(std::size_t run)>;

    // The running test's own name goes into the directory, so no two tests of this fixture share a
    // root.
    ServiceTest()
        : m_backend(SimBackendOptions{
              test_root(::testing::UnitTest::GetInstance()->current_test_info()->name())}),
          m_platform(m_backend.platform()) {}

    // Kept out of the constructor so that a test can change m_platform first, and because
    // ASSERT_TRUE needs a function returning void. It must come before anything that dereferences
    // m_handle.
    void start(During during = {}) {
        CaptureServiceOptions options;
        // The order inside the runner matters: take the run number, call the hook, let the time
        // pass, record the run, wake the waiters. The hook is captured by value, so it outlives
        // this call of start().
        options.runner = [this, during](const CaptureRequest& request, const CaptureRunContext&) {
            std::size_t run = 0;
            {
                // The number is the count of runs already recorded, so the first capture is 0. A
                // run is recorded only at its end, which keeps the number right as long as
                // captures follow one another.
                std::lock_guard lock(m_rec.mutex);
                run = m_rec.runs.size();
            }
            // Called with the mutex released, so a hook may use the Recorder or send to the
            // service without blocking itself.
            if (during) during(run);
            // Time passes only after the hook, so whatever the hook sends is stamped with the
            // capture's start. It also passes before the run is recorded, so a test woken by
            // wait_runs() sees a clock already one second further.
            m_backend.clock.advance(kCaptureTime);
            {
                std::lock_guard lock(m_rec.mutex);
                m_rec.runs.push_back(request);
            }
            m_rec.cv.notify_all();
        };
        auto callback = [this](core::CaptureEvent event) {
            {
                std::lock_guard lock(m_rec.mutex);
                m_rec.events.push_back(std::move(event));
            }
            m_rec.cv.notify_all();
        };
        auto started = start_capture_service(
            m_platform, callback, std::make_shared<ServiceSettingsSlot>(), std::move(options));
        ASSERT_TRUE(started.has_value()) << core::format_core_error(started.error());
        m_handle.emplace(std::move(*started));
    }

    // Blocks until the service answers, with no deadline. If the reply channel closes instead, the
    // test is marked as failed and an empty list comes back, so callers that index the result
    // should check its size first.
    HotkeyStatusList register_all(const std::vector<HotkeyBinding>& bindings) {
        auto reply = set_service_hotkeys(*m_handle, bindings).receive(std::nullopt);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(HotkeyStatusList{});
    }
    // Returns once the service has handled everything sent before.
    void settle() { register_all(bindings_of(core::Hotkeys{})); }

    // Declaration order matters: the platform is obtained from the backend, so the backend comes
    // first. Members are destroyed in reverse, so the handle goes before the recorder and the
    // backend that the runner and callback use.
    SimBackend m_backend;
    platform::Platform m_platform;
    Recorder m_rec;
    std::optional<CaptureServiceHandle> m_handle;
};

TEST_F(ServiceTest, HotkeyPressReachesTheServiceAsACaptureOfItsMode) {
    start();
    const HotkeyStatusList statuses = register_all(bindings_of(core::Hotkeys{}));
    ASSERT_EQ(statuses.size(), core::kHotkeyActionCount);
    // By default the first nine slots have a combination and the rest have none, which is reported
    // as Disabled rather than as an error. The same nine turn up in the desktop's own count below.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].first, static_cast<HotkeyAction>(i));
        EXPECT_EQ(statuses[i].second.kind,
                  i < 9 ? HotkeyStatus::Kind::Registered : HotkeyStatus::Kind::Disabled);
    }
    EXPECT_EQ(m_backend.desktop.registered_hotkeys(), 9U);

    // The virtual clock stands still between this reading and the press, so the request must carry
    // exactly this time, although the capture itself then takes a second.
    const Instant pressed = m_backend.clock.now();
    m_backend.desktop.press_combo(kModCtrl, kKeyPrintScreen);
    m_rec.wait_runs(1);
    const CaptureRequest run = m_rec.runs_now().at(0);
    EXPECT_EQ(run.mode, core::CaptureModeValue(CaptureMode::Fullscreen));
    EXPECT_EQ(run.delay_secs, 0U);
    EXPECT_EQ(run.requested_at, pressed);
    // The run is recorded before the service has left the capture, and presses made until then
    // are discarded: the next press waits until the service is back at its queue.
    settle();

    // An action slot goes to the application's callback and runs no capture.
    m_backend.desktop.press_combo(kModAlt | kModShift, kKeyPrintScreen);
    m_rec.wait_events(1);
    settle();
    EXPECT_EQ(m_rec.runs_now().size(), 1U);
    // Taken only after runs_now(), which locks the same mutex. It stays held to the end because
    // the checks read the event in place.
    std::lock_guard lock(m_rec.mutex);
    ASSERT_TRUE(std::holds_alternative<core::ActionRequested>(m_rec.events.at(0)));
    EXPECT_EQ(std::get<core::ActionRequested>(m_rec.events[0]).action,
              core::ServiceAction::ToggleSteps);
}

TEST_F(ServiceTest, SelectionHotkeysHoldInputAndEveryHotkeyCaptureLetsItGoAfterwards) {
    start();
    register_all(bindings_of(core::Hotkeys{}));
    // The modes that always show the overlay hold input from their press on; the last region,
    // window and screen captures, and the actions, do not.
    std::vector<std::uint32_t> want;
    for (const HotkeyAction slot :
         {HotkeyAction::Region, HotkeyAction::Scrolling, HotkeyAction::Text, HotkeyAction::Gif})
        want.push_back(hotkey_id(slot));
    // Whole vectors are compared, so order counts: the ids were collected in the order of the slot
    // list and need sorting first.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(m_backend.desktop.hotkeys_holding_input(), want);

    // Whatever the capture was, held input that nothing took over is let go once it ends.
    struct Case {
        const char* name;
        std::uint32_t modifiers;
        std::size_t runs;
    };
    // The last number is the total of captures so far, not those of one case. It also serves as
    // the expected number of releases: one after the region capture, two after the full screen
    // one, even though that one held nothing.
    const Case cases[] = {{"region (holds)", 0, 1}, {"full screen (holds nothing)", kModCtrl, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_backend.desktop.press_combo(c.modifiers, kKeyPrintScreen);
        m_rec.wait_runs(c.runs);
        settle();
        EXPECT_EQ(m_backend.desktop.held_input_releases(), c.runs);
    }
    // An action runs no capture and holds nothing.
    m_backend.desktop.press_combo(kModAlt | kModShift, kKeyPrintScreen);
    m_rec.wait_events(1);
    settle();
    EXPECT_EQ(m_backend.desktop.held_input_releases(), 2U);
}

TEST_F(ServiceTest, RequestsAndPressesDuringARequestedCaptureAreDropped) {
    start([this](std::size_t run) {
        // Only the first capture interferes. Without this check the Region capture further down
        // would send the same requests and press again.
        if (run != 0) return;
        // Made while the first capture runs: two requests queue behind it, one press arrives.
        send_capture_request(*m_handle, CaptureMode::Region);
        send_capture_request(*m_handle, CaptureMode::ActiveWindow, 5);
        m_backend.desktop.press_combo(kModCtrl, kKeyPrintScreen);
    });
    register_all(bindings_of(core::Hotkeys{}));
    const std::size_t dropped_before = count_of(test::captured_log(), kDropLine);

    const std::string warn = "WARN  [zv_core::win::service] ";
    const std::size_t region_before =
        count_of(test::captured_log(), warn + std::string(kDropLine) + " (Region)");
    const std::size_t window_before =
        count_of(test::captured_log(), warn + std::string(kDropLine) + " (ActiveWindow)");
    const std::string press_line =
        warn + "hotkey press made during the previous capture: dropped (Fullscreen)";
    const std::size_t press_before = count_of(test::captured_log(), press_line);
    // The first capture is started by a request and not by a key, and that decides the outcome:
    // requests sent during a hotkey capture are kept and run, as a later test shows.
    send_capture_request(*m_handle, CaptureMode::Fullscreen);
    m_rec.wait_runs(1);
    // The two requests sent by the hook are ahead of this registration in the queue, so by the
    // time it is answered they have been handled and their log lines can be counted.
    settle();
    // Two, for Region and ActiveWindow. The key press has its own wording and is counted
    // separately through press_line.
    EXPECT_EQ(count_of(test::captured_log(), kDropLine), dropped_before + 2);
    EXPECT_EQ(m_rec.runs_now().size(), 1U);
    // Each dropped capture is a warning that names its mode.
    const std::string log = test::captured_log();
    EXPECT_EQ(count_of(log, warn + std::string(kDropLine) + " (Region)"), region_before + 1);
    EXPECT_EQ(count_of(log, warn + std::string(kDropLine) + " (ActiveWindow)"), window_before + 1);
    EXPECT_EQ(count_of(log, press_line), press_before + 1);

    // The same request made after the capture ended runs.
    const Instant after_end = m_backend.clock.now();
    send_capture_request(*m_handle, CaptureMode::Region);
    m_rec.wait_runs(2);
    settle();
    const auto runs = m_rec.runs_now();
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].mode, core::CaptureModeValue(CaptureMode::Fullscreen));
    EXPECT_EQ(runs[1].mode, core::CaptureModeValue(CaptureMode::Region));
    EXPECT_EQ(runs[1].requested_at, after_end);
    EXPECT_EQ(count_of(test::captured_log(), kDropLine), dropped_before + 2);
}

TEST_F(ServiceTest, WithoutADisplayASelectionIsRefusedAtOnceAndOtherModesRun) {
    // Set before start(), so the service has no display from its first request on.
    m_platform.has_display = false;
    // Called for its effect only; the returned path is not needed.
    test::captured_log_path();
    start();
    struct Case {
        core::CaptureModeValue mode;
        bool refused;
    };
    const Case cases[] = {
        {CaptureMode::Region, true},       {CaptureMode::FixedSize, true},
        {CaptureMode::Scrolling, true},    {CaptureMode::ScrollingHorizontal, true},
        {CaptureMode::Text, true},         {CaptureMode::Gif, true},
        {CaptureMode::Video, true},        {CaptureMode::Color, true},
        {CaptureMode::LastRegion, true},  // none is stored
        {CaptureMode::Fullscreen, false},  {CaptureMode::ActiveWindow, false},
        {CaptureMode::AllMonitors, false}, {core::CaptureModeValue::monitor(1), false},
    };
    // Running totals over the table. Each case raises exactly one of them, so after the tenth
    // case, Fullscreen, nine refusals and one run are expected, and at the end nine and four.
    std::size_t runs = 0, refusals = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(core::capture_mode_debug(k.mode)));
        const std::string line =
            "WARN  [zv_core::win::service] no display: " + core::capture_mode_debug(k.mode) +
            " capture needs a selection; refused";
        const std::size_t lines_before = count_of(test::captured_log(), line);
        send_capture_request(*m_handle, k.mode);
        // Waits for either outcome, since the request is handled before the registration behind
        // it. A refused case can then be checked for having added no run.
        settle();
        if (k.refused) {
            ++refusals;
            m_rec.wait_events(refusals);
            // Held while the pointer into the event list is in use, and released at the end of
            // this branch, because runs_now() below locks the same mutex.
            std::lock_guard lock(m_rec.mutex);
            const auto* failed = std::get_if<core::CaptureFailed>(&m_rec.events.back());
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->mode, k.mode);
            EXPECT_EQ(core::error_key(failed->error), "error.noDisplay");
        } else {
            ++runs;
        }
        EXPECT_EQ(m_rec.runs_now().size(), runs);
        EXPECT_EQ(count_of(test::captured_log(), line), lines_before + (k.refused ? 1 : 0));
    }
}

TEST_F(ServiceTest, RequestDuringAHotkeyCaptureRunsRightAfterItButPressesDoNot) {
    // Written by the hook inside the capture and read by the test only after wait_runs(2). The
    // recorder's mutex, locked on both sides in between, makes the value visible. It must outlive
    // the hook, which holds a reference to it.
    Instant during_at{};
    start([this, &during_at](std::size_t run) {
        if (run != 0) return;
        during_at = m_backend.clock.now();
        // This request is expected to survive because a key press started the running capture. The
        // two presses after it are expected to leave no run.
        send_capture_request(*m_handle, CaptureMode::AllMonitors, 3);
        m_backend.desktop.press_combo(0, kKeyPrintScreen);
        m_backend.desktop.press_combo(kModShift, kKeyPrintScreen);
    });
    register_all(bindings_of(core::Hotkeys{}));
    const std::size_t dropped_before = count_of(test::captured_log(), kDropLine);

    m_backend.desktop.press_combo(kModCtrl, kKeyPrintScreen);
    m_rec.wait_runs(2);
    settle();
    const auto runs = m_rec.runs_now();
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].mode, core::CaptureModeValue(CaptureMode::Fullscreen));
    EXPECT_EQ(runs[1].mode, core::CaptureModeValue(CaptureMode::AllMonitors));
    EXPECT_EQ(runs[1].delay_secs, 3U);
    // The time is that of sending, during the first capture, and not the moment a second later
    // when the service could take the request up.
    EXPECT_EQ(runs[1].requested_at, during_at);
    EXPECT_EQ(count_of(test::captured_log(), kDropLine), dropped_before);
}

TEST_F(ServiceTest, RegistrationReportsEachSlotAndReplacesTheWholeSet) {
    test::captured_log_path();  // the log must be open before the service writes to it
    start();
    // Makes Ctrl+Alt+H look taken by another program, which is what turns slot 2 into an in-use
    // status below.
    m_backend.desktop.hold_hotkey_elsewhere(kModCtrl | kModAlt, 'H');
    std::vector<HotkeyBinding> bindings;
    // Starting with every slot unbound keeps index and action equal for the assignments that
    // follow. Slot 4 is left as it is, to show the Disabled status.
    for (std::size_t i = 0; i < core::kHotkeyActionCount; ++i) {
        bindings.push_back(HotkeyBinding::unbound(static_cast<HotkeyAction>(i)));
    }
    // Slots 0 and 1 spell the same combination in different case, and slots 5 and 6 name the
    // modifiers in different order. Both pairs count as duplicates, and the lower slot wins.
    bindings[0] = HotkeyBinding::parsed(HotkeyAction::Region, *parse_hotkey("Ctrl+PrintScreen"));
    bindings[1] =
        HotkeyBinding::parsed(HotkeyAction::ActiveWindow, *parse_hotkey("ctrl+printscreen"));
    bindings[2] = HotkeyBinding::parsed(HotkeyAction::Fullscreen, *parse_hotkey("Ctrl+Alt+H"));
    bindings[3] = HotkeyBinding::refused(HotkeyAction::AllMonitors,
                                         core::format_core_error(parse_hotkey("Ctrl+Foo").error()));
    bindings[5] = HotkeyBinding::parsed(HotkeyAction::Scrolling, *parse_hotkey("Shift+Ctrl+X"));
    bindings[6] = HotkeyBinding::parsed(HotkeyAction::Text, *parse_hotkey("Ctrl+Shift+X"));

    const HotkeyStatusList statuses = register_all(bindings);
    ASSERT_EQ(statuses.size(), core::kHotkeyActionCount);
    EXPECT_EQ(statuses[0].second, HotkeyStatus::registered());
    EXPECT_EQ(statuses[1].second, HotkeyStatus::invalid("duplicate"));
    EXPECT_EQ(statuses[2].second, HotkeyStatus::in_use());
    EXPECT_EQ(statuses[3].second,
              HotkeyStatus::invalid("invalid hotkey: Ctrl+Foo: unknown key 'Foo'"));
    EXPECT_EQ(statuses[4].second, HotkeyStatus::disabled());
    EXPECT_EQ(statuses[5].second, HotkeyStatus::registered());
    EXPECT_EQ(statuses[6].second, HotkeyStatus::invalid("duplicate"));
    // Slots 0 and 5 only: the others are duplicates, held elsewhere, refused or unbound.
    EXPECT_EQ(m_backend.desktop.registered_hotkeys(), 2U);
    const std::string log = test::captured_log();
    EXPECT_NE(log.find("[zv_core::win::service] hotkey Region: Registered"), std::string::npos);
    EXPECT_NE(log.find("hotkey ActiveWindow: Invalid(\"duplicate\")"), std::string::npos);
    EXPECT_NE(log.find("hotkey Fullscreen: InUse"), std::string::npos);
    EXPECT_NE(log.find("hotkey Present: Disabled"), std::string::npos);

    // The earlier slot holds the combination: its press captures in its own mode.
    m_backend.desktop.press_combo(kModCtrl, kKeyPrintScreen);
    m_rec.wait_runs(1);
    EXPECT_EQ(m_rec.runs_now().at(0).mode, core::CaptureModeValue(CaptureMode::Region));

    // Any other refusal is Failed with the code; the earlier set is gone first.
    m_backend.desktop.set_hotkey_failure(5);
    // The same bindings again, now with every attempt failing with code 5. Slot 1 is still
    // reported as a duplicate and not as failed, and the count of zero shows that the two hotkeys
    // from before are gone.
    const HotkeyStatusList failed = register_all(bindings);
    EXPECT_EQ(failed[0].second, HotkeyStatus::failed("error 5"));
    EXPECT_EQ(failed[1].second, HotkeyStatus::invalid("duplicate"));
    EXPECT_EQ(m_backend.desktop.registered_hotkeys(), 0U);
    m_backend.desktop.set_hotkey_failure(std::nullopt);

    // Suspending: every slot unbound, nothing registered, all Disabled.
    register_all(bindings_of(core::Hotkeys{}));
    // Nine are registered first, so that the zero at the end is the work of the unbound set and
    // not left over from the failed registration.
    EXPECT_EQ(m_backend.desktop.registered_hotkeys(), 9U);
    std::vector<HotkeyBinding> none;
    for (std::size_t i = 0; i < core::kHotkeyActionCount; ++i) {
        none.push_back(HotkeyBinding::unbound(static_cast<HotkeyAction>(i)));
    }
    for (const auto& [slot, status] : register_all(none)) {
        EXPECT_EQ(status, HotkeyStatus::disabled());
    }
    EXPECT_EQ(m_backend.desktop.registered_hotkeys(), 0U);
}

// A desktop that binds the program's shortcuts as one set (the GlobalShortcuts portal, KDE's
// service): it is asked once per registration, with each hotkey's name and description, and
// answers its own trigger words, refusals the user can read, or that it gives no hotkeys.
class SetBindingDesktop final : public platform::Hotkeys {
public:
    // The service is expected to go through register_hotkeys() instead, so any call here fails the
    // test. The empty result only satisfies the return type.
    platform::HotkeyResult register_hotkey(platform::EventQueue&, std::uint32_t, std::uint32_t,
                                           platform::KeyCode) override {
        ADD_FAILURE() << "a batch is registered one combination at a time";
        return {};
    }
    // Gives one answer per registration, in the order of the batch. The answers built here carry
    // no id, so position is what ties an answer to its hotkey.
    std::vector<platform::HotkeyResult> register_hotkeys(
        platform::EventQueue&, const std::vector<platform::HotkeyRegistration>& batch) override {
        batches.push_back(batch);
        std::vector<platform::HotkeyResult> out;
        for (const auto& r : batch) {
            if (r.name == "region") {
                out.push_back({platform::HotkeyOutcome::Registered, 0, "Super+Shift+R", {}});
            } else if (r.name == "activeWindow") {
                out.push_back({platform::HotkeyOutcome::Failed, 2, {}, "hotkeys.desktopRefused"});
            } else {
                out.push_back({platform::HotkeyOutcome::Unavailable, 1, {}, {}});
            }
        }
        return out;
    }
    void unregister_hotkey(platform::EventQueue&, std::uint32_t) override {}
    // A copy of every batch received, so the test can check both how often the desktop was asked
    // and for what.
    std::vector<std::vector<platform::HotkeyRegistration>> batches;
};

TEST(ServiceSetBinding, OneBatchCarriesNamesAndDescriptionsAndTheDesktopsAnswersAreKept) {
    SimBackend backend(SimBackendOptions{test_root("set-binding")});
    platform::Platform base = backend.platform();
    SetBindingDesktop desktop;
    // The members are given by position. All come from the simulated platform except the fourth,
    // where the set-binding desktop takes the place of the simulated hotkeys.
    platform::Platform p{base.clock,  base.display,    base.windows,  desktop,      base.surfaces,
                         base.hooks,  base.clipboard,  base.registry, base.folders, base.shell,
                         base.random, base.automation, base.processes};
    auto started = start_capture_service(p, [](core::CaptureEvent) {},
                                         std::make_shared<ServiceSettingsSlot>(), {});
    ASSERT_TRUE(started.has_value());
    std::vector<HotkeyBinding> bindings;
    for (std::size_t i = 0; i < core::kHotkeyActionCount; ++i)
        bindings.push_back(HotkeyBinding::unbound(static_cast<HotkeyAction>(i)));
    bindings[0] = HotkeyBinding::parsed(HotkeyAction::Region, *parse_hotkey("PrintScreen"));
    bindings[0].description = "Capture region";
    bindings[1] =
        HotkeyBinding::parsed(HotkeyAction::ActiveWindow, *parse_hotkey("Alt+PrintScreen"));
    // The same combination as slot 1 in lower case, so it is a duplicate and must not reach the
    // desktop.
    bindings[2] = HotkeyBinding::parsed(HotkeyAction::Fullscreen, *parse_hotkey("alt+printscreen"));
    bindings[3] =
        HotkeyBinding::parsed(HotkeyAction::AllMonitors, *parse_hotkey("Ctrl+PrintScreen"));
    auto reply = set_service_hotkeys(*started, bindings).receive(std::nullopt);
    ASSERT_TRUE(reply.has_value());
    const HotkeyStatusList& statuses = *reply;
    HotkeyStatus assigned = HotkeyStatus::registered();
    assigned.assigned = "Super+Shift+R";
    EXPECT_EQ(statuses[0].second, assigned);
    // The desktop supplied a text with its refusal, so that text is reported and the code 2 does
    // not appear. The simulated desktop's refusal with code 5 alone gives "error 5".
    EXPECT_EQ(statuses[1].second, HotkeyStatus::failed("hotkeys.desktopRefused"));
    EXPECT_EQ(statuses[2].second, HotkeyStatus::invalid("duplicate"));
    EXPECT_EQ(statuses[3].second, HotkeyStatus::unavailable());
    EXPECT_EQ(statuses[4].second, HotkeyStatus::disabled());
    ASSERT_EQ(desktop.batches.size(), 1u) << "the desktop is asked once";
    const auto& batch = desktop.batches[0];
    // Slots 0, 1 and 3 remain, so the entry at index 2 of the batch is AllMonitors: positions in
    // the batch are not slot numbers.
    ASSERT_EQ(batch.size(), 3u) << "neither the unbound nor the duplicate is asked for";
    EXPECT_EQ(batch[0].name, "region");
    EXPECT_EQ(batch[0].description, "Capture region");
    EXPECT_EQ(batch[0].key, platform::kKeyPrintScreen);
    EXPECT_EQ(batch[1].name, "activeWindow");
    EXPECT_EQ(batch[2].name, "allMonitors");
    EXPECT_EQ(batch[0].id, hotkey_id(HotkeyAction::Region));
    // The thread works with the local desktop, platform and backend, so it has to be stopped
    // before they go out of scope.
    stop_capture_service(*started, kServiceQuitWaitSecs);
}

TEST_F(ServiceTest, ShutdownEndsTheThreadAfterTheCapturesQueuedBeforeIt) {
    start();
    register_all(bindings_of(core::Hotkeys{}));
    const Instant now = m_backend.clock.now();
    // The three requests go in back to back. The Region capture is ahead of the shutdown and still
    // runs; the Text capture is behind it and never does.
    send_service_request(*m_handle, CaptureRequest{0, now, CaptureMode::Region});
    send_service_request(*m_handle, ShutdownRequest{});
    send_service_request(*m_handle, CaptureRequest{0, now, CaptureMode::Text});
    const std::size_t busy_before = count_of(test::captured_log(), kBusyLine);
    stop_capture_service(*m_handle, kServiceQuitWaitSecs);

    EXPECT_FALSE(m_handle->has_thread());
    const auto runs = m_rec.runs_now();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].mode, core::CaptureModeValue(CaptureMode::Region));
    // Ending the service also gives its hotkeys back to the desktop.
    EXPECT_EQ(m_backend.desktop.registered_hotkeys(), 0U);
    // Requests to an ended service are dropped: the reply channel closes unanswered.
    auto reply = set_service_hotkeys(*m_handle, bindings_of(core::Hotkeys{}));
    EXPECT_EQ(reply.receive(std::nullopt), std::unexpected(ReplyEnd::Closed));
    // A second stop returns at once.
    stop_capture_service(*m_handle, kServiceQuitWaitSecs);
    EXPECT_EQ(count_of(test::captured_log(), kBusyLine), busy_before);
}

TEST_F(ServiceTest, HotkeyReplyWaitsAreBoundedOnTheClock) {
    // The reply channel needs only a clock, so this test never starts the service.
    auto [sender, receiver] = make_hotkey_reply(m_backend.clock);
    const Instant deadline = m_backend.clock.now() + 5s;
    EXPECT_EQ(receiver.receive(deadline), std::unexpected(ReplyEnd::TimedOut));
    EXPECT_GE(m_backend.clock.now(), deadline);
    // A wait that timed out does not use up the channel: an answer sent afterwards can still be
    // received. One answer is all it carries, so the next receive reports Closed although the
    // sender still exists.
    sender.send({{HotkeyAction::Gif, HotkeyStatus::in_use()}});
    const auto late = receiver.receive(std::nullopt);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->at(0).second, HotkeyStatus::in_use());
    EXPECT_EQ(receiver.receive(std::nullopt), std::unexpected(ReplyEnd::Closed));
}

// A capture that never ends: the stop routine gives up after 3 s, or after its limit while a
// recording is in progress. The thread is left behind with its platform, so both live on.
TEST(ServiceStop, GivesUpOnAStuckCaptureAfterItsLimits) {
    auto* backend = new SimBackend(SimBackendOptions{test_root("stuck")});  // left to the thread
    const platform::Platform platform = backend->platform();
    // On the heap and never freed, because the threads left behind may still use it after the test
    // has returned.
    auto* kept_platform = new platform::Platform(platform);
    auto release = std::make_shared<std::promise<void>>();
    // Shared, because the runners of both rounds wait for the same release, and a plain future can
    // be waited on and consumed by one owner only.
    std::shared_future<void> released = release->get_future().share();

    for (const std::uint32_t limit : {3U, 20U}) {
        SCOPED_TRACE(limit);
        const bool recording = limit == 20U;
        // A new promise for each round, since a promise can be set only once. The runner holds its
        // own reference, so the promise survives the round while the runner is stuck.
        auto entered = std::make_shared<std::promise<void>>();
        CaptureServiceOptions options;
        options.runner = [entered, released](const CaptureRequest&, const CaptureRunContext&) {
            entered->set_value();
            released.wait();
        };
        auto handle = start_capture_service(
            *kept_platform, [](core::CaptureEvent) {}, std::make_shared<ServiceSettingsSlot>(),
            std::move(options));
        ASSERT_TRUE(handle.has_value());
        send_capture_request(*handle, CaptureMode::Region);
        // Makes sure the service is inside the capture before it is told to stop; otherwise the
        // stop could find it still idle at its queue.
        entered->get_future().wait();

        recording_in_progress() = recording;
        const std::size_t busy_before = count_of(test::captured_log(), kBusyLine);
        const Instant start = backend->clock.now();
        stop_capture_service(*handle, kServiceQuitWaitSecs);
        const platform::Duration waited = backend->clock.now() - start;
        // This flag outlives the test, so it is cleared before the checks and cannot lengthen a
        // later stop.
        recording_in_progress() = false;

        // The stop looks at the clock in steps, so it may overshoot by up to one poll interval:
        // with a limit of 3 s the wait lies between 3 s and 3 s plus kServiceStopPoll.
        EXPECT_GE(waited, std::chrono::seconds(limit));
        EXPECT_LE(waited, std::chrono::seconds(limit) + kServiceStopPoll);
        EXPECT_FALSE(handle->has_thread());
        EXPECT_EQ(count_of(test::captured_log(), kBusyLine), busy_before + 1);
    }
    // Lets both stuck runners return. It comes after the loop because an earlier release would let
    // the second capture end by itself, within its limit.
    release->set_value();
}

TEST(ServiceStart, ReadyAnswerIsAwaitedForABoundedTime) {
    SimBackend backend(SimBackendOptions{test_root("start")});
    const platform::Platform platform = backend.platform();

    // The thread ends before it answers.
    CaptureServiceOptions ending;
    // The exception is thrown on the service's thread, yet the caller of the start gets an
    // ordinary error value, the same one as for a timeout.
    ending.before_ready = [] { throw std::runtime_error("no queue"); };
    auto ended = start_capture_service(
        platform, [](core::CaptureEvent) {}, nullptr, std::move(ending));
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), core::CoreError::other("capture thread failed to start"));

    // The thread does not answer within the bound: the start fails; the late thread ends alone.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    CaptureServiceOptions silent;
    platform::sim::SimClock& clock = backend.clock;
    // The hook moves the virtual clock one second past the limit, so the start times out without
    // any real waiting, and then blocks so that no answer can slip in before the caller has given
    // up.
    silent.before_ready = [&clock, released] {
        clock.advance(kServiceStartTimeout + 1s);
        released.wait();
    };
    auto late = start_capture_service(
        platform, [](core::CaptureEvent) {}, nullptr, std::move(silent));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), core::CoreError::other("capture thread failed to start"));
    release->set_value();

    // A thread that answers in time gives a running service.
    auto running = start_capture_service(
        platform, [](core::CaptureEvent) {}, nullptr);
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->has_thread());
    stop_capture_service(*running, kServiceQuitWaitSecs);
    EXPECT_FALSE(running->has_thread());
}

}  // namespace
}  // namespace zv::desktop
