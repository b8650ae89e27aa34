#pragma once
// The core step recorder. It watches the user's clicks, key shortcuts and foreground-window
// changes on the whole desktop, decides which of them are steps, and for each step grabs the
// monitor concerned with the window that got the input. Two threads do the work:
//
// - "zv-steps-hooks" installs the global input hooks (their events arrive on its own queue), owns
//   the count bubble at the top right of the primary monitor, keeps the double-click and the
//   window-change state, and decides what is a step. It never grabs the screen, so the desktop's
//   input is never held up.
// - "zv-steps-worker" takes the steps in order over a channel, looks the window up, grabs the
//   monitor and hands each `StepGrab` to the application's callback. Every event of one
//   recording reaches the callback on this thread, in order, and `Stopped` is always the last.
//
// Dropping the `StepHooks` handle ends the recording and waits for both threads; it may be
// dropped (or stopped) from inside the callback, where the wait for the worker itself is skipped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/input_hooks.h"
#include "platform/processes.h"
#include "platform/surfaces.h"
#include "platform/windows.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-desktop/overlay_fonts.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

inline constexpr std::string_view kStepsHookThreadName = "zv-steps-hooks";
inline constexpr std::string_view kStepsWorkerThreadName = "zv-steps-worker";
// The variable that turns the recorder's trace lines on (any value, even empty).
inline constexpr std::string_view kStepsTraceVariable = "ZV_STEPS_TRACE";
// The foreground window is looked at this often.
inline constexpr std::chrono::milliseconds kStepWindowPoll{400};
// A foreground change within this time of the last input is that input's consequence.
inline constexpr std::chrono::milliseconds kStepQuietTime{900};
// A second press of the same button within this time and distance completes a double click.
inline constexpr std::chrono::milliseconds kStepDoubleClickTime{450};
inline constexpr std::int32_t kStepDoubleClickDistance = 6;
// A newly activated window is given this long to draw itself before it is grabbed.
inline constexpr std::chrono::milliseconds kStepWindowSettle{250};

enum class ClickButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

struct StepHookOptions {
    std::string bubble_text;
    // The binding of the recorder's own toggle hotkey: its presses are never steps.
    std::optional<std::string> hotkey;
    // The recorder stops itself once this many steps were handed over.
    std::uint32_t limit = 100;
    // Takes synthesised input (flagged injected by the hooks) as the user's own. Off for users,
    // whose input is never synthesised; a desktop driven by a test tool has nothing else.
    bool accept_injected = false;
};

// What a captured step shows the user doing.
struct GrabAction {
    enum class Kind : std::uint8_t { Click, Key, Window };
    Kind kind = Kind::Click;
    ClickButton button = ClickButton::Left;  // Click
    std::string combo;                       // Key
    bool operator==(const GrabAction&) const = default;
};

struct StepGrab {
    core::Image image;  // the whole monitor
    std::string title;  // of the step's window
    std::string app;    // the executable's file name
    std::string class_name;
    GrabAction action;
    core::Rect monitor;  // the grabbed monitor in virtual-screen coordinates
    std::uint32_t has_point = 0;
    core::Point point;  // the click point relative to the image (has_point 1)
    std::uint32_t index = 0;
    std::uint32_t dpi = 96;
};

struct StepDoubleClick {
    std::uint32_t index = 0;  // the click step that was the first press
};
struct StepStopped {
    bool limit = false;  // true: the step limit was reached
};
using StepEvent = std::variant<StepGrab, StepDoubleClick, StepStopped>;
using StepCallback = std::shared_ptr<const std::function<void(StepEvent)>>;

// What the recorder runs against; every reference must outlive the recording.
struct StepsEnv {
    platform::Display& display;
    platform::Windows& windows;
    platform::Processes& processes;
    platform::InputHooks& hooks;
    platform::Surfaces& surfaces;
    platform::Clock& clock;
    FontSource fonts;  // empty: the window fonts
};

// The combination text of a key press when it is a step ("Ctrl+Shift+S", "F5", "Enter"), none
// when it is not: plain typing, a modifier alone, AltGr characters, Alt+Tab and Win+Tab.
std::optional<std::string> step_key_combo(std::uint32_t modifiers, platform::KeyCode key,
                                          bool altgr);

// The top-level window under a point, frontmost first, among the visible ones that take the
// mouse; none over the bare desktop.
std::optional<platform::WindowId> window_from_point(platform::Windows& windows, core::Point p);

// The process-wide recorder guard: 0 idle, all ones starting, else the running hook thread's
// number.
std::atomic<std::uint32_t>& steps_hook_thread_id();

// Writes "[steps] <text>" to the standard error stream when ZV_STEPS_TRACE is set.
void steps_trace(std::string_view text);

struct StepsShared;

class StepHooks {
public:
    ~StepHooks();
    StepHooks(const StepHooks&) = delete;
    StepHooks& operator=(const StepHooks&) = delete;
    // True until the hook thread has ended (stopped, or the limit reached).
    bool hook_thread_alive() const;

private:
    friend core::Result<std::unique_ptr<StepHooks>> start_steps_hooks(const StepsEnv& env,
                                                                      StepHookOptions options,
                                                                      StepCallback callback);
    friend void stop_steps_hooks(StepHooks& hooks);
    StepHooks() = default;

    std::shared_ptr<StepsShared> m_shared;
    std::thread m_hook;
    std::thread m_worker;
    // The display's stream of the screen, held while the recorder runs where there is one.
    std::optional<DisplayStream> m_stream;
};

// Starts a recording. Fails with Other "step recorder already running" while another one runs or
// starts, Other "step recorder: input hooks could not be installed" when the hooks cannot be had,
// and Io when a thread cannot be started.
core::Result<std::unique_ptr<StepHooks>> start_steps_hooks(const StepsEnv& env,
                                                           StepHookOptions options,
                                                           StepCallback callback);
// Ends the recording and waits for both threads (skipping a wait on the calling thread). Safe to
// call again and from inside the callback.
void stop_steps_hooks(StepHooks& hooks);

}  // namespace zv::desktop
