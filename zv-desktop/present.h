#pragma once
// Presentation mode: the monitor under the pointer frozen and shown full-screen on a surface of
// ours, where the presenter zooms into it (the view follows the pointer), draws freehand or
// straight lines in six colours, types text, switches to a white or black board, runs a break
// countdown, undoes, erases and copies the view. One presenter at a time; `presenter_active` says
// whether one runs.
//
// The presenter runs its own loop on the calling thread (the program gives it "zv-present"), on a
// queue of its own made from the clock, so every timer runs on the clock the tests drive.
//
// Typing reaches the text box as key presses: letters, digits, the space, the usual punctuation
// of the keyboard's first layer, Enter and Backspace.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/surfaces.h"
#include "zv-core/error.h"
#include "zv-core/gfx.h"
#include "zv-core/image.h"
#include "zv-desktop/overlay_fonts.h"

namespace zv::desktop {

inline constexpr std::string_view kPresentClass = "ZarvellePresent";
inline constexpr std::string_view kPresentThreadName = "zv-present";
inline constexpr std::size_t kPresentTextMax = 500;
inline constexpr float kPresentMaxZoom = 8.0f;

// Set while a presenter runs; cleared by the presenter on every way out.
std::atomic<bool>& presenter_active();

// Asks a running presenter to end, as Esc would (the program quitting); one that is still
// starting ends as soon as its window is up. Nothing when none runs.
void stop_presenter();

struct PresenterStroke {
    std::vector<core::PointF> points;  // picture pixels
    std::uint32_t colour = 0;          // 0x00BBGGRR
    float width = 0;                   // picture pixels
    bool straight = false;
};

struct PresenterText {
    std::u32string text;
    float x = 0;
    float y = 0;
    std::uint32_t colour = 0;
    float size = 0;
};

enum class PresenterBoard : std::uint8_t { None, White, Black };

struct PresenterState {
    std::vector<PresenterStroke> strokes;
    std::vector<PresenterText> texts;
    std::vector<std::uint8_t> history;  // 1 a stroke, 0 a text
    std::optional<PresenterStroke> active;
    std::optional<PresenterText> open_text;
    std::string hint;
    std::string break_hint;
    platform::Instant hint_deadline{};
    std::optional<platform::Instant> break_deadline;
    core::Image picture;
    core::Image back;
    core::PointF cursor;
    core::PointF origin;
    core::PointF view{1, 1};
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t dpi = 96;
    float zoom = 1.0f;
    std::uint32_t pen = 0x004444EF;  // red, 0x00BBGGRR
    std::uint32_t break_minutes = 10;
    bool swallow = false;
    PresenterBoard board = PresenterBoard::None;
};

struct PresenterEnv {
    platform::Display& display;
    platform::Surfaces& surfaces;
    platform::Clock& clock;
    platform::Clipboard& clipboard;
    FontSource fonts;  // empty: the DejaVu faces
};

// The zoom steps: x 1.25 up to 8; / 1.25 down, below 1.05 giving 1.
float present_zoom_in(float zoom);
float present_zoom_out(float zoom);
// "MM:SS" of the time left, rounded up to whole seconds.
std::string countdown_text(platform::Duration left);

// Runs the presenter on the calling thread until it ends (Esc, right-click, or the window gone).
// Clears `presenter_active` on the way out. Fails with "no monitor", a grab failure or
// "presenter window creation failed ({code})"; the failure is logged as "presenter: {}".
core::Status run_presenter(const PresenterEnv& env, std::string hint, std::string break_hint);

}  // namespace zv::desktop
