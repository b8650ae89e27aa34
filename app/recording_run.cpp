/*
 * Runs one recording capture: it gathers the platform's services and the caller's event queue into
 * the environment of the desktop library's recorder, and returns that run's event unchanged.
 */
#include "app/recording_run.h"

#include "zv-core/desktop/gifrec.h"
#include "zv-core/desktop/overlay.h"

namespace zv::app {

core::CaptureEvent run_recording_capture(const platform::Platform& p, platform::EventQueue& queue,
                                         core::CaptureModeValue mode,
                                         const desktop::ServiceSettings& snapshot) {
    // The values are matched by position, so their order must follow OverlayEnv; the worker
    // factory gets the same clock and queue as the overlay itself.
    const desktop::OverlayEnv overlay{p.display,
                                      p.windows,
                                      p.processes,
                                      p.surfaces,
                                      p.clock,
                                      p.clipboard,
                                      queue,
                                      desktop::uia_worker_factory(p.automation, p.clock, queue),
                                      {}};
    desktop::RecordingEnv env{overlay};
    env.process_id = p.processes.own_pid();
    return desktop::run_recording(env, mode, snapshot);
}

}  // namespace zv::app
