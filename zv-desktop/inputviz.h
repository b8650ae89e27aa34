#pragma once
// The input overlay: mouse-button presses and keystrokes made visible inside recorded frames.
//
// Capturing: "zv-input-hooks" installs the global mouse and keyboard hooks on its own queue,
// stamps every press with the instant it took it (and a key press with the password check of
// that moment) and hands it to "zv-input-keys", which filters and labels the keys, groups them
// into bubbles and keeps the recent clicks and bubbles in a shared state.
//
// Drawing: the recorder calls `draw` once per grabbed frame; it expires what is too old and
// paints an expanding, fading ring for each click and dark rounded bubbles for the keys.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/input_hooks.h"
#include "platform/types.h"
#include "zv-core/config/config.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-desktop/overlay_fonts.h"
#include "zv-desktop/recording.h"

namespace zv::desktop {

inline constexpr std::string_view kInputHooksThreadName = "zv-input-hooks";
inline constexpr std::string_view kInputKeysThreadName = "zv-input-keys";
inline constexpr std::string_view kInputHooksFailed = "input overlay: hooks failed";

inline constexpr std::size_t kMaxClickMarks = 32;
inline constexpr std::size_t kMaxKeyBubbles = 3;
inline constexpr std::size_t kMaxTypedLabels = 14;
// A press joins the newest bubble when it comes at most this long after the bubble's update.
inline constexpr std::uint64_t kBubbleJoinMs = 999;
// A keystroke still waiting this long after its press is dropped rather than shown late.
inline constexpr std::chrono::milliseconds kKeyMaxAge{1500};
inline constexpr std::uint64_t kClickLifeMs = 650;
inline constexpr std::uint64_t kBubbleLifeMs = 1800;
inline constexpr std::uint64_t kBubbleFullMs = 1450;
// Marks stamped up to this far after the drawing clock still count (the threads' clocks race).
inline constexpr std::uint64_t kFutureSlackMs = 1000;
inline constexpr std::size_t kKeyCapCacheLimit = 64;
inline constexpr std::uint32_t kKeyCapMaxWidth = 4096;
inline constexpr std::uint32_t kKeyCapMaxHeight = 512;
inline constexpr std::string_view kKeyCapFace = "Segoe UI Semibold";
inline constexpr std::uint32_t kKeyCapWeight = 600;

struct ClickMark {
    std::uint64_t time = 0;  // ms since the overlay started
    std::int32_t x = 0;      // screen pixels
    std::int32_t y = 0;
    std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
    bool operator==(const ClickMark&) const = default;
};

struct KeyBubble {
    std::vector<std::string> labels;
    std::uint64_t time = 0;  // ms since the start, of the last update
    std::uint32_t count = 1;
    bool typed = false;
    bool operator==(const KeyBubble&) const = default;
};

// What the key thread keeps and every frame draws; one lock guards it all.
struct InputVizState {
    std::mutex lock;
    std::deque<ClickMark> clicks;
    std::deque<KeyBubble> bubbles;
    core::InputVizOptions options;
    // Events the key thread has finished with, for whoever waits for it to catch up.
    std::uint64_t handled = 0;
    std::condition_variable handled_changed;
};

enum class FocusCheck : std::uint8_t { Password, NotPassword, Undetermined };
// Asks whether the keyboard focus is in a password field. Empty: nothing can tell.
using FocusProbe = std::function<FocusCheck()>;

struct InputEvent {
    enum class Kind : std::uint8_t { Click, Key };
    Kind kind = Kind::Click;
    std::uint8_t button = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool altgr = false;
    std::uint32_t modifiers = 0;
    platform::KeyCode key = 0;
    platform::Instant time{};
    // Taken when the key went down, so that a focus change before the key thread gets to it
    // never shows what was typed into a password field.
    FocusCheck focus = FocusCheck::Undetermined;
};

// The overlay label of one part of a combination text ("Left" -> "←", "NumpadAdd" -> "Num +").
std::string key_label(std::string_view name);
// "Ctrl + Shift + ←" for Ctrl+Shift+Left.
std::string key_combo_label(std::uint32_t modifiers, platform::KeyCode key);

// The (modifiers, key) pairs of the recording hotkeys that parse; the others are dropped.
std::vector<std::pair<std::uint32_t, platform::KeyCode>> hotkey_pairs(
    std::span<const std::string> texts);

// What the key thread does with one event; `now` is when it got to it.
void apply_input_event(InputVizState& state, const InputEvent& event, platform::Instant start,
                       std::span<const std::pair<std::uint32_t, platform::KeyCode>> hotkeys,
                       platform::Instant now);

// ---- drawing ------------------------------------------------------------------------------

struct KeyCap {
    std::vector<std::uint8_t> mask;  // width x height coverage bytes, rows top-down
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class KeyCapCache {
public:
    explicit KeyCapCache(FontSource fonts = {})
        : m_fonts(std::move(fonts), std::string(kKeyCapFace)) {}
    // The rendered text at `pixels` high; none when it cannot be rendered.
    std::shared_ptr<const KeyCap> get(const std::string& text, std::uint32_t pixels);
    std::size_t size() const { return m_caps.size(); }

private:
    FontCache m_fonts;
    std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const KeyCap>> m_caps;
};

// The bubble text size for the option at 96 dpi: small 15, medium 20, large 28.
std::uint32_t bubble_font_px(core::InputVizSize size);
// s = clamp(dpi, 48, 480) / 96.
float overlay_scale(std::uint32_t dpi);
// The shortcut's label with "  ×N" for a count of 2 or more; typed labels joined by spaces.
std::string bubble_text(const KeyBubble& bubble);

// Expires the state at `now_ms` and draws what is left into the BGRA pixels of a frame whose
// top-left corner is at (rect.x, rect.y) on the screen. Never touches pixels outside the frame.
void draw_input_state(InputVizState& state, KeyCapCache& caps, std::span<std::uint8_t> pixels,
                      core::Rect rect, std::uint32_t dpi, std::uint64_t now_ms);

// ---- the running overlay ------------------------------------------------------------------

struct InputOverlayEnv {
    platform::InputHooks& hooks;
    platform::Clock& clock;
    FocusProbe focus;  // empty: Undetermined, so only shortcuts show
    FontSource fonts;  // empty: the window fonts
    // Takes synthesised input as the user's own; only for desktops driven by a test tool.
    bool accept_injected = false;
};

// 0 idle, all ones starting, else the running hook thread's number. One overlay per process.
std::atomic<std::uint32_t>& input_hook_thread_id();

struct InputOverlayShared;

class InputOverlay final : public InputOverlayView {
public:
    ~InputOverlay() override;  // stops the overlay
    void draw(core::Image& frame, Rect area, std::uint32_t dpi) override;
    InputVizState& state();
    // Blocks until the key thread has finished with `n` events in all (for tests).
    void wait_handled(std::uint64_t n);

private:
    friend std::unique_ptr<InputOverlay> start_input_overlay(const InputOverlayEnv& env,
                                                             const core::InputVizOptions& options,
                                                             std::span<const std::string> hotkeys);
    InputOverlay() = default;
    std::shared_ptr<InputOverlayShared> m_shared;
    std::optional<std::thread> m_hooks;
    std::optional<std::thread> m_keys;
    std::optional<KeyCapCache> m_caps;
};

// None when clicks and keys are both off, another overlay runs or starts, or the hooks fail.
std::unique_ptr<InputOverlay> start_input_overlay(const InputOverlayEnv& env,
                                                  const core::InputVizOptions& options,
                                                  std::span<const std::string> hotkeys);

}  // namespace zv::desktop
