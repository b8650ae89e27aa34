/*
 * One worker thread takes capture, hotkey and stop requests from a queue in the order they were
 * sent, and answers through a promise or the result callback. Callers on other threads add to the
 * queue under a lock and wake the worker, so the registered combinations, touched by the worker
 * alone once it runs, need no lock. The settings snapshot has its own lock and is swapped whole. A
 * stop request closes the queue to later ones, and what was queued before it is still handled.
 */
#include "app/service_link.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace target = core::log_target;

// Two bindings name the same combination when they match ignoring ASCII case and blanks.
std::string combination_key(const std::string& binding) {
    std::string key;
    // "Ctrl + A" and "ctrl+a" both give "ctrl+a", while "a+ctrl" stays a different key because the
    // order of the parts is kept. The cast to unsigned char is needed since tolower is undefined
    // for negative values.
    for (const char c : binding)
        if (c != ' ') key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return key;
}

std::string status_text(const HotkeyStatus& status) {
    switch (status.state) {
        case HotkeyStatus::State::Registered: return "Registered";
        case HotkeyStatus::State::Disabled: return "Disabled";
        case HotkeyStatus::State::InUse: return "InUse";
        case HotkeyStatus::State::Invalid: return fmt::format("Invalid({:?})", status.detail);
        case HotkeyStatus::State::Failed: return fmt::format("Failed({:?})", status.detail);
    }
    return "?";
}

// The capture modes the hotkey slots start; none for slots that are not a capture.
std::optional<core::CaptureMode> slot_mode(core::HotkeyAction action) {
    using A = core::HotkeyAction;
    using M = core::CaptureMode;
    switch (action) {
        case A::Region: return M::Region;
        case A::ActiveWindow: return M::ActiveWindow;
        case A::Fullscreen: return M::Fullscreen;
        case A::AllMonitors: return M::AllMonitors;
        case A::LastRegion: return M::LastRegion;
        case A::Scrolling: return M::Scrolling;
        case A::Text: return M::Text;
        case A::Gif: return M::Gif;
        case A::Video: return M::Video;
        case A::ColorPicker: return M::Color;
        // A press of such a slot is dropped by run() without a result.
        default: return std::nullopt;
    }
}

}  // namespace

core::Result<std::shared_ptr<CaptureService>> CaptureService::start(
    std::shared_ptr<const desktop::ServiceSettings> settings, ServiceResultCallback on_result,
    std::chrono::milliseconds ready_limit, std::function<void()> hold_start) {
    std::shared_ptr<CaptureService> service(new CaptureService());
    service->m_on_result = std::move(on_result);
    service->m_slot.settings = std::move(settings);
    // Sized before the thread starts, because register_all() indexes it by action and never grows
    // it.
    service->m_registered.resize(core::kHotkeyActionCount);
    // Shared, since the thread may still set the value after this call has timed out and returned.
    auto ready = std::make_shared<std::promise<std::uint32_t>>();
    auto ready_future = ready->get_future();
    try {
        service->m_thread = std::thread(
            // The thread keeps the service alive until it ends, also when a stop gave up on it.
            [self = service, hold = std::move(hold_start), ready] { self->run(hold, ready); });
    } catch (const std::system_error& e) {
        return core::fail(core::CoreError::io_error(e.code()));
    }
    pthread_setname_np(service->m_thread.native_handle(), "zv-capture");
    if (ready_future.wait_for(ready_limit) != std::future_status::ready) {
        // The thread never reported ready: ask it to end and leave it behind.
        service->send(Stop{});
        // From here the reference held by the thread's lambda keeps the service alive; once the
        // thread gets past its hold it finds the Stop and ends.
        service->m_thread.detach();
        return core::fail(core::CoreError::other("capture thread failed to start"));
    }
    try {
        service->m_thread_id = ready_future.get();
    } catch (...) {
        service->m_thread.join();
        return core::fail(core::CoreError::other("capture thread failed to start"));
    }
    return service;
}

CaptureService::~CaptureService() {
    // The last reference goes either with the owner after a stop, or with the thread itself.
    if (!m_thread.joinable()) return;
    // A thread cannot join itself. The lambda's reference outlasts run(), so when the last one
    // goes on another thread, the join below waits only for a thread that is already finishing.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

bool CaptureService::send(Request request) {
    {
        std::lock_guard guard(m_lock);
        // The flag and the push share one lock, so nothing can be queued behind a Stop, and a
        // second Stop is refused as well.
        if (m_stopping) return false;
        if (std::holds_alternative<Stop>(request)) m_stopping = true;
        m_queue.push_back(std::move(request));
    }
    m_wake.notify_all();
    return true;
}

bool CaptureService::request_capture(core::CaptureModeValue mode) { return send(Capture{mode}); }

bool CaptureService::press_hotkey(std::uint32_t id) { return send(Press{id}); }

// The worker fulfils the future, so waiting for it inside the result callback or the request hook
// would deadlock. When the request is refused, get() throws a broken promise error instead of
// blocking forever.
HotkeyReply CaptureService::set_hotkeys(std::vector<HotkeyRequest> requests) {
    auto reply = std::make_shared<std::promise<std::vector<HotkeySlotStatus>>>();
    HotkeyReply future = reply->get_future().share();
    send(SetHotkeys{std::move(requests), reply});  // a stopped service drops the promise unset
    return future;
}

void CaptureService::replace_settings(std::shared_ptr<const desktop::ServiceSettings> settings) {
    std::lock_guard guard(m_slot.lock);
    // Whoever already took a snapshot keeps it unchanged; only later calls of settings() see the
    // new one.
    m_slot.settings = std::move(settings);
}

std::shared_ptr<const desktop::ServiceSettings> CaptureService::settings() const {
    std::lock_guard guard(m_slot.lock);
    return m_slot.settings;
}

void CaptureService::set_request_hook(std::function<void()> hook) {
    std::lock_guard guard(m_lock);
    m_hook = std::move(hook);
}

bool CaptureService::stop(std::chrono::milliseconds idle_limit, std::chrono::milliseconds limit) {
    // A refused send is ignored, so a repeated stop just waits again.
    send(Stop{});
    const auto started = Clock::now();
    for (;;) {
        if (m_ended.load()) {
            if (m_thread.joinable()) m_thread.join();
            return true;
        }
        const auto waited = Clock::now() - started;
        // With the default limits an idle thread is given up after 3 s and a capturing one after
        // 20 s. A capture that finishes at 8 s ends the wait at the next poll, unless the thread
        // has ended by then.
        if (waited >= limit || (waited >= idle_limit && !m_capturing.load())) break;
        std::this_thread::sleep_for(kServiceStopPoll);
    }
    core::log_warn(target::kWinService, "capture service still busy at shutdown; not waiting");
    // Without this the destructor could find the thread joinable and try to join it.
    if (m_thread.joinable()) m_thread.detach();
    return false;
}

std::vector<HotkeySlotStatus> CaptureService::register_all(
    const std::vector<HotkeyRequest>& requests) {
    std::vector<HotkeySlotStatus> statuses;
    std::vector<std::string> seen;
    // Each call replaces the whole set, so a slot absent from the requests ends up unregistered.
    std::fill(m_registered.begin(), m_registered.end(), std::nullopt);
    for (const auto& request : requests) {
        HotkeySlotStatus slot{request.action, request.binding, {}};
        if (request.invalid) {
            slot.status = {HotkeyStatus::State::Invalid, *request.invalid};
        } else if (!request.binding) {
            slot.status = {HotkeyStatus::State::Disabled, {}};
        } else {
            const std::string key = combination_key(*request.binding);
            // The first request wins: after "Ctrl+A", a later "ctrl + a" is marked a duplicate and
            // the earlier slot keeps the combination.
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                slot.status = {HotkeyStatus::State::Invalid, "duplicate"};
            } else {
                seen.push_back(key);
                m_registered[static_cast<std::size_t>(request.action)] = key;
                slot.status = {HotkeyStatus::State::Registered, {}};
            }
        }
        core::log_info(target::kWinService, "hotkey {}: {}",
                       core::hotkey_action_key(request.action), status_text(slot.status));
        statuses.push_back(std::move(slot));
    }
    return statuses;
}

void CaptureService::run(std::function<void()> hold_start,
                         std::shared_ptr<std::promise<std::uint32_t>> ready) {
    if (hold_start) hold_start();
    ready->set_value(static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    for (;;) {
        Request request;
        std::function<void()> hook;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [&] { return !m_queue.empty(); });
            request = std::move(m_queue.front());
            m_queue.pop_front();
            // Copied under the lock but called outside it, so a hook can itself send requests.
            hook = m_hook;
        }
        if (hook) hook();
        if (std::holds_alternative<Stop>(request)) break;
        if (auto* set = std::get_if<SetHotkeys>(&request)) {
            set->reply->set_value(register_all(set->requests));
        } else if (auto* press = std::get_if<Press>(&request)) {
            // Identifier 1 is slot 0. Identifier 0 would wrap round to a huge slot number, hence
            // its own test below.
            const std::size_t slot = press->id - 1;
            if (press->id == 0 || slot >= m_registered.size() || !m_registered[slot]) continue;
            if (const auto mode = slot_mode(static_cast<core::HotkeyAction>(slot))) {
                Capture capture{*mode};
                m_capturing = true;
                core::log_info(target::kWinService, "capture request {}",
                               core::capture_mode_variant(capture.mode.kind));
                // Cleared before the callback, so stop() counts a slow callback as idle time.
                m_capturing = false;
                if (m_on_result) m_on_result(ServiceOutcome{capture.mode, false});
            }
        } else if (auto* capture = std::get_if<Capture>(&request)) {
            m_capturing = true;
            core::log_info(target::kWinService, "capture request {}",
                           core::capture_mode_variant(capture->mode.kind));
            m_capturing = false;
            if (m_on_result) m_on_result(ServiceOutcome{capture->mode, false});
        }
    }
    // Must stay the last step, because stop() joins as soon as it sees the flag.
    m_ended = true;
}

}  // namespace zv::app
