/*
 * Runs captures and hotkeys on one service thread and gives other threads a handle to it. Callers
 * push requests into a mutex-guarded list and post a Wake event; the thread waits on its event
 * queue, then drains the list in order, while hotkey presses arrive as events on that same queue.
 * Starting waits until the thread has published its queue, and stopping queues a shutdown request
 * and waits for the `ended` flag within limits. Replies to set-hotkeys requests travel back over a
 * small one-shot channel that also reports when its sender is gone.
 */
#include "zv-desktop/service.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::desktop {

namespace {

using core::log_target::kWinService;
using platform::Event;
using platform::EventKind;
using platform::Instant;

constexpr const char* kServiceThreadName = "zv-capture";
// While the service is inside a capture the stop routine looks again this soon (real time), so a
// capture that just ended is noticed at once.
constexpr auto kBusyGlance = std::chrono::milliseconds(1);
// The ready wait looks at the clock this often (real time).
constexpr auto kReadyGlance = std::chrono::milliseconds(20);

}  // namespace

// One flag for the whole process; stop_capture_service reads it to decide whether a long wait is
// justified.
std::atomic<bool>& recording_in_progress() {
    static std::atomic<bool> flag{false};
    return flag;
}

// ---- reply channel
// --------------------------------------------------------------------------------

namespace detail {

// Shared by the two ends of one reply. The mutex guards `list` and `closed`; `queue` is set before
// the ends are made and not replaced afterwards, so it is used without the lock.
struct HotkeyReplyState {
    std::mutex mutex;
    std::optional<HotkeyStatusList> list;
    bool closed = false;  // the sender is gone
    std::unique_ptr<platform::EventQueue> queue;
};

}  // namespace detail

HotkeyReplySender::HotkeyReplySender(std::shared_ptr<detail::HotkeyReplyState> state)
    : m_state(std::move(state)) {}

HotkeyReplySender& HotkeyReplySender::operator=(HotkeyReplySender&& other) noexcept {
    if (this != &other) {
        // The channel held so far is closed first, otherwise its receiver could go on waiting for
        // a sender that no longer exists.
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

HotkeyReplySender::~HotkeyReplySender() { close(); }

void HotkeyReplySender::send(HotkeyStatusList list) {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return;
        m_state->list = std::move(list);
        // An answer also closes the channel, so the receiver has to look at `list` before
        // `closed`.
        m_state->closed = true;
    }
    m_state->queue->post(Event{.kind = EventKind::Wake});
    // Dropping the state makes the later close() from the destructor do nothing, so one answer
    // posts one Wake.
    m_state.reset();
}

// Closing without an answer still posts a Wake, so that a receiver blocked in its wait sees the
// end at once.
void HotkeyReplySender::close() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }
    m_state->queue->post(Event{.kind = EventKind::Wake});
    m_state.reset();
}

HotkeyReplyReceiver::HotkeyReplyReceiver(std::shared_ptr<detail::HotkeyReplyState> state)
    : m_state(std::move(state)) {}

HotkeyReplyReceiver::~HotkeyReplyReceiver() = default;

// Returns the list once. A later call finds it taken and the channel closed, and so gets Closed;
// without a deadline the wait lasts until the sender answers or goes away.
std::expected<HotkeyStatusList, ReplyEnd> HotkeyReplyReceiver::receive(
    std::optional<Instant> deadline) {
    if (!m_state) return std::unexpected(ReplyEnd::Closed);
    auto take = [&]() -> std::optional<std::expected<HotkeyStatusList, ReplyEnd>> {
        std::lock_guard lock(m_state->mutex);
        if (m_state->list) {
            HotkeyStatusList list = std::move(*m_state->list);
            m_state->list.reset();
            return list;
        }
        if (m_state->closed) return std::unexpected(ReplyEnd::Closed);
        return std::nullopt;
    };
    while (true) {
        if (auto got = take()) return std::move(*got);
        if (!m_state->queue->wait(deadline)) {
            // The answer may have arrived between the last look and the end of the wait, so it is
            // preferred to a timeout.
            if (auto got = take()) return std::move(*got);
            return std::unexpected(ReplyEnd::TimedOut);
        }
    }
}

std::pair<HotkeyReplySender, HotkeyReplyReceiver> make_hotkey_reply(platform::Clock& clock) {
    auto state = std::make_shared<detail::HotkeyReplyState>();
    // The queue comes from the service's clock, so that deadlines in receive() are measured on
    // that same clock.
    state->queue = clock.make_queue();
    return {HotkeyReplySender(state), HotkeyReplyReceiver(state)};
}

// ---- the service thread -------------------------------------------------------------------------

namespace detail {

// State held jointly by the handle and the thread through a shared pointer, so it stays valid for
// a detached thread after the handle is gone. The const members are set before the thread starts
// and are read without the mutex.
struct ServiceShared {
    ServiceShared(const platform::Platform& p, CaptureCallback cb,
                  std::shared_ptr<ServiceSettingsSlot> slot, CaptureServiceOptions options)
        : platform(p),
          callback(std::move(cb)),
          settings(std::move(slot)),
          runner(std::move(options.runner)),
          before_ready(std::move(options.before_ready)) {}

    const platform::Platform platform;
    const CaptureCallback callback;
    const std::shared_ptr<ServiceSettingsSlot> settings;
    const CaptureRunner runner;
    const std::function<void()> before_ready;

    // Guards everything below; `cv` announces ready, ended and changes of `busy`.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ServiceRequest> requests;
    bool closed = false;     // the thread ended: requests are dropped
    bool ready = false;      // the thread answered; `queue` is set
    bool ended = false;      // the thread function returned
    bool abandoned = false;  // the starter gave up waiting for the ready answer
    bool busy = false;       // inside a capture run
    std::unique_ptr<platform::EventQueue> queue;

    // Owned by the service thread alone.
    std::vector<std::uint32_t> registered_ids;
};

}  // namespace detail

namespace {

using detail::ServiceShared;

// Stop means that a shutdown request was carried out and the event loop has to end.
enum class Drain : std::uint8_t { Continue, Stop };

void unregister_all(ServiceShared& s) {
    for (std::uint32_t id : s.registered_ids) s.platform.hotkeys.unregister_hotkey(*s.queue, id);
    s.registered_ids.clear();
}

// The notification lets a stop routine that is waiting see at once that a capture began or ended.
void set_busy(ServiceShared& s, bool busy) {
    {
        std::lock_guard lock(s.mutex);
        s.busy = busy;
    }
    s.cv.notify_all();
}

// The modes that always show the selection overlay.
bool always_selects(core::CaptureMode mode) {
    using core::CaptureMode;
    switch (mode) {
        case CaptureMode::Region:
        case CaptureMode::FixedSize:
        case CaptureMode::Scrolling:
        case CaptureMode::ScrollingHorizontal:
        case CaptureMode::Text:
        case CaptureMode::Gif:
        case CaptureMode::Video:
        case CaptureMode::Color:
            return true;
        // The last region falls in here because it depends on whether a region is stored, which
        // needs_selection looks up.
        default:
            return false;
    }
}

// The modes the user answers on the screen: they show the selection overlay (the last region
// too when none is stored).
bool needs_selection(const core::CaptureModeValue& mode, ServiceSettingsSlot& settings) {
    if (mode.kind == core::CaptureMode::LastRegion)
        return !settings.snapshot().last_region.has_value();
    return always_selects(mode.kind);
}

// The hotkeys whose press takes the pointer and keyboard at once, for the overlay that follows.
bool holds_input(HotkeyAction slot) {
    // A target that is a service action holds no capture mode, so get_if gives null and the press
    // takes no input.
    const HotkeyTarget target = hotkey_target(slot);
    const auto* mode = std::get_if<core::CaptureMode>(&target);
    return mode && always_selects(*mode);
}

void run_capture(ServiceShared& s, const CaptureRequest& request) {
    // Without a display nobody could answer the overlay: refused at once instead of waiting.
    if (!s.platform.has_display && needs_selection(request.mode, *s.settings)) {
        const std::string mode = core::capture_mode_debug(request.mode);
        core::log_warn(kWinService, "no display: {} capture needs a selection; refused", mode);
        if (s.callback)
            s.callback(core::CaptureFailed{request.mode, core::CoreError::no_display(mode)});
        return;
    }
    set_busy(s, true);
    // Clears `busy` on each way out, including an exception from the runner or the callback;
    // otherwise the stop routine would go on seeing a capture.
    struct Idle {
        ServiceShared& s;
        ~Idle() { set_busy(s, false); }
    } idle{s};
    if (!s.runner) {
        core::log_warn(kWinService, "no capture run is available; {} not captured",
                       core::capture_mode_name(request.mode.kind));
        if (s.callback) {
            s.callback(core::CaptureFailed{request.mode,
                                           core::CoreError::capture("capture is not available")});
        }
        return;
    }
    const CaptureRunContext context{s.platform, *s.queue, *s.settings, s.callback};
    s.runner(request, context);
}

// Presses made during a capture are discarded when it ends; each one that would have started a
// capture is logged with its mode.
void discard_hotkey_presses(ServiceShared& s) {
    // Hotkey events are removed even when their id is unknown or stands for a service action.
    // Other kinds stay, so a Wake for requests queued meanwhile is still delivered.
    s.queue->remove_if([](const Event& e) {
        if (e.kind != EventKind::Hotkey) return false;
        if (const auto slot = hotkey_slot_of_id(e.code)) {
            const HotkeyTarget target = hotkey_target(*slot);
            if (const auto* mode = std::get_if<core::CaptureMode>(&target)) {
                core::log_warn(kWinService,
                               "hotkey press made during the previous capture: dropped ({})",
                               core::capture_mode_debug(*mode));
            }
        }
        return true;
    });
}

// Replaces the whole set of hotkeys: the old ones are released first, so a combination that only
// moves to another action is free again when it is registered. The result has one entry per
// binding, in the order given.
HotkeyStatusList register_bindings(ServiceShared& s, const std::vector<HotkeyBinding>& bindings) {
    unregister_all(s);
    std::vector<std::optional<HotkeyStatus>> statuses(bindings.size());
    // The combinations to register, as one batch (a desktop that binds its shortcuts as a set asks
    // the user at most once), with the binding each stands for.
    std::vector<platform::HotkeyRegistration> batch;
    std::vector<std::size_t> batch_of;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const HotkeyBinding& b = bindings[i];
        if (std::holds_alternative<HotkeyUnbound>(b.binding)) {
            statuses[i] = HotkeyStatus::disabled();
        } else if (const auto* refused = std::get_if<HotkeyRefused>(&b.binding)) {
            statuses[i] = HotkeyStatus::invalid(refused->reason);
        } else {
            const KeyCombo combo = std::get<KeyCombo>(b.binding);
            // The first binding with a combination keeps it and later ones are refused, whether or
            // not the first can then be registered. For the bindings unbound, X, Y, X the batch
            // holds X and Y, `batch_of` is {1, 2}, and the last entry becomes "duplicate".
            const bool duplicate = std::any_of(
                bindings.begin(), bindings.begin() + i, [&](const HotkeyBinding& earlier) {
                    const auto* c = std::get_if<KeyCombo>(&earlier.binding);
                    return c && *c == combo;
                });
            if (duplicate) {
                statuses[i] = HotkeyStatus::invalid("duplicate");
                continue;
            }
            std::uint32_t flags = kModNoRepeat;
            if (holds_input(b.action)) flags |= platform::kHotkeyHoldsInput;
            // The mask keeps stray bits of the stored modifiers from being taken for the
            // registration flags added after it.
            batch.push_back({hotkey_id(b.action), (combo.modifiers & platform::kModMask) | flags,
                             combo.key, std::string(core::hotkey_action_key(b.action)),
                             b.description});
            batch_of.push_back(i);
        }
    }
    const auto results = s.platform.hotkeys.register_hotkeys(*s.queue, batch);
    // Results are matched to the batch by position, and both sizes bound the loop because a
    // backend may answer with fewer.
    for (std::size_t n = 0; n < batch.size() && n < results.size(); ++n) {
        const std::size_t i = batch_of[n];
        const HotkeyBinding& b = bindings[i];
        const auto& result = results[n];
        const KeyCombo combo = std::get<KeyCombo>(b.binding);
        HotkeyStatus status;
        switch (result.outcome) {
            case platform::HotkeyOutcome::Registered:
                status = HotkeyStatus::registered();
                status.assigned = result.assigned;
                // Only what was really registered is remembered, so a later release does not touch
                // ids that were refused.
                s.registered_ids.push_back(batch[n].id);
                break;
            case platform::HotkeyOutcome::AlreadyHeld:
                status = HotkeyStatus::in_use();
                core::log_warn(kWinService, "hotkey {}: {} is in use by another program",
                               hotkey_slot_name(b.action),
                               format_key_combo(combo.modifiers, combo.key));
                break;
            case platform::HotkeyOutcome::Failed:
                status = HotkeyStatus::failed(
                    !result.reason.empty() ? result.reason : fmt::format("error {}", result.code));
                break;
            case platform::HotkeyOutcome::Unavailable:
                status = HotkeyStatus::unavailable();
                break;
        }
        statuses[i] = std::move(status);
    }
    HotkeyStatusList list;
    list.reserve(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        // A backend that answered fewer results than asked leaves the rest failed.
        HotkeyStatus status = statuses[i].value_or(HotkeyStatus::failed("error 0"));
        core::log_info(kWinService, "hotkey {}: {}", hotkey_slot_name(bindings[i].action),
                       hotkey_status_debug(status));
        list.emplace_back(bindings[i].action, std::move(status));
    }
    return list;
}

// Takes one request under the lock and returns it, so that a long capture runs without blocking
// threads that queue more.
std::optional<ServiceRequest> next_request(ServiceShared& s) {
    std::lock_guard lock(s.mutex);
    if (s.requests.empty()) return std::nullopt;
    ServiceRequest r = std::move(s.requests.front());
    s.requests.pop_front();
    return r;
}

// Carries out the queued requests in order. A capture request made before the end of a capture
// that this drain ran is dropped.
Drain drain_requests(ServiceShared& s) {
    std::optional<Instant> last_end;
    while (auto request = next_request(s)) {
        if (auto* capture = std::get_if<CaptureRequest>(&*request)) {
            // If a capture ran from second 3 to second 8, a request made at 5 is dropped and one
            // made at 9 runs. The first capture request of a drain is not dropped, as there is no
            // end to compare with yet.
            if (last_end && capture->requested_at < *last_end) {
                core::log_warn(kWinService,
                               "capture request made during the previous capture: dropped ({})",
                               core::capture_mode_debug(capture->mode));
                continue;
            }
            run_capture(s, *capture);
            discard_hotkey_presses(s);
            last_end = s.platform.clock.now();
        } else if (auto* set = std::get_if<SetHotkeysRequest>(&*request)) {
            set->reply.send(register_bindings(s, set->bindings));
        } else {
            unregister_all(s);
            // Requests queued behind the shutdown stay in the list; service_thread drops them and
            // thereby closes their reply channels.
            return Drain::Stop;
        }
    }
    return Drain::Continue;
}

// Carries out one press. An action goes straight to the callback, while a capture is followed by a
// drain of the requests that queued up during it; `stop` is set when that drain met a shutdown.
void handle_press(ServiceShared& s, std::uint32_t id, Instant pressed_at, bool& stop) {
    const auto slot = hotkey_slot_of_id(id);
    if (!slot) return;
    const HotkeyTarget target = hotkey_target(*slot);
    if (const auto* action = std::get_if<core::ServiceAction>(&target)) {
        if (s.callback) s.callback(core::ActionRequested{*action});
        return;
    }
    run_capture(s, CaptureRequest{0, pressed_at, std::get<core::CaptureMode>(target)});
    // Input the press took and no overlay took over (the capture needed none, failed or was
    // dropped) goes back to the desktop.
    s.platform.hotkeys.release_held_input();
    discard_hotkey_presses(s);
    stop = drain_requests(s) == Drain::Stop;
}

void run_service(ServiceShared& s) {
    // Runs before the queue exists, so a slow or blocked hook holds back the ready answer and can
    // make the starter give up.
    if (s.before_ready) s.before_ready();
    {
        std::lock_guard lock(s.mutex);
        if (s.abandoned) return;
    }
    auto queue = s.platform.clock.make_queue();
    {
        std::lock_guard lock(s.mutex);
        // Asked again because the starter may have given up while the queue was being made.
        // Checking and publishing under one lock means that either the starter sees `ready` or
        // this thread sees `abandoned`.
        if (s.abandoned) return;
        s.queue = std::move(queue);
        s.ready = true;
    }
    s.cv.notify_all();

    bool stop = false;
    while (!stop) {
        const auto event = s.queue->wait(std::nullopt);
        if (!event) continue;
        switch (event->kind) {
            case EventKind::Quit:
                // Leaves without releasing the hotkeys itself; service_thread does that for each
                // way out of this function.
                return;
            case EventKind::Hotkey:
                handle_press(s, event->code, s.platform.clock.now(), stop);
                break;
            case EventKind::Wake:
                stop = drain_requests(s) == Drain::Stop;
                break;
            default:
                break;
        }
    }
}

// Takes the shared pointer by value, so the thread keeps the state alive until it returns, even
// when detached.
void service_thread(std::shared_ptr<ServiceShared> s) {
    pthread_setname_np(pthread_self(), kServiceThreadName);
    core::run_guarded("capture service", [&] { run_service(*s); });
    std::deque<ServiceRequest> left;
    {
        std::lock_guard lock(s->mutex);
        // The queue is still null when the thread left before publishing it, and then no hotkey
        // was registered either.
        if (s->queue) {
            // Also after a failure inside a capture: no hotkey stays tied to an ended thread.
            for (std::uint32_t id : s->registered_ids) {
                s->platform.hotkeys.unregister_hotkey(*s->queue, id);
            }
            s->registered_ids.clear();
        }
        // Set under the same lock as the swap, so no request can slip into the list after it was
        // emptied and wait for an answer forever.
        s->closed = true;
        left.swap(s->requests);
    }
    left.clear();  // closes the reply channels of unanswered set-hotkeys requests
    {
        std::lock_guard lock(s->mutex);
        // Announced last, after the cleanup, because whoever sees it joins the thread and expects
        // it to finish promptly.
        s->ended = true;
        s->busy = false;
    }
    s->cv.notify_all();
}

}  // namespace

// ---- the handle
// -----------------------------------------------------------------------------------

CaptureServiceHandle::CaptureServiceHandle(std::shared_ptr<detail::ServiceShared> shared,
                                           std::thread thread)
    : m_shared(std::move(shared)), m_thread(std::move(thread)) {}

CaptureServiceHandle& CaptureServiceHandle::operator=(CaptureServiceHandle&& other) noexcept {
    if (this != &other) {
        // The service held so far is stopped before its state is replaced; a thread object
        // destroyed while still joinable would end the process.
        if (m_shared) stop_capture_service(*this, kServiceReleaseWaitSecs);
        m_shared = std::move(other.m_shared);
        m_thread = std::move(other.m_thread);
        // A moved-from optional still counts as filled, so it is emptied to keep the other handle
        // from appearing to own a thread.
        other.m_thread.reset();
    }
    return *this;
}

CaptureServiceHandle::~CaptureServiceHandle() {
    // A moved-from handle has no shared state and is skipped. After an explicit stop this call
    // finds no thread left and returns without waiting.
    if (m_shared) stop_capture_service(*this, kServiceReleaseWaitSecs);
}

const std::shared_ptr<ServiceSettingsSlot>& CaptureServiceHandle::settings() const {
    return m_shared->settings;
}

platform::Clock& service_clock(const CaptureServiceHandle& handle) {
    return handle.m_shared->platform.clock;
}

core::Result<CaptureServiceHandle> start_capture_service(
    const platform::Platform& platform, CaptureCallback callback,
    std::shared_ptr<ServiceSettingsSlot> settings, CaptureServiceOptions options) {
    if (!settings) settings = std::make_shared<ServiceSettingsSlot>();
    // Read from the options before they are moved into the shared state below.
    const Instant deadline = platform.clock.now() + options.start_timeout;
    auto shared = std::make_shared<ServiceShared>(platform, std::move(callback),
                                                  std::move(settings), std::move(options));
    std::thread thread;
    try {
        thread = std::thread(service_thread, shared);
    } catch (const std::system_error& e) {
        return core::fail(core::CoreError::io_error(e.code()));
    }
    std::unique_lock lock(shared->mutex);
    // The deadline is on the platform's clock but the wait is in real time, so the loop wakes
    // regularly to compare the clock even when nothing was announced.
    while (!shared->ready && !shared->ended && platform.clock.now() < deadline) {
        shared->cv.wait_for(lock, kReadyGlance);
    }
    if (!shared->ready) {
        // Set while still holding the lock under which `ready` was found false, so the thread
        // cannot publish itself in between and run on without a handle.
        shared->abandoned = true;
        const bool ended = shared->ended;
        lock.unlock();
        // Joining is limited to a thread that has ended, since one still inside `before_ready`
        // could block the caller past the timeout.
        if (ended) {
            thread.join();
        } else {
            thread.detach();  // it ends on its own once it gets as far as answering
        }
        return core::fail(core::CoreError::other("capture thread failed to start"));
    }
    lock.unlock();
    return CaptureServiceHandle(std::move(shared), std::move(thread));
}

// The request is in the list before the Wake is posted, so the thread finds it when it drains. One
// drain may serve several requests, and a Wake left over then meets an empty list.
void send_service_request(CaptureServiceHandle& handle, ServiceRequest request) {
    ServiceShared& s = *handle.m_shared;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || !s.queue) return;  // `request` is dropped with its reply channel
        s.requests.push_back(std::move(request));
    }
    s.queue->post(Event{.kind = EventKind::Wake});
}

void send_capture_request(CaptureServiceHandle& handle, core::CaptureModeValue mode,
                          std::uint32_t delay_secs) {
    // The time is stamped here, on the caller's side, because the drain compares it with the end
    // of the previous capture.
    send_service_request(handle, CaptureRequest{std::min(delay_secs, kMaxCaptureDelaySecs),
                                                service_clock(handle).now(), mode});
}

HotkeyReplyReceiver set_service_hotkeys(CaptureServiceHandle& handle,
                                        std::vector<HotkeyBinding> bindings) {
    auto [sender, receiver] = make_hotkey_reply(service_clock(handle));
    // If the service has ended, the request is dropped with its sender and the receiver reports
    // Closed rather than waiting.
    send_service_request(handle, SetHotkeysRequest{std::move(bindings), std::move(sender)});
    return std::move(receiver);
}

// Returns true once the thread is joined or when the handle holds none, and false when it gave up
// and detached it. With `max_seconds` 0 the deadline equals the start, so a thread that has not
// ended by the first look is let go at once.
bool stop_capture_service(CaptureServiceHandle& handle, std::uint32_t max_seconds) {
    send_service_request(handle, ShutdownRequest{});
    if (!handle.m_thread) return true;
    std::thread thread = std::move(*handle.m_thread);
    handle.m_thread.reset();

    ServiceShared& s = *handle.m_shared;
    platform::Clock& clock = s.platform.clock;
    const Instant start = clock.now();
    const Instant deadline = start + std::chrono::seconds(max_seconds);
    while (true) {
        const Instant now = clock.now();
        {
            std::unique_lock lock(s.mutex);
            // Looked at before the time limits, so a thread that ended just in time is joined and
            // not reported as busy.
            if (s.ended) {
                lock.unlock();
                thread.join();
                return true;
            }
            if (now >= deadline) break;
            // Past the busy wait only a recording in progress is worth waiting for, and then up to
            // the full deadline.
            if (now - start >= kServiceBusyWait && !recording_in_progress().load()) break;
            // Look at the thread again in real time before the next poll on the clock: a quiet
            // service ends within one pass of its loop, a busy one may end its capture any moment.
            const bool busy = s.busy;
            // Releases the lock while waiting, which the thread needs to set `ended`, and returns
            // early when the thread ends or `busy` changes.
            s.cv.wait_for(lock,
                          busy ? std::chrono::duration_cast<platform::Duration>(kBusyGlance)
                               : kServiceStopPoll,
                          [&] { return s.ended || s.busy != busy; });
            if (s.ended) continue;
        }
        // Waits on the service's clock, counted from the start of this pass and cut off at the
        // deadline so the last sleep does not overshoot.
        clock.sleep_until(std::min(now + kServiceStopPoll, deadline));
    }
    core::log_warn(kWinService, "capture service still busy at shutdown; not waiting");
    // The thread holds its own reference to the shared state, and the shutdown request stays
    // queued for when its capture returns.
    thread.detach();
    return false;
}

}  // namespace zv::desktop
