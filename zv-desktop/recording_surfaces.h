#pragma once
// The desktop's own surfaces of a recording: the recording bar (`recbar`) and the recorded area's
// outline (`recframe`) as our surfaces, the input overlay (`inputviz`) over the input hooks, and
// the stop key grabbed through the hotkeys.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_queue.h"
#include "platform/hotkeys.h"
#include "platform/surfaces.h"
#include "zv-core/geometry.h"
#include "zv-desktop/inputviz.h"
#include "zv-desktop/overlay_fonts.h"
#include "zv-desktop/recording.h"

namespace zv::desktop {

// What the desktop's recording surfaces are made on. Every reference must outlive the recording.
struct DesktopRecordingSurfacesEnv {
    platform::Surfaces& surfaces;
    platform::EventQueue& queue;  // the service thread's, where the bar's input arrives
    platform::Hotkeys& hotkeys;
    InputOverlayEnv input;
    FontSource bar_fonts = {};  // empty: the window fonts
};

class DesktopRecordingSurfaces final : public RecordingSurfaces {
public:
    explicit DesktopRecordingSurfaces(DesktopRecordingSurfacesEnv env) : m_env(std::move(env)) {}
    std::unique_ptr<RecordingBarView> create_bar(Rect area, std::uint32_t dpi,
                                                 const RecordingBarTexts& texts) override;
    std::unique_ptr<RecordingFrameView> create_frame(Rect area, Rect screen,
                                                     std::uint32_t dpi) override;
    std::unique_ptr<InputOverlayView> start_input_overlay(
        const core::InputVizOptions& options,
        const std::vector<std::string>& hotkey_texts) override;
    platform::HotkeyOutcome grab_stop_key(platform::EventQueue& queue) override;
    void release_stop_key(platform::EventQueue& queue) override;

private:
    DesktopRecordingSurfacesEnv m_env;
};

}  // namespace zv::desktop
