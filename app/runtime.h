#pragma once
// The process-wide parts of the running program beside AppState: the platform, the capture
// service's handle, the command workers, the folders, the clean-desktop engine and what tests put
// in place of parts of the program (`AppRuntime`, registered with the shell), with the program's
// constants and the session's interface language.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clean_desktop_parts.h"
#include "app/identity.h"
#include "app/state.h"
#include "platform/platform.h"
#include "shell/async_runtime.h"
#include "shell/shell.h"
#include "zv-core/locale.h"
#include "zv-desktop/capture_run.h"
#include "zv-desktop/service.h"

namespace zv::app {

class CleanEngine;  // app/desktop_integration/clean_desktop.h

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

// What tests put in place of parts of the running program; each left empty is the real one. These
// are documented defaults, not services to connect: the running program sets none of them.
struct AppTestHooks {
    // Carries out one capture on the service thread; empty: the capture run on the platform.
    desktop::CaptureRunner capture_runner;
    // Keeps the service from reporting ready while it runs.
    std::function<void()> service_hold_start;
    // The clock a hotkey registration awaits the service's answer on; none: the platform's.
    platform::Clock* answer_clock = nullptr;
    // How long a hotkey registration awaits that answer; none: the program's own limit.
    std::optional<platform::Duration> answer_limit;
    // Called after each capture outcome has been handled.
    std::function<void()> outcome_handled;
    // The step recorder takes synthesised input (a test tool's clicks and keys) as the user's.
    bool steps_accept_injected = false;
};

// Process-wide parts of the running application beside AppState.
struct AppRuntime {
    platform::Platform* platform = nullptr;  // outlives the shell
    // Where the user's roaming and local folders are; defaults to the platform's known folders
    // (a documented default: tests point it at their own home, the program leaves it empty).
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
    // The desktop the clean desktop changes. Left empty, setup takes the platform's desktop look.
    CleanDesktopParts clean_parts;
    // The clean-desktop engine, made by setup before the settings are read.
    std::shared_ptr<CleanEngine> clean;
    // Serialises whole calls of apply_settings.
    std::mutex apply_lock;
    AppTestHooks test_hooks;
};

AppRuntime& app_runtime(const shell::AppHandle& app);

// The user-interface language of the session as a language identifier for `pick_language`: the
// locale of the messages, named by LC_ALL, else LC_MESSAGES, else LANG (the first that is set
// and not empty); English for none, "C" and "POSIX".
core::LanguageId ui_language_from_locale(std::string_view lc_all, std::string_view lc_messages,
                                         std::string_view lang);
// The same from this process's environment.
core::LanguageId user_ui_language();

}  // namespace zv::app
