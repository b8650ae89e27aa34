// The core step recorder on the simulated desktop: the key filter, and scripted input on the
// virtual clock run through the real hook thread and worker (double-click thresholds, window
// steps after the quiet time, our own windows, injected input, the hotkey, the step limit, a
// failed grab and a stop from inside the callback).

#include "zv-desktop/steps.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "capture_rig.h"
#include "zv-desktop/hotkey.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Edges;
using platform::Instant;
using platform::KeyCode;
using platform::MouseButton;
using platform::WindowId;
using platform::sim::SimWindowSpec;

// Tests the step recorder in two layers: a table calls step_key_combo directly, and the other
// tests run start_steps_hooks on a simulated desktop. StepsRig places actions on the virtual clock
// with at(), start() adds the end of the script and hands over the callback, and finish() waits,
// stops the recorder and returns what was seen. The callback writes to a Sink that test and worker
// share under its mutex. Scripts have to be complete before start(), because the recorder's own
// waits move the clock from then on.
constexpr std::uint32_t A = platform::kModAlt;
constexpr std::uint32_t C = platform::kModCtrl;
constexpr std::uint32_t S = platform::kModShift;
constexpr std::uint32_t W = platform::kModWin;

TEST(StepKeyCombo, KeyFilterTable) {
    struct Case {
        const char* name;
        std::uint32_t mods;
        KeyCode key;
        // AltGr shows up in the modifiers as Ctrl plus Alt, so this flag is what tells a typed
        // character from a real Ctrl+Alt shortcut.
        bool altgr;
        std::optional<std::string> want;
    };
    // An empty result means the key press makes no step. Function key codes are consecutive: with
    // F5 at 0x74, F24 is 0x74 + 19 = 0x87. 0xBA lies past that range, so it needs a modifier such
    // as Ctrl to count, while Shift is not enough for a key like Backspace.
    const Case kCases[] = {
        {"plain letter", 0, 'A', false, std::nullopt},
        {"shift letter", S, 'A', false, std::nullopt},
        {"plain digit", 0, '5', false, std::nullopt},
        {"ctrl shift letter", C | S, 'A', false, "Ctrl+Shift+A"},
        {"ctrl alt shift win order", W | S | A | C, 'S', false, "Ctrl+Alt+Shift+Win+S"},
        {"f5 alone", 0, 0x74, false, "F5"},
        {"f24 alone", 0, 0x87, false, "F24"},
        {"enter alone", 0, platform::kKeyEnter, false, "Enter"},
        {"escape alone", 0, platform::kKeyEscape, false, "Escape"},
        {"delete alone", 0, platform::kKeyDelete, false, "Delete"},
        {"shift alone", S, platform::kKeyShift, false, std::nullopt},
        {"left ctrl alone", C, platform::kKeyLeftControl, false, std::nullopt},
        {"right alt alone", A, platform::kKeyRightAlt, false, std::nullopt},
        {"win alone", W, platform::kKeyLeftWin, false, std::nullopt},
        {"alt tab", A, platform::kKeyTab, false, std::nullopt},
        {"win tab", W, platform::kKeyTab, false, std::nullopt},
        {"alt shift tab", A | S, platform::kKeyTab, false, std::nullopt},
        {"ctrl tab", C, platform::kKeyTab, false, "Ctrl+Tab"},
        {"alt f4", A, 0x73, false, "Alt+F4"},
        {"altgr letter", C | A, 'Q', true, std::nullopt},
        {"altgr oem key", C | A, 219, true, std::nullopt},
        {"altgr with win", C | A | W, 'Q', true, "Ctrl+Alt+Win+Q"},
        {"altgr on a non-character key", C | A, 0x74, true, "Ctrl+Alt+F5"},
        {"shift alone is not enough", S, platform::kKeyBackspace, false, std::nullopt},
        {"key above f24 alone", 0, 0xBA, false, std::nullopt},
        {"key above f24 with ctrl", C, 0xBA, false, "Ctrl+" + key_display_name(0xBA)},
    };
    for (const Case& c : kCases) {
        // EXPECT with the row's name lets the remaining rows run after a mismatch and says which
        // one failed.
        EXPECT_EQ(step_key_combo(c.mods, c.key, c.altgr), c.want) << c.name;
    }
}

// What the callback saw, in order.
struct Seen {
    // Left unscoped so that tests can write Seen::Step in a braced list and have the vector's type
    // deduced.
    enum Kind { Step, Double, Stopped };
    Kind kind;
    // For a Step this is its own number; for a Double it is the number of the step that turned
    // into a double click. Stopped leaves it at 0.
    std::uint32_t index = 0;
    bool limit = false;
    GrabAction action;
    core::Point point;
    // Holds 0 or 1 as in StepGrab. A key step has 0, so read point only when this is 1.
    std::uint32_t has_point = 0;
    std::string title;
    std::string app;
    core::Rect monitor;
    std::uint32_t width = 0;
};

// What the callback fills. The worker holds it too: after a stop from inside the callback the
// worker is no longer waited for and may still be leaving the callback when the test ends.
struct Sink {
    // Guards seen, script_done and stopped, which the worker, the thread that moves the clock and
    // the test all touch.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Seen> seen;
    bool script_done = false;
    bool stopped = false;
    // Read by the callback without the mutex, so it has to be set before start().
    std::function<void(const StepEvent&)> on_event;
};

struct StepsRig : test::CaptureRig {
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    // These references bind while the rig is being built, so sink has to stay declared above them.
    // The callback captures the shared pointer instead, because a reference into the rig could
    // outlive it.
    std::mutex& lock = sink->lock;
    std::condition_variable& cv = sink->cv;
    std::vector<Seen>& seen = sink->seen;
    bool& script_done = sink->script_done;
    bool& stopped = sink->stopped;
    // Taken once at construction, so all offsets of a script count from the same instant.
    Instant base = clock.now();
    WindowId editor;
    WindowId other;
    WindowId ours;
    std::unique_ptr<StepHooks> hooks;
    std::function<void(const StepEvent&)>& on_event = sink->on_event;

    StepsRig() {
        // Edges are left, top, right and bottom, so the second monitor is 3200 - 1920 = 1280 wide
        // and 720 high and touches the first one's right side.
        desktop.set_monitors({test::sim_monitor("DP-1", Edges{0, 0, 1920, 1080}, 96, true),
                              test::sim_monitor("DP-2", Edges{1920, 0, 3200, 720}, 120)});
        // The number and path are those of the "Zarvelle" window below, which is what makes that
        // window count as our own.
        desktop.set_own_process(42, "/opt/zarvelle/zarvelle");
        editor = desktop.add_window(SimWindowSpec{.title = "Notes",
                                                  .exe_path = "/usr/bin/editor",
                                                  .class_name = "Editor",
                                                  .pid = 2000,
                                                  .frame = Edges{0, 0, 1000, 800}});
        other = desktop.add_window(SimWindowSpec{.title = "Mail",
                                                 .exe_path = "/usr/bin/mail",
                                                 .class_name = "Mail",
                                                 .pid = 3000,
                                                 .frame = Edges{2000, 100, 3000, 600}});
        ours = desktop.add_window(SimWindowSpec{.title = "Zarvelle",
                                                .exe_path = "/opt/zarvelle/zarvelle",
                                                .class_name = "Zarvelle",
                                                .pid = 42,
                                                .frame = Edges{1200, 0, 1600, 400}});
        // Scripts start with the editor in front, so key steps carry the title "Notes" until a
        // script switches windows.
        desktop.set_foreground(editor);
    }
    // Ends the hooks while the base class's desktop, clock and fonts, from which the environment
    // was built, still exist.
    ~StepsRig() { hooks.reset(); }

    StepsEnv steps_env() {
        // One object fills five places of the environment, so scripted input and the window state
        // the recorder reads afterwards belong to the same simulation.
        return StepsEnv{desktop, desktop, desktop, desktop, desktop, clock, fonts};
    }

    // Runs `action` at `ms` after the start of the script.
    void at(int ms, std::function<void()> action) {
        // Offsets do not add up: actions at 100 and 300 lie 200 ms apart.
        clock.at(base + std::chrono::milliseconds(ms), std::move(action));
    }
    // Call this last, after the at() calls. The end of the script at 60 s leaves plenty of room
    // after the latest scripted action, at 20 s, for delayed window steps to arrive.
    void start(StepHookOptions options = {}) {
        // The end of the script; the hook thread's waits carry the clock there.
        clock.at(base + 60s, [sink = sink] {
            std::lock_guard g(sink->lock);
            sink->script_done = true;
            sink->cv.notify_all();
        });
        auto callback =
            std::make_shared<const std::function<void(StepEvent)>>([sink = sink](StepEvent e) {
                // Runs before the mutex is taken, so a hook may stop the recorder from here
                // without blocking a test that needs the mutex.
                if (sink->on_event) sink->on_event(e);
                std::lock_guard g(sink->lock);
                auto& seen = sink->seen;
                if (auto* grab = std::get_if<StepGrab>(&e)) {
                    seen.push_back(Seen{.kind = Seen::Step,
                                        .index = grab->index,
                                        .action = grab->action,
                                        .point = grab->point,
                                        .has_point = grab->has_point,
                                        .title = grab->title,
                                        .app = grab->app,
                                        .monitor = grab->monitor,
                                        .width = grab->image.width});
                } else if (auto* d = std::get_if<StepDoubleClick>(&e)) {
                    seen.push_back(Seen{.kind = Seen::Double, .index = d->index});
                } else {
                    // Whatever is neither a grab nor a double click has to be StepStopped;
                    // std::get would throw if the event held anything else.
                    seen.push_back(
                        Seen{.kind = Seen::Stopped, .limit = std::get<StepStopped>(e).limit});
                    // Set under the same lock as the push, so a test woken by this flag finds the
                    // Stopped entry already in the list.
                    sink->stopped = true;
                }
                sink->cv.notify_all();
            });
        auto started = start_steps_hooks(steps_env(), std::move(options), callback);
        // ASSERT leaves only start(), not the test that called it; hooks then stays null.
        ASSERT_TRUE(started) << started.error().text;
        hooks = std::move(*started);
    }
    // Waits for the end of the script (or the recorder's own end), stops, and answers everything
    // the callback saw.
    std::vector<Seen> finish() {
        {
            std::unique_lock g(lock);
            // Either flag ends the wait: a recorder that stops by itself need not reach the end of
            // the script.
            cv.wait(g, [&] { return script_done || stopped; });
        }
        // The block above has released the mutex by now. The callback needs it to hand over the
        // last events during the stop, so holding it here could block both sides.
        if (hooks) stop_steps_hooks(*hooks);
        std::lock_guard g(lock);
        // The copy is made under the lock. Tests expect Stopped as its last entry, which relies on
        // a stop from outside the callback waiting for the worker.
        return seen;
    }
    // Reduces the events to their order, so a test can compare the whole sequence before it looks
    // at single fields.
    static std::vector<Seen::Kind> kinds(const std::vector<Seen>& s) {
        std::vector<Seen::Kind> out;
        for (const Seen& e : s) out.push_back(e.kind);
        return out;
    }
};

TEST(StepRecorder, ClicksKeysAndWindowChangesBecomeSteps) {
    StepsRig rig;
    rig.at(100, [&] { rig.desktop.click({500, 300}); });
    // The editor is still in front here, so this step gets the title "Notes" and, coming from the
    // keyboard, no point.
    rig.at(200, [&] { rig.desktop.press_combo(C | S, 'S'); });
    rig.at(300, [&] { rig.desktop.tap('X'); });  // plain typing
    // A switch long after the last input is a window step.
    rig.at(5000, [&] { rig.desktop.set_foreground(rig.other); });
    // A click on the other monitor; the focus change it causes is no step of its own.
    rig.at(9000, [&] { rig.desktop.click({2100, 200}, MouseButton::Right); });
    // Only 100 ms after the click, so this switch falls inside the quiet time. The one at 5000 ms
    // came 4700 ms after the last key and therefore counts.
    rig.at(9100, [&] { rig.desktop.set_foreground(rig.editor); });
    rig.start();
    const auto seen = rig.finish();
    // ASSERT, because the checks below index seen[0] to seen[4] and would read past the end of a
    // shorter list.
    ASSERT_EQ(StepsRig::kinds(seen),
              (std::vector{Seen::Step, Seen::Step, Seen::Step, Seen::Step, Seen::Stopped}));
    EXPECT_EQ(seen[0].action, (GrabAction{.kind = GrabAction::Kind::Click}));
    EXPECT_EQ(seen[0].has_point, 1u);
    EXPECT_EQ(seen[0].point, (core::Point{500, 300}));
    EXPECT_EQ(seen[0].title, "Notes");
    // The expected name is the last part of the program's path, not the window class, which is
    // spelled "Editor".
    EXPECT_EQ(seen[0].app, "editor");
    EXPECT_EQ(seen[0].monitor, (core::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(seen[1].action, (GrabAction{.kind = GrabAction::Kind::Key, .combo = "Ctrl+Shift+S"}));
    EXPECT_EQ(seen[1].has_point, 0u);
    EXPECT_EQ(seen[1].title, "Notes");
    EXPECT_EQ(seen[2].action, (GrabAction{.kind = GrabAction::Kind::Window}));
    EXPECT_EQ(seen[2].title, "Mail");
    // The monitor grabbed is the one the Mail window lies on. It is given here as position and
    // size, whereas the rig set it up as edges.
    EXPECT_EQ(seen[2].monitor, (core::Rect{1920, 0, 1280, 720}));
    EXPECT_EQ(seen[3].action,
              (GrabAction{.kind = GrabAction::Kind::Click, .button = ClickButton::Right}));
    // The point is relative to the grabbed monitor.
    EXPECT_EQ(seen[3].point, (core::Point{180, 200}));
    // The image is as wide as the second monitor, so the grab covers that monitor and not the
    // whole desktop.
    EXPECT_EQ(seen[3].width, 1280u);
    // Numbers have no gaps: the plain 'X' and the switch at 9100 ms did not use one up.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i].index, i);
    // finish() ended this recording, not the step limit.
    EXPECT_FALSE(seen[4].limit);
}

// The rows fix the limits: less than 450 ms, at most 6 px on each axis, and the same button. The
// axes are judged separately: (6, -6) counts although the straight distance is about 8.5 px, while
// (7, 0) does not.
TEST(StepRecorder, DoubleClickThresholds) {
    struct Case {
        const char* name;
        // Virtual time makes the gap exact, so 449 and 450 ms can be told apart reliably.
        int gap_ms;
        std::int32_t dx;
        std::int32_t dy;
        MouseButton second;
        bool dbl;
    };
    const Case kCases[] = {
        {"300 ms and 4 px apart", 300, 4, 0, MouseButton::Left, true},
        {"449 ms, 6 px each way", 449, 6, -6, MouseButton::Left, true},
        {"450 ms apart", 450, 0, 0, MouseButton::Left, false},
        {"500 ms apart", 500, 0, 0, MouseButton::Left, false},
        {"7 px apart", 100, 7, 0, MouseButton::Left, false},
        {"7 px down", 100, 0, 7, MouseButton::Left, false},
        {"left then right", 100, 0, 0, MouseButton::Right, false},
    };
    for (const Case& c : kCases) {
        // A new rig for each row keeps the last click of one row from pairing with the first click
        // of the next.
        StepsRig rig;
        rig.at(100, [&] { rig.desktop.click({400, 400}); });
        rig.at(100 + c.gap_ms, [&] { rig.desktop.click({400 + c.dx, 400 + c.dy}, c.second); });
        rig.start();
        const auto seen = rig.finish();
        if (c.dbl) {
            ASSERT_EQ(StepsRig::kinds(seen), (std::vector{Seen::Step, Seen::Double, Seen::Stopped}))
                << c.name;
            // A double click brings no step of its own; it points back to step 0, which was
            // already reported at the first press.
            EXPECT_EQ(seen[1].index, 0u) << c.name;
        } else {
            EXPECT_EQ(StepsRig::kinds(seen), (std::vector{Seen::Step, Seen::Step, Seen::Stopped}))
                << c.name;
        }
    }
}

// The presses are 200 ms apart. The third one reports step 0 again instead of opening a new step,
// so a receiver has to accept more than one double click event for the same step.
TEST(StepRecorder, ThirdQuickPressIsAnotherDoubleClick) {
    StepsRig rig;
    rig.at(100, [&] { rig.desktop.click({400, 400}); });
    rig.at(300, [&] { rig.desktop.click({400, 400}); });
    rig.at(500, [&] { rig.desktop.click({400, 400}); });
    rig.start();
    EXPECT_EQ(StepsRig::kinds(rig.finish()),
              (std::vector{Seen::Step, Seen::Double, Seen::Double, Seen::Stopped}));
}

TEST(StepRecorder, InputThatIsNoStep) {
    struct Case {
        const char* name;
        // The inner actions keep a reference to the rig and run later, on the virtual clock. That
        // works because the rig lives until finish() has returned for its row.
        std::function<void(StepsRig&)> script;
        std::vector<std::string> want;
        // Placed last so that rows which need no special options can leave it out.
        StepHookOptions options;
    };
    // Every script ends with the editor brought back (a window step when it was not in front)
    // and one real shortcut, which shows the recorder was listening all along.
    const std::vector<std::string> only_end = {"Ctrl+P"};
    // For rows that leave another window in front, so that the editor's return at 19 s is a step.
    const std::vector<std::string> back_and_end = {"window:Notes", "Ctrl+P"};
    // clang-format off
    const Case kCases[] = {
        {"a click on our own window",
         [](StepsRig& r) { r.at(100, [&r] { r.desktop.click({1300, 100}); }); }, back_and_end},
        {"keys while our window is in front",
         [](StepsRig& r) {
             // Both calls share one action, so our window is already in front when the shortcut
             // arrives.
             r.at(100, [&r] {
                 r.desktop.set_foreground(r.ours);
                 r.desktop.press_combo(C, 'S');
             });
         },
         back_and_end},
        {"injected click and keys",
         [](StepsRig& r) {
             r.at(100, [&r] {
                 r.desktop.set_injecting(true);
                 r.desktop.click({500, 300});
                 r.desktop.press_combo(C, 'S');
                 r.desktop.tap(platform::kKeyEnter);
                 // Has to be switched off again, or the closing Ctrl+P would count as injected and
                 // be dropped too.
                 r.desktop.set_injecting(false);
             });
         },
         only_end},
        {"the toggle hotkey in another letter case",
         [](StepsRig& r) { r.at(100, [&r] { r.desktop.press_combo(C | A, '9'); }); }, only_end,
         StepHookOptions{.hotkey = "ctrl+ALT+9"}},
        {"altgr characters",
         [](StepsRig& r) {
             r.at(100, [&r] {
                 // Plays AltGr the way Windows delivers it, as left Ctrl followed by right Alt. By
                 // its modifiers alone the 'Q' would look like the shortcut Ctrl+Alt+Q.
                 r.desktop.press_key(platform::kKeyLeftControl);
                 r.desktop.press_key(platform::kKeyRightAlt);
                 r.desktop.tap('Q');
                 r.desktop.release_key(platform::kKeyRightAlt);
                 r.desktop.release_key(platform::kKeyLeftControl);
             });
         },
         only_end},
        {"alt tab",
         [](StepsRig& r) { r.at(100, [&r] { r.desktop.press_combo(A, platform::kKeyTab); }); },
         only_end},
        {"a window switch right after input",
         [](StepsRig& r) {
             // This shortcut is a step itself and starts the quiet time. The switch 100 ms later
             // is dropped, so "window:Mail" is missing from the expected list, but the return to
             // the editor 16 s later is not.
             r.at(3000, [&r] { r.desktop.press_combo(C, 'K'); });
             r.at(3100, [&r] { r.desktop.set_foreground(r.other); });
         },
         {"Ctrl+K", "window:Notes", "Ctrl+P"}},
    };
    // clang-format on
    for (const Case& c : kCases) {
        StepsRig rig;
        c.script(rig);
        rig.at(19000, [&] { rig.desktop.set_foreground(rig.editor); });
        rig.at(20000, [&] { rig.desktop.press_combo(C, 'P'); });
        rig.start(c.options);
        const auto seen = rig.finish();
        std::vector<std::string> steps;
        for (const Seen& s : seen) {
            // Double clicks and the final Stopped are left out; only steps are compared.
            if (s.kind != Seen::Step) continue;
            switch (s.action.kind) {
                case GrabAction::Kind::Key:
                    steps.push_back(s.action.combo);
                    break;
                case GrabAction::Kind::Window:
                    steps.push_back("window:" + s.title);
                    break;
                case GrabAction::Kind::Click:
                    // No row expects a click, so one that slips through shows up in the failure
                    // message as this word.
                    steps.push_back("click");
                    break;
            }
        }
        EXPECT_EQ(steps, c.want) << c.name;
    }
}

TEST(StepRecorder, OwnWindowClicksDoNotResetTheQuietTime) {
    StepsRig rig;
    // Both actions happen at the same instant. If the ignored click counted as input, the switch
    // would come 0 ms after it and be dropped as part of the quiet time.
    rig.at(3000, [&] {
        rig.desktop.click({1300, 100});  // ours: ignored, and makes our window the foreground
        rig.desktop.set_foreground(rig.other);
    });
    rig.start();
    const auto seen = rig.finish();
    ASSERT_EQ(StepsRig::kinds(seen), (std::vector{Seen::Step, Seen::Stopped}));
    EXPECT_EQ(seen[0].action.kind, GrabAction::Kind::Window);
    EXPECT_EQ(seen[0].title, "Mail");
}

TEST(StepRecorder, InjectedInputCountsWhenAccepted) {
    StepsRig rig;
    rig.at(100, [&] {
        rig.desktop.set_injecting(true);
        rig.desktop.click({500, 300});
        rig.desktop.press_combo(C, 'S');
    });
    // The script has the same click and a shortcut like the injected row of InputThatIsNoStep;
    // this option alone turns them into two steps.
    rig.start(StepHookOptions{.accept_injected = true});
    EXPECT_EQ(StepsRig::kinds(rig.finish()), (std::vector{Seen::Step, Seen::Step, Seen::Stopped}));
}

TEST(StepRecorder, TheLimitStopsTheRecorderAfterItsLastStep) {
    StepsRig rig;
    for (int i = 0; i < 6; ++i) {
        // The clicks are 1000 ms and 50 px apart, so none pairs into a double click. The limit of
        // 3 is reached by the click at 2100 ms, and the three later ones must leave no trace.
        rig.at(100 + i * 1000, [&rig, i] { rig.desktop.click({100 + i * 50, 100}); });
    }
    rig.start(StepHookOptions{.limit = 3});
    {
        std::unique_lock g(rig.lock);
        // Waits for stopped alone. finish() would also accept the end of the script, and its own
        // stop could hide a recorder that failed to end at the limit.
        rig.cv.wait(g, [&] { return rig.stopped; });
    }
    const auto seen = rig.finish();
    ASSERT_EQ(StepsRig::kinds(seen),
              (std::vector{Seen::Step, Seen::Step, Seen::Step, Seen::Stopped}));
    // Tells a recording that ran into its limit from one that was stopped from outside.
    EXPECT_TRUE(seen[3].limit);
    EXPECT_FALSE(rig.hooks->hook_thread_alive());
    // The guard is free again: a new recording can start.
    EXPECT_EQ(steps_hook_thread_id().load(), 0u);
}

TEST(StepRecorder, FailedGrabDropsTheStepAndItsDoubleClick) {
    StepsRig rig;
    // Fails the grabs from the first click on. The second click, 200 ms later, would normally be a
    // double click of step 0, but that step was never handed over, so an event naming it must not
    // appear either.
    rig.desktop.set_grab_failure(platform::GrabFailure{});
    rig.at(100, [&] { rig.desktop.click({400, 400}); });
    rig.at(300, [&] { rig.desktop.click({400, 400}); });
    rig.start();
    EXPECT_EQ(StepsRig::kinds(rig.finish()), (std::vector{Seen::Stopped}));
}

TEST(StepRecorder, StopFromInsideTheCallback) {
    StepsRig rig;
    // This stop runs on the worker, which cannot wait for its own end. The test therefore waits
    // for the Stopped event below instead of relying on finish().
    rig.on_event = [&](const StepEvent& e) {
        if (std::holds_alternative<StepGrab>(e)) stop_steps_hooks(*rig.hooks);
    };
    rig.at(100, [&] { rig.desktop.click({400, 400}); });
    rig.at(2000, [&] { rig.desktop.click({600, 400}); });
    rig.start();
    {
        std::unique_lock g(rig.lock);
        rig.cv.wait(g, [&] { return rig.stopped; });
    }
    // Still needed after the wait, since the worker may not have left the callback yet.
    std::lock_guard g(rig.lock);
    // Steps already queued when the stop came are still handed over; Stopped comes last.
    ASSERT_GE(rig.seen.size(), 2u);
    EXPECT_EQ(rig.seen.front().kind, Seen::Step);
    EXPECT_EQ(rig.seen.back().kind, Seen::Stopped);
    // A stop asked for by the callback is reported like any other stop, not as the limit.
    EXPECT_FALSE(rig.seen.back().limit);
    EXPECT_EQ(steps_hook_thread_id().load(), 0u);
}

TEST(StepRecorder, OneRecorderAtATimeAndNoMonitorStillRecords) {
    StepsRig rig;
    rig.desktop.set_monitors({});
    rig.at(100, [&] { rig.desktop.press_combo(C, 'S'); });
    rig.start();
    // Started while the first recorder is running; the refusal must leave that one untouched,
    // which the last check of this test shows.
    auto second =
        start_steps_hooks(rig.steps_env(), {},
                          std::make_shared<const std::function<void(StepEvent)>>([](StepEvent) {}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "step recorder already running");
    // Without a monitor nothing can be grabbed, but the recorder runs and stops as usual.
    EXPECT_TRUE(rig.desktop.surfaces_list().empty());
    // The Ctrl+S at 100 ms passes the key filter but has no picture to go with it, so only Stopped
    // is left.
    EXPECT_EQ(StepsRig::kinds(rig.finish()), (std::vector{Seen::Stopped}));
}

TEST(StepRecorder, HooksThatCannotBeInstalledFailTheStart) {
    StepsRig rig;
    rig.desktop.set_hook_failure(5);
    // Calls start_steps_hooks directly, because StepsRig::start() asserts that the start succeeds.
    auto started =
        start_steps_hooks(rig.steps_env(), {},
                          std::make_shared<const std::function<void(StepEvent)>>([](StepEvent) {}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "step recorder: input hooks could not be installed");
    // A failed start must leave nothing behind: no hook, no surface and no thread id, which would
    // make the next start look like a second recorder.
    EXPECT_EQ(rig.desktop.installed_hooks(), 0u);
    EXPECT_TRUE(rig.desktop.surfaces_list().empty());
    EXPECT_EQ(steps_hook_thread_id().load(), 0u);
}

TEST(StepRecorder, TheBubbleLastsAsLongAsTheRecording) {
    StepsRig rig;
    std::optional<WindowId> bubble;
    rig.at(100, [&] {
        const auto list = rig.desktop.surfaces_list();
        // With an empty list bubble stays unset and the assertion after the recording reports it,
        // instead of front() being called on nothing.
        if (!list.empty()) bubble = list.front();
        rig.desktop.click({400, 400});
    });
    rig.at(2000, [&] { rig.desktop.click({800, 400}); });
    rig.start(StepHookOptions{.bubble_text = "Recording steps"});
    rig.finish();
    // The bubble is gone with the recording; its last number was the step count.
    ASSERT_TRUE(bubble);
    EXPECT_FALSE(rig.desktop.surface(*bubble));
}

}  // namespace
}  // namespace zv::desktop
