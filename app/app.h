#pragma once
// The running application: the program entry, the setup sequence, the window and run events and
// the quit routine, with the hand-over of a second copy's command line. The platform, the capture
// service and the other process-wide values live in `AppRuntime` (runtime.h), registered with the
// shell beside AppState. The capture service's requests, the hotkeys, the native windows' texts and
// the single-instance start have files of their own (capture_service.h, hotkeys.h, native_texts.h,
// instance.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/cli.h"
#include "app/message_key.h"
#include "app/runtime.h"
#include "app/settings/settings_apply.h"
#include "app/state.h"
#include "cmake/embedded.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "zv-core/capture.h"
#include "zv-core/error.h"

namespace zv::app {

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
// The file in the built-in viewer, over the program's viewer list.
void open_viewer(const shell::AppHandle& app, const std::string& path,
                 std::optional<std::string> mode);
void register_default_viewer(const shell::AppHandle& app);
// Acts on a second copy's command line as if this copy had been started with it.
void handle_second_instance(const shell::AppHandle& app, const shell::Handover& handover);
// Whether the Run value exists and names this program.
bool autostart_state(const shell::AppHandle& app);

// Normalises, brings autostart in line, saves, swaps the document in and updates the catalogue,
// the pins' texts, the capture service's settings, the hotkeys, the phone receiver, the main
// window and the tray, then tells the pages: the one road by which a changed settings document
// becomes live. Failure carries "error.save" or "error.autostart".
KeyResult<void> apply_settings(const shell::AppHandle& app, core::Config config,
                               ApplyOptions options = {});
// Turns the "toolbarMode" setting off and applies the settings; a failure is logged.
void leave_toolbar_mode(const shell::AppHandle& app);

}  // namespace zv::app
