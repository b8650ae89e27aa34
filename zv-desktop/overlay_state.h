#pragma once
// The selection overlay's state record and the functions that work on it: interaction (hover,
// snapping, selection, keys and mouse) in overlay_input.cpp, layout and painting (labels,
// magnifier, colour loupe) in overlay_paint.cpp. One record per run, owned by its OverlaySession.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-desktop/overlay.h"

namespace zv::desktop {

// Key codes the overlay acts on besides those of platform/types.h.
inline constexpr platform::KeyCode kKeyLeft = 0x25;
inline constexpr platform::KeyCode kKeyUp = 0x26;
inline constexpr platform::KeyCode kKeyRight = 0x27;
inline constexpr platform::KeyCode kKeyDown = 0x28;
constexpr platform::KeyCode key_of_letter(char c) { return static_cast<platform::KeyCode>(c); }

// Interaction limits (lengths at 96 dpi).
inline constexpr std::int32_t kDragThreshold = 3;
inline constexpr std::int32_t kArrowStep = 1;
inline constexpr std::int32_t kArrowStepCtrl = 10;
inline constexpr std::int32_t kZoomStart = 8;
// An accepted element must be more than this many pixels each way after clipping to its window,
// and cover less than kElementMaxSharePercent of the window.
inline constexpr std::int32_t kElementMinClipped = 3;
inline constexpr std::int64_t kElementMaxSharePercent = 85;

// Timers.
inline constexpr std::chrono::milliseconds kFeedbackTimer{1500};
inline constexpr std::chrono::milliseconds kColorDoneTimer{380};
inline constexpr std::chrono::milliseconds kForegroundTimer{50};

// Palette (0xRRGGBB).
inline constexpr std::uint32_t kAccent = 0x3B82F6;
inline constexpr std::uint32_t kLightAccent = 0x93C5FD;
inline constexpr std::uint32_t kRulerColor = 0xFF4D2E;
inline constexpr std::uint32_t kPanel = 0x18181B;
inline constexpr std::uint32_t kText = 0xFAFAFA;
inline constexpr std::uint32_t kSecondaryText = 0xA1A1AA;
inline constexpr std::uint32_t kGrid = 0x404046;
inline constexpr std::uint32_t kPass = 0x4ADE80;
inline constexpr std::uint32_t kFail = 0xF87171;

// The monitor under the cursor as layout and interaction use it: the area at 96 dpi when no
// monitor is known.
struct CursorMonitor {
    Rect rect;
    std::uint32_t dpi = kDefaultDpi;
};

struct LabelBox {
    Rect rect;  // screen pixels
    std::string text;
    bool bold = false;
    std::uint32_t dpi = kDefaultDpi;
    bool operator==(const LabelBox&) const = default;
};

struct MagnifierLayout {
    Rect outer;  // the box and the info strip, cut to the monitor
    Rect box;    // the zoom box (cells x cell wide), before cutting
    Rect strip;  // the info strip under the box
    std::int32_t cell = 0;
    std::int32_t cells = 0;
    Point cursor;
    std::uint32_t color = 0;  // the colour under the cursor
    std::uint32_t dpi = kDefaultDpi;
    bool operator==(const MagnifierLayout&) const = default;
};

struct CrosshairLayout {
    Rect horizontal;
    Rect vertical;
    bool operator==(const CrosshairLayout&) const = default;
};

struct RulerLayout {
    Rect horizontal;
    Rect vertical;
    std::int32_t thickness = 1;
    std::int32_t cap = 2;  // how far the end caps reach beyond the line
    LabelBox label;
    bool operator==(const RulerLayout&) const = default;
};

inline constexpr std::size_t kLoupeMaxRows = 5;

struct LoupeLayout {
    std::size_t rows = 4;  // 5 with a reference colour
    std::array<Rect, kLoupeMaxRows> row{};
    Rect outer;  // box and panel, cut to the monitor
    Rect box;
    std::int32_t cell = 0;
    std::int32_t cells = 0;
    Rect panel;
    Point cursor;
    std::uint32_t color = 0;
    core::ColorFormat format = core::ColorFormat::Hex;
    std::optional<std::uint32_t> reference;
    std::uint32_t dpi = kDefaultDpi;
    bool operator==(const LoupeLayout&) const = default;
};

struct OverlayLayout {
    std::optional<Rect> selection;
    std::uint32_t selection_dpi = kDefaultDpi;
    std::optional<LabelBox> size_label;
    std::optional<MagnifierLayout> magnifier;
    std::optional<CrosshairLayout> crosshair;
    std::optional<LabelBox> hint;
    std::optional<RulerLayout> ruler;
    std::optional<LoupeLayout> loupe;
    bool color_picking = false;
};

struct AcceptedElement {
    std::size_t window = 0;
    Rect rect;  // as the worker reported it
    bool operator==(const AcceptedElement&) const = default;
};

struct PendingElementRequest {
    std::size_t window = 0;
    Point point;
    bool operator==(const PendingElementRequest&) const = default;
};

struct OverlayState {
    OverlayState(const OverlayEnv& e, const std::string& face) : env(e), fonts(e.fonts, face) {}

    OverlayEnv env;
    core::CaptureModeValue mode;

    // The frozen picture and the surface's back buffer, both of the area's size.
    DibSection frozen;
    core::Image frame;

    // Geometry.
    Rect area;
    WindowId window;
    Point cursor;
    std::vector<Monitor> monitors;
    std::vector<SnapWindow> windows;

    OverlayOptions options;
    FontCache fonts;

    // Interaction.
    std::optional<std::size_t> hovered;
    std::optional<AcceptedElement> element;
    std::optional<PendingElementRequest> pending;
    std::optional<std::size_t> fixed_choice;
    std::optional<Point> drag_start;
    bool dragging = false;
    std::optional<Rect> adjustable;
    std::optional<Rect> last_region;
    bool ruler = false;
    bool color_picking = false;
    bool closing = false;
    std::int32_t zoom = kZoomStart;
    core::OverlayAction action = core::OverlayAction::None;

    // Colour picking.
    std::vector<std::uint32_t> picked;
    std::optional<std::uint32_t> copied;
    core::ColorFormat format = core::ColorFormat::Hex;
    core::ColorFormat start_format = core::ColorFormat::Hex;
    std::optional<std::uint32_t> reference;

    // Labels.
    std::string size_text;
    std::string hint_text;
    std::string ruler_text;
    std::optional<std::string> feedback;

    OverlayLayout layout;
    // Client rectangles waiting to be repainted.
    std::vector<Rect> invalid;

    std::shared_ptr<ElementQuery> worker;

    // Timers: deadlines on the clock.
    std::optional<platform::Instant> feedback_timer;
    std::optional<platform::Instant> color_done_timer;
    std::optional<platform::Instant> foreground_timer;

    OverlayOutcome outcome;
    std::optional<std::uint32_t> quit_code;
};

// ---- Shared helpers.

CursorMonitor cursor_monitor(const OverlayState& s);
// Sets the outcome once; later calls change nothing.
void set_outcome(OverlayState& s, OverlayOutcome outcome);
// The client rectangle of a screen rectangle.
Rect to_client(const OverlayState& s, Rect screen);
void invalidate_all(OverlayState& s);

// ---- Interaction (overlay_input.cpp).

// Recomputes hover, the element request, the selection, labels and layout, and invalidates what
// changed.
void update_overlay(OverlayState& s);
// The selection the overlay shows now, first rule that applies.
std::optional<Rect> current_selection(const OverlayState& s);
// The fixed-size frame at the cursor, kept inside the area.
Rect fixed_size_rect(const OverlayState& s, Point at);
void track_overlay_drag(OverlayState& s, std::int32_t x, std::int32_t y);
void overlay_button_down(OverlayState& s, platform::MouseButton button, Point at,
                         std::uint32_t modifiers);
void decide_overlay_click(OverlayState& s, std::int32_t x, std::int32_t y);
void confirm_overlay(OverlayState& s);
void overlay_key(OverlayState& s, platform::KeyCode key, std::uint32_t modifiers);
// Keys while colour picking; false when the key is left to overlay_key (the arrows).
bool color_key(OverlayState& s, platform::KeyCode key, bool shift);
void overlay_wheel(OverlayState& s, std::int32_t delta);
void take_element_result(OverlayState& s);
// The next zoom step up or down from `zoom` (a zoom off the steps counts as 8).
std::int32_t next_zoom(std::int32_t zoom, bool up);

// ---- Layout and painting (overlay_paint.cpp).

OverlayLayout compute_layout(OverlayState& s, std::optional<Rect> selection);
// The client rectangles to repaint going from one layout to the next: every element that changed,
// where it was and where it is, grown as the frames drawn around it need.
std::vector<Rect> damage_rects(const OverlayState& s, const OverlayLayout& before,
                               const OverlayLayout& after);
// Repaints `clip` (client pixels) of the back buffer from the stored layout.
void paint_overlay(OverlayState& s, Rect clip);
// Picks the colour under the cursor: copies it in the current format, or adds it with Shift.
void copy_picked_color(OverlayState& s, bool shift);
// Every language's overlay hint is parts separated by three or more blanks, in one order: the
// window's click is the second ("Click: window"), the element key the eighth ("Tab: element").
inline constexpr std::size_t kHintWindowClickPart = 1;
inline constexpr std::size_t kHintElementPart = 7;
// The hint without one of its parts, for an action the desktop cannot do; a hint with fewer
// parts is kept as it is.
std::string hint_without_part(std::string_view hint, std::size_t part);

// Colour values.
struct Hsl {
    std::int32_t hue = 0;         // degrees, 0..359
    std::int32_t saturation = 0;  // percent
    std::int32_t lightness = 0;   // percent
    bool operator==(const Hsl&) const = default;
};
Hsl rgb_to_hsl(std::uint32_t rgb);
double relative_luminance(std::uint32_t rgb);
double contrast_ratio(std::uint32_t a, std::uint32_t b);
// "4.47:1" (cut, not rounded, to two decimals).
std::string format_contrast(double ratio);
// "AAA", "AA", "AA Large" or "Fail".
std::string_view contrast_verdict(double ratio);
// The colour as the format puts it on the clipboard ("#3B82F6", "rgb(59, 130, 246)", ...).
std::string format_color(std::uint32_t rgb, core::ColorFormat format);
// "#RRGGBB".
std::string hex_color(std::uint32_t rgb);
// "HEX", "HEX", "RGB", "HSL", "CSS".
std::string_view color_format_label(core::ColorFormat format);
// "{w} × {h}".
std::string size_text(std::int64_t w, std::int64_t h);
// The colour of the frozen picture at a screen point; none outside it.
std::optional<std::uint32_t> frozen_color(const OverlayState& s, Point at);

}  // namespace zv::desktop
