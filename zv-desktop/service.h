#pragma once
// The capture service: one thread, "zv-capture", that runs every capture one at a time and owns
// the global hotkeys. Other threads talk to it in one direction: they put a `ServiceRequest` on
// its request channel, which wakes the thread's event queue. Results go the other way through the
// callback given at start, one `CaptureEvent` per outcome. Everything the service needs of the
// settings and the catalogue is in the shared `ServiceSettingsSlot`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/event_queue.h"
#include "platform/platform.h"
#include "zv-core/capture.h"
#include "zv-core/capture_mode.h"
#include "zv-core/error.h"
#include "zv-desktop/hotkey.h"
#include "zv-desktop/service_settings.h"

namespace zv::desktop {

// How long `start_capture_service` waits for the thread's ready answer by default.
inline constexpr platform::Duration kServiceStartTimeout = std::chrono::seconds(15);
// The quit routine's wait for the thread, and the wait when a handle is released.
inline constexpr std::uint32_t kServiceQuitWaitSecs = 20;
inline constexpr std::uint32_t kServiceReleaseWaitSecs = 3;
// Without a recording in progress the stop routine waits no longer than this.
inline constexpr platform::Duration kServiceBusyWait = std::chrono::seconds(3);
// The stop routine looks at the thread this often.
inline constexpr platform::Duration kServiceStopPoll = std::chrono::milliseconds(20);
// A delayed capture counts down at most this long.
inline constexpr std::uint32_t kMaxCaptureDelaySecs = 60;

// Set while a GIF or MP4 recording runs (the recording sets it); the stop routine reads it.
std::atomic<bool>& recording_in_progress();

// The callback the application hands over: called on the service thread, must return promptly.
using CaptureCallback = std::function<void(core::CaptureEvent)>;

// Run one capture in `mode`; a delay above 0 counts down first. `requested_at` is read from the
// platform clock by the sender just before sending.
struct CaptureRequest {
    std::uint32_t delay_secs = 0;
    platform::Instant requested_at{};
    core::CaptureModeValue mode;
};

// ---- the one-use reply channel of a set-hotkeys request ----------------------------------------

namespace detail {
struct HotkeyReplyState;
}

// The sending end, carried by the request; exactly one list, or closed when dropped unsent.
class HotkeyReplySender {
public:
    explicit HotkeyReplySender(std::shared_ptr<detail::HotkeyReplyState> state);
    HotkeyReplySender(HotkeyReplySender&&) noexcept = default;
    HotkeyReplySender& operator=(HotkeyReplySender&& other) noexcept;
    ~HotkeyReplySender();
    // Delivers the list; nothing happens when the receiver is gone or a list was sent already.
    void send(HotkeyStatusList list);

private:
    void close();
    std::shared_ptr<detail::HotkeyReplyState> m_state;
};

enum class ReplyEnd : std::uint8_t {
    TimedOut,  // the deadline passed first; the receiver may wait again
    Closed,    // the sender was dropped without a list (the service is gone)
};

// The receiving end, kept by the application (and handed to a forwarding thread when late).
class HotkeyReplyReceiver {
public:
    explicit HotkeyReplyReceiver(std::shared_ptr<detail::HotkeyReplyState> state);
    HotkeyReplyReceiver(HotkeyReplyReceiver&&) noexcept = default;
    HotkeyReplyReceiver& operator=(HotkeyReplyReceiver&&) noexcept = default;
    ~HotkeyReplyReceiver();
    // Waits for the list until the clock the channel was made with reaches `deadline` (no limit
    // when absent).
    std::expected<HotkeyStatusList, ReplyEnd> receive(std::optional<platform::Instant> deadline);

private:
    std::shared_ptr<detail::HotkeyReplyState> m_state;
};

// A fresh one-use channel whose waits run on `clock`.
std::pair<HotkeyReplySender, HotkeyReplyReceiver> make_hotkey_reply(platform::Clock& clock);

// Unregister every hotkey, register the given ones and answer with one status per binding.
struct SetHotkeysRequest {
    std::vector<HotkeyBinding> bindings;
    HotkeyReplySender reply;
};
// Unregister every hotkey and end the thread.
struct ShutdownRequest {};

using ServiceRequest = std::variant<CaptureRequest, SetHotkeysRequest, ShutdownRequest>;

// ---- the capture run
// ------------------------------------------------------------------------------

// What a capture run gets besides its request: the platform, the service thread's own queue (whose
// events nested loops take and drop), the settings slot (copied at the run's start) and the
// callback through which the run reports its one final event.
struct CaptureRunContext {
    const platform::Platform& platform;
    platform::EventQueue& queue;
    ServiceSettingsSlot& settings;
    const CaptureCallback& callback;
};
using CaptureRunner = std::function<void(const CaptureRequest&, const CaptureRunContext&)>;

struct CaptureServiceOptions {
    // Carries out one capture; without one a capture request only reports CaptureFailed.
    CaptureRunner runner;
    // The bound on the wait for the thread's ready answer, measured on the platform clock.
    platform::Duration start_timeout = kServiceStartTimeout;
    // Runs on the new thread before it answers (tests hold the thread back with it).
    std::function<void()> before_ready;
};

namespace detail {
struct ServiceShared;
}

// What the application keeps while the service runs. Move-only; releasing it stops the service
// with kServiceReleaseWaitSecs and leaves a thread that did not end behind.
class CaptureServiceHandle {
public:
    CaptureServiceHandle(std::shared_ptr<detail::ServiceShared> shared, std::thread thread);
    CaptureServiceHandle(CaptureServiceHandle&&) noexcept = default;
    CaptureServiceHandle& operator=(CaptureServiceHandle&& other) noexcept;
    ~CaptureServiceHandle();

    // The shared settings slot; the application replaces its value when settings change.
    const std::shared_ptr<ServiceSettingsSlot>& settings() const;
    // Whether the service thread has been taken out by a stop already.
    bool has_thread() const { return m_thread.has_value(); }

private:
    friend void send_service_request(CaptureServiceHandle& handle, ServiceRequest request);
    friend bool stop_capture_service(CaptureServiceHandle& handle, std::uint32_t max_seconds);
    friend platform::Clock& service_clock(const CaptureServiceHandle& handle);

    std::shared_ptr<detail::ServiceShared> m_shared;
    std::optional<std::thread> m_thread;
};

// Starts "zv-capture" and returns once it has answered that it is ready, or fails: CoreError Io
// when the thread cannot be created; CoreError Other("capture thread failed to start") when it
// ends before answering or does not answer within `options.start_timeout` (a thread that answers
// later ends at once). `platform` must outlive the service thread.
core::Result<CaptureServiceHandle> start_capture_service(
    const platform::Platform& platform, CaptureCallback callback,
    std::shared_ptr<ServiceSettingsSlot> settings, CaptureServiceOptions options = {});

// Puts the request on the channel and wakes the thread; dropped silently once the thread ended.
void send_service_request(CaptureServiceHandle& handle, ServiceRequest request);
// A capture request stamped with the clock's time now.
void send_capture_request(CaptureServiceHandle& handle, core::CaptureModeValue mode,
                          std::uint32_t delay_secs = 0);
// Sends a set-hotkeys request and returns where its one status list arrives.
HotkeyReplyReceiver set_service_hotkeys(CaptureServiceHandle& handle,
                                        std::vector<HotkeyBinding> bindings);
// Sends Shutdown and waits for the thread: until it ended, or kServiceBusyWait passed while no
// recording is in progress, or `max_seconds` in any case; then logs "capture service still busy
// at shutdown; not waiting" and leaves the thread behind. A second stop only sends Shutdown.
// False when a thread was left behind (it may still use the platform).
bool stop_capture_service(CaptureServiceHandle& handle, std::uint32_t max_seconds);
// The clock the service runs on (for stamping requests and waiting for replies).
platform::Clock& service_clock(const CaptureServiceHandle& handle);

}  // namespace zv::desktop
