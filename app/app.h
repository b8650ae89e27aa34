#pragma once
// The running application: the program entry, the setup sequence, the hand-over from a second
// copy, the window and run events and the quit routine. The platform, the capture service and
// the other process-wide values live in `AppRuntime`, registered with the shell beside AppState.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/service_link.h"
#include "app/state.h"
#include "platform/platform.h"
#include "shell/async_runtime.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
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
// How long a hand-over waits on the main thread to be acted on.
inline constexpr std::chrono::seconds kHandoverActLimit{25};
// The longest countdown a delayed capture counts.
inline constexpr std::uint32_t kMaxCountdownSeconds = 60;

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
    std::shared_ptr<CaptureService> service;  // guarded by service_lock
    std::chrono::milliseconds service_ready_limit = kServiceReadyLimit;
    std::function<void()> service_hold_start;  // tests: keeps the service from reporting ready
    std::chrono::milliseconds stop_idle_limit = kServiceIdleStopLimit;
    std::chrono::milliseconds stop_limit = kServiceStopLimit;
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
    std::mutex clean_lock;
    // Serialises whole calls of apply_settings.
    std::mutex apply_lock;
    // The capture requests the service has reported back, newest last (for the logs and tests).
    std::mutex outcomes_lock;
    std::vector<ServiceOutcome> outcomes;
    // Calls made to subsystems that are not there yet, by name, in order.
    std::mutex pending_lock;
    std::vector<std::string> pending_calls;
};

AppRuntime& app_runtime(const shell::AppHandle& app);
std::shared_ptr<CaptureService> capture_service(const shell::AppHandle& app);

// The user-interface language of the session, from LC_ALL or LANG.
core::LanguageId user_ui_language();

// ---- entry ----
// The whole program: returns the process exit code.
int run_app(int argc, char** argv);
// The start-up error text (catalogue of the system language) and showing it.
std::string startup_error_text(std::string_view cause, const std::filesystem::path& log_path);
void show_startup_error(std::string_view cause, const std::filesystem::path& log_path);

// ---- setup ----
core::Status setup_app(const shell::AppHandle& app, StartupOptions options);
void on_capture_result(const std::weak_ptr<shell::Shell>& app, ServiceOutcome outcome);
// Milliseconds since this process was created; none when the system does not say.
std::optional<double> process_age_ms();

// ---- second copy ----
void handle_second_instance(const shell::AppHandle& app, const shell::Handover& handover);

// ---- windows, run events, quitting ----
void on_main_window_event(const shell::AppHandle& app, const std::string& label,
                          shell::WindowEvent& event);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
void run_exit_cleanup(const shell::AppHandle& app);

// ---- operations the tray, the hand-over and the command line share ----
void request_capture(const shell::AppHandle& app, core::CaptureModeValue mode);
void request_delayed_capture(const shell::AppHandle& app, core::CaptureMode mode,
                             std::optional<std::uint32_t> countdown);
core::Status show_main_window(const shell::AppHandle& app, std::optional<std::string> view);
void open_viewer(const shell::AppHandle& app, const std::string& path,
                 std::optional<std::string> mode);
void register_default_viewer(const shell::AppHandle& app);
// Whether the Run value exists and names this program.
bool autostart_state(const shell::AppHandle& app);
// Records a call of a subsystem that is not built yet and logs that it is not available yet.
void not_available(const shell::AppHandle& app, std::string_view name);

// ---- hotkeys ----
std::vector<HotkeySlotStatus> register_hotkeys(const shell::AppHandle& app);
// The fifteen requests of a settings document.
std::vector<HotkeyRequest> hotkey_requests(const core::Config& config);

// ---- native texts ----
desktop::ServiceSettings push_native_texts(const AppState& state);
void refresh_native_texts(const shell::AppHandle& app);

}  // namespace zv::app
