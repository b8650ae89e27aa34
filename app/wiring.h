#pragma once
// The command table of the running program: every feature's page commands are added here, one
// call per feature, once setup has built the application state. The same place installs the
// "zv" scheme with the sources of the running program.

#include <memory>

#include "app/capture/capture_service.h"
#include "app/capture/pin_commands.h"
#include "app/capture/pipeline/capture_outcome.h"
#include "app/capture/pipeline/postprocess.h"
#include "app/commands.h"
#include "app/desktop_integration/default_apps.h"
#include "app/history/history.h"
#include "app/history/stored_capture_commands.h"
#include "app/ocr/ocr.h"
#include "app/phone/phone.h"
#include "app/services.h"
#include "app/state.h"
#include "app/steps/steps.h"
#include "app/update/update.h"
#include "app/windows.h"
#include "platform/platform.h"
#include "shell/async_runtime.h"
#include "shell/shell.h"

namespace zv::app {

// The services the program always has, built once at start-up and kept for the life of the
// shell: every feature that uses one is handed it from here.
struct ProgramServices {
    const PageWindows& windows;
    // The main window and the card as what steps aside for the screen uses them.
    const MainWindow& main_window;
    const CaptureRequests& capture_requests;
    // The capture requests of the tray, the hand-over, the command line and the pages.
    const CaptureRequester& capture_requester;
    const FileManager& files;
    const LinkOpener& links;
    const DesktopNotifications& notifications;
    const RunningPrograms& programs;
    const SystemSettings& system;
    const ClipboardWriter& clipboard;
    const DisplayLayout& display;
    const PinWindows& pins;
    // The pin service kept in the state, on the platform's desktop.
    const PinEnv& pin_env;
    // The step recorder: its session in the state, the desktop it watches, its pages.
    const StepsEnv& steps;
    // The platform clock (without a platform, one that stands at the epoch).
    platform::Clock& clock;
    const ImageFileWriter& image_writer;
    // The bug report's text of history items.
    const HistoryText& history_text;
    // Text recognition: the OCR commands, the history's text and the capture's text.
    const OcrEnv& ocr;
    // The history and collection commands and the scheme's history images.
    const HistoryEnv& history;
    // The post-capture pipeline of every capture, whichever road it came by: its environment,
    // and the pipeline as the roads outside the capture service hand it a capture.
    const PostprocessEnv& postprocess;
    const CapturePipeline& pipeline;
    // Saving and copying one recent capture as the pipeline does.
    const CaptureSaving& saving;
    // Text recognition of a picture kept nowhere.
    const TextReader& text_reader;
    // What the capture service's events reach.
    const OutcomeServices& outcome;
    // The recent captures' commands.
    const StoredCaptureServices& stored_captures;
    // The default-app registration, the edit verb and their commands.
    const IntegrationEnv& integration;
    // The update job and the update commands.
    const UpdateEnv& update;
    // The phone receiver, its pairing store and what the phone commands read of it.
    PhoneRuntime& phone;
    // The built-in viewer's one folder list: the viewer's window and commands, the history's
    // items opened in it, the drags and the scheme's pictures of its files.
    ViewerFolder& viewer;
};

// The running program's services over the state, the runtime registered with the shell (which
// they keep; one must be registered: without it the process aborts) and the platform (null only
// where a test runs without one: what needs it then answers its failure).
std::shared_ptr<const ProgramServices> make_program_services(const shell::AppHandle& app,
                                                             std::shared_ptr<AppState> state,
                                                             platform::Platform* platform);

// Builds the services of the running program over the registered state and runtime and keeps
// them with the shell; setup calls it once, right after the application state is registered and
// before the first command. A second call keeps the first services.
std::shared_ptr<const ProgramServices> build_program_services(const shell::AppHandle& app);

// The services `build_program_services` kept. Using them before they are built is a fault of the
// program: it is logged and the process aborts.
const ProgramServices& program_services(const shell::AppHandle& app);
// The same, shared by what may outlive the shell (the update job's thread).
std::shared_ptr<const ProgramServices> shared_program_services(const shell::AppHandle& app);

// The running program's window state: its windows' quit is the program's, and leaving toolbar
// mode turns the setting off; its hooks are the defaults, which a test may set before it
// registers the state (setup registers this one unless a test registered its own).
std::shared_ptr<WindowsState> make_program_windows_state(const shell::AppHandle& app);

struct IntervalEnv;

// The interval capture's environment over the running program's services and `tray` (the
// self-test's run and tests' runs start one by hand).
std::shared_ptr<const IntervalEnv> running_interval_env(const shell::AppHandle& app,
                                                        std::shared_ptr<const TrayMenu> tray);

// What the features' commands are built from.
struct StartupContext {
    shell::AppHandle app;
    std::shared_ptr<AppState> state;
    // The platform of the run; null only where a test runs without one (commands that need it
    // then answer their failure).
    platform::Platform* platform = nullptr;
    // The services every feature is handed.
    std::shared_ptr<const ProgramServices> services;
};

// Adds every feature's commands to `table` (which starts as `default_commands()`).
void add_startup_commands(CommandTable& table, const StartupContext& context);

// The table the running program routes: `default_commands()` and every feature's commands.
CommandTable startup_command_table(const StartupContext& context);

// Builds the context over the program's services, the table and the scheme sources, installs the
// router on `runtime` and the "zv" scheme. Called by setup once the state and the services are
// registered, before any window opens.
void install_startup_commands(const shell::AppHandle& app, std::shared_ptr<AppState> state,
                              platform::Platform* platform,
                              std::shared_ptr<shell::AsyncRuntime> runtime);

}  // namespace zv::app
