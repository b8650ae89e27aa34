#pragma once
// The full-screen selection overlay: the capture area is grabbed once, shown frozen and dimmed in
// a topmost surface covering it, and the user drags a rectangle, snaps to a window or UI element,
// picks a monitor, a fixed-size frame or a colour. The answer is cut out of the grab taken before
// the surface existed, so the overlay is never part of a capture.
//
// `run_overlay` runs on the calling thread (the capture service thread) against its event queue:
// input for the overlay's surface arrives there, and thread messages (hotkeys, wake-ups) that
// arrive meanwhile are discarded. Timers are deadlines on the clock, so the whole run can be
// driven by scripted input on the simulated desktop and its virtual clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/automation.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/event_queue.h"
#include "platform/surfaces.h"
#include "platform/windows.h"
#include "zv-core/capture.h"
#include "zv-desktop/overlay_fonts.h"
#include "zv-desktop/service_settings.h"
#include "zv-desktop/uia.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

struct OverlayState;

// Starts the element worker for the overlay window; empty when elements are never looked for.
using ElementWorkerFactory = std::function<std::shared_ptr<ElementQuery>(WindowId overlay)>;

// What the overlay runs against. Every reference must outlive the run.
struct OverlayEnv {
    platform::Display& display;
    platform::Windows& windows;
    platform::Processes& processes;
    platform::Surfaces& surfaces;
    platform::Clock& clock;
    platform::Clipboard& clipboard;
    platform::EventQueue& queue;  // the calling thread's queue
    ElementWorkerFactory start_worker;
    FontSource fonts;  // empty: the DejaVu faces
    // Runs once the overlay's first frame is on its shown surface (none: nothing).
    std::function<void()> shown;
};

// The element worker on the platform's element tree, answering into `env.queue`.
ElementWorkerFactory uia_worker_factory(platform::Automation& automation, platform::Clock& clock,
                                        platform::EventQueue& queue);

// How a run ended, before it is turned into an image.
struct OverlayOutcome {
    enum class Kind : std::int32_t {
        None = -1,
        Region = 0,       // `rect`, screen pixels
        Window = 1,       // `index` into the window list
        Monitor = 2,      // `index`: the monitor's number
        AllMonitors = 3,  // the whole area
        ColorDone = 4,    // a colour was copied; no image
        Cancelled = 5,
    };
    Kind kind = Kind::None;
    Rect rect;
    std::size_t index = 0;
    bool operator==(const OverlayOutcome&) const = default;
};

// The colours a run leaves behind for the capture run to hand over, at most one at a time.
struct ColorSession {
    std::vector<std::uint32_t> colors;  // 0xRRGGBB in pick order, added and copied ones
    std::optional<std::uint32_t> copied;
    core::ColorFormat format = core::ColorFormat::Hex;
    bool operator==(const ColorSession&) const = default;
};
// The process-wide slot, behind its own lock. Storing replaces what it held.
void store_color_session(ColorSession session);
std::optional<ColorSession> take_color_session();

// The result of a run: an image, or none when the run was cancelled (a colour run always ends so).
using OverlayResult = core::Result<std::optional<core::CapturedImage>>;

// One overlay, split into its stages so that benchmarks and tests can drive it step by step;
// `run_overlay` is open, the event loop, then close.
class OverlaySession {
public:
    // Grabs the area, builds the window list, dims the picture, creates, paints and shows the
    // surface. Fails with the grab's or the buffer's error, or Capture "overlay window creation
    // failed ({code})".
    static core::Result<std::unique_ptr<OverlaySession>> open(
        const OverlayEnv& env, core::CaptureModeValue mode, platform::Instant requested_at,
        const ServiceSettings& settings, std::vector<Monitor> monitors, Rect area);
    ~OverlaySession();
    OverlaySession(const OverlaySession&) = delete;
    OverlaySession& operator=(const OverlaySession&) = delete;

    // Handles one event taken from the queue: input for the surface, the worker's answer; other
    // windows' events and thread messages are dropped. A quit request cancels the run and is
    // remembered, so `close` can post it again.
    void dispatch(const platform::Event& event);
    // Repaints what was invalidated and presents it.
    void paint_pending();
    // The earliest timer deadline, if a timer runs.
    std::optional<platform::Instant> next_deadline() const;
    // Fires every timer that is due.
    void run_timers();
    bool finished() const;
    // Hands over the picked colours, tears the surface down, and resolves the outcome.
    OverlayResult close();

    WindowId window() const;
    OverlayState& state() { return *m_state; }

private:
    explicit OverlaySession(std::unique_ptr<OverlayState> state);
    void teardown();

    std::unique_ptr<OverlayState> m_state;
    bool m_closed = false;
    platform::Instant m_requested_at{};
    platform::Instant m_timing_grabbed{};   // end of the grab
    platform::Instant m_timing_prepared{};  // start of the preparation
    platform::Instant m_timing_shown{};     // the overlay painted and shown
};

// The whole run: open, the event loop until the outcome is known, close. `monitors` are the
// sorted list; `area` is what is grabbed and covered (the virtual screen).
OverlayResult run_overlay(const OverlayEnv& env, core::CaptureModeValue mode,
                          platform::Instant requested_at, const ServiceSettings& settings,
                          std::vector<Monitor> monitors, Rect area);

// Does once what an overlay does before its first frame, without a surface and without reading
// the screen: lays out and paints a whole frame of `area` over a blank frozen picture into a back
// buffer with the overlay's fonts, and gives both frame-sized buffers back to the display. Run off
// the user's path after start-up, so that the first overlay finds its buffers, fonts and code as
// warm as a later one does. Any failure is only a warm-up not done.
void warm_overlay(const OverlayEnv& env, const ServiceSettings& settings,
                  std::vector<Monitor> monitors, Rect area);

}  // namespace zv::desktop
