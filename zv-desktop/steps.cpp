/*
 * Records user input as a numbered series of screen grabs, using two threads that share one
 * StepsShared. The hook thread installs the mouse and keyboard hooks, filters their events down to
 * steps and sends each as a job; the worker takes jobs in order, grabs a monitor, looks up the
 * window and hands the result to the callback. The worker posts its step count back to the hook
 * thread's queue, where the bubble shows it. A process-wide atomic allows one recorder at a time.
 * Starting waits until the hooks have reported success or failure, and stopping asks the hook
 * thread to quit, which closes the job channel and so ends the worker.
 */
#include "zv-desktop/steps.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/event_queue.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-desktop/countdown.h"
#include "zv-desktop/hotkey.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

using platform::Event;
using platform::EventKind;
using platform::Instant;
using platform::KeyCode;
using platform::WindowId;

namespace {

// Stored in steps_hook_thread_id() between the reservation made by start_steps_hooks and the
// moment the hook thread writes its own number. The value 0 means idle, so two starts at the same
// time cannot both succeed.
constexpr std::uint32_t kStarting = 0xFFFF'FFFF;
// The worker's wake-up to the hook thread: the step count changed.
constexpr std::uint32_t kWakeStepCount = 0x8017;
constexpr std::string_view kAlreadyRunning = "step recorder already running";
constexpr std::string_view kHooksFailed = "step recorder: input hooks could not be installed";
constexpr std::string_view kFailedToStart = "step recorder failed to start";

// Used by step_key_combo to tell text typed with AltGr from a shortcut. Enter, Escape and the
// function keys do not belong here, because they count as steps even with AltGr held.
bool is_character_key(KeyCode key) {
    return key == 32 || (key >= 48 && key <= 57) || (key >= 65 && key <= 90) ||
           (key >= 186 && key <= 192) || (key >= 219 && key <= 223) || key == 226;
}

bool is_modifier_key(KeyCode key) {
    return (key >= 16 && key <= 18) || (key >= 160 && key <= 165) || key == 91 || key == 92;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z only, so bytes of non-ASCII letters must match exactly and the result does
        // not depend on the locale.
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::uint32_t own_thread_number() {
    const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    // Neither value may look like "idle" or "starting".
    return tid == 0 || tid == kStarting ? 1 : tid;
}

// One unit of work from the hook thread to the worker. Which fields count depends on the kind:
// Click uses button and point, Key uses combo, Window uses window, and DoubleClick carries nothing
// because it refers to the step before it.
struct StepJob {
    enum class Kind : std::uint8_t { Click, Key, Window, DoubleClick };
    Kind kind = Kind::Click;
    ClickButton button = ClickButton::Left;
    core::Point point;
    std::string combo;
    WindowId window;
};

bool belongs_to_us(StepsEnv& env, WindowId w) {
    // Ownership is judged by the root window, so a child window counts as ours when its top window
    // does; without a known root the window stands for itself.
    const WindowId root = env.windows.root(w).value_or(w);
    return env.windows.attributes(root).pid == env.processes.own_pid();
}

ClickButton click_button(platform::MouseButton b) {
    switch (b) {
        case platform::MouseButton::Right:
            return ClickButton::Right;
        case platform::MouseButton::Middle:
            return ClickButton::Middle;
        default:
            return ClickButton::Left;
    }
}

}  // namespace

// What the two threads and the handle share; the last of them to go frees it.
struct StepsShared {
    explicit StepsShared(const StepsEnv& e) : env(e), queue(e.clock.make_queue()) {}

    StepsEnv env;
    // The hook thread's queue: the hooks' input, the worker's count and the quit request. The
    // hook thread drops it when it ends (a worker that is not waited for may outlive the
    // clock the queue belongs to); posts after that go nowhere.
    std::mutex queue_lock;
    std::unique_ptr<platform::EventQueue> queue;  // guarded by queue_lock for posts and the drop
    std::atomic<std::uint32_t> count{0};
    std::atomic<bool> hook_done{false};

    // The job channel: one producer (the hook thread), one consumer (the worker).
    std::mutex jobs_lock;
    // Signalled when a job arrives or the channel closes; the worker is the sole waiter.
    std::condition_variable jobs_cv;
    std::deque<StepJob> jobs;  // guarded by jobs_lock
    bool closed = false;       // guarded by jobs_lock

    void send(StepJob job) {
        {
            std::lock_guard lock(jobs_lock);
            // Jobs sent after the close are dropped, so the hook thread may keep sending for a
            // moment after the worker has reached its limit.
            if (closed) return;
            jobs.push_back(std::move(job));
        }
        jobs_cv.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(jobs_lock);
            closed = true;
        }
        jobs_cv.notify_all();
    }
    // The next job in order; none once the channel is closed and drained.
    std::optional<StepJob> receive() {
        // Closing does not lose jobs already queued: the wait also ends on closed, but nullopt is
        // returned only when the deque is empty. Steps seen before a stop are therefore still
        // delivered.
        std::unique_lock lock(jobs_lock);
        jobs_cv.wait(lock, [&] { return closed || !jobs.empty(); });
        if (jobs.empty()) return std::nullopt;
        StepJob job = std::move(jobs.front());
        jobs.pop_front();
        return job;
    }
    // Closes and empties the channel in one locked step, so no job can slip in between. It wakes
    // nobody, because the worker, the channel's one consumer, is itself the caller.
    void discard_jobs() {
        std::lock_guard lock(jobs_lock);
        closed = true;
        jobs.clear();
    }
    void post(Event e) {
        std::lock_guard lock(queue_lock);
        if (queue) queue->post(e);
    }
    void quit_hook_thread() { post(Event{.kind = EventKind::Quit}); }
    void drop_queue() {
        // Declared before the lock so that it is destroyed after it: the queue's destructor runs
        // with queue_lock already released, and a concurrent post finds a null pointer instead of
        // waiting.
        std::unique_ptr<platform::EventQueue> gone;
        std::lock_guard lock(queue_lock);
        gone = std::move(queue);
    }
};

// Decides whether a key press is a step and gives its text, or nullopt. Plain typing is left out,
// and Shift alone does not make a shortcut: Shift with key 65 gives nothing, Ctrl with key 65
// gives a combo. The order of the tests matters, since the AltGr and modifier tests must come
// before the ranges that would accept those keys.
std::optional<std::string> step_key_combo(std::uint32_t modifiers, KeyCode key, bool altgr) {
    const bool alt = modifiers & platform::kModAlt;
    const bool ctrl = modifiers & platform::kModCtrl;
    const bool win = modifiers & platform::kModWin;
    const auto text = [&] { return format_key_combo(modifiers, key); };
    if (altgr && !win && is_character_key(key)) return std::nullopt;
    if (is_modifier_key(key)) return std::nullopt;
    if (key == platform::kKeyEnter || key == platform::kKeyEscape || key == platform::kKeyDelete) {
        return text();
    }
    if (key < platform::kKeyF1) {
        if (!(alt || ctrl || win)) return std::nullopt;
        // Alt+Tab and Win+Tab switch windows and are not steps themselves; the window that comes
        // to the front can still become a Window step. Ctrl+Tab does count.
        if (key == platform::kKeyTab && (alt || win)) return std::nullopt;
        return text();
    }
    // Function keys count without a modifier, from F1 up to 23 codes above it. Keys beyond that
    // range need Alt, Ctrl or Win.
    if (key <= platform::kKeyF1 + 23) return text();
    if (alt || ctrl || win) return text();
    return std::nullopt;
}

std::optional<WindowId> window_from_point(platform::Windows& windows, core::Point p) {
    // The first window that contains the point wins, so where windows overlap the order of
    // top_level() decides. Hidden, minimised, click-through and cloaked windows are passed over
    // because the user cannot have aimed at them; an unknown cloaked state counts as not cloaked.
    for (const WindowId w : windows.top_level()) {
        const platform::WindowAttributes a = windows.attributes(w);
        if (!a.visible || a.minimised || a.click_through || a.cloaked.value_or(false)) continue;
        auto edges = windows.window_rect(w);
        if (!edges) edges = windows.frame_bounds(w);
        if (!edges) continue;
        if (platform::to_rect(*edges).contains(p)) return w;
    }
    return std::nullopt;
}

// Process-wide state of the recorder: 0 when idle, kStarting during a start, otherwise the hook
// thread's number. It goes back to 0 only when the hook thread has finished or could not be
// created.
std::atomic<std::uint32_t>& steps_hook_thread_id() {
    static std::atomic<std::uint32_t> id{0};
    return id;
}

void steps_trace(std::string_view text) {
    if (std::getenv(std::string(kStepsTraceVariable).c_str()) == nullptr) return;
    const std::string line = fmt::format("[steps] {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

// The last click that was not on our own windows, kept to recognise a double click.
struct PreviousClick {
    ClickButton button = ClickButton::Left;
    core::Point point;
    Instant at;
};

// The hook thread: installs the hooks, reports how that went, then decides what is a step until
// it is asked to quit.
void steps_hook_thread(std::shared_ptr<StepsShared> shared, StepHookOptions options,
                       std::promise<std::optional<std::string>> report) {
    pthread_setname_np(pthread_self(), std::string(kStepsHookThreadName).c_str());
    StepsEnv& env = shared->env;
    // This reference is used without queue_lock. That holds because this thread alone drops the
    // queue, in finish, after its last wait.
    platform::EventQueue& queue = *shared->queue;
    steps_hook_thread_id().store(own_thread_number());

    // The bubble is given this thread's queue, which is why finish closes the bubble before it
    // drops the queue.
    const CountdownEnv bubble_env{env.display, env.surfaces, env.clock, queue, env.fonts};
    std::unique_ptr<Bubble> bubble;
    {
        const std::vector<Monitor> monitors = list_monitors(env.display);
        const Monitor* primary = nullptr;
        for (const Monitor& m : monitors) {
            if (m.primary) {
                primary = &m;
                break;
            }
        }
        // Without a monitor marked primary the first one is used; with no monitor at all there is
        // no bubble, and recording goes on without it.
        if (!primary && !monitors.empty()) primary = &monitors.front();
        if (primary) {
            bubble = show_bubble(bubble_env, primary->work, primary->dpi, 0, options.bubble_text);
            steps_trace("bubble shown");
        }
    }

    const auto mouse = env.hooks.install(platform::HookKind::Mouse, queue);
    const auto keyboard =
        mouse ? env.hooks.install(platform::HookKind::Keyboard, queue) : decltype(mouse){};
    // The teardown shared by the failure path and the normal end. Closing the channel lets the
    // worker drain it and stop. The thread id is cleared last, so a new recorder cannot start
    // until the bubble, channel and queue of this one are done with.
    const auto finish = [&] {
        close_bubble(bubble);
        steps_trace("hook thread done");
        shared->close();
        shared->drop_queue();
        shared->hook_done.store(true);
        steps_hook_thread_id().store(0);
    };
    if (!mouse || !keyboard) {
        core::log_error(core::log_target::kWinSteps, "step recorder: hooks failed");
        if (mouse) env.hooks.remove(*mouse);
        report.set_value(std::string(kHooksFailed));
        finish();
        return;
    }
    steps_trace("hooks installed");
    report.set_value(std::nullopt);

    platform::Clock& clock = env.clock;
    Instant next_tick = clock.now() + kStepWindowPoll;
    std::optional<WindowId> remembered = env.windows.foreground();
    Instant last_input = clock.now();
    std::optional<PreviousClick> previous;
    // The keys held, as this thread's queue has seen them go down and up: the key state at the
    // moment of each press, whenever the press is handled.
    std::set<KeyCode> held;

    const auto accepted = [&](const Event& e) { return !e.injected || options.accept_injected; };

    for (;;) {
        const std::optional<Event> ev = queue.wait(next_tick);
        if (!ev) {
            // The foreground window is looked at on every tick.
            const Instant now = clock.now();
            next_tick = now + kStepWindowPoll;
            const std::optional<WindowId> current = env.windows.foreground();
            const std::optional<WindowId> before = remembered;
            // Updated before the tests below, so a window change that follows input closely is
            // used up here and not reported on a later tick once things are quiet.
            remembered = current;
            if (!current || current == before || belongs_to_us(env, *current)) continue;
            // A window that appears soon after a recorded click or key is taken as its result and
            // makes no step. Plain typing does not touch last_input, so it does not hold back
            // Window steps.
            if (now - last_input > kStepQuietTime) {
                last_input = now;
                shared->send(StepJob{.kind = StepJob::Kind::Window, .window = *current});
            }
            continue;
        }
        if (ev->kind == EventKind::Quit) break;
        if (ev->kind == EventKind::HookMouseDown) {
            if (!accepted(*ev)) continue;
            const core::Point p = ev->pos;
            steps_trace("click at " + format_point(p));
            if (const auto w = window_from_point(env.windows, p); w && belongs_to_us(env, *w)) {
                continue;
            }
            const Instant now = clock.now();
            last_input = now;
            const ClickButton button = click_button(ev->button);
            // Same button, close in time and near in both axes. The 64-bit differences cannot
            // overflow for far-apart coordinates. Since previous is replaced on every such click,
            // three quick clicks give Click, DoubleClick, DoubleClick, and both of the latter
            // refer to the same step.
            const bool dbl =
                previous && previous->button == button &&
                now - previous->at < kStepDoubleClickTime &&
                std::abs(std::int64_t{p.x} - previous->point.x) <= kStepDoubleClickDistance &&
                std::abs(std::int64_t{p.y} - previous->point.y) <= kStepDoubleClickDistance;
            previous = PreviousClick{button, p, now};
            shared->send(dbl ? StepJob{.kind = StepJob::Kind::DoubleClick}
                             : StepJob{.kind = StepJob::Kind::Click, .button = button, .point = p});
            continue;
        }
        if (ev->kind == EventKind::HookKeyUp) {
            held.erase(ev->code);
            continue;
        }
        if (ev->kind == EventKind::HookKeyDown) {
            held.insert(ev->code);
            if (!accepted(*ev)) continue;
            // AltGr arrives as right Alt together with left Ctrl, which the modifier bits alone
            // cannot tell from a real Ctrl+Alt shortcut.
            const std::uint32_t mods = ev->modifiers & platform::kModMask;
            const bool altgr =
                held.contains(platform::kKeyRightAlt) && held.contains(platform::kKeyLeftControl);
            // The first call is only a filter that drops characters typed with AltGr; the second
            // makes the text for presses that pass.
            if (!step_key_combo(mods, ev->code, altgr)) continue;
            auto combo = step_key_combo(mods, ev->code, false);
            if (!combo) continue;
            // The hotkey given in the options is not recorded as a step; letter case is ignored.
            if (options.hotkey && ascii_iequal(*combo, *options.hotkey)) continue;
            if (const auto fg = env.windows.foreground(); fg && belongs_to_us(env, *fg)) {
                continue;
            }
            last_input = clock.now();
            shared->send(StepJob{.kind = StepJob::Kind::Key, .combo = std::move(*combo)});
            continue;
        }
        if (ev->kind == EventKind::Wake && ev->code == kWakeStepCount) {
            steps_trace("count");
            // Reads the newest count instead of one carried by the event, so wake-ups that pile up
            // still end on the right number.
            if (bubble) bubble->set_number(shared->count.load());
            continue;
        }
        if (ev->kind == EventKind::HookMouseMove || ev->kind == EventKind::HookMouseUp ||
            ev->kind == EventKind::HookWheel) {
            continue;
        }
        steps_trace(fmt::format("dispatch msg {:#x} hwnd {:x}", static_cast<unsigned>(ev->kind),
                                ev->window.value));
    }
    steps_trace("hook loop ended");
    // The hooks deliver into the queue, so they go before finish drops it.
    env.hooks.remove(*keyboard);
    env.hooks.remove(*mouse);
    finish();
}

// The grab of a step whose window is `w`: the monitor at the window's centre, else at the
// pointer.
std::optional<MonitorGrab> grab_for_window(StepsEnv& env, std::optional<WindowId> w) {
    std::optional<platform::Edges> edges;
    if (w) {
        // The visible frame is preferred and the window rectangle is the fallback, the reverse of
        // the order in window_from_point.
        edges = env.windows.frame_bounds(*w);
        if (!edges) edges = env.windows.window_rect(*w);
    }
    core::Point at = env.display.cursor_pos();
    if (edges) {
        const std::int64_t width = std::int64_t{edges->right} - edges->left;
        const std::int64_t height = std::int64_t{edges->bottom} - edges->top;
        // An empty or inverted rectangle has no usable centre, so the pointer position stays.
        // Otherwise a window from 1920 to 3840 has width 1920 and its centre at x = 1920 + 960 =
        // 2880. The sums are 64-bit so that extreme edges do not overflow.
        if (width >= 1 && height >= 1) {
            at = core::Point{static_cast<std::int32_t>(edges->left + width / 2),
                             static_cast<std::int32_t>(edges->top + height / 2)};
        }
    }
    return grab_monitor_at(env.display, at.x, at.y);
}

void steps_worker_thread(std::shared_ptr<StepsShared> shared, StepHookOptions options,
                         StepCallback callback) {
    pthread_setname_np(pthread_self(), std::string(kStepsWorkerThreadName).c_str());
    StepsEnv& env = shared->env;
    // Steps delivered so far, and also the index of the next one: the first step has index 0 and
    // the count shown after it is 1.
    std::uint32_t taken = 0;
    bool last_was_click = false;
    bool limit = false;
    while (auto job = shared->receive()) {
        steps_trace("worker: job");
        if (job->kind == StepJob::Kind::DoubleClick) {
            // Turns the step just delivered into a double click without a new grab. last_was_click
            // is true only after a delivered click, so taken is at least 1 here and taken - 1
            // cannot wrap.
            if (last_was_click) (*callback)(StepDoubleClick{taken - 1});
            continue;
        }
        std::optional<WindowId> window;
        std::optional<MonitorGrab> grab;
        GrabAction action;
        core::Point point;
        switch (job->kind) {
            case StepJob::Kind::Click:
                if (auto w = window_from_point(env.windows, job->point)) {
                    window = env.windows.root(*w).value_or(*w);
                }
                grab = grab_monitor_at(env.display, job->point.x, job->point.y);
                action = GrabAction{.kind = GrabAction::Kind::Click, .button = job->button};
                point = job->point;
                break;
            case StepJob::Kind::Key:
                window = env.windows.foreground();
                grab = grab_for_window(env, window);
                action = GrabAction{.kind = GrabAction::Kind::Key, .combo = job->combo};
                break;
            case StepJob::Kind::Window:
                // Gives the new window time to draw before the grab. Jobs that arrive meanwhile
                // wait in the channel and keep their order.
                env.clock.sleep_for(kStepWindowSettle);
                window = job->window;
                grab = grab_for_window(env, window);
                action = GrabAction{.kind = GrabAction::Kind::Window};
                break;
            case StepJob::Kind::DoubleClick:
                break;
        }
        if (!grab) {
            core::log_warn(core::log_target::kWinSteps, "step recorder: grab failed");
            // Otherwise a DoubleClick following this lost click would be attached to an older
            // step.
            last_was_click = false;
            continue;
        }
        steps_trace("worker: step grabbed");
        const WindowInfo info =
            window ? get_window_info(env.windows, env.processes, *window) : WindowInfo{};
        // Must be read before action is moved into the step below. The point is made relative to
        // the grabbed monitor: a click at (2000, 300) on a monitor at (1920, 0) becomes (80, 300).
        // Other kinds carry no point.
        const bool click = action.kind == GrabAction::Kind::Click;
        StepGrab step{.image = std::move(grab->image),
                      .title = info.title,
                      .app = info.process,
                      .class_name = info.class_name,
                      .action = std::move(action),
                      .monitor = grab->rect,
                      .has_point = click ? 1u : 0u,
                      .point = click ? core::Point{point.x - grab->rect.x, point.y - grab->rect.y}
                                     : core::Point{},
                      .index = taken,
                      .dpi = grab->dpi};
        (*callback)(std::move(step));
        ++taken;
        // Stored before the wake-up is posted, so the hook thread reads at least this count when
        // it handles it.
        shared->count.store(taken);
        shared->post(Event{.kind = EventKind::Wake, .code = kWakeStepCount});
        last_was_click = click;
        // At the limit the worker ends the recording itself: the hook thread is told to quit,
        // waiting jobs are thrown away, and the final StepStopped carries true. That callback
        // comes last on either way out of the loop.
        if (taken >= options.limit) {
            shared->quit_hook_thread();
            shared->discard_jobs();
            limit = true;
            break;
        }
    }
    (*callback)(StepStopped{limit});
}

void join_unless_self(std::thread& t) {
    if (!t.joinable()) return;
    // The callback runs on the worker, so a stop called from inside it would have the worker join
    // itself. The thread is detached instead and finishes alone, its own shared_ptr keeping
    // StepsShared alive.
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
    } else {
        t.join();
    }
}

}  // namespace

StepHooks::~StepHooks() { stop_steps_hooks(*this); }

bool StepHooks::hook_thread_alive() const {
    return m_shared && m_hook.joinable() && !m_shared->hook_done.load();
}

core::Result<std::unique_ptr<StepHooks>> start_steps_hooks(const StepsEnv& env,
                                                           StepHookOptions options,
                                                           StepCallback callback) {
    std::uint32_t idle = 0;
    // Reserves the recorder atomically. From here every failure must bring the id back to 0,
    // either directly when no thread was created or through the hook thread's finish.
    if (!steps_hook_thread_id().compare_exchange_strong(idle, kStarting)) {
        return core::fail(core::CoreError::other(std::string(kAlreadyRunning)));
    }
    auto shared = std::make_shared<StepsShared>(env);
    std::unique_ptr<StepHooks> hooks(new StepHooks());
    hooks->m_shared = shared;
    std::promise<std::optional<std::string>> report;
    auto reported = report.get_future();
    try {
        hooks->m_hook = std::thread(steps_hook_thread, shared, options, std::move(report));
    } catch (const std::system_error& e) {
        steps_hook_thread_id().store(0);
        return core::fail(core::CoreError::io_error(e.code()));
    }
    std::optional<std::string> failure;
    try {
        // Blocks until the hook thread has reported; an empty optional means the hooks are in. A
        // promise destroyed without a value surfaces as future_error.
        failure = reported.get();
    } catch (const std::future_error&) {
        failure = std::string(kFailedToStart);
    }
    if (failure) {
        hooks->m_hook.join();
        return core::fail(core::CoreError::other(*failure));
    }
    try {
        // Started only once the hooks work. Input seen before this point is not lost, as the hook
        // thread's jobs wait in the channel.
        hooks->m_worker =
            std::thread(steps_worker_thread, shared, std::move(options), std::move(callback));
    } catch (const std::system_error& e) {
        // The hook thread is already running and has to be ended by hand here; its finish also
        // frees the reservation for a later start.
        shared->quit_hook_thread();
        hooks->m_hook.join();
        return core::fail(core::CoreError::io_error(e.code()));
    }
    // Where the screen comes as a stream, one serves every step; without it (refused) each step
    // is a still.
    if (auto stream = DisplayStream::open(env.display, false)) {
        hooks->m_stream.emplace(std::move(*stream));
    } else {
        core::log_warn(core::log_target::kWinSteps, "steps: no stream of the screen ({})",
                       core::format_core_error(stream.error()));
    }
    return hooks;
}

void stop_steps_hooks(StepHooks& hooks) {
    if (!hooks.m_shared) return;
    // May be called again: a post to a dropped queue does nothing and joined threads are skipped.
    // The hook thread is joined first because its end closes the channel the worker waits on, and
    // the stream is released after both.
    hooks.m_shared->quit_hook_thread();
    join_unless_self(hooks.m_hook);
    join_unless_self(hooks.m_worker);
    hooks.m_stream.reset();
}

}  // namespace zv::desktop
