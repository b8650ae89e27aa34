#include "app/capture/recording_run.h"

#include <cstdlib>

#include "shell/private_dir.h"
#include "zv-desktop/inputviz.h"
#include "zv-desktop/overlay.h"
#include "zv-desktop/recording.h"
#include "zv-desktop/recording_surfaces.h"
#include "zv-desktop/videorec.h"

namespace zv::app {

namespace {

// The running program's part of a recording: the clean desktop where the program keeps one and
// the MP4 recorder over the platform's media.
class ProgramRecording final : public desktop::RecordingDefaults {
public:
    ProgramRecording(desktop::CleanDesktop* clean, desktop::VideoEnv& video)
        : m_clean(clean), m_video(video) {}
    std::optional<std::uint64_t> begin_clean_desktop(desktop::CleanDesktopRequest r) override {
        if (!m_clean) return std::nullopt;
        return m_clean->begin_clean_desktop(r);
    }
    void end_clean_desktop(std::uint64_t token) override {
        if (m_clean) m_clean->end_clean_desktop(token);
    }
    bool records_video() const override { return true; }
    core::Result<desktop::VideoRecording> record_video(
        const desktop::VideoRequest& request) override {
        return desktop::record_video(m_video, request);
    }

private:
    desktop::CleanDesktop* m_clean;
    desktop::VideoEnv& m_video;
};

}  // namespace

core::CaptureEvent run_recording_capture(const platform::Platform& p, platform::EventQueue& queue,
                                         core::CaptureModeValue mode,
                                         const desktop::ServiceSettings& snapshot,
                                         desktop::CleanDesktop* clean) {
    const desktop::OverlayEnv overlay{
        p.display,   p.windows,
        p.processes, p.surfaces,
        p.clock,     p.clipboard,
        queue,       desktop::uia_worker_factory(p.automation, p.clock, queue),
        {}};
    // A desktop driven by a test tool only has synthesised input to show.
    desktop::DesktopRecordingSurfaces surfaces(desktop::DesktopRecordingSurfacesEnv{
        .surfaces = p.surfaces,
        .queue = queue,
        .hotkeys = p.hotkeys,
        .input = desktop::InputOverlayEnv{
            .hooks = p.hooks,
            .clock = p.clock,
            .accept_injected =
                std::getenv(std::string(kInputVizInjectedVariable).c_str()) != nullptr}});
    desktop::VideoEnv video{p.display, p.clock, queue, surfaces, p.media, p.audio, p.camera};
    ProgramRecording host(clean, video);
    desktop::RecordingEnv env{overlay, host, surfaces};
    env.process_id = p.processes.own_pid();
    // The work file goes where no other user can put a link in its place.
    env.temp_folder = shell::default_private_dir() / "recordings";
    return desktop::run_recording(env, mode, snapshot);
}

}  // namespace zv::app
