#pragma once
// The recording bar: a small dark bar at the top of the recorded monitor with a red dot, the
// active time, a status word and Pause/Resume and Stop buttons. It never takes the focus and
// stays out of every grab. It keeps no time of its own: the recorder writes the seconds and the
// paused look, reads back the clicks and serves the bar's input from its own loop.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_queue.h"
#include "platform/surfaces.h"
#include "zv-core/image.h"
#include "zv-desktop/overlay_fonts.h"
#include "zv-desktop/recording.h"

namespace zv::desktop {

inline constexpr std::string_view kRecordingBarClass = "ZarvelleRecordingBar";
inline constexpr std::uint8_t kRecordingBarAlpha = 245;

// Edges in client pixels, right and bottom exclusive.
struct BarRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool contains(std::int32_t x, std::int32_t y) const {
        return left <= x && x < right && top <= y && y < bottom;
    }
    bool operator==(const BarRect&) const = default;
};

enum class BarHover : std::uint8_t { None, Pause, Stop };

struct RecordingBarState {
    RecordingBarTexts texts;
    BarRect pause_button;
    BarRect stop_button;
    std::uint32_t dpi = 96;
    std::uint32_t seconds = 0;
    bool paused = false;
    std::optional<std::uint32_t> rate;  // frames a second shown for the status word
    bool stop_clicked = false;
    bool pause_toggled = false;
    BarHover hover = BarHover::None;
};

struct RecordingBarLayout {
    Rect window;  // screen pixels
    BarRect pause_button;
    BarRect stop_button;
};

// The bar's place and buttons for the area it is centred on.
RecordingBarLayout layout_recording_bar(FontCache& fonts, Rect area, std::uint32_t dpi,
                                        const RecordingBarTexts& texts);
// 0:07, 12:34, 1:02:03.
std::string format_bar_time(std::uint32_t seconds);
// The status word: paused, the frame rate while it is under the asked one, or recording.
std::string recording_bar_status(const RecordingBarState& state);

void paint_recording_bar(core::Image& out, FontCache& fonts, const RecordingBarState& state);
// Applies one input event (client coordinates); true when the bar must be repainted.
bool recording_bar_input(RecordingBarState& state, platform::EventKind kind, core::Point client);

class RecordingBar final : public RecordingBarView {
public:
    // None when the surface cannot be made.
    static std::unique_ptr<RecordingBar> create(platform::Surfaces& surfaces,
                                                platform::EventQueue& queue, Rect area,
                                                std::uint32_t dpi, RecordingBarTexts texts,
                                                FontSource fonts = {});
    ~RecordingBar() override;

    bool pause_toggle() const override { return m_state.pause_toggled; }
    bool stop_clicked() const override { return m_state.stop_clicked; }
    void show(std::uint32_t seconds, bool paused) override;
    void show_rate(std::optional<std::uint32_t> fps) override;
    void serve_messages() override;

    const RecordingBarState& state() const { return m_state; }
    platform::WindowId window() const { return m_window; }
    Rect bounds() const { return m_bounds; }

private:
    RecordingBar(platform::Surfaces& surfaces, platform::EventQueue& queue, FontSource fonts);
    void repaint();

    platform::Surfaces& m_surfaces;
    platform::EventQueue& m_queue;
    FontCache m_fonts;
    RecordingBarState m_state;
    platform::WindowId m_window;
    Rect m_bounds;
    core::Image m_pixels;
};

}  // namespace zv::desktop
