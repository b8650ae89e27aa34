#pragma once
// The start-up payload every page reads first: the settings, the language, the monitors, what
// became of each hotkey and a few facts about the machine. `build_bootstrap` takes a snapshot from
// the application state; `bootstrap_payload` writes it as one compact JSON object.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "zv-core/capture.h"
#include "zv-core/config/config.h"
#include "zv-desktop/window.h"

namespace zv::app {

// The program's version text the pages show.
inline constexpr std::string_view kBootstrapVersion = "0.4.9";
// The desktop the program runs on, for the pages that show what only one desktop has.
inline constexpr std::string_view kBootstrapPlatform = "linux";
// The first allocation of the payload's text buffer.
inline constexpr std::size_t kBootstrapInitialBytes = 128;

// One hotkey slot as the pages see it.
struct HotkeyReport {
    core::HotkeyAction action{};
    std::optional<std::string> binding;  // trimmed; none when unbound or blank
    desktop::HotkeyStatus status;
    bool operator==(const HotkeyReport&) const = default;
};

struct Bootstrap {
    std::string version;
    core::Config config;
    std::string lang;
    std::vector<desktop::Monitor> monitors;
    std::array<HotkeyReport, core::kHotkeyActionCount> hotkeys;
    std::optional<bool> snipping_key;
    bool autostart = false;
    std::optional<core::CaptureInfo> last_capture;
    std::string default_save_dir;
    std::string save_dir;
    std::string os;
    std::uint64_t pins = 0;
    std::string platform = std::string(kBootstrapPlatform);
    // Whether the hotkey editor holds every global hotkey suspended; the statuses above stay
    // those of the last registration.
    bool hotkeys_suspended = false;
    // Whether a tray shows the program's icon; the pages speak of the tray only then.
    bool tray_host = true;
    // Whether a click on the overlay picks a window (the desktop tells windows); the pages offer
    // it only then.
    bool window_click = true;
};

// What the payload reads of the system.
struct BootstrapSources {
    // The monitor list, sorted and numbered (desktop::list_monitors).
    const DisplayLayout& display;
    // The snipping-key setting, whether the program starts with the session, whether a tray
    // shows it and whether the desktop tells windows, asked at each payload.
    const SystemSettings& system;
    // The open pin windows of the running pin service.
    const PinWindows& pins;
    // The system's version text (an empty text: "unknown").
    std::string os_version;
};

// Builds the snapshot; it cannot fail. The catalogue's read lock is taken after the settings and
// hotkey-status copies and released last; every other lock is taken and released on its own.
Bootstrap build_bootstrap(AppState& state, const BootstrapSources& sources);

// The compact JSON text: "version", "config", "lang", "monitors", "hotkeys", "snippingKey",
// "autostart", "lastCapture", "defaultSaveDir", "saveDir", "os", "pins", "platform",
// "hotkeysSuspended", "trayHost", "windowClick", in this order.
std::string bootstrap_payload(const Bootstrap& bootstrap);

// The payload as a command's answer; the writer's error text when it cannot be written.
CommandResult bootstrap_answer(AppState& state, const BootstrapSources& sources);

// Adds "get_bootstrap": answers the payload; when the calling window is exactly "main" it first
// calls `main_page_loaded` (when set), which marks the main page as loaded so the start-up
// watchdog stops waiting. That callback is an event handler (the main page has asked), not a
// service: a table without one, as tests build, just has no watchdog to tell.
void add_bootstrap_commands(CommandTable& table, std::shared_ptr<AppState> state,
                            std::shared_ptr<const BootstrapSources> sources,
                            std::function<void()> main_page_loaded = {});

}  // namespace zv::app
