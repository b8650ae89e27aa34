#pragma once
// The running application: the program entry, the setup sequence, the window and run events and
// the quit routine. The platform, the capture service and the other process-wide values live in
// `AppRuntime`, registered with the shell beside AppState. The capture service's requests, the
// hotkeys, the native windows' texts and the hand-over from a second copy have files of their
// own (capture_service.h, hotkeys.h, native_texts.h, instance.h).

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
#include "app/clean_desktop.h"
#include "app/cli.h"
#include "app/commands.h"
#include "app/state.h"
#include "app/windows.h"
#include "cmake/embedded.h"
#include "platform/platform.h"
#include "platform/sim/desktop_look.h"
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
// How long start-up waits for the capture service's ready answer.
inline constexpr platform::Duration kServiceReadyLimit = std::chrono::seconds(15);
// Names the file the main window's entry address is written to (for the page tests).
inline constexpr std::string_view kEntryFileVariable = "ZV_ENTRY_FILE";

// What tests put in place of parts of the running program; each left empty is the real one.
struct AppTestHooks {
    // Carries out one capture on the service thread; empty: the capture run on the platform.
    desktop::CaptureRunner capture_runner;
    // Keeps the service from reporting ready while it runs.
    std::function<void()> service_hold_start;
    // The clock a hotkey registration awaits the service's answer on; none: the platform's.
    platform::Clock* answer_clock = nullptr;
    // Called after each capture outcome has been handled.
    std::function<void()> outcome_handled;
    // The step recorder takes synthesised input (a test tool's clicks and keys) as the user's.
    bool steps_accept_injected = false;
};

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
    // The quit routine's limit on the wait for the service thread.
    std::uint32_t stop_limit_secs = desktop::kServiceQuitWaitSecs;
    // Set once by setup.
    std::once_flag watermarks_once;
    std::filesystem::path watermarks_dir;
    std::once_flag startup_once;
    std::optional<double> startup_ms;
    // The desktop the clean desktop changes. Left empty, setup takes the simulated desktop kept in
    // "clean-desktop-sim.json" of the local data folder: the Linux desktops keep their icons in
    // their own file managers and have no common wallpaper interface.
    CleanDesktopParts clean_parts;
    std::shared_ptr<platform::sim::SimDesktopLook> sim_desktop;
    // The clean-desktop engine, made by setup before the settings are read.
    std::shared_ptr<CleanEngine> clean;
    // Serialises whole calls of apply_settings.
    std::mutex apply_lock;
    AppTestHooks test_hooks;
    // Calls made to subsystems that are not there yet, by name, in order.
    std::mutex pending_lock;
    std::vector<std::string> pending_calls;
};

AppRuntime& app_runtime(const shell::AppHandle& app);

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

// ---- windows, run events, quitting ----
void on_main_window_event(const shell::AppHandle& app, const std::string& label,
                          shell::WindowEvent& event);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
void run_exit_cleanup(const shell::AppHandle& app);
// Gives the desktop its icons back when a clean desktop hid them.
void leave_clean_desktop(const shell::AppHandle& app);

// ---- operations the tray, the hand-over and the command line share ----
void open_viewer(const shell::AppHandle& app, const std::string& path,
                 std::optional<std::string> mode);
void register_default_viewer(const shell::AppHandle& app);
// Whether the Run value exists and names this program.
bool autostart_state(const shell::AppHandle& app);
// Records a call of a subsystem that is not built yet and logs that it is not available yet.
void not_available(const shell::AppHandle& app, std::string_view name);

}  // namespace zv::app
