/*
 * Makes the recording's surfaces on the desktop: each method hands its arguments, with the
 * matching members of the stored environment, to the factory or hotkey call that does the work. It
 * keeps no record of what it made, so the callers own the returned views.
 */
#include "zv-desktop/recording_surfaces.h"

#include "zv-desktop/recbar.h"
#include "zv-desktop/recframe.h"

namespace zv::desktop {

std::unique_ptr<RecordingBarView> DesktopRecordingSurfaces::create_bar(
    Rect area, std::uint32_t dpi, const RecordingBarTexts& texts) {
    return RecordingBar::create(m_env.surfaces, m_env.queue, area, dpi, texts, m_env.bar_fonts);
}

std::unique_ptr<RecordingFrameView> DesktopRecordingSurfaces::create_frame(Rect area, Rect screen,
                                                                           std::uint32_t dpi) {
    return RecordingFrame::create(m_env.surfaces, m_env.queue, area, screen, dpi);
}

std::unique_ptr<InputOverlayView> DesktopRecordingSurfaces::start_input_overlay(
    const core::InputVizOptions& options, const std::vector<std::string>& hotkey_texts) {
    return desktop::start_input_overlay(m_env.input, options, hotkey_texts);
}

platform::HotkeyOutcome DesktopRecordingSurfaces::grab_stop_key(platform::EventQueue& queue) {
    // Grab and release use the same id, which is what ties a later release on the same queue to
    // this grab.
    return m_env.hotkeys.grab_key(queue, kRecordingStopKeyId, platform::kKeyEscape).outcome;
}

void DesktopRecordingSurfaces::release_stop_key(platform::EventQueue& queue) {
    m_env.hotkeys.unregister_hotkey(queue, kRecordingStopKeyId);
}

}  // namespace zv::desktop
