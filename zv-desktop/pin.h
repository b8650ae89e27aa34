#pragma once
// Pinned screenshots: small always-on-top surfaces that each show one image inside a one-pixel
// border, and the service that owns them.
//
// Every pin lives on one thread, "zv-pins", which owns an event queue of ours: the input of every
// pin surface arrives there, and other threads reach the pins only by sending a `PinCommand`
// through the `PinService` (queued on the service's channel, then a wake-up on the queue). One
// wake-up serves every command queued before it, in the order they were sent.
//
// Actions that need the rest of the program (save, edit, copy text) leave through the action
// handler given at start; it is called on "zv-pins" and must return at once.
//
// All coordinates are physical screen pixels: at zoom 1 one image pixel covers one screen pixel.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/event_queue.h"
#include "platform/surfaces.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-core/pin.h"
#include "zv-desktop/overlay_fonts.h"
#include "zv-desktop/popup_menu.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

inline constexpr std::string_view kPinClass = "ZarvellePin";
inline constexpr std::string_view kPinTitle = "Zarvelle Pin";
inline constexpr std::string_view kPinThreadName = "zv-pins";
inline constexpr std::string_view kPinFace = "Segoe UI";
inline constexpr float kPinMinZoom = 0.1f;
inline constexpr float kPinMaxZoom = 8.0f;
inline constexpr std::int32_t kPinMinContent = 8;
inline constexpr std::uint8_t kPinMinAlpha = 26;
// The opacity a click-through pin shows at most, so the user still sees it is there.
inline constexpr std::uint8_t kPinClickThroughAlpha = 200;
inline constexpr std::size_t kPinClosedStack = 5;
inline constexpr std::chrono::milliseconds kPinToastTime{1100};
// Two presses of the left button this close in time and place are a double-click.
inline constexpr std::chrono::milliseconds kPinDoubleClickTime{500};
inline constexpr std::int32_t kPinDoubleClickSlop = 4;
// The largest displayed image a pin takes (the limit of a display bitmap).
inline constexpr std::uint64_t kPinMaxPixels = 268'435'456;

using core::normalize_orientation;
using core::normalize_pin_state;
using core::orient_pixels;
using core::PinOrientation;
using core::PinSnapshot;
using core::PinState;

// The sixteen texts of the pin windows.
struct PinTexts {
    std::string copy = "Copy";
    std::string copy_text = "Copy text";
    std::string save = "Save";
    std::string edit = "Edit";
    std::string actual_size = "Actual size (100%)";
    std::string reset = "Reset view";
    std::string rotate_right = "Rotate right";
    std::string rotate_left = "Rotate left";
    std::string flip_h = "Flip horizontal";
    std::string flip_v = "Flip vertical";
    std::string opacity = "Opacity";
    std::string lock = "Lock position";
    std::string click_through = "Click-through";
    std::string click_through_on = "Click-through on: release it from the tray menu";
    std::string close = "Close";
    std::string close_all = "Close all pins";
    bool operator==(const PinTexts&) const = default;
};
// The catalogue keys of the texts, in the order of the fields above.
inline constexpr std::array<std::string_view, 16> kPinTextKeys = {
    "pin.copy",         "pin.copyText",       "pin.save",        "pin.edit",
    "pin.actualSize",   "pin.reset",          "pin.rotateRight", "pin.rotateLeft",
    "pin.flipH",        "pin.flipV",          "pin.opacity",     "pin.lock",
    "pin.clickThrough", "pin.clickThroughOn", "pin.close",       "pin.closeAll"};
// Builds the texts from a lookup of each key.
PinTexts make_pin_texts(const std::function<std::string(std::string_view key)>& lookup);

enum class PinActionKind : std::uint8_t { Save, Edit, CopyText };

// What a pin hands to the action handler: the displayed image (after turns and flips) and, for
// Save and CopyText, the pin that asked, so the answer can be shown on it.
struct PinAction {
    PinActionKind kind = PinActionKind::Save;
    platform::WindowId window;
    core::Image image;
};
using PinActionHandler = std::function<void(PinAction)>;

// Command identifiers shared by the menu and the keys.
enum PinCommandId : std::uint32_t {
    kPinCmdCopy = 1,
    kPinCmdSave = 2,
    kPinCmdEdit = 3,
    kPinCmdCopyText = 4,
    kPinCmdActualSize = 10,
    kPinCmdReset = 11,
    kPinCmdRotateRight = 12,
    kPinCmdRotateLeft = 13,
    kPinCmdFlipH = 14,
    kPinCmdFlipV = 15,
    kPinCmdOpacity100 = 20,  // 20..24: 100, 80, 60, 40, 20 %
    kPinCmdLock = 30,
    kPinCmdClickThrough = 31,
    kPinCmdClose = 40,
    kPinCmdCloseAll = 41,
};

// ---- Geometry and view rules ---------------------------------------------------------------

// The zoom used for sizes: clamped to 0.1..8, 1 for a zoom that is not finite.
float effective_pin_zoom(float zoom);
struct PinSize {
    std::int32_t w = 0;
    std::int32_t h = 0;
    bool operator==(const PinSize&) const = default;
};
// max(round(z x side), 8) for each side, z the effective zoom.
PinSize pin_content_size(float zoom, std::uint32_t width, std::uint32_t height);
// A wheel step of `notches` (fractions allowed): x 1.1 per notch, clamped, exactly 1 when the
// step crosses 1 or ends within 0.01 of it.
float step_pin_zoom(float current, float notches);
// The keyboard steps: x 1.1 in, x 0.9090909 out, under the same rules.
float key_pin_zoom(float current, bool zoom_in);
// Ctrl+wheel: moves by 10 percentage points a notch onto a multiple of 10 %, 10 % to 100 %.
std::uint8_t step_pin_opacity(std::uint8_t alpha, float notches);
// The alpha of a percentage preset: (q x 255 + 50) / 100.
std::uint8_t pin_alpha_of_percent(std::uint32_t percent);
// The orientation after the user's rotate right / left (the image on screen turns that way
// whatever its mirroring).
PinOrientation rotated_right(PinOrientation o);
PinOrientation rotated_left(PinOrientation o);
// A new window rectangle moved onto the first monitor (by left, then top edge) when no monitor
// shows at least min(side, 48) pixels of it each way.
core::Rect place_pin_window(core::Rect window, std::span<const Monitor> monitors);

struct SnapTarget {
    enum class Kind : std::uint8_t { WorkArea, Pin };
    Kind kind = Kind::WorkArea;
    core::Rect rect;
    bool operator==(const SnapTarget&) const = default;
};
// The snapped top-left of a moving rectangle: the nearest edge within `distance` on each axis,
// outside or aligned with other pins, inside work areas.
core::Point snap_pin_rect(core::Rect moving, std::span<const SnapTarget> targets,
                          std::int32_t distance);

// The context menu of a pin.
std::vector<MenuEntry> build_pin_menu(const PinTexts& texts, std::uint8_t alpha, bool locked,
                                      bool has_handler);

// ---- The service ---------------------------------------------------------------------------

// The reply of a Snapshot command: filled once by the pin host, or closed without a list.
class PinSnapshotReply {
public:
    void fulfil(std::vector<PinSnapshot> pins);
    void close();
    // The list, or none when the channel was closed or `limit` passed first (real time).
    std::optional<std::vector<PinSnapshot>> wait_for(std::chrono::milliseconds limit);
    // Whether the list came or the channel was closed.
    bool done() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::optional<std::vector<PinSnapshot>> m_pins;
};

struct PinOpen {
    PinSnapshot pin;
};
struct PinCloseAll {};
struct PinReleaseAll {};
struct PinToast {
    platform::WindowId window;
    std::string text;
};
struct PinSnapshotRequest {
    std::shared_ptr<PinSnapshotReply> reply;
};
struct PinShutdown {};
using PinCommand =
    std::variant<PinOpen, PinCloseAll, PinReleaseAll, PinToast, PinSnapshotRequest, PinShutdown>;

// The state the host, its pins and the program share. Its three locks are never held together.
class PinShared {
public:
    explicit PinShared(PinTexts texts, std::shared_ptr<const PinActionHandler> handler)
        : on_action(std::move(handler)), m_texts(std::move(texts)) {}

    const std::shared_ptr<const PinActionHandler> on_action;  // none: Save, Edit, Copy text do
                                                              // nothing
    std::atomic<std::uint64_t> open_count{0};

    std::vector<platform::WindowId> windows() const;
    bool has_window(platform::WindowId w) const;
    void add_window(platform::WindowId w);
    void remove_window(platform::WindowId w);

    // The closed-pin stack: newest last, at most kPinClosedStack.
    void push_closed(PinSnapshot pin);
    std::optional<PinSnapshot> take_closed();
    std::size_t closed_count() const;

    PinTexts texts() const;
    void set_texts(PinTexts texts);

private:
    mutable std::mutex m_windows_lock;
    std::vector<platform::WindowId> m_windows;
    mutable std::mutex m_closed_lock;
    std::deque<PinSnapshot> m_closed;
    mutable std::mutex m_texts_lock;
    PinTexts m_texts;
};

// What the pin host runs against; every reference must outlive the service.
struct PinEnv {
    platform::Display& display;
    platform::Surfaces& surfaces;
    platform::Clock& clock;
    platform::Clipboard& clipboard;
    FontSource fonts;  // empty: the DejaVu faces
    // Shows a context menu at a screen point and answers the chosen id (0: dismissed). Empty:
    // the program's own popup menu surface.
    std::function<std::uint32_t(std::span<const MenuEntry>, core::Point)> track_menu;
    // Run on the host's thread once the menu's Close all has closed every pin (the program
    // drops its saved pin session there). Empty: nothing more.
    std::function<void()> on_close_all;
};

class PinService {
public:
    // Starts "zv-pins" and returns once it runs. Fails with Io when no thread can be started.
    static core::Result<std::unique_ptr<PinService>> start(
        PinEnv env, PinTexts texts, std::shared_ptr<const PinActionHandler> handler);
    // Stops the host first.
    ~PinService();
    PinService(const PinService&) = delete;
    PinService& operator=(const PinService&) = delete;

    // Queues a command and wakes the host; never blocks. After the host ended the command is
    // dropped (a Snapshot's reply is closed at once).
    void send(PinCommand command);
    // Sends Shutdown and waits for the host to end; later calls return at once.
    void stop();

    const std::shared_ptr<PinShared>& shared() const { return m_shared; }
    std::uint64_t open_count() const { return m_shared->open_count.load(); }
    // Sends a Snapshot and waits up to `limit` for the list.
    std::optional<std::vector<PinSnapshot>> snapshot(std::chrono::milliseconds limit);

    struct Channel;

private:
    PinService() = default;

    std::shared_ptr<PinShared> m_shared;
    std::shared_ptr<Channel> m_channel;
    std::unique_ptr<platform::EventQueue> m_queue;
    std::thread m_thread;
    std::mutex m_stop_lock;
};

}  // namespace zv::desktop
