#pragma once
// Recording surfaces for the recorder tests (GIF and MP4) in place of the desktop's own: one that
// shows nothing beside the frames, and one whose parts each test sets.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_queue.h"
#include "platform/hotkeys.h"
#include "zv-core/geometry.h"
#include "zv-desktop/recording.h"

namespace zv::test {

// No bar, no outline, no input overlay, and no stop key to grab.
class NoRecordingSurfaces : public desktop::RecordingSurfaces {
public:
    std::unique_ptr<desktop::RecordingBarView> create_bar(
        core::Rect, std::uint32_t, const desktop::RecordingBarTexts&) override {
        return nullptr;
    }
    std::unique_ptr<desktop::RecordingFrameView> create_frame(core::Rect, core::Rect,
                                                              std::uint32_t) override {
        return nullptr;
    }
    std::unique_ptr<desktop::InputOverlayView> start_input_overlay(
        const core::InputVizOptions&, const std::vector<std::string>&) override {
        return nullptr;
    }
    platform::HotkeyOutcome grab_stop_key(platform::EventQueue&) override {
        return platform::HotkeyOutcome::Unavailable;
    }
    void release_stop_key(platform::EventQueue&) override {}
};

// Each part a test sets, else none; the stop key grabbed through `stop_key` when a test names
// one, else not at all.
class SceneRecordingSurfaces final : public NoRecordingSurfaces {
public:
    std::function<std::unique_ptr<desktop::RecordingBarView>(core::Rect, std::uint32_t,
                                                             const desktop::RecordingBarTexts&)>
        on_bar;
    std::function<std::unique_ptr<desktop::RecordingFrameView>(core::Rect, core::Rect,
                                                               std::uint32_t)>
        on_frame;
    std::function<std::unique_ptr<desktop::InputOverlayView>(const core::InputVizOptions&,
                                                             const std::vector<std::string>&)>
        on_input;
    desktop::RecordingSurfaces* stop_key = nullptr;

    std::unique_ptr<desktop::RecordingBarView> create_bar(
        core::Rect area, std::uint32_t dpi, const desktop::RecordingBarTexts& texts) override {
        return on_bar ? on_bar(area, dpi, texts) : nullptr;
    }
    std::unique_ptr<desktop::RecordingFrameView> create_frame(core::Rect area, core::Rect screen,
                                                              std::uint32_t dpi) override {
        return on_frame ? on_frame(area, screen, dpi) : nullptr;
    }
    std::unique_ptr<desktop::InputOverlayView> start_input_overlay(
        const core::InputVizOptions& options,
        const std::vector<std::string>& hotkey_texts) override {
        return on_input ? on_input(options, hotkey_texts) : nullptr;
    }
    platform::HotkeyOutcome grab_stop_key(platform::EventQueue& queue) override {
        return stop_key ? stop_key->grab_stop_key(queue)
                        : NoRecordingSurfaces::grab_stop_key(queue);
    }
    void release_stop_key(platform::EventQueue& queue) override {
        if (stop_key) stop_key->release_stop_key(queue);
    }
};

}  // namespace zv::test
