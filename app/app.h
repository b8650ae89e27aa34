#pragma once
// The running application: the program entry, the setup sequence, the hand-over from a second
// copy, the window and run events and the quit routine. The platform, the capture service and
// the other process-wide values live in `AppRuntime`, registered with the shell beside AppState.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/clean.h"
#include "app/cli.h"
#include "app/commands.h"
#include "app/state.h"
#include "app/windows.h"
#include "cmake/embedded.h"
#include "platform/platform.h"
#include "shell/async_runtime.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "zv-core/capture.h"
#include "zv-core/desktop/capture_run.h"
#include "zv-core/desktop/service.h"
#include "zv-core/error.h"
#include "zv-core/locale.h"

namespace zv::app {

inline constexpr std::string_view kAppId = "com.orrindale.zarvelle";
inline constexpr std::string_view kAppVersion = "0.4.9";
inline constexpr std::string_view kTrayId = "zv-tray";
inline constexpr std::string_view kMainLabel = "main";
// The autostart value and the key it lives under.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kRunValue = "Zarvelle";
// The session's autostart entry that holds the value, in $XDG_CONFIG_HOME/autostart.
inline constexpr std::string_view kAutostartEntry = "zarvelle.desktop";
// How long a hand-over waits on the main thread to be acted on.
inline constexpr std::chrono::seconds kHandoverActLimit{25};
// The longest countdown a delayed capture counts.
inline constexpr std::uint32_t kMaxCountdownSeconds = desktop::kMaxCaptureDelaySecs;
// How long start-up waits for the capture service's ready answer.
inline constexpr platform::Duration kServiceReadyLimit = std::chrono::seconds(15);
// How long a hotkey registration waits for the service's answer.
inline constexpr platform::Duration kHotkeyAnswerLimit = std::chrono::seconds(5);
// A capture request that hid the main window is sent this much later, once it is off the screen.
inline constexpr platform::Duration kHideBeforeCaptureWait = std::chrono::milliseconds(200);
// The wait for a first copy that holds the lock but does not answer yet: the limit, the poll
// interval and the wait from which on it is logged.
inline constexpr platform::Duration kInstanceWaitLimit = std::chrono::seconds(10);
inline constexpr platform::Duration kInstanceWaitPoll = std::chrono::milliseconds(50);
inline constexpr platform::Duration kInstanceWaitReport = std::chrono::milliseconds(50);
// Names the file the main window's entry address is written to (for the page tests).
inline constexpr std::string_view kEntryFileVariable = "ZV_ENTRY_FILE";

// Process-wide parts of the running application beside AppState.
struct AppRuntime {
    platform::Platform* platform = nullptr;  // outlives the shell
    // Where the user's roaming and local folders are; defaults to the platform's known folders.
    std::function<std::optional<std::filesystem::path>(platform::KnownFolder)> folder;
    std::optional<std::filesystem::path> exe_path;  // none: the running executable
    std::string os_version = "Linux";
    // The workers the page commands run on; setup makes one when none was given.
    std::shared_ptr<shell::AsyncRuntime> async;
    // The capture service while it runs.
    std::mutex service_lock;
    std::optional<desktop::CaptureServiceHandle> service;  // guarded by service_lock
    // Set when the quit left the service's thread running: it may still use the platform.
    std::atomic<bool> service_left_running{false};
    platform::Duration service_ready_limit = kServiceReadyLimit;
    std::function<void()> service_hold_start;  // tests: keeps the service from reporting ready
    // Carries out one capture on the service thread; empty: the capture run on the platform.
    desktop::CaptureRunner capture_runner;
    // The clock a hotkey registration awaits the service's answer on; none: the platform's.
    platform::Clock* answer_clock = nullptr;
    // Tests: called after each capture outcome has been handled.
    std::function<void()> outcome_handled;
    // The quit routine's limit on the wait for the service thread.
    std::uint32_t stop_limit_secs = desktop::kServiceQuitWaitSecs;
    // Set once by setup.
    std::once_flag watermarks_once;
    std::filesystem::path watermarks_dir;
    std::once_flag startup_once;
    std::optional<double> startup_ms;
    // The desktop icons' state as the clean desktop left it.
    std::atomic<bool> icons_hidden{false};
    // Brings the desktop icons to the wanted state (true: hidden); answers the state the desktop
    // reached, none when it could not tell. Without one the simulated desktop follows at once.
    std::function<std::optional<bool>(bool wanted)> sync_icons;
    // The desktop's icon list for the start-up recovery; empty: this desktop has none that the
    // program reaches (the Linux desktops keep their icons in their own file managers).
    DesktopIconList desktop_icons;
    std::mutex clean_lock;
    // Serialises whole calls of apply_settings.
    std::mutex apply_lock;
    // Calls made to subsystems that are not there yet, by name, in order.
    std::mutex pending_lock;
    std::vector<std::string> pending_calls;
};

AppRuntime& app_runtime(const shell::AppHandle& app);

// ---- the capture service ----
// Whether a capture service runs.
bool capture_service_running(const shell::AppHandle& app);
// A copy of the settings the service reads now; none without a service.
std::optional<desktop::ServiceSettings> capture_service_settings(const shell::AppHandle& app);
// Sends one request to the running service under the service lock; false without one.
bool send_to_capture_service(const shell::AppHandle& app, desktop::ServiceRequest request);
// Takes the service out of the runtime and stops it, waiting at most `max_seconds` (3 s while no
// recording runs); nothing without a service.
void release_capture_service(const shell::AppHandle& app, std::uint32_t max_seconds);
// The service's capture run over the platform: still captures, scrolling and the GIF recording.
desktop::CaptureRunner default_capture_runner();

// The user-interface language of the session as a language identifier for `pick_language`: the
// locale of the messages, named by LC_ALL, else LC_MESSAGES, else LANG (the first that is set
// and not empty); English for none, "C" and "POSIX".
core::LanguageId ui_language_from_locale(std::string_view lc_all, std::string_view lc_messages,
                                         std::string_view lang);
// The same from this process's environment.
core::LanguageId user_ui_language();

// ---- entry ----
// The whole program: returns the process exit code.
// `pages` are the files served at the web root ("index.html" is the main window's page).
int run_app(int argc, char** argv, std::span<const EmbeddedFile> pages = {});
// What the start-up error box says of the window engine that hosts the pages: its name and
// version when it is there, the catalogue's "not installed" when it is known to be missing, and
// "unknown" when that cannot be told.
struct WindowEngineState {
    enum class State : std::uint8_t { Unknown, Missing, Present };
    State state = State::Unknown;
    std::string version;  // Present: for example "WebKitGTK 2.44.1"
};
// The window engine of this run, as the shell reports it.
WindowEngineState current_window_engine();
// The start-up error text (catalogue of the system language, whatever the settings say) and
// showing it.
std::string startup_error_text(std::string_view cause, const std::filesystem::path& log_path,
                               const WindowEngineState& engine);
void show_startup_error(std::string_view cause, const std::filesystem::path& log_path,
                        const WindowEngineState& engine = current_window_engine());

// ---- setup ----
core::Status setup_app(const shell::AppHandle& app, StartupOptions options);
// The service's result callback: each event is handled on a thread of its own.
void on_capture_result(const std::weak_ptr<shell::Shell>& app, core::CaptureEvent event);
// Milliseconds since this process was created; none when the system does not say.
std::optional<double> process_age_ms();
// Removes the library's image files that no row names and that were written before `started`
// (see zv-history/sweep.h), logging what was done; run on a helper thread at start.
void sweep_library_orphans(AppState& state, std::chrono::system_clock::time_point started);

// ---- second copy ----
// Starts the single-instance facility. While a copy holds the lock without answering (it is
// still starting) the attempt is repeated every 50 ms for up to 10 s on the clock; a wait above
// 50 ms is logged, and so is giving up.
core::Result<shell::SingleInstance::Start> start_single_instance(
    const std::function<core::Result<shell::SingleInstance::Start>()>& attempt,
    platform::Clock& clock);
// Writes the entry address as a new file of mode 0600 inside a private folder (owned by this
// user, closed to others), for the page tests; the address holds the session secret.
core::Status write_entry_file(const std::filesystem::path& file, std::string_view address);
void handle_second_instance(const shell::AppHandle& app, const shell::Handover& handover);

// ---- windows, run events, quitting ----
void on_main_window_event(const shell::AppHandle& app, const std::string& label,
                          shell::WindowEvent& event);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
void run_exit_cleanup(const shell::AppHandle& app);

// ---- operations the tray, the hand-over and the command line share ----
// An immediate capture. With `hide_main` a visible main window is hidden first and the request
// follows 200 ms later from a thread of its own.
void request_capture(const shell::AppHandle& app, core::CaptureModeValue mode,
                     bool hide_main = false);
// The request of a capture whose main window was just hidden: sent after the 200 ms wait.
void send_capture_request_later(const shell::AppHandle& app, core::CaptureModeValue mode,
                                std::uint32_t delay_secs = 0);
// A capture with a countdown of `countdown` seconds (none: the settings' delay), at most 60.
void request_delayed_capture(const shell::AppHandle& app, core::CaptureModeValue mode,
                             std::optional<std::uint32_t> countdown);
// The page commands `capture` and `capture_delayed`.
void add_capture_request_commands(CommandTable& table);
void open_viewer(const shell::AppHandle& app, const std::string& path,
                 std::optional<std::string> mode);
void register_default_viewer(const shell::AppHandle& app);
// Whether the Run value exists and names this program.
bool autostart_state(const shell::AppHandle& app);
// Records a call of a subsystem that is not built yet and logs that it is not available yet.
void not_available(const shell::AppHandle& app, std::string_view name);

// ---- hotkeys ----
std::vector<HotkeySlotStatus> register_hotkeys(const shell::AppHandle& app);
// The fifteen bindings of a settings document: unbound, parsed, or refused with the parse error.
std::vector<desktop::HotkeyBinding> hotkey_bindings(const core::Config& config);
// The service's answer as the state keeps it, with each slot's trimmed binding text.
std::vector<HotkeySlotStatus> hotkey_slot_statuses(const core::Config& config,
                                                   const desktop::HotkeyStatusList& list);

// ---- native texts ----
desktop::ServiceSettings push_native_texts(const AppState& state);
void refresh_native_texts(const shell::AppHandle& app);

}  // namespace zv::app
