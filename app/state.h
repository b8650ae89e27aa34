#pragma once
// The one shared state of the running application. Setup builds it once, in one piece, and hands
// it to the shell's managed-state registry; every command, tray action, window handler and worker
// thread reaches it through the application handle. Each mutable member has its own lock or is
// atomic; there is no lock over the whole object. Where two locks meet the order is given there.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/ocr_result.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "zv-core/capture.h"
#include "zv-core/config/config.h"
#include "zv-core/locale.h"
#include "zv-desktop/hotkey.h"
#include "zv-desktop/pin.h"
#include "zv-history/db.h"

namespace zv::app {

// The recent-captures store keeps this many, the recent-recordings store this many.
inline constexpr std::size_t kMaxRecentCaptures = 8;
inline constexpr std::size_t kMaxRecentRecordings = 5;

// ---- records of subsystems still to come ----------------------------------------------------
// Each holds only what this state needs of it today; its owner replaces it with the real record.

// A finished capture, shared between the recent-captures store and its users. Each guarded field
// has its own small lock, held only to read or replace that field. Lock order where they meet:
// file_lock, then saved_path_lock; history_lock, then saved_path_lock; history_lock, then the
// history slot's lock of AppState (never the other way round: the slot's lock is released before
// history_id is set); capture_info takes notice_lock, then history_lock.
struct StoredCapture {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> png;  // the captured image
    // The image scaled into the preview card's picture box, as PNG; empty when the image fits it
    // already. The card decodes this instead of the whole capture.
    std::vector<std::uint8_t> card_png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint64_t> monitor;  // the monitor holding the centre of the captured area
    platform::LocalTime time;              // local capture time
    core::Rect rect;
    core::CaptureSource source;
    core::CaptureModeValue mode;
    core::CapturePerf perf;
    float encode_ms = 0;

    mutable std::mutex saved_path_lock;
    std::optional<std::filesystem::path> saved_path;          // guarded by saved_path_lock
    core::ImageFormat saved_format = core::ImageFormat::Png;  // of saved_path; same lock
    mutable std::mutex notice_lock;
    std::optional<std::string> notice;  // guarded by notice_lock
    mutable std::mutex history_lock;
    std::optional<std::int64_t> history_id;    // guarded by history_lock
    std::optional<std::int64_t> duplicate_of;  // guarded by history_lock
    mutable std::mutex text_lock;
    std::shared_ptr<const OcrResult> text_result;  // guarded by text_lock
    std::atomic<bool> copied{false};
    // Held while the capture's file is created, replaced or removed: the save lock, held for a
    // whole save so that one capture is never saved twice at the same time.
    std::mutex file_lock;
};

// A finished GIF or video recording, as the recordings list keeps it.
struct Recording {
    enum class Kind : std::uint8_t { Gif, Mp4 };
    std::uint64_t id = 0;
    // The GIF file, or a PNG still of an MP4 (empty when none could be made).
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    mutable std::mutex saved_path_lock;
    std::optional<std::filesystem::path> saved_path;  // guarded by saved_path_lock
    std::uint64_t bytes = 0;                          // size of the saved file
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;  // guarded by saved_path_lock: a trim replaces it
    std::uint32_t duration_ms = 0;
    std::atomic<bool> copied{false};
    Kind kind = Kind::Gif;
    bool audio = false;                 // guarded by saved_path_lock: a trim replaces it
    std::optional<std::string> notice;  // a message key, optionally ":" and a parameter
};

// The running pin host; dropping the last handle stops it.
struct PinServiceHandle {
    std::shared_ptr<desktop::PinService> service;
};

// An action chosen in a pin window, and the handler of each such action (an event handler, set
// once by setup).
using PinAction = desktop::PinAction;
using PinActionCallback = std::function<void(const PinAction&)>;

// One entry of the hotkey status list: the slot, its binding text and how registering it went.
struct HotkeySlotStatus {
    core::HotkeyAction action{};
    std::optional<std::string> binding;
    desktop::HotkeyStatus status;
    bool operator==(const HotkeySlotStatus&) const = default;
};

// The step recorder's document slot and the interval capture's run slot (app/steps/steps.h,
// app/capture/interval.h).
struct StepSessionSlot;
struct IntervalSlot;
std::shared_ptr<StepSessionSlot> make_step_session_slot();
std::shared_ptr<IntervalSlot> make_interval_slot();

// ---- the state --------------------------------------------------------------------------------

// The fixed paths, resolved by setup.
struct AppPaths {
    std::filesystem::path config_path;       // "config.json" in the roaming folder
    std::filesystem::path logs_dir;          // where "zarvelle.log" lives
    std::filesystem::path default_save_dir;  // used while output.saveDir is none
    std::filesystem::path exe_path;          // the running executable
    std::filesystem::path library_dir;       // the history library; "pins", "phone.json", "ai"
                                             // are found beside it
};

class AppState {
public:
    AppState(AppPaths paths, core::Config config, core::Catalogue catalogue);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Fixed for the life of the process.
    const std::filesystem::path config_path;
    const std::filesystem::path logs_dir;
    const std::filesystem::path default_save_dir;
    const std::filesystem::path exe_path;
    const std::filesystem::path library_dir;

    // Stop and pause requests of a running recording; the recorder holds a second reference.
    const std::shared_ptr<std::atomic<bool>> rec_stop = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> rec_pause = std::make_shared<std::atomic<bool>>(false);

    // The live settings. Readers copy under the shared lock; applying settings and the small state
    // updates take it exclusively and save before they release it.
    mutable std::shared_mutex config_lock;
    core::Config config;  // guarded by config_lock

    // One outcome per hotkey slot, in slot order; replaced whole by each registration.
    mutable std::mutex hotkey_status_lock;
    std::vector<HotkeySlotStatus> hotkey_status;  // guarded by hotkey_status_lock

    // The recent captures, oldest first, at most kMaxRecentCaptures.
    mutable std::mutex captures_lock;
    std::deque<std::shared_ptr<StoredCapture>> captures;  // guarded by captures_lock

    // The source of capture identifiers; the first one of a run is 1.
    std::atomic<std::uint64_t> next_capture_id{1};

    // The native string catalogue of the current language.
    mutable std::shared_mutex catalogue_lock;
    core::Catalogue catalogue;  // guarded by catalogue_lock

    // The history library, opened on first use from library_dir and kept open; its lock is held
    // for the whole of each operation.
    history::HistorySlot history;

    // The pin host, started on first use and shut down on quit.
    std::mutex pins_lock;
    std::optional<PinServiceHandle> pins;  // guarded by pins_lock

    // The recent recordings, oldest first, at most kMaxRecentRecordings.
    mutable std::mutex recordings_lock;
    std::deque<std::shared_ptr<Recording>> recordings;  // guarded by recordings_lock

    // The recorded step guide, empty until the first recording starts.
    const std::shared_ptr<StepSessionSlot> steps = make_step_session_slot();
    // The interval capture's current or last run.
    const std::shared_ptr<IntervalSlot> interval = make_interval_slot();

    // Set while the hotkey editor has taken every global hotkey away to record a combination;
    // cleared by every registration of the settings' hotkeys.
    std::atomic<bool> hotkeys_suspended{false};

    // Set when a capture request hid the main window; swapped back by the capture's outcome.
    std::atomic<bool> main_hidden{false};
    // Set first by the quit routine; never cleared.
    std::atomic<bool> quitting{false};

    // The callback of the pin windows' actions, set once by setup. False when it was set already
    // (the new one is dropped).
    bool set_pin_action_callback(PinActionCallback callback);
    // The callback when set, else none; every start of the pin service takes this reference.
    std::shared_ptr<const PinActionCallback> pin_action_callback() const;

private:
    mutable std::mutex m_pin_callback_lock;
    std::shared_ptr<const PinActionCallback> m_pin_callback;  // guarded by m_pin_callback_lock
};

// Registers the state with the shell; false (the object dropped) when one is registered already.
bool install_app_state(const shell::AppHandle& app, std::shared_ptr<AppState> state);
// The state registered with the shell. Setup registers it before any command, tray action or
// handler runs; asking earlier is a programming error that ends the program.
AppState& app_state(const shell::AppHandle& app);
std::shared_ptr<AppState> shared_app_state(const shell::AppHandle& app);

// A new capture identifier: the counter's value before one atomic increment.
std::uint64_t take_capture_id(AppState& state);

// The recent capture with the identifier, newest first; none when it is no longer kept. The
// reference keeps the record alive after the store has dropped it.
std::shared_ptr<StoredCapture> find_recent_capture(const AppState& state, std::uint64_t id);
// The newest capture, or none.
std::shared_ptr<StoredCapture> newest_capture(const AppState& state);
// Appends at the back and drops from the front while more than kMaxRecentCaptures remain.
void remember_capture(AppState& state, std::shared_ptr<StoredCapture> capture);

std::shared_ptr<Recording> find_recording(const AppState& state, std::uint64_t id);
void remember_recording(AppState& state, std::shared_ptr<Recording> recording);

// A whole copy of the settings, taken under the read lock.
core::Config config_snapshot(const AppState& state);
// Saves the settings as they stand to config.json, for the small state the program keeps in them
// (onboarding flags, the first run, the last region). The caller holds the settings lock. A
// failed save is logged at warning level naming `what` was being saved; the change itself stays
// in memory and reaches the file with the next save. Answers whether the file was written.
bool save_kept_settings(const AppState& state, std::string_view what);
// The folder template saves go to: output.saveDir when set, else the default save folder.
std::filesystem::path effective_save_dir(const AppState& state);
// A copy of the hotkey status list.
std::vector<HotkeySlotStatus> hotkey_status_snapshot(const AppState& state);
// The key's text in the current language (Catalogue fallbacks), under the catalogue's read lock.
std::string translate_key(const AppState& state, std::string_view key);

// Applying settings calls this with the keep counts of the replaced and the new settings: when the
// new count is not 0 and differs, it starts the history maintenance thread (unnamed, not joined),
// which opens the library when needed and prunes it to the new count under the history lock;
// failures are only logged. True when it started the thread.
bool start_history_maintenance(std::shared_ptr<AppState> state, std::uint32_t old_keep,
                               std::uint32_t new_keep);

}  // namespace zv::app
