#pragma once
// The application's side of the capture service: the thread "zv-capture", its request channel,
// the ready report, the hotkey set with its answer, and stopping within bounded limits. Until the
// desktop capture engine is wired in, the service thread here takes the requests, keeps the
// hotkey registrations and reports each capture request it would run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/state.h"
#include "zv-core/capture_mode.h"
#include "zv-core/config.h"
#include "zv-core/desktop/service_settings.h"
#include "zv-core/error.h"

namespace zv::app {

// How long start-up waits for the service thread's ready report.
inline constexpr std::chrono::seconds kServiceReadyLimit{15};
// How long a hotkey registration waits for the service's answer.
inline constexpr std::chrono::seconds kHotkeyAnswerLimit{5};
// Stopping: the limit when no capture runs, the overall limit, and the poll interval.
inline constexpr std::chrono::seconds kServiceIdleStopLimit{3};
inline constexpr std::chrono::seconds kServiceStopLimit{20};
inline constexpr std::chrono::milliseconds kServiceStopPoll{20};

// One slot's registration request: unbound, a binding text, or a reason it is invalid.
struct HotkeyRequest {
    core::HotkeyAction action{};
    std::optional<std::string> binding;  // none: unbound
    std::optional<std::string> invalid;  // set: the binding did not parse
};

using HotkeyReply = std::shared_future<std::vector<HotkeySlotStatus>>;

// What the service reports back: a capture it ran (or would run), for the result callback.
struct ServiceOutcome {
    core::CaptureModeValue mode;
    bool cancelled = false;
};
using ServiceResultCallback = std::function<void(ServiceOutcome)>;

// The slot shared with the service thread holding the current settings snapshot.
struct ServiceSettingsSlot {
    std::mutex lock;
    std::shared_ptr<const desktop::ServiceSettings> settings;  // guarded by lock
};

class CaptureService {
public:
    using Clock = std::chrono::steady_clock;

    // Starts "zv-capture", which holds the service until it ends; owners end it with stop().
    // Starts "zv-capture" and waits up to `ready_limit` for its ready report. `hold_start` lets a
    // test keep the thread from reporting ready.
    static core::Result<std::shared_ptr<CaptureService>> start(
        std::shared_ptr<const desktop::ServiceSettings> settings, ServiceResultCallback on_result,
        std::chrono::milliseconds ready_limit = kServiceReadyLimit,
        std::function<void()> hold_start = {});
    ~CaptureService();

    // Queues a capture request; false once the service is stopping.
    bool request_capture(core::CaptureModeValue mode);
    // Queues the fifteen slots; the future answers one status per slot.
    HotkeyReply set_hotkeys(std::vector<HotkeyRequest> requests);
    // A simulated press of the combination registered for `action` (identifier slot + 1).
    bool press_hotkey(std::uint32_t id);

    // Asks the thread to stop and waits, polling, `idle_limit` while no capture runs and at most
    // `limit` in any case; false (the thread left running) when it did not end in time.
    bool stop(std::chrono::milliseconds idle_limit = kServiceIdleStopLimit,
              std::chrono::milliseconds limit = kServiceStopLimit);

    void replace_settings(std::shared_ptr<const desktop::ServiceSettings> settings);
    std::shared_ptr<const desktop::ServiceSettings> settings() const;
    bool capturing() const { return m_capturing.load(); }
    std::uint32_t thread_id() const { return m_thread_id; }
    // Test hook: runs inside each request on the service thread before it is handled.
    void set_request_hook(std::function<void()> hook);

private:
    struct Capture {
        core::CaptureModeValue mode;
    };
    struct SetHotkeys {
        std::vector<HotkeyRequest> requests;
        std::shared_ptr<std::promise<std::vector<HotkeySlotStatus>>> reply;
    };
    struct Press {
        std::uint32_t id;
    };
    struct Stop {};
    using Request = std::variant<Capture, SetHotkeys, Press, Stop>;

    CaptureService() = default;
    void run(std::function<void()> hold_start, std::shared_ptr<std::promise<std::uint32_t>> ready);
    bool send(Request request);
    std::vector<HotkeySlotStatus> register_all(const std::vector<HotkeyRequest>& requests);

    ServiceResultCallback m_on_result;
    mutable ServiceSettingsSlot m_slot;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Request> m_queue;  // guarded by m_lock
    bool m_stopping = false;      // guarded by m_lock
    std::function<void()> m_hook;  // guarded by m_lock
    std::vector<std::optional<std::string>> m_registered;  // service thread only
    std::atomic<bool> m_capturing{false};
    std::atomic<bool> m_ended{false};
    std::uint32_t m_thread_id = 0;
    std::thread m_thread;
};

}  // namespace zv::app
