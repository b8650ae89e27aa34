#include "app/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/capture/capture_service.h"
#include "app/capture/interval.h"
#include "app/capture/native_texts.h"
#include "app/capture/pin_commands.h"
#include "app/capture/pipeline/capture_outcome.h"
#include "app/capture/pipeline/postprocess.h"
#include "app/capture/present_commands.h"
#include "app/commands.h"
#include "app/desktop_integration/clean.h"
#include "app/desktop_integration/clean_desktop.h"
#include "app/desktop_integration/default_apps.h"
#include "app/editor_window.h"
#include "app/history/viewer.h"
#include "app/hotkeys.h"
#include "app/instance.h"
#include "app/launcher.h"
#include "app/matting/matting_child.h"
#include "app/phone/phone.h"
#include "app/selftest_run.h"
#include "app/steps/steps.h"
#include "app/tray.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "platform/desktop_backend.h"
#include "platform/host.h"
#include "platform/wayland/display_socket.h"
#include "shell/async_runtime.h"
#include "shell/indicator_tray.h"
#include "shell/private_dir.h"
#include "shell/webkit_engine.h"
#include "zv-core/ascii.h"
#include "zv-core/config/config_values.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/pin.h"
#include "zv-core/unicode.h"
#include "zv-desktop/capture_run.h"
#include "zv-desktop/hotkey.h"
#include "zv-desktop/present.h"
#include "zv-encode/optimize_queue.h"
#include "zv-history/sweep.h"

namespace zv::app {
namespace {

namespace target = core::log_target;
using platform::KnownFolder;

// The simulated desktop's state file for the clean desktop, in the local data folder.
constexpr std::string_view kSimDesktopFileName = "clean-desktop-sim.json";
// The desktop settings the clean desktop changed, as they were before (a real desktop's look).
constexpr std::string_view kDesktopValuesFileName = "clean-desktop-values.json";

// How long the quit waits for helper threads (a capture being saved) to end.
constexpr std::chrono::milliseconds kHelperQuitWait{10'000};

void detach_thread(std::function<void()> body) {
    core::start_helper_thread(target::kApp, std::move(body));
}

// How long after the start the first capture's card window and history library are made ready:
// past the tray's first answers and the start's own helpers, before a user's first capture.
constexpr std::chrono::milliseconds kFirstCaptureAhead{1500};

// Sleeps `wait` in short steps; false once the program is quitting (the quit waits for helper
// threads).
bool wait_unless_quitting(const shell::AppHandle& app, std::chrono::milliseconds wait) {
    constexpr std::chrono::milliseconds kStep{100};
    const auto& rt = app_runtime(app);
    for (std::chrono::milliseconds waited{0}; waited < wait; waited += kStep) {
        if (auto state = app->try_state<AppState>(); !state || state->quitting) return false;
        if (rt.platform)
            rt.platform->clock.sleep_for(kStep);
        else
            std::this_thread::sleep_for(kStep);
    }
    return true;
}

// What the first capture after a start would otherwise build on the user's path: the history
// library opened (a new one made) and the card's window built hidden with its page loaded. A
// moment after the start, on a helper thread; a capture under way by then builds its own card at
// its own time, where it does not delay its overlay.
void prepare_first_capture(const shell::AppHandle& app) {
    std::weak_ptr<shell::Shell> weak = app;
    detach_thread([weak] {
        {
            auto app = weak.lock();
            if (!app || !wait_unless_quitting(app, kFirstCaptureAhead)) return;
        }
        auto app = weak.lock();
        if (!app) return;
        auto state = app->try_state<AppState>();
        if (!state || state->quitting) return;
        if (config_snapshot(*state).history.enabled)
            (void)state->history.access(
                [](history::HistoryLibrary&) -> history::HistoryResult<void> { return {}; });
        if (!desktop::capture_running()) prepare_preview_window(app);
    });
}

std::optional<std::filesystem::path> resolve_folder(AppRuntime& rt, KnownFolder folder) {
    if (rt.folder) return rt.folder(folder);
    if (rt.platform) return rt.platform->folders.path(folder);
    return std::nullopt;
}

std::string strip_quotes_and_args(std::string value) {
    if (!value.empty() && value.front() == '"') {
        const auto end = value.find('"', 1);
        return value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    const auto blank = value.find(" --");
    return blank == std::string::npos ? value : value.substr(0, blank);
}

}  // namespace

void open_viewer(const shell::AppHandle& app, const std::string& path,
                 std::optional<std::string> mode) {
    open_viewer(app, program_services(app).viewer, path, std::move(mode));
}

void register_default_viewer(const shell::AppHandle& app) {
    detach_thread([app] {
        if (const auto done = register_default_app(program_services(app).integration); !done)
            core::log_warn(target::kAppIntegration, "default viewer from installer: {}",
                           done.error());
    });
}

bool autostart_state(const shell::AppHandle& app) {
    auto& rt = app_runtime(app);
    if (!rt.platform) return false;
    const auto value = rt.platform->registry.read(kRunKey, kRunValue);
    if (!value) return false;
    const auto* text = std::get_if<std::string>(&*value);
    if (!text) return false;
    std::error_code ec;
    const std::filesystem::path named = strip_quotes_and_args(*text);
    const std::filesystem::path exe = app_state(app).exe_path;
    return named == exe || std::filesystem::equivalent(named, exe, ec);
}

// ---- start-up time ------------------------------------------------------------------------------

std::optional<double> process_age_ms() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // The fields after the command name start at field 3; field 22 is the start time.
    for (int i = 0; i < 19 && fields >> field; ++i) {
    }
    unsigned long long start_ticks = 0;
    if (!(fields >> start_ticks)) return std::nullopt;
    const long ticks = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const double now_ms = static_cast<double>(now.tv_sec) * 1000.0 + now.tv_nsec / 1e6;
    const double start_ms = static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(ticks);
    return now_ms < start_ms ? 0.0 : now_ms - start_ms;
}

// ---- setup --------------------------------------------------------------------------------------

void on_capture_result(const std::weak_ptr<shell::Shell>& weak, core::CaptureEvent event) {
    auto shared = std::make_shared<core::CaptureEvent>(std::move(event));
    detach_thread([weak, shared] {
        auto app = weak.lock();
        if (!app) return;
        auto state = app->try_state<AppState>();
        if (!state) return;
        handle_capture_outcome(*state, program_services(app).outcome, std::move(*shared));
        if (auto& done = app_runtime(app).test_hooks.outcome_handled) done();
    });
}

core::Status setup_app(const shell::AppHandle& app, StartupOptions options) {
    auto& rt = app_runtime(app);
    // The program's window state, unless a test registered its own.
    (void)install_windows_state(app, make_program_windows_state(app));
    // The folders and the log.
    const auto roaming_base = resolve_folder(rt, KnownFolder::RoamingData);
    if (!roaming_base) return core::fail(core::CoreError::other("roaming folder not found"));
    const auto roaming = *roaming_base / kAppId;
    const auto local_base = resolve_folder(rt, KnownFolder::LocalData);
    const auto logs_dir = local_base ? *local_base / kAppId / "logs" : roaming / "logs";
    core::init_logger(logs_dir);
    core::log_info(target::kApp, "Zarvelle {} starting (os {})", kAppVersion, rt.os_version);
    // The clean desktop an unclean exit left behind is put back.
    const auto config_path = roaming / "config.json";
    const auto journal = roaming / kCleanJournalName;
    if (!rt.clean) {
        CleanDesktopParts parts = rt.clean_parts;
        if (!parts.icons && !parts.wallpaper && rt.platform) {
            parts.icons = rt.platform->desktop_icons;
            parts.wallpaper = rt.platform->wallpaper;
        }
        if (!parts.clock && rt.platform) parts.clock = &rt.platform->clock;
        if (!parts.registry && rt.platform) parts.registry = &rt.platform->registry;
        rt.clean = std::make_shared<CleanEngine>(std::move(parts));
    }
    rt.clean->recover(journal);
    // The watermarks folder, published once.
    std::call_once(rt.watermarks_once, [&] { rt.watermarks_dir = roaming / "watermarks"; });
    // The settings, with the temporary files of killed saves swept first, and the program path.
    if (const auto age = process_age_ms()) {
        const auto started = std::chrono::system_clock::now() -
                             std::chrono::milliseconds(static_cast<std::int64_t>(*age));
        core::sweep_config_temps(config_path, started);
    }
    core::Config config = core::load_config(config_path);
    std::filesystem::path exe;
    if (rt.exe_path) {
        exe = *rt.exe_path;
    } else if (auto path = rt.platform ? rt.platform->processes.own_exe_path() : std::nullopt) {
        // The desktop is given the program the user starts, which hands over to this copy.
        exe = launcher_of(*path);
    } else {
        return core::fail(core::CoreError::io_error(std::make_error_code(std::errc::io_error)));
    }
    // The save folder, the language and the library folder.
    const auto pictures = resolve_folder(rt, KnownFolder::Pictures);
    const auto save_dir = pictures ? *pictures / "Screenshots" : roaming / "Screenshots";
    const auto language = core::pick_language(config.general.language, user_ui_language());
    auto catalogue = core::load_catalogue(language);
    const auto library = local_base ? *local_base / kAppId / "library" : roaming / "library";
    // The application state. Whether the program starts with the session is read from the
    // desktop's autostart entry, which names the program path, so it follows the state.
    config.general.toolbar_mode = false;
    auto state = std::make_shared<AppState>(AppPaths{config_path, logs_dir, save_dir, exe, library},
                                            std::move(config), std::move(catalogue));
    if (!install_app_state(app, state) && &app_state(app) != state.get())
        return core::fail(core::CoreError::other("application state registered twice"));
    {
        const bool autostart = autostart_state(app);
        std::unique_lock guard(state->config_lock);
        state->config.general.launch_at_startup = autostart;
    }
    // The services every feature is handed (the post-capture pipeline's environment among them,
    // shared by every capture from now on), then every feature's page commands and the "zv"
    // scheme, before any window opens.
    (void)build_program_services(app);
    if (!rt.async) rt.async = std::make_shared<shell::AsyncRuntime>();
    install_startup_commands(app, state, rt.platform, rt.async);
    // Images a killed capture left without their row, on a helper thread.
    if (const auto age = process_age_ms();
        age && std::filesystem::exists(state->library_dir / history::kDatabaseFileName)) {
        const auto started = std::chrono::system_clock::now() -
                             std::chrono::milliseconds(static_cast<std::int64_t>(*age));
        detach_thread([state, started] { sweep_library_orphans(*state, started); });
    }
    // Optimisations of saved files that a killed run left half done, in the save folder.
    detach_thread([state] {
        if (const std::size_t n = encode::sweep_optimise_temps(effective_save_dir(*state))) {
            core::log_info(target::kAppState, "save folder: {} unfinished optimisation(s) removed",
                           n);
        }
    });
    // The background-removal work folder is cleared on a helper thread by the matting
    // commands' set-up in install_startup_commands above.
    // The capture service.
    {
        auto slot = std::make_shared<desktop::ServiceSettingsSlot>(push_native_texts(*state));
        std::weak_ptr<shell::Shell> weak = app;
        desktop::CaptureServiceOptions service_options;
        // A capture sets its card's window building beside the grab, so that the first card
        // after a start finds its page loaded; in the overlay once its first frame is shown, so
        // that the window engine's work does not delay that frame.
        const auto prepare_card = [weak] {
            if (auto app = weak.lock()) prepare_preview_window(app);
        };
        desktop::CaptureRunner runner = rt.test_hooks.capture_runner
                                            ? rt.test_hooks.capture_runner
                                            : default_capture_runner(
                                                  rt.clean.get(),
                                                  [weak](bool running) {
                                                      if (auto app = weak.lock())
                                                          recording_changed(app, running);
                                                  },
                                                  prepare_card);
        service_options.runner = std::move(runner);
        service_options.start_timeout = rt.service_ready_limit;
        service_options.before_ready = rt.test_hooks.service_hold_start;
        if (!rt.platform) return core::fail(core::CoreError::other("no platform"));
        auto started = ZV_TRY(desktop::start_capture_service(
            *rt.platform,
            [weak](core::CaptureEvent event) { on_capture_result(weak, std::move(event)); },
            std::move(slot), std::move(service_options)));
        std::lock_guard guard(rt.service_lock);
        rt.service.emplace(std::move(started));
    }
    // The pin windows' actions.
    state->set_pin_action_callback([weak = std::weak_ptr<shell::Shell>(app)](const PinAction& a) {
        detach_thread([weak, a] {
            auto app = weak.lock();
            if (!app) return;
            const ProgramServices& s = program_services(app);
            run_pin_action(PinActionEnv{.state = app_state(app),
                                        .clock = s.clock,
                                        .pages = s.windows,
                                        .saving = s.saving,
                                        .text = s.text_reader,
                                        .clipboard = s.clipboard},
                           a);
        });
    });
    // The hotkeys, the tray menu and its icon. The capture service grabs the keys on its own
    // thread while this one builds the tray; its answer is in before the start is over.
    watch_desktop_triggers(app, [](const shell::AppHandle& a) { refresh_tray_later(a); });
    SentHotkeys hotkeys = send_hotkeys(app);
    ZV_TRY(create_tray_icon(app));
    // With GTK up on this thread the icon also goes on the desktop.
    if (auto shown = shell::attach_indicator_tray(app); !shown)
        core::log_warn(target::kAppTray, "tray icon not put on the desktop: {}",
                       core::format_core_error(shown.error()));
    (void)take_hotkey_answer(app, std::move(hotkeys));
    // What a stopped save of the pins left goes before anything can save them again.
    if (!options.selftest)
        core::sweep_pin_session_leftovers(core::pins_folder_of(state->library_dir));
    // The pins of the last session, when the settings ask for them back.
    if (!options.selftest && config_snapshot(*state).pins.restore)
        detach_thread([app] { restore_pin_session(program_services(app).pin_env); });
    // The first run is recorded.
    {
        std::unique_lock guard(state->config_lock);
        if (!state->config.state.first_run_done) {
            state->config.state.first_run_done = true;
            save_kept_settings(*state, "first run");
        }
    }
    // What the first selection overlay would otherwise build on the user's path (buffers, fonts,
    // a first paint), built now beside the rest of the start, where a user sees the screen.
    if (app->native_windows()) {
        std::shared_ptr<desktop::ServiceSettingsSlot> settings;
        {
            std::lock_guard guard(rt.service_lock);
            if (rt.service) settings = rt.service->settings();
        }
        if (settings && rt.platform) {
            detach_thread([platform = rt.platform, settings] {
                desktop::warm_capture(*platform, settings->snapshot());
            });
        }
    }
    // The edit verb, then the self-test or the update checks, the phone receiver and the preview.
    detach_thread([app] { apply_edit_verb_setting(program_services(app).integration); });
    if (options.selftest) {
        detach_thread([app] { run_selftest(app); });
    } else {
        // The job lives as long as the process and is not one of the counted helpers: the quit
        // does not wait for it, and its sleeps end once the program quits.
        const auto services = shared_program_services(app);
        const std::shared_ptr<const UpdateEnv> env(services, &services->update);
        try {
            std::thread([env] {
                pthread_setname_np(pthread_self(), "zv-update");
                update_job(*env);
            }).detach();
        } catch (const std::system_error& e) {
            core::log_warn(target::kAppUpdate, "update scheduler not started: {}",
                           e.code().message());
        }
    }
    start_phone_receiver(program_services(app).phone);
    if (app->native_windows() && !options.selftest) prepare_first_capture(app);
    // The start-up time, once everything the start sets going has been set going, so that the
    // figure covers all of it (the loop answers the hotkeys and the tray once this returns).
    if (const auto age = process_age_ms()) {
        std::call_once(rt.startup_once, [&] { rt.startup_ms = *age; });
        core::log_info(target::kAppPerf,
                       "startup: tray + hotkeys ready {} ms after process creation",
                       static_cast<long long>(std::llround(*age)));
    }
    // What the command line asked for: a file to view, a capture, or the main window.
    if (options.file) {
        open_viewer(app, *options.file,
                    options.edit ? std::optional<std::string>("edit") : std::nullopt);
    } else if (options.capture) {
        program_services(app).capture_requester.request(*options.capture);
    } else if (!options.tray) {
        show_main_window(app,
                         options.settings ? std::optional<std::string>("general") : std::nullopt);
    } else if (!options.selftest) {
        // A start that shows nothing tells where the program is when no tray shows it.
        detach_thread([app] { say_where_without_tray(app); });
    }
    // The default viewer, when the installer asked for it.
    if (options.default_viewer) register_default_viewer(app);
    return {};
}

// ---- windows, run events, quitting --------------------------------------------------------------

void on_main_window_event(const shell::AppHandle& app, const std::string& label,
                          shell::WindowEvent& event) {
    if (label != kMainLabel) return;
    auto state = app->try_state<AppState>();
    if (!state) return;
    if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
        if (!config_snapshot(*state).general.close_to_tray) {
            run_exit_cleanup(app);
        } else {
            // The window goes, the program stays: where no tray shows it, the user is told.
            detach_thread([app] { say_where_without_tray(app); });
        }
    } else if (event.kind == shell::WindowEvent::Kind::Destroyed) {
        if (!state->quitting) detach_thread([app] { register_hotkeys(app); });
    } else if (event.kind == shell::WindowEvent::Kind::Hidden) {
        // A settings page that goes away while recording a hotkey gives the hotkeys back.
        if (state->hotkeys_suspended && !state->quitting)
            detach_thread([app] { register_hotkeys(app); });
    }
}

void leave_clean_desktop(const shell::AppHandle& app) {
    auto rt = app->try_state<AppRuntime>();
    if (!rt || !rt->clean) return;
    if (const Changes done = rt->clean->leave(); done.any())
        core::log_info(target::kAppClean, "clean desktop: restored on exit ({})",
                       changes_text(done));
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
    auto state = app->try_state<AppState>();
    const bool quitting = state && state->quitting.load();
    if (event.kind == shell::RunEvent::Kind::ExitRequested) {
        if (!event.code && !quitting) event.prevent_exit = true;
    } else if (event.kind == shell::RunEvent::Kind::Exit) {
        leave_clean_desktop(app);
        if (!quitting && state) save_pin_session(*state);
    }
}

void run_exit_cleanup(const shell::AppHandle& app) {
    auto state = app->try_state<AppState>();
    if (state) {
        state->quitting = true;
        state->rec_stop->store(true);
    }
    if (state) stop_interval(*state);
    // A presentation nobody ends would keep its helper thread, and the quit waits for helpers.
    desktop::stop_presenter();
    if (auto rt = app->try_state<AppRuntime>()) release_capture_service(*rt, rt->stop_limit_secs);
    if (state) save_pin_session(*state);
    leave_clean_desktop(app);
    if (state) {
        std::lock_guard guard(state->pins_lock);
        state->pins.reset();
    }
    core::log_info(target::kApp, "exit");
    app->exit(0);
}

// ---- the start-up error box ---------------------------------------------------------------------

WindowEngineState current_window_engine() {
    // The engine is linked in; its description says why it cannot show windows when it cannot.
    return {WindowEngineState::State::Present, shell::window_engine_description()};
}

std::string startup_error_text(std::string_view cause, const std::filesystem::path& log_path,
                               const WindowEngineState& engine) {
    const auto catalogue = core::load_catalogue(core::pick_language("system", user_ui_language()));
    std::string engine_text;
    switch (engine.state) {
        case WindowEngineState::State::Present:
            engine_text = engine.version;
            break;
        case WindowEngineState::State::Missing:
            engine_text = core::translate(catalogue, "error.startupNoWebView");
            break;
        case WindowEngineState::State::Unknown:
            engine_text = "unknown";
            break;
    }
    const std::string log = log_path.string();
    return core::translate(catalogue, "app.name") + ": " +
           core::translate_with(catalogue, "error.startup",
                                {{"detail", cause}, {"webview", engine_text}, {"log", log}});
}

void show_startup_error(std::string_view cause, const std::filesystem::path& log_path,
                        const WindowEngineState& engine) {
    std::cerr << startup_error_text(cause, log_path, engine) << std::endl;
}

void sweep_library_orphans(AppState& state, std::chrono::system_clock::time_point started) {
    auto basis = state.history.access(
        [](history::HistoryLibrary& lib) { return history::sweep_basis(lib); });
    if (!basis) return;  // the slot logged why
    const auto outcome = history::sweep_orphan_files(state.library_dir, *basis, started);
    if (outcome.earlier > 0) {
        core::log_info(target::kAppState,
                       "library: {} image file(s) from before this database without a row kept",
                       outcome.earlier);
    }
    if (outcome.skipped) {
        core::log_warn(target::kAppState,
                       "library: {} image file(s) without a row kept, because no row names any "
                       "file or the library was just rebuilt",
                       outcome.orphans);
    } else if (outcome.orphans > 0) {
        core::log_info(target::kAppState, "library: removed {} of {} image file(s) without a row",
                       outcome.removed, outcome.orphans);
    }
}

// ---- the program --------------------------------------------------------------------------------

namespace {

// The quit signals' pipe: the handler writes the signal's number, the signals thread reads it.
int g_quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    const int saved = errno;
    (void)!::write(g_quit_pipe[1], &number, 1);
    errno = saved;
}

}  // namespace

namespace {

// Ctrl-C and termination requests are taken by one thread that runs the quit routine. Our threads
// block them; a library's thread started before this (JavaScriptCore starts one as it loads) may
// still receive one, so a handler passes every request on through a pipe.
sigset_t take_quit_signals() {
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGINT);
    sigaddset(&quit_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
    if (::pipe2(g_quit_pipe, O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    return quit_signals;
}

// The thread that takes the quit signals and runs the quit routine on the main thread.
void start_quit_signal_thread(std::weak_ptr<shell::Shell> weak, sigset_t quit_signals) {
    std::thread signals([weak, quit_signals] {
        // This thread takes the signals itself: when every other thread blocks them, the handler
        // would otherwise never run and the request would stay pending for good.
        pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
        unsigned char received = 0;
        for (;;) {
            const ssize_t n = ::read(g_quit_pipe[0], &received, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        if (auto app = weak.lock()) app->run_on_main([app] { run_exit_cleanup(app); });
    });
    signals.detach();
}

// What an earlier run left readable to others is tightened before anything is read; then the log
// opens in the local folder.
void open_private_log(const std::optional<std::filesystem::path>& roaming,
                      const std::optional<std::filesystem::path>& local,
                      const std::filesystem::path& local_dir) {
    std::vector<std::filesystem::path> private_trees;
    if (roaming) private_trees.push_back(*roaming / kAppId);
    if (local) private_trees.push_back(local_dir);
    std::vector<std::string> not_tightened;
    for (const auto& tree : private_trees) {
        if (auto done = platform::tighten_private_tree(tree); !done)
            not_tightened.push_back(fmt::format("{} ({})", tree.string(), done.error().code));
    }
    if (local) core::init_logger(local_dir / "logs");
    for (const auto& failure : not_tightened)
        core::log_warn(target::kApp, "file modes not tightened: {}", failure);
}

// The entry file of the page tests (when `entry_file` names one) and the "running" lines.
void announce_running(const shell::AppHandle& app, const std::optional<std::string>& entry_file,
                      const std::filesystem::path& log_path) {
    if (entry_file) {
        const auto address = app->entry_address(kMainLabel, "index.html");
        if (auto written = write_entry_file(*entry_file, address); !written) {
            core::log_warn(target::kApp, "entry address not written: {}",
                           core::format_core_error(written.error()));
        }
    }
    std::cout << "Zarvelle " << kAppVersion << " running\n";
    if (app->native_windows()) {
        std::cout << "  windows shown by " << shell::window_engine_description() << "\n";
    } else {
        std::cout << "  no display: windows are not shown\n";
    }
    if (entry_file) std::cout << "  pages also served at " << app->origin() << "/index.html\n";
    std::cout << "  log: " << log_path.string() << "\n"
              << "  quit with Ctrl-C or the tray's Exit" << std::endl;
}

}  // namespace

namespace {

// Answers "--help" and "--version": the exit code, or -1 when the command line asks neither.
int answer_info_request(const std::vector<std::string>& raw) {
    const auto args = std::span<const std::string>(raw).subspan(raw.empty() ? 0 : 1);
    switch (info_request(args)) {
        case InfoRequest::None:
            return -1;
        case InfoRequest::Help: {
            const std::string program =
                raw.empty() ? std::string() : std::filesystem::path(raw[0]).filename().string();
            std::cout << usage_text(program, kAppVersion) << std::flush;
            return 0;
        }
        case InfoRequest::Version:
            std::cout << version_text(kAppVersion) << std::flush;
            return 0;
    }
    return -1;
}

}  // namespace

int run_app(int argc, char** argv, std::span<const EmbeddedFile> pages) {
    // Everything the program writes is the user's alone (folders 0700, files 0600), set before
    // any thread can create a file.
    platform::make_created_files_private();
    std::vector<std::string> raw(argv, argv + argc);
    if (is_matting_child(raw)) return run_matting_child(raw);
    // The usage text and the version are this copy's answer, never handed to a running one.
    if (const int code = answer_info_request(raw); code >= 0) return code;
    // An option the program does not know starts nothing.
    if (const auto unknown =
            unknown_option(std::span<const std::string>(raw).subspan(raw.empty() ? 0 : 1))) {
        std::cerr << unknown_option_text(*unknown) << std::flush;
        return kUnknownOptionExit;
    }
    // A compositor socket named by its path is linked where the page windows' sandbox finds it,
    // before any thread reads the environment.
    const std::string display_note = platform::wayland::make_display_reachable_from_runtime_dir();
    const sigset_t quit_signals = take_quit_signals();

    auto runtime = std::make_shared<shell::AsyncRuntime>();
    const auto folders = platform::user_folders();
    const auto local = folders->path(KnownFolder::LocalData);
    const auto home = folders->path(KnownFolder::Home);
    const std::filesystem::path local_dir = local ? *local / kAppId : std::filesystem::path();
    const auto roaming = folders->path(KnownFolder::RoamingData);
    open_private_log(roaming, local, local_dir);
    const auto log_path = local ? local_dir / "logs" / core::kLogFileName : std::filesystem::path();
    const std::string os = platform::os_description();
    core::log_info(target::kApp, "launch {} (os {}, {})", kAppVersion, os,
                   shell::window_engine_description());
    if (!display_note.empty()) core::log_info(target::kApp, "{}", display_note);

    // The start-at-login value lives in the session's autostart entry.
    std::optional<platform::AutostartValue> autostart;
    if (roaming) {
        autostart = platform::AutostartValue{std::string(kRunKey), std::string(kRunValue),
                                             *roaming / "autostart" / kAutostartEntry};
    }
    auto backend = platform::open_desktop_backend(
        {.registry_file =
             local ? local_dir / "registry.json" : std::filesystem::path("registry.json"),
         .trash = local  ? *local / "Trash"
                  : home ? *home / ".local/share/Trash"
                         : std::filesystem::path(),
         .autostart = std::move(autostart),
         .desktop_look_file =
             local ? local_dir / kSimDesktopFileName : std::filesystem::path(kSimDesktopFileName),
         .desktop_values_file = local ? local_dir / kDesktopValuesFileName
                                      : std::filesystem::path(kDesktopValuesFileName)});
    // Both live on the heap: should a helper thread outlast the quit, they are left to it.
    auto platform_box = std::make_unique<platform::Platform>(backend->platform());
    platform::Platform& platform = *platform_box;

    const StartupOptions options =
        parse_startup_options(std::span<const std::string>(raw).subspan(raw.empty() ? 0 : 1));

    const char* entry_file = std::getenv(std::string(kEntryFileVariable).c_str());
    const bool test_entry = entry_file && *entry_file;
    shell::ShellOptions shell_options;
    shell_options.pages.assign(pages.begin(), pages.end());
    // The loopback HTTP transport is the page tests' only: without their entry file no port opens.
    shell_options.serve_http = test_entry;
    auto built = shell::Shell::create(std::move(shell_options));
    if (!built) {
        const std::string cause = core::format_core_error(built.error());
        core::log_error(target::kApp, "error while building the application: {}", cause);
        show_startup_error(cause, log_path);
        return 0;
    }
    shell::AppHandle app = *built;
    auto rt = std::make_shared<AppRuntime>();
    rt->platform = &platform;
    rt->os_version = os;
    rt->async = runtime;
    // Only a run under the page tests' transport may be driven by a test tool's input.
    rt->test_hooks.steps_accept_injected =
        test_entry && std::getenv(std::string(kStepsInjectedVariable).c_str()) != nullptr;
    app->manage(rt);

    // The entry file and the "running" lines are written once the commands answer, so that
    // whoever waits for them can call at once.
    const std::optional<std::string> entry =
        test_entry ? std::optional<std::string>(entry_file) : std::nullopt;
    auto announce = [app, entry, log_path] { announce_running(app, entry, log_path); };
    // The setup hook runs first on the main thread, before any hand-over is acted on.
    app->run_on_main([app, options, announce] {
        if (auto done = setup_app(app, options); !done) {
            core::log_error(target::kApp, "Failed to setup app: {}",
                            core::format_core_error(done.error()));
            std::cerr << "Failed to setup app: " << core::format_core_error(done.error()) << "\n";
            app->exit(1);
            return;
        }
        announce();
        // The window engine's page side comes up a moment after the hotkeys and the tray are
        // ready, unless the command line's window brought it up already.
        app->prepare_windows();
    });

    std::weak_ptr<shell::Shell> weak = app;
    shell::Handover own{shell::current_dir_text(), raw};
    const auto private_dir = shell::default_private_dir();
    auto instance = start_single_instance(
        [&] {
            return shell::SingleInstance::start(private_dir, own, [weak](shell::Handover handover) {
                auto app = weak.lock();
                if (!app) return;
                auto done = std::make_shared<std::promise<void>>();
                auto finished = done->get_future();
                if (!app->run_on_main([app, handover, done] {
                        handle_second_instance(app, handover);
                        done->set_value();
                    }))
                    return;
                finished.wait_for(kHandoverActLimit);
            });
        },
        platform.clock);
    if (!instance) {
        const std::string cause = core::format_core_error(instance.error());
        core::log_error(target::kApp, "single instance: {}", cause);
        show_startup_error(cause, log_path);
        return 0;
    }
    if (instance->role == shell::SingleInstance::Role::HandedOver) return 0;
    if (instance->role == shell::SingleInstance::Role::Alone) {
        // Another copy holds the lock but does not answer: starting a second full application
        // would fight it over the settings and the hotkeys.
        std::cerr << "zarvelle: another copy is running but does not answer; "
                     "end it and start again.\n";
        return 1;
    }
    // This copy is the one to show the windows: without a display it cannot (a copy started
    // beside a running one has handed its request over by now).
    if (!app->native_windows() && start_needs_display(options, test_entry)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const std::string text = no_display_text(display ? display : "", wayland ? wayland : "");
        core::log_error(target::kApp, "start refused: {}", text.substr(0, text.find('\n')));
        std::cerr << text;
        return 1;
    }

    // The tray's session bus connection is made beside the rest of the start.
    shell::connect_tray_bus_ahead();

    app->set_window_event_handler([weak](const std::string& label, shell::WindowEvent& event) {
        if (auto app = weak.lock()) {
            on_main_window_event(app, label, event);
            on_editor_window_event(app, label, event);
        }
    });
    app->set_run_event_handler([weak](shell::RunEvent& event) {
        if (auto app = weak.lock()) on_run_event(app, event);
    });

    start_quit_signal_thread(weak, quit_signals);

    const int code = app->run();
    // A capture still being saved, or any other helper, may still use the desktop connection
    // and the window engine: they are taken down only once every helper has ended.
    if (!core::wait_for_helper_threads(kHelperQuitWait) || rt->service_left_running) {
        core::log_warn(target::kApp,
                       "{} helper threads still running at exit; the desktop connection is left "
                       "open for them",
                       core::running_helper_threads());
        (void)backend.release();
        (void)platform_box.release();
    }
    runtime->shutdown();
    return code;
}

void handle_second_instance(const shell::AppHandle& app, const shell::Handover& handover) {
    std::vector<std::string> args;
    if (handover.args.size() > 1) args.assign(handover.args.begin() + 1, handover.args.end());
    StartupOptions options = parse_startup_options(args);
    if (options.file && !handover.cwd.empty() &&
        !std::filesystem::path(*options.file).is_absolute()) {
        options.file = (std::filesystem::path(handover.cwd) / *options.file).string();
    }
    if (options.default_viewer) {
        register_default_viewer(app);
        show_main_window(app, std::nullopt);
    } else if (options.file) {
        open_viewer(app, *options.file,
                    options.edit ? std::optional<std::string>("edit") : std::nullopt);
    } else if (options.capture) {
        // A capture taken at once gets its card's window building from the hand-over on; one
        // chosen in the overlay builds it once the overlay is shown, so as not to delay it.
        using core::CaptureMode;
        const CaptureMode mode = *options.capture;
        if (mode == CaptureMode::Fullscreen || mode == CaptureMode::ActiveWindow ||
            mode == CaptureMode::Monitor || mode == CaptureMode::AllMonitors)
            prepare_preview_window(app);
        program_services(app).capture_requester.request(*options.capture);
    } else {
        show_main_window(app,
                         options.settings ? std::optional<std::string>("general") : std::nullopt);
    }
}

// ---- applying settings -----------------------------------------------------------------------

namespace {

std::string os_error_text(const platform::OsStatus& status) {
    return status ? std::string() : fmt::format("{}", status.error().code);
}

}  // namespace

KeyResult<void> apply_settings(const shell::AppHandle& app, core::Config config,
                               ApplyOptions options) {
    auto& rt = app_runtime(app);
    auto& state = app_state(app);
    std::lock_guard apply(rt.apply_lock);
    core::Config next = core::normalize_config(std::move(config));
    const core::Config old = config_snapshot(state);

    // Autostart: the registry follows the new document.
    bool autostart_failed = false;
    const bool now_on = autostart_state(app);
    if (now_on != next.general.launch_at_startup && rt.platform) {
        const bool switched = next.general.launch_at_startup != old.general.launch_at_startup;
        std::string error;
        if (next.general.launch_at_startup) {
            auto written =
                rt.platform->registry.write(kRunKey, kRunValue, autostart_command(state.exe_path));
            if (written) {
                (void)rt.platform->registry.remove_value(kStartupApprovedKey, kRunValue);
            } else {
                error = fmt::format("RegSetKeyValueW failed ({})", os_error_text(written));
            }
        } else {
            auto removed = rt.platform->registry.remove_value(kRunKey, kRunValue);
            if (!removed)
                error = fmt::format("RegDeleteKeyValueW failed ({})", os_error_text(removed));
        }
        if (!error.empty()) {
            core::log_warn(target::kApp, "autostart ({}): {}", switched ? "switch" : "repair",
                           error);
            next.general.launch_at_startup = now_on;
            autostart_failed = switched;
        }
    }

    {
        std::unique_lock guard(state.config_lock);
        const auto& live = state.config.state;
        const bool setup_finished = options.take_setup_done && next.state.setup_done;
        next.state.last_region = live.last_region;
        next.state.onboarding = live.onboarding;
        next.state.first_run_done = live.first_run_done;
        next.state.setup_done = live.setup_done || setup_finished;
        next.state.colors = live.colors;
        if (auto saved = core::write_config(state.config_path, next); !saved) {
            core::log_warn(target::kApp, "config save: {}", core::format_core_error(saved.error()));
            return fail_key("error.save");
        }
        state.config = next;
    }

    if (next.general.language != old.general.language) {
        auto catalogue =
            core::load_catalogue(core::pick_language(next.general.language, user_ui_language()));
        {
            std::unique_lock guard(state.catalogue_lock);
            state.catalogue = std::move(catalogue);
        }
        refresh_pin_texts(state);
    }
    if (old.pins.restore && !next.pins.restore)
        core::clear_pin_session(core::pins_folder_of(state.library_dir));
    start_history_maintenance(shared_app_state(app), old.history.keep, next.history.keep);
    refresh_native_texts(state, rt);
    if (old.hotkeys.bindings != next.hotkeys.bindings) {
        bool differ = false;
        for (std::size_t i = 0; i < core::kHotkeyActionCount; ++i) {
            const auto a = core::hotkey_binding(old.hotkeys, static_cast<core::HotkeyAction>(i));
            const auto b = core::hotkey_binding(next.hotkeys, static_cast<core::HotkeyAction>(i));
            if (old.hotkeys.bindings[i] != next.hotkeys.bindings[i] || a != b) differ = true;
        }
        if (differ) register_hotkeys(app);
    }
    if (next.phone.enabled != old.phone.enabled || next.phone.port != old.phone.port ||
        next.general.language != old.general.language)
        start_phone_receiver(program_services(app).phone);

    const std::string main(kMainLabel);
    if (app->window(main)) {
        const core::Config live = config_snapshot(state);
        (void)app->set_window_skip_taskbar(main, !live.general.show_in_taskbar);
        (void)app->set_window_always_on_top(main, live.general.always_on_top);
        if (live.general.toolbar_mode != old.general.toolbar_mode)
            set_toolbar_mode(app, live.general.toolbar_mode);
    }
    apply_window_theme(app);
    refresh_tray(app);
    (void)app->emit("config:changed", nullptr);
    if (autostart_failed) return fail_key("error.autostart");
    return {};
}

void leave_toolbar_mode(const shell::AppHandle& app) {
    core::Config config = config_snapshot(app_state(app));
    config.general.toolbar_mode = false;
    if (auto done = apply_settings(app, std::move(config)); !done)
        core::log_warn(core::log_target::kAppWindows, "leave toolbar mode: {}", done.error());
}

}  // namespace zv::app
