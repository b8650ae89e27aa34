#pragma once
// The countdown before a delayed capture and the label bubble of the scrolling capture and the
// step recorder: one kind of small, dark, rounded, slightly transparent surface near the top right
// corner of a monitor, showing a large number above a one-line label. It never takes the focus,
// lets the mouse through, has no task-bar entry and is left out of every screen grab, so it can
// stay up while the screen is grabbed.
//
// The countdown runs its own loop on the calling thread's queue (the capture service thread):
// thread messages that arrive meanwhile (hotkeys, wake-ups) are dropped, Esc is read from the key
// state at every 50 ms tick, and a quit request ends it as cancelled and is posted again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/event_queue.h"
#include "platform/surfaces.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-desktop/overlay_fonts.h"

namespace zv::desktop {

using core::Point;
using core::Rect;

inline constexpr std::string_view kCountdownClass = "ZarvelleCountdown";
inline constexpr std::string_view kCountdownFace = "Segoe UI";
inline constexpr std::chrono::milliseconds kCountdownTick{50};
// The pause after the countdown window is gone, before the capture goes ahead.
inline constexpr std::chrono::milliseconds kCountdownSettle{30};
inline constexpr std::uint8_t kCountdownAlpha = 235;
// A bubble's deadline lies this far ahead; it never counts down.
inline constexpr std::chrono::hours kBubbleDeadline{1};

// What a countdown or a bubble runs against. Every reference must outlive it.
struct CountdownEnv {
    platform::Display& display;
    platform::Surfaces& surfaces;
    platform::Clock& clock;
    platform::EventQueue& queue;  // the calling thread's queue
    FontSource fonts;             // empty: the DejaVu faces
};

struct CountdownState {
    std::string label;
    platform::Instant deadline{};
    std::uint32_t number = 0;
    std::uint32_t dpi = 96;
    bool cancelled = false;
    bool done = false;
};

// max(dpi, label width + scale(24)): the label measured in the 11 px normal face; an empty label
// gives the DPI (a square window).
std::int32_t measure_bubble_width(FontCache& fonts, std::uint32_t dpi, std::string_view label);
// The window's rectangle for an area (x, y and width used): scale(24) from its top and right.
Rect bubble_rect(Rect area, std::uint32_t dpi, std::int32_t width);
// Paints the window's content: the panel, the number centred above the label.
void paint_countdown(core::Image& out, FontCache& fonts, const CountdownState& state);

// A bubble on screen; destroying it (or close_bubble) takes it away.
class Bubble {
public:
    ~Bubble();
    Bubble(const Bubble&) = delete;
    Bubble& operator=(const Bubble&) = delete;

    // Shows another number at once.
    void set_number(std::uint32_t number);
    platform::WindowId window() const { return m_window; }
    const CountdownState& state() const { return m_state; }
    Rect rect() const { return m_rect; }

private:
    friend std::unique_ptr<Bubble> show_bubble(const CountdownEnv& env, Rect area,
                                               std::uint32_t dpi, std::uint32_t number,
                                               std::string label);
    Bubble(const CountdownEnv& env, CountdownState state, std::string_view face);
    void repaint();

    CountdownEnv m_env;
    FontCache m_fonts;
    CountdownState m_state;
    platform::WindowId m_window;
    Rect m_rect;
    core::Image m_pixels;
};

// A bubble at the top right of `area` showing `number` above `label`; none when the window cannot
// be created (the owner carries on without it).
std::unique_ptr<Bubble> show_bubble(const CountdownEnv& env, Rect area, std::uint32_t dpi,
                                    std::uint32_t number, std::string label);
void close_bubble(std::unique_ptr<Bubble>& bubble);

// Counts down `seconds` (at least 1) on the monitor under the pointer and says whether it was
// cancelled (Esc, or a quit request). A window that cannot be created turns it into a plain wait
// of the whole delay, not cancelled.
bool run_countdown(const CountdownEnv& env, std::uint32_t seconds, std::string_view label);

}  // namespace zv::desktop
