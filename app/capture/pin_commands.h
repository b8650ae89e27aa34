#pragma once
// The program's side of pinning: the pin service kept in `AppState` (started by the first pin),
// every road that turns an image into a pin (`open_pin`), the clipboard's image, the last or a
// named recent capture, reopening the pin closed last, releasing click-through, closing all pins,
// the pin windows' texts, their Save / Edit / Copy text actions, the pin session saved at quit and
// restored at start, and the page commands `pin_clipboard`, `pin_last`, `capture_pin`,
// `pin_reopen`, `pins_release` and `pins_close_all`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/platform.h"
#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-core/pin.h"
#include "zv-desktop/pin.h"

namespace zv::app {

// How long a session save waits for the pin host's list.
inline constexpr std::chrono::milliseconds kPinSnapshotWait{3000};
// Limits on a clipboard image that is pinned.
inline constexpr std::size_t kMaxClipboardPinBytes = 536'870'912;
inline constexpr std::uint64_t kMaxClipboardPngPixels = 100'000'000;
inline constexpr std::uint64_t kMaxClipboardDibPixels = 268'435'456;
inline constexpr std::uint64_t kMaxCapturePinPixels = 268'435'456;

// The pin windows' sixteen texts in the current language.
desktop::PinTexts pin_menu_texts(const AppState& state);

// Starts a pin service on the program's desktop with the current texts and the state's pin
// action handler.
core::Result<PinServiceHandle> start_pin_service(const AppState& state,
                                                 platform::Platform& platform);

// What the pins work with: the state that keeps the pin service, the desktop the service runs on
// and the card that says why the last capture could not be pinned.
struct PinEnv {
    AppState& state;
    // None (some tests): no pin service starts, and what needs the desktop answers its failure.
    platform::Platform* platform = nullptr;
    const PageWindows& pages;
};

// Puts the image on the screen as a pin with its top-left pixel at (x, y), starting the service
// when none runs. A service that cannot start is logged; the image is dropped then.
void open_pin(const PinEnv& env, core::Image image, std::int32_t x, std::int32_t y,
              core::PinState state = {});
// Hands a workflow's or the pipeline's open request to a running service.
void show_pin_request(PinServiceHandle& pins, PinOpenRequest request);

// The tray, hotkey and page operations; a failure answers its message key.
std::optional<std::string> pin_clipboard_image(const PinEnv& env);
// The tray's and the hotkey's: a failure (no capture yet) is also shown on the preview card.
std::optional<std::string> pin_last_capture(const PinEnv& env);
std::optional<std::string> capture_pin(const PinEnv& env, std::uint64_t id);
std::optional<std::string> reopen_closed_pin(const PinEnv& env);
void release_pins(AppState& state);
void close_all_pins(AppState& state);
// Records that the user has pinned something; the settings are saved only when it changes.
void mark_onboarding_pinned(AppState& state);
// After a language change: the running service's menus take the new texts.
void refresh_pin_texts(AppState& state);

// A packed device-independent bitmap (24 or 32 bits, plain or with the standard masks) as an
// image; "unsupported bitmap" for anything else.
core::Result<core::Image> decode_clipboard_dib(std::span<const std::uint8_t> bytes);

// Writes the open pins as the session, or clears it (restore off, or no pin open). When the pin
// host does not answer in time, the previous session is kept as it is.
void save_pin_session(AppState& state);
// Opens the saved pins again (the start-up job).
void restore_pin_session(const PinEnv& env);

// What a pin window's actions reach: Edit opens the editor on a new recent capture of the pin's
// picture, Save saves such a capture as the pipeline saves, Copy text recognises the picture and
// puts its text on the clipboard.
struct PinActionEnv {
    AppState& state;
    platform::Clock& clock;
    const PageWindows& pages;
    const CaptureSaving& saving;
    const TextReader& text;
    const ClipboardWriter& clipboard;
};

// Performs a pin window's Save, Edit or Copy text on the calling thread and answers on the pin.
void run_pin_action(const PinActionEnv& env, PinAction action);

// The page commands above.
void add_pin_commands(CommandTable& table, std::shared_ptr<const PinEnv> env);

}  // namespace zv::app
