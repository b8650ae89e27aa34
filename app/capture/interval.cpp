/*
 * Runs a timed series of screenshots on a helper thread and lets pages start, stop and query it. A
 * start checks its arguments, resolves the target, claims the slot, makes the collection, hides
 * the main window and then launches the thread. The thread waits for each deadline, grabs, drops
 * unchanged frames and passes the rest to the pipeline. Both sides share one session: its counters
 * and flags are atomics, while the slot's lock guards which session is newest and whether it has
 * finished. That lock also decides which run brings the main window back when a new run starts
 * before the old thread has ended.
 */
#include "app/capture/interval.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "app/windows.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-desktop/window.h"
#include "zv-history/collections.h"

namespace zv::app {

using core::log_target::kAppInterval;
using namespace std::chrono_literals;

namespace {

// Answers bad arguments, a missing platform, a pointer on no monitor and a thread that did not
// start.
constexpr std::string_view kUnknown = "error.unknown";
constexpr std::string_view kNoRegion = "interval.noRegion";
constexpr std::string_view kRunning = "interval.running";
// How often a waiting run looks at the clock and the stop flag.
constexpr auto kIntervalPoll = 50ms;
// The least time from one attempt's start to the next deadline.
constexpr auto kIntervalFloor = 200ms;

// What a run captures: a fixed rectangle, or the window in front at each attempt.
struct IntervalTarget {
    // When set, the three fields below stay at their defaults here and each attempt works out its
    // own values.
    bool window = false;
    core::Rect rect;
    core::CaptureSource source;
    core::CaptureModeValue mode;
};

// `total` and `every` need no atomics because they are written before the session enters the slot
// and stay unchanged afterwards. `running` turns false as soon as a stop is asked for, even if the
// thread is still finishing an attempt.
IntervalStatus status_of(const IntervalSession& s) {
    return IntervalStatus{!s.stopped.load(), s.taken.load(), s.skipped.load(), s.total, s.every};
}

nlohmann::json status_json(const IntervalStatus& s) {
    return nlohmann::json{{"running", s.running},
                          {"taken", s.taken},
                          {"skipped", s.skipped},
                          {"total", s.total},
                          {"every", s.every}};
}

// A failed emit is ignored, so a page that cannot be reached does not disturb the run.
void emit_status(const shell::AppHandle& app, std::string_view event, const IntervalStatus& s) {
    (void)app->emit(event, status_json(s));
}

// The rule of the "last" area and the window target: the part inside the virtual screen.
std::optional<core::Rect> clip_to(const core::Rect& r, const core::Rect& screen) {
    // Takes the inner edge on each side: x from -100 to 700 on a screen starting at 0 gives left 0
    // and width 700. The 64-bit values keep the subtractions below from overflowing.
    const std::int64_t left = std::max(r.left(), screen.left());
    const std::int64_t top = std::max(r.top(), screen.top());
    const std::int64_t right = std::min(r.right(), screen.right());
    const std::int64_t bottom = std::min(r.bottom(), screen.bottom());
    // Rectangles that merely touch have a width or height of 0 and count as outside.
    if (right - left <= 0 || bottom - top <= 0) return std::nullopt;
    return core::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                      static_cast<std::int32_t>(right - left),
                      static_cast<std::int32_t>(bottom - top)};
}

std::string lower_ascii(std::string text) {
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Everything the thread needs, handed over by value. The application is held weakly, so a job that
// has not begun yet does not keep it alive; the environment and the session are held strongly.
struct IntervalJob {
    std::optional<std::int64_t> collection;
    std::weak_ptr<shell::Shell> app;
    std::shared_ptr<const IntervalEnv> env;
    IntervalTarget target;
    std::shared_ptr<IntervalSession> session;
};

// One attempt: true when a frame was handed on (or the pipeline refused it), false for a skip.
enum class Attempt : std::uint8_t { Taken, Skipped, Failed };

void interval_thread(IntervalJob job) {
    // Linux limits a thread name to 15 characters, which this one fits.
    pthread_setname_np(pthread_self(), std::string(kIntervalThreadName).c_str());
    // The strong reference keeps the application alive until the run returns.
    auto app = job.app.lock();
    if (!app) return;
    AppState& state = job.env->state;
    platform::Platform* p = job.env->platform;
    IntervalSession& session = *job.session;
    platform::Clock& clock = p->clock;
    const std::string own_exe = lower_ascii(state.exe_path.filename().string());
    // Counts attempts, not pictures: a run of 20 with 5 unchanged frames ends with at most 15
    // captures. A total of 0 still ends at the maximum.
    const std::uint32_t limit = session.total == 0 ? kMaxIntervalCount : session.total;
    // The first attempt comes one second after the thread starts, whatever the interval is.
    platform::Instant deadline = clock.now() + 1s;
    std::uint32_t attempts = 0;
    std::optional<core::Image> previous;
    // One stream of the screen serves the whole series where the desktop streams it; without
    // one (refused) each capture is a still of the desktop's own.
    bool stream_pointer = false;
    {
        std::shared_lock guard(state.config_lock);
        stream_pointer = state.config.capture.include_cursor;
    }
    auto stream = desktop::DisplayStream::open(p->display, stream_pointer);
    if (!stream)
        core::log_warn(kAppInterval,
                       "interval: no stream of the screen ({}); each capture is a still",
                       core::format_core_error(stream.error()));

    while (attempts < limit) {
        bool stop = false;
        // Waiting in short sleeps lets a stop request end a long pause early; one sleep of the
        // whole interval would hold it back for up to an hour.
        while (clock.now() < deadline) {
            if (session.stopped.load()) {
                stop = true;
                break;
            }
            clock.sleep_for(kIntervalPoll);
        }
        if (stop) break;
        const platform::Instant now = clock.now();
        // Steps from the previous deadline rather than from now, so small delays do not add up:
        // with 5 s, a deadline of 1.00 reached at 1.03 gives 6.00. After a stall until 9.00, 6.00
        // lies in the past and becomes 9.20, so missed attempts are dropped instead of being made
        // up in a burst.
        deadline += std::chrono::seconds(session.every);
        if (deadline <= now + kIntervalFloor) deadline = now + kIntervalFloor;
        const platform::Instant began = clock.now();
        ++attempts;

        // Starting as a skip lets each early return below count as one without setting anything. A
        // failed attempt is added to neither counter.
        Attempt outcome = Attempt::Skipped;
        // The lambda lets a return abandon the attempt while the counting and the tick after it
        // still run.
        [&] {
            core::Rect rect = job.target.rect;
            core::CaptureSource source = job.target.source;
            core::CaptureModeValue mode = job.target.mode;
            if (job.target.window) {
                const auto fg = desktop::foreground_window_rect(p->windows);
                if (!fg) return;
                const desktop::WindowInfo info =
                    desktop::get_window_info(p->windows, p->processes, fg->window);
                // With one of the program's own windows in front the attempt is skipped, so the
                // run does not photograph its own interface.
                if (lower_ascii(info.process) == own_exe) return;
                const auto clipped = clip_to(fg->rect, p->display.virtual_screen());
                if (!clipped) return;
                rect = *clipped;
                source = core::CaptureSource::window(info.title, info.process, info.class_name);
                mode = core::CaptureMode::ActiveWindow;
            }
            bool cursor = false;
            {
                std::shared_lock guard(state.config_lock);
                // Read again for each attempt, so a change made during the run reaches the next
                // grab. The lock is released before the grab.
                cursor = state.config.capture.include_cursor;
            }
            auto grab = desktop::grab_screen_rect(p->display, rect, cursor);
            if (!grab) {
                core::log_warn(kAppInterval, "interval grab: {}",
                               core::format_core_error(grab.error()));
                return;
            }
            core::Image frame = std::move(grab->pixels);
            // Sizes are compared first, then every byte; one changed pixel, such as a moved
            // pointer drawn into the frame, makes it a new picture.
            if (previous && previous->width == frame.width && previous->height == frame.height &&
                previous->data == frame.data) {
                return;
            }
            const float ms = std::chrono::duration<float, std::milli>(clock.now() - began).count();
            // Copied because the frame itself is moved into the pipeline below. Remembering it
            // before the pipeline answers means a refused frame is not tried again while the
            // screen stays the same.
            previous = frame;
            const auto monitors = desktop::list_monitors(p->display);
            // The centre decides for an area spanning several monitors: x 1000 and width 2000
            // looks at 2000. If no monitor is there, the field stays unset.
            const auto monitor =
                desktop::monitor_at_point(monitors, static_cast<std::int32_t>(rect.x + rect.w / 2),
                                          static_cast<std::int32_t>(rect.y + rect.h / 2));
            core::CapturedImage input;
            if (monitor) input.monitor = monitor->index;
            input.mode = mode;
            input.image = std::move(frame);
            input.source = std::move(source);
            input.rect = rect;
            input.perf.grab_ms = ms;
            input.perf.total_ms = ms;
            input.action = core::OverlayAction::Interval;
            auto stored = job.env->pipeline.postprocess(std::move(input));
            if (!stored) {
                core::log_warn(kAppInterval, "interval capture: {}",
                               core::format_core_error(stored.error()));
                outcome = Attempt::Failed;
                return;
            }
            outcome = Attempt::Taken;
            std::optional<std::int64_t> history_id;
            {
                // The id sits behind the capture's own lock, so it is copied out and the lock
                // released before the history is used.
                std::lock_guard guard((*stored)->history_lock);
                history_id = (*stored)->history_id;
            }
            // Without a collection, or for a capture that has no history id, there is nothing to
            // join.
            if (job.collection && history_id) {
                const std::int64_t ids[] = {*history_id};
                const std::int64_t now_ms = std::max<std::int64_t>(clock.unix_ms(), 0);
                (void)state.history.access([&](history::HistoryLibrary& lib) {
                    return history::add_to_collection(lib, *job.collection, ids, now_ms);
                });
            }
        }();
        if (outcome == Attempt::Taken) session.taken.fetch_add(1);
        if (outcome == Attempt::Skipped) session.skipped.fetch_add(1);
        // A replaced run keeps counting but stays silent, since its numbers would overwrite the
        // newer run's on the pages.
        if (!session.superseded.load()) emit_status(app, "interval:tick", status_of(session));
    }
    // Also needed when the count ran out by itself: otherwise the status would stay running and
    // the next start would be refused.
    session.stopped.store(true);
    // A run that a newer one replaced says nothing and leaves the main window to the newer run,
    // unless that one has ended already.
    bool current = false;
    bool show = false;
    {
        // Marking the end and choosing who shows the window happen under one lock, so two
        // overlapping runs cannot each leave it to the other.
        std::lock_guard guard(state.interval->lock);
        session.finished = true;
        const auto& newest = state.interval->session;
        current = newest == job.session;
        if (current || !newest || newest->finished) {
            show = session.hid_main.load();
        } else if (session.hid_main.load()) {
            // The newer run is still going, so it inherits the duty; showing the window now would
            // put it into that run's pictures.
            newest->hid_main.store(true);
        }
    }
    if (current) emit_status(app, "interval:done", status_of(session));
    job.env->tray.changed();
    // The window is shown from the main thread, not from this one; the captured reference keeps
    // the application alive until then.
    if (show) (void)app->run_on_main([app] { show_main_window(app, std::nullopt); });
}

}  // namespace

std::shared_ptr<IntervalSlot> make_interval_slot() { return std::make_shared<IntervalSlot>(); }

std::shared_ptr<const IntervalEnv> interval_env(std::shared_ptr<const TrayMenu> tray,
                                                std::shared_ptr<const CapturePipeline> pipeline,
                                                std::shared_ptr<AppState> state,
                                                platform::Platform* platform) {
    // Keeps the owners beside the references that point into their objects.
    struct Owned {
        std::shared_ptr<const TrayMenu> tray;
        std::shared_ptr<const CapturePipeline> pipeline;
        std::shared_ptr<AppState> state;
        IntervalEnv env;
    };
    // The references are bound before the pointers are moved. Moving a shared_ptr leaves its
    // object where it is, so they stay valid; none of the three may be null.
    const IntervalEnv env{
        .tray = *tray, .pipeline = *pipeline, .state = *state, .platform = platform};
    auto owned =
        std::make_shared<Owned>(Owned{std::move(tray), std::move(pipeline), std::move(state), env});
    // Points at the inner environment but shares ownership of the whole holder, so the parts live
    // as long as any copy of this pointer. The platform is not owned and must outlive it.
    return std::shared_ptr<const IntervalEnv>(owned, &owned->env);
}

// Writes the keys in this fixed order, while the object built by `status_json` sorts them by name.
std::string serialize_interval_status(const IntervalStatus& s) {
    return fmt::format(R"({{"running":{},"taken":{},"skipped":{},"total":{},"every":{}}})",
                       s.running, s.taken, s.skipped, s.total, s.every);
}

IntervalStatus interval_snapshot(AppState& state) {
    std::lock_guard guard(state.interval->lock);
    // Before the first run this gives zeros and not running. A finished run stays in the slot, so
    // its last counts remain readable.
    if (!state.interval->session) return {};
    return status_of(*state.interval->session);
}

void stop_interval(AppState& state) {
    std::lock_guard guard(state.interval->lock);
    if (state.interval->session) state.interval->session->stopped.store(true);
}

KeyResult<IntervalStatus> start_interval(const shell::AppHandle& app,
                                         std::shared_ptr<const IntervalEnv> env,
                                         std::uint32_t every, std::uint32_t count,
                                         std::string_view area) {
    const auto refuse = [](std::string_view key) { return fail_key(key); };
    if (area != "screen" && area != "all" && area != "window" && area != "last") {
        return refuse(kUnknown);
    }
    // Accepts 0 and 2 to 1000; a single shot is no series.
    if (count == 1 || count > kMaxIntervalCount) return refuse(kUnknown);
    if (every < 1 || every > kMaxIntervalEvery) return refuse(kUnknown);
    AppState& state = env->state;
    platform::Platform* p = env->platform;
    if (p == nullptr) return refuse(kUnknown);
    // A private copy lets the region and history choices below rest on one state without holding
    // the lock.
    core::Config config;
    {
        std::shared_lock guard(state.config_lock);
        config = state.config;
    }
    IntervalTarget target;
    if (area == "screen") {
        const auto monitors = desktop::list_monitors(p->display);
        const core::Point at = p->display.cursor_pos();
        const auto m = desktop::monitor_at_point(monitors, at.x, at.y);
        if (!m) return refuse(kUnknown);
        // Fixed at the start: moving the pointer to another monitor later does not move the run.
        target.rect = m->rect;
        target.source = core::CaptureSource::monitor(m->index);
        target.mode = core::CaptureModeValue::monitor(m->index);
    } else if (area == "all") {
        target.rect = p->display.virtual_screen();
        target.source = core::CaptureSource::all_monitors();
        target.mode = core::CaptureMode::AllMonitors;
    } else if (area == "window") {
        target.window = true;
    } else {
        if (!config.state.last_region) return refuse(kNoRegion);
        const core::Rect& r = *config.state.last_region;
        // The monitors may have changed since the region was stored. One that now lies wholly
        // outside is refused like a missing one.
        const auto clipped = clip_to(core::Rect{r.x, r.y, r.w, r.h}, p->display.virtual_screen());
        if (!clipped) return refuse(kNoRegion);
        target.rect = *clipped;
        target.source = core::CaptureSource::region();
        target.mode = core::CaptureMode::LastRegion;
    }
    auto session = std::make_shared<IntervalSession>();
    session->total = count;
    session->every = every;
    std::shared_ptr<IntervalSession> replaced;
    {
        std::lock_guard guard(state.interval->lock);
        // Tests for a stop request, not for the thread's end, so a new run may begin while the old
        // one finishes its last attempt. Check and claim share the lock, so two starts cannot both
        // succeed.
        if (state.interval->session && !state.interval->session->stopped.load()) {
            return refuse(kRunning);
        }
        replaced = std::move(state.interval->session);
        if (replaced) replaced->superseded.store(true);
        state.interval->session = session;
    }
    replaced.reset();
    const platform::LocalTime t = p->clock.local_time();
    std::string name;
    {
        std::shared_lock guard(state.catalogue_lock);
        name = core::translate(state.catalogue, "interval.collection");
    }
    name += fmt::format(" {:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
    std::optional<std::int64_t> collection;
    if (config.history.enabled) {
        const std::int64_t now_ms = std::max<std::int64_t>(p->clock.unix_ms(), 0);
        auto made = state.history.access([&](history::HistoryLibrary& lib) {
            return history::create_collection(lib, name, now_ms);
        });
        // If the collection cannot be made, the run goes on and its captures simply join none.
        if (made) collection = *made;
    }
    // Done before the thread exists, so the flag is already set when the run decides about the
    // window.
    const bool hid = hide_main_window(app);
    if (hid) {
        std::lock_guard guard(state.interval->lock);
        session->hid_main.store(true);
    }
    IntervalJob job{collection, app, env, std::move(target), session};
    const bool started = core::start_helper_thread(
        kAppInterval, [job = std::move(job)]() mutable { interval_thread(std::move(job)); });
    if (!started) {
        session->stopped.store(true);
        {
            // Marked finished before the flag is read below: an older run that ends earlier has
            // passed its duty on by then, and one that ends later sees this mark and shows the
            // window itself.
            std::lock_guard guard(state.interval->lock);
            session->finished = true;
        }
        if (session->hid_main.load()) show_main_window(app, std::nullopt);
        return refuse(kUnknown);
    }
    const IntervalStatus first = status_of(*session);
    // Tells the pages about the run at once instead of after the first attempt.
    emit_status(app, "interval:tick", first);
    env->tray.changed();
    return first;
}

void add_interval_commands(CommandTable& table, std::shared_ptr<const IntervalEnv> env) {
    table.add("interval_start", [env](Invocation& inv) -> CommandResult {
        auto every = inv.arg<std::uint32_t>("every");
        if (!every) return std::unexpected(every.error());
        auto count = inv.arg<std::uint32_t>("count");
        if (!count) return std::unexpected(count.error());
        auto area = inv.arg<std::string>("area");
        if (!area) return std::unexpected(area.error());
        auto started = start_interval(inv.app(), env, *every, *count, *area);
        if (!started) return std::unexpected(started.error());
        return shell::Answer{status_json(*started)};
    });
    // Answers null straight away; the end itself is announced by "interval:done".
    table.add("interval_stop", [env](Invocation&) -> CommandResult {
        stop_interval(env->state);
        return shell::Answer{nlohmann::json(nullptr)};
    });
    table.add("interval_status", [env](Invocation&) -> CommandResult {
        return shell::Answer{status_json(interval_snapshot(env->state))};
    });
}

}  // namespace zv::app
