#pragma once
// Everything the capture service needs of the settings and the string catalogue, as one value in
// one shared slot. The application builds the whole value and replaces it under the slot's lock
// whenever settings change; a capture run copies it at its start and writes back only the last
// region, so the service thread never reads the settings document itself.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv-core/config/config.h"
#include "zv-core/geometry.h"
#include "zv-desktop/overlay_options.h"

namespace zv::desktop {

// The wallpaper colour of a clean desktop when the configured one is not a colour.
inline constexpr std::string_view kDefaultWallpaperColor = "#2B2F36";

// "rec.bar.recording", "rec.bar.paused", "rec.bar.pause", "rec.bar.resume", "rec.bar.stop", and
// "rec.bar.rate", the frame rate shown while it is under the asked one ("{n}" in it).
using RecordingBarTexts = std::array<std::string, 6>;

struct ServiceSettings {
    OverlayOptions overlay;
    std::string countdown_label;  // "countdown.label"
    std::string scroll_label;     // "scroll.label"
    std::string scroll_hint;      // "scroll.hint"
    std::string ocr_hint;         // "ocr.hint"
    std::string gif_hint;         // "gif.hint"
    // "scroll.hintDragOnly", "ocr.hintDragOnly", "gif.hintDragOnly": the same hints where no
    // window can be clicked.
    std::string scroll_hint_drag_only;
    std::string ocr_hint_drag_only;
    std::string gif_hint_drag_only;
    // "rec.bar.recording", "rec.bar.paused", "rec.bar.pause", "rec.bar.resume", "rec.bar.stop"
    RecordingBarTexts recording_bar_texts;
    // "rec.bar.stopButton": the stop button's text where the desktop gives the recording no grab
    // of its stop key (it then names no key).
    std::string stop_button_text;
    // "rec.bar.dialog": the bar's status word while the desktop's dialog asks what to share.
    std::string stream_dialog_text;
    std::string wallpaper_color{kDefaultWallpaperColor};
    bool hide_icons = false;
    bool solid_wallpaper = false;
    bool include_screenshots = false;
    bool dnd_hint = false;
    std::string dnd_hint_text;  // "clean.dndHint"
    // The binding texts of the Gif and then the Video hotkey, each only when set.
    std::vector<std::string> recording_hotkeys;
    // The stop and pause flags of a running recording, shared with the application.
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> pause_flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<core::Rect> last_region;
    std::uint32_t gif_fps = 0;
    std::uint32_t gif_max_secs = 0;
    std::uint32_t video_fps = 0;
    std::uint32_t video_max_secs = 0;
    bool include_cursor = false;
    bool video_audio = false;
    bool video_mic = false;
    bool video_webcam = false;
    core::InputVizOptions input_overlay;
};

// The shared slot: one ServiceSettings behind its lock. The lock is held only to copy or replace
// the value or one field of it, never across a capture.
class ServiceSettingsSlot {
public:
    explicit ServiceSettingsSlot(ServiceSettings initial = {}) : m_value(std::move(initial)) {}

    ServiceSettings snapshot() const {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void replace(ServiceSettings value) {
        std::lock_guard lock(m_lock);
        m_value = std::move(value);
    }
    void set_last_region(core::Rect region) {
        std::lock_guard lock(m_lock);
        m_value.last_region = region;
    }

private:
    mutable std::mutex m_lock;
    ServiceSettings m_value;
};

}  // namespace zv::desktop
