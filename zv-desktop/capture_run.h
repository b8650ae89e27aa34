#pragma once
// One capture from its request to its one final event, on the capture service thread: a copy of
// the service settings, the countdown when a delay was asked for, the clean desktop when it is
// configured, the pixels of the mode (grabbed directly for window, monitor and full-screen
// captures, chosen in the selection overlay where the user points, scrolled and stitched), the
// last region remembered, and exactly one final CaptureEvent through the callback, preceded by
// ColorsPicked when the overlay left a colour session behind.

#include <atomic>
#include <cstdint>
#include <functional>

#include "zv-core/capture.h"
#include "zv-desktop/clean.h"
#include "zv-desktop/overlay_fonts.h"
#include "zv-desktop/service.h"
#include "zv-desktop/service_settings.h"

namespace zv::desktop {

// The desktop clearing the capture run uses; its owner applies and restores the effect.
class CleanDesktop {
public:
    virtual ~CleanDesktop() = default;
    virtual CleanDesktopToken begin_clean_desktop(const CleanDesktopRequest& request) = 0;
    virtual void end_clean_desktop(CleanDesktopToken token) = 0;
};

// A GIF or MP4 recording run, which reports its own final event.
using RecordingRun = std::function<core::CaptureEvent(
    core::CaptureModeValue mode, platform::Instant requested_at, const ServiceSettings& snapshot)>;

struct CaptureRunOptions {
    FontSource fonts;               // the capture windows' fonts; empty: the DejaVu faces
    CleanDesktop* clean = nullptr;  // none: the desktop is never cleared
    RecordingRun recording;         // none: recordings fail as unavailable
    // Runs once in each capture as early as it no longer competes with what the user waits for:
    // before the pixels are read for a capture taken at once or a recording, once the overlay's
    // first frame is shown for one chosen in the overlay (none: nothing). What comes after the
    // capture (its card's window) is built there.
    std::function<void()> ahead;
};

// Set while a capture run is inside run_capture (the update job waits while it is).
std::atomic<bool>& capture_running();

// Carries out the request and reports through `context.callback`.
void run_capture(const CaptureRequest& request, const CaptureRunContext& context,
                 const CaptureRunOptions& options = {});

// The service's runner over run_capture.
CaptureRunner capture_runner(CaptureRunOptions options = {});

// Takes the colour session out of its slot and, when there was one, reports it as ColorsPicked.
void take_picked_colors(const CaptureCallback& callback);

// Builds once, on the calling thread, what the first selection overlay on this desktop would
// otherwise build on the user's path (see `warm_overlay`), with the service's current settings.
void warm_capture(const platform::Platform& platform, const ServiceSettings& settings);

}  // namespace zv::desktop
