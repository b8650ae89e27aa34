#pragma once
// The recording branch of a capture run in the running program: the GIF session over the
// service thread's platform and queue, with the video recorder once there is one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/event_queue.h"
#include "platform/platform.h"
#include "zv-core/capture.h"
#include "zv-desktop/capture_run.h"
#include "zv-desktop/service_settings.h"

namespace zv::app {

// Set (to anything) to show synthesised input in the input overlay, for desktops that a test
// tool drives.
inline constexpr std::string_view kInputVizInjectedVariable = "ZV_INPUTVIZ_ACCEPT_INJECTED";

// Runs a Gif or Video capture on the calling (service) thread and answers its one final event.
// `clean` clears the desktop while the settings ask for it (none: never).
core::CaptureEvent run_recording_capture(const platform::Platform& platform,
                                         platform::EventQueue& queue, core::CaptureModeValue mode,
                                         const desktop::ServiceSettings& snapshot,
                                         desktop::CleanDesktop* clean = nullptr);

}  // namespace zv::app
