/*
 * Builds the implementations behind the program's service interfaces and hands them to the page
 * commands, the picture scheme and the windows. ServiceParts makes the parts in dependency order
 * over the shell, the state and an optional platform, and OwnedProgramServices shows them to the
 * rest by reference. The commands take small env structs made mostly of references, so each env is
 * handed out through a shared pointer that also keeps alive what it refers to. The adapters hold
 * the shell weakly and find it again on each call that needs it. build_program_services has to run
 * before shared_program_services or install_startup_commands, because asking for services that are
 * not registered aborts the process.
 */
#include "app/wiring.h"

#include <string>
#include <utility>

#include "app/app.h"
#include "app/capture/capture_service.h"
#include "app/capture/capture_tools.h"
#include "app/capture/clipboard.h"
#include "app/capture/colors.h"
#include "app/capture/dragout.h"
#include "app/capture/editor_export.h"
#include "app/capture/export.h"
#include "app/capture/file_names.h"
#include "app/capture/interval.h"
#include "app/capture/native_texts.h"
#include "app/capture/pin_commands.h"
#include "app/capture/pipeline/capture_outcome.h"
#include "app/capture/pipeline/postprocess.h"
#include "app/capture/present_commands.h"
#include "app/capture/qr_commands.h"
#include "app/capture/recording_commands.h"
#include "app/desktop_integration/clean_desktop.h"
#include "app/desktop_integration/default_apps.h"
#include "app/desktop_integration/integration.h"
#include "app/desktop_integration/links.h"
#include "app/history/collections.h"
#include "app/history/stored_capture_commands.h"
#include "app/history/viewer.h"
#include "app/hotkeys.h"
#include "app/matting/matting.h"
#include "app/ocr/ocr_commands.h"
#include "app/ocr/ocr_layout.h"
#include "app/phone/phone.h"
#include "app/phone/phone_commands.h"
#include "app/scheme.h"
#include "app/settings/bootstrap.h"
#include "app/settings/diagnostics.h"
#include "app/settings/settings_commands.h"
#include "app/settings/settings_exchange_commands.h"
#include "app/settings/settings_form.h"
#include "app/settings/watermark.h"
#include "app/steps/steps.h"
#include "app/tray.h"
#include "app/update/update.h"
#include "app/windows.h"
#include "app/workflow/workflow_redaction.h"
#include "app/workflow/workflow_steps.h"
#include "shell/desktop_notice.h"
#include "shell/private_dir.h"
#include "shell/process.h"
#include "zv-core/helper_threads.h"
#include "zv-core/update/manifest.h"
#include "zv-desktop/dragout.h"
#include "zv-desktop/service.h"
#include "zv-desktop/window.h"
#include "zv-media/trim.h"
#include "zv-ocr/faces.h"

namespace zv::app {
namespace {

// Where the user's snipping-key choice lives.
constexpr std::string_view kKeyboardKey = "Control Panel\\Keyboard";
constexpr std::string_view kSnippingValue = "PrintScreenKeyForSnippingEnabled";

// Success passes through as an empty status; a failure keeps the operation's name and the
// platform's code in its text. A reveal that fails with code 2 reads "reveal failed (2)".
core::Status os_status(platform::OsStatus done, std::string_view what) {
    if (done) return {};
    return core::fail(
        core::CoreError::other(fmt::format("{} failed ({})", what, done.error().code)));
}

// An env that refers to the program's services and state, kept alive together with them.
template <typename Env>
std::shared_ptr<Env> with_services(const StartupContext& c, Env env) {
    // Members go in reverse order, so env is destroyed before the services and the state that its
    // references lead to.
    struct Owned {
        std::shared_ptr<const ProgramServices> services;
        std::shared_ptr<AppState> state;
        Env env;
    };
    // The env can be moved into its owner because its references point at the services and the
    // state, not into Owned itself. An env that refers to a sibling member of its owner cannot be
    // made this way; the functions below build those in place with a constructor.
    auto owned = std::make_shared<Owned>(Owned{c.services, c.state, std::move(env)});
    // The returned pointer points at env but shares ownership of the whole Owned, so a holder of
    // the env alone keeps the services and the state too.
    return std::shared_ptr<Env>(owned, &owned->env);
}

// One of the program's services, kept alive with all of them.
template <typename Part>
std::shared_ptr<const Part> shared_part(const StartupContext& c, const Part& part) {
    // No copy is made: the result points at the part and shares ownership of the services. The
    // part must therefore belong to these services, which nothing here checks; for any other
    // object the pointer would keep the wrong thing alive.
    return std::shared_ptr<const Part>(c.services, &part);
}

std::shared_ptr<const desktop::ClipboardAccess> clipboard_access(platform::Platform* p) {
    // Null stands for a run without a platform; add_startup_commands then leaves the copy commands
    // out of the table altogether.
    if (!p) return nullptr;
    return std::make_shared<const desktop::ClipboardAccess>(
        desktop::ClipboardAccess{p->clipboard, p->clock});
}

// The system's version text the start-up read (empty without a runtime).
std::string runtime_os_version(const shell::AppHandle& app) {
    // Both the shell and its AppRuntime may be absent here, as when a command table is built with
    // a null app; either case gives the empty text.
    const auto runtime = app ? app->try_state<AppRuntime>() : nullptr;
    return runtime ? runtime->os_version : std::string();
}

// The version text is read once, when the env is made, while the display, the system and the pins
// are the services' own objects and answer anew at each call.
std::shared_ptr<const BootstrapSources> bootstrap_sources(const StartupContext& c) {
    return with_services(c, BootstrapSources{.display = c.services->display,
                                             .system = c.services->system,
                                             .pins = c.services->pins,
                                             .os_version = runtime_os_version(c.app)});
}

// The drag machinery of the platform, driven on the shell's main thread. The simulated desktop
// of a run has none: its drags answer "error.unknown".
class ShellDrag final : public DragStarter {
public:
    ShellDrag(std::weak_ptr<shell::Shell> shell, platform::Platform* platform)
        : m_shell(std::move(shell)), m_platform(platform) {}
    // A missing platform and a platform without drag support both answer "error.unknown", while a
    // drag that was tried and failed passes on the key that run_drag gave.
    DragAnswer start(core::DragRequest request) const override {
        if (!m_platform || !m_platform->drag) return fail_key("error.unknown");
        // The shell is looked up when run_drag posts its task, not when the drag is asked for. A
        // false answer tells run_drag that the task was not taken on, either because the shell is
        // gone or because its queue refused it.
        const auto on_main = [shell = m_shell](std::function<void()> task) {
            auto app = shell.lock();
            return app && app->run_on_main(std::move(task));
        };
        auto outcome = desktop::run_drag(
            on_main, std::move(request),
            desktop::DragContext{*m_platform->drag, m_platform->clipboard, m_platform->clock});
        if (!outcome) return fail_key(outcome.error());
        return *outcome;
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
    platform::Platform* m_platform;
};

std::shared_ptr<const DragEnv> drag_env(const StartupContext& c) {
    // The env with what it refers to; the members are made in this order.
    struct Owned {
        // The env is filled from the members, not from the context, so its references lead to
        // objects that this same Owned keeps alive.
        explicit Owned(const StartupContext& c)
            : services(c.services),
              state(c.state),
              drag(c.app, c.platform),
              // The user's private runtime folder, not the shared temporary one: another user
              // could take a fixed name there first and block every drag, and the runtime folder
              // goes with the session.
              env{.state = *state,
                  .viewer = services->viewer,
                  .private_dir = shell::default_private_dir(),
                  .clock = services->clock,
                  .drag = drag} {}
        // The declaration order decides the construction order, whatever the initializer list
        // says. Since env dereferences state and services and binds to drag, it has to stay last;
        // moved up, it would read pointers that are not set yet.
        std::shared_ptr<const ProgramServices> services;
        std::shared_ptr<AppState> state;
        ShellDrag drag;
        DragEnv env;
    };
    // The object is built where it will stay, because env refers to the drag member beside it. A
    // copied or moved Owned would carry an env that still points into the old one.
    auto owned = std::make_shared<Owned>(c);
    return std::shared_ptr<const DragEnv>(owned, &owned->env);
}

// The pictures of the running application: the recent captures, recordings and step session of
// `state`, the viewer's folder list and the history images through `history`.
class ProgramSchemePictures final : public SchemePictures {
public:
    ProgramSchemePictures(std::shared_ptr<AppState> state,
                          std::shared_ptr<const ViewerFolder> viewer,
                          std::shared_ptr<const HistoryEnv> history)
        : m_state(std::move(state)), m_viewer(std::move(viewer)), m_history(std::move(history)) {}
    // An id that is no longer among the recent captures and a capture with empty PNG data give the
    // same answer, none. The bytes are copied, so the answer stays valid when the capture drops
    // out of the recent ones.
    std::optional<std::string> capture_png(std::uint64_t id) const override {
        const auto capture = find_recent_capture(*m_state, id);
        if (!capture || capture->png.empty()) return std::nullopt;
        return std::string(capture->png.begin(), capture->png.end());
    }
    // A capture without a card picture gives none here, even when its full PNG exists; there is no
    // falling back from one to the other.
    std::optional<std::string> capture_card_png(std::uint64_t id) const override {
        const auto capture = find_recent_capture(*m_state, id);
        if (!capture || capture->card_png.empty()) return std::nullopt;
        return std::string(capture->card_png.begin(), capture->card_png.end());
    }
    // None covers an unknown id, a recording without a data buffer and an empty buffer. The first
    // value of the answer is true for an MP4 and false for every other kind, so a new kind of
    // recording would need more than this flag.
    std::optional<RecordingBytes> recording(std::uint64_t id) const override {
        const auto recording = find_recording(*m_state, id);
        if (!recording || !recording->data || recording->data->empty()) return std::nullopt;
        return RecordingBytes{recording->kind == Recording::Kind::Mp4,
                              std::string(recording->data->begin(), recording->data->end())};
    }
    std::optional<std::string> step_png(std::uint64_t uid) const override {
        // The qualification picks the free function. Inside the class the plain name finds this
        // one-argument member instead and the call would not compile.
        return app::step_png(*m_state, uid);
    }
    std::optional<std::filesystem::path> viewer_entry(std::uint64_t generation,
                                                      std::uint64_t index) const override {
        return m_viewer->entry(generation, index);
    }
    KeyResult<std::filesystem::path> history_image(std::int64_t id,
                                                   std::string_view name) const override {
        return history_image_path(*m_history, id, name);
    }

private:
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<const ViewerFolder> m_viewer;
    std::shared_ptr<const HistoryEnv> m_history;
};

// The history env of the running program: `env` with the system's version and the state kept.
std::shared_ptr<const HistoryEnv> startup_history_env(const shell::AppHandle& app,
                                                      std::shared_ptr<AppState> state,
                                                      HistoryEnv env_parts) {
    // The env is copied into a mutable object first, filled in below and handed out as const, so
    // that no holder sees it half filled.
    auto env = std::make_shared<HistoryEnv>(std::move(env_parts));
    // An empty version means that no runtime was there to read it; the value the env came with is
    // then kept instead of being overwritten.
    if (auto os = runtime_os_version(app); !os.empty()) env->os_version = std::move(os);
    // The env holds the state by reference, and this owner keeps that state alive. The other
    // services the env refers to are not covered by it: a holder that may outlive them has to
    // share the services as a whole, as shared_part does.
    env->owner = std::move(state);
    return env;
}

// ---- the program's services ------------------------------------------------------------------

// The page windows of the running shell; once the shell is gone, nothing opens.
class ShellPageWindows final : public PageWindows {
public:
    explicit ShellPageWindows(std::weak_ptr<shell::Shell> shell) : m_shell(std::move(shell)) {}
    // The optional monitor becomes a flag and a number, because 0 is itself a usable number:
    // monitor 0 is passed as (true, 0) and no monitor as (false, 0), where the number is ignored.
    // The call runs on the caller's thread, unlike show_main_window below.
    void show_preview(std::string query, std::optional<std::uint64_t> monitor) const override {
        if (auto app = m_shell.lock())
            app::show_preview(app, query, monitor.has_value(), monitor.value_or(0));
    }
    void open_editor(std::string query) const override {
        if (auto app = m_shell.lock()) app::open_editor(app, query);
    }
    // The work is posted to the main thread. The task holds the shell strongly, so the shell
    // cannot go away between the posting and the run; whether the task was accepted is not
    // reported.
    void show_main_window() const override {
        auto app = m_shell.lock();
        if (!app) return;
        (void)app->run_on_main([app] { app::show_main_window(app, std::nullopt); });
    }
    // This sends an event to a card window that already exists and does nothing otherwise, so an
    // update cannot bring back a card the user has closed.
    void update_preview(std::string query) const override {
        if (auto app = m_shell.lock()) app::emit_preview_show(app, query);
    }
    void emit(std::string_view name, std::string payload) const override {
        auto app = m_shell.lock();
        if (!app) return;
        // The payload arrives as JSON text and is parsed with exceptions turned off. Text that is
        // not valid JSON, such as an object without its closing brace, yields a discarded value
        // and the event is dropped without a report.
        auto value = nlohmann::json::parse(payload, nullptr, false);
        if (value.is_discarded()) return;
        (void)app->emit(name, value);
    }
    void send_card_picture(std::uint64_t id, const std::vector<std::uint8_t>& png) const override {
        if (auto app = m_shell.lock()) send_early_card_picture(app, id, png);
    }

private:
    // The shell holds the services once they are registered, and they hold this object. A strong
    // handle here would close that circle, and neither side would ever be freed.
    std::weak_ptr<shell::Shell> m_shell;
};

// The main window and the preview card of the running shell; once the shell is gone, nothing is
// hidden, shown or closed.
class ShellMainWindow final : public MainWindow {
public:
    explicit ShellMainWindow(std::weak_ptr<shell::Shell> shell) : m_shell(std::move(shell)) {}
    // True means that this call hid the window, so a caller can tell whether there is something to
    // show again later. It runs on the caller's thread and gives its answer at once, while show
    // below is posted to the main thread and answers nothing.
    bool hide() const override {
        auto app = m_shell.lock();
        return app && app::hide_main_window(app);
    }
    void show(std::optional<std::string> view) const override {
        auto app = m_shell.lock();
        if (!app) return;
        (void)app->run_on_main([app, view = std::move(view)] { app::show_main_window(app, view); });
    }
    void close_preview() const override {
        if (auto app = m_shell.lock()) close_preview_window(app);
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
};

// The capture requests of the running shell through the program's requester; its native texts
// once the shell is gone are left alone.
class ShellCaptureRequests final : public CaptureRequests {
public:
    // The requester is kept by reference, so it has to exist before this object and outlive it;
    // ServiceParts ensures this by declaring it first.
    ShellCaptureRequests(std::weak_ptr<shell::Shell> shell, const CaptureRequester& requester)
        : m_shell(std::move(shell)), m_requester(requester) {}
    void request(core::CaptureModeValue mode, bool hide_main_first) const override {
        m_requester.request(mode, hide_main_first);
    }
    void refresh_native_texts() const override {
        if (auto app = m_shell.lock()) app::refresh_native_texts(app_state(app), app_runtime(app));
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
    const CaptureRequester& m_requester;
};

// The platform's file manager, clipboard and display. Without a platform (some tests) every
// file operation and clipboard write fails and no monitor is known.
class PlatformDesktop final : public FileManager,
                              public LinkOpener,
                              public DesktopNotifications,
                              public RunningPrograms,
                              public ClipboardWriter,
                              public DisplayLayout {
public:
    // The clipboard is made exactly when there is a platform, so the optional and the pointer are
    // set or empty together. The copy methods test the first and the rest test the second, and
    // both rest on this line.
    explicit PlatformDesktop(platform::Platform* platform) : m_platform(platform) {
        if (platform)
            m_clipboard.emplace(desktop::ClipboardAccess{platform->clipboard, platform->clock});
    }
    core::Status reveal(const std::filesystem::path& path) const override {
        if (!m_platform) return none("reveal");
        return os_status(m_platform->shell.reveal(path), "reveal");
    }
    core::Status move_to_trash(const std::filesystem::path& path) const override {
        if (!m_platform) return none("move to trash");
        return os_status(m_platform->shell.move_to_trash(path), "move to trash");
    }
    // The platform's own status is returned instead of a core status, so the caller sees the error
    // code itself; without a platform that code is ENOSYS, and for open_settings below it is
    // ENOENT.
    platform::OsStatus open(std::string_view target) const override {
        if (!m_platform) return platform::os_fail(ENOSYS);
        return m_platform->shell.open(target);
    }
    platform::NotificationState state() const override {
        if (!m_platform) return platform::NotificationState::Unknown;
        return m_platform->display.notification_state();
    }
    platform::OsStatus open_settings() const override {
        if (!m_platform) return platform::os_fail(ENOENT);
        return m_platform->shell.open_notification_settings();
    }
    // None means that the programs could not be asked about, which is a different answer from an
    // empty list of names.
    std::optional<std::vector<std::string>> process_names() const override {
        if (!m_platform) return std::nullopt;
        return m_platform->processes.running_process_names();
    }
    core::Status copy_files(const std::vector<std::filesystem::path>& files) const override {
        if (!m_clipboard) return no_clipboard();
        return m_clipboard->copy_files(files);
    }
    core::Status copy_image(std::span<const std::uint8_t> dib,
                            std::span<const std::uint8_t> png) const override {
        if (!m_clipboard) return no_clipboard();
        return m_clipboard->copy_image(dib, png);
    }
    core::Status copy_text(std::string_view text) const override {
        if (!m_clipboard) return no_clipboard();
        return m_clipboard->copy_text(text);
    }
    core::Status copy_html(std::string_view text, std::string_view html) const override {
        if (!m_clipboard) return no_clipboard();
        return m_clipboard->copy_html(text, html);
    }
    std::vector<desktop::Monitor> monitors() const override {
        if (!m_platform) return {};
        return desktop::list_monitors(m_platform->display);
    }
    core::Rect virtual_screen() const override {
        return m_platform ? m_platform->display.virtual_screen() : core::Rect{};
    }
    // The default point stands both for a run without a platform and for a pointer that could not
    // be read, so a caller cannot tell these two from a cursor that really is there.
    core::Point cursor() const override {
        if (!m_platform) return {};
        const auto cursor = m_platform->display.cursor();
        return cursor ? cursor->position : core::Point{};
    }

private:
    // The operation's name leads the text, so that a failed reveal reads "reveal: no desktop in
    // this run".
    static core::Status none(std::string_view what) {
        return core::fail(core::CoreError::other(fmt::format("{}: no desktop in this run", what)));
    }
    static core::Status no_clipboard() {
        return core::fail(core::CoreError::clipboard("no clipboard in this run"));
    }
    platform::Platform* m_platform;
    std::optional<DesktopClipboard> m_clipboard;
};

// The clock of a run without a platform: it stands at the epoch.
class StoppedClock final : public platform::Clock {
public:
    platform::Instant now() override { return {}; }
    std::int64_t unix_ms() override { return 0; }
    platform::LocalTime local_time() override { return {}; }
    // Returns at once whatever the instant: now() stays the same, so a wait for a later moment
    // would otherwise hang.
    void sleep_until(platform::Instant) override {}
    // No queue waits on a clock that never moves.
    std::unique_ptr<platform::EventQueue> make_queue() override { return nullptr; }
};

// The system settings of the running shell's platform: the registry's snipping-key value, the
// autostart entry as the desktop reads it, whether a tray host is on the bus and whether the
// desktop tells windows. Without a platform or once the shell is gone, none.
class ShellSystem final : public SystemSettings {
public:
    ShellSystem(std::weak_ptr<shell::Shell> shell, platform::Platform* platform)
        : m_shell(std::move(shell)), m_platform(platform) {}
    // The registry is read again at each call, so a change made while the program runs is seen.
    // None covers a run without a platform, a value that cannot be read and a value of another
    // type than a 32-bit number.
    std::optional<std::uint32_t> snipping_key_value() const override {
        if (!m_platform) return std::nullopt;
        const auto value = m_platform->registry.read(kKeyboardKey, kSnippingValue);
        if (!value) return std::nullopt;
        if (const auto* dword = std::get_if<std::uint32_t>(&*value)) return *dword;
        return std::nullopt;
    }
    bool autostart() const override {
        auto app = m_shell.lock();
        return app && autostart_state(app);
    }
    // This is asked of the bus directly, so unlike the other answers of this class it depends on
    // neither the platform nor the shell.
    bool tray_host() const override { return shell::status_notifier_host_present(); }
    bool tells_windows() const override {
        return m_platform && m_platform->windows.tells_windows();
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
    platform::Platform* m_platform;
};

// The pin windows on the platform's desktop.
class DesktopPins final : public PinWindows {
public:
    explicit DesktopPins(platform::Platform* platform) : m_platform(platform) {}
    core::Result<PinServiceHandle> start(AppState& state) const override {
        // A run without a platform (some tests') has no desktop to open pins on.
        if (!m_platform) return core::fail(core::CoreError::other("no desktop for pins"));
        return start_pin_service(state, *m_platform);
    }
    void show(PinServiceHandle& pins, PinOpenRequest request) const override {
        show_pin_request(pins, std::move(request));
    }
    // A handle whose service has not been started, or is gone, counts as no open pins.
    std::uint64_t open_count(const PinServiceHandle& pins) const override {
        return pins.service ? pins.service->open_count() : 0;
    }

private:
    platform::Platform* m_platform;
};

// The editor's export writer.
class ExportImageWriter final : public ImageFileWriter {
public:
    KeyResult<std::filesystem::path> save_image_as(std::string_view path,
                                                   std::span<const std::uint8_t> png,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const core::Config& config,
                                                   const SaveMetadata& meta) const override {
        return app::save_image_as(path, png, width, height, config,
                                  export_metadata(meta.time, meta.dpi));
    }
};

// The capture events' actions in the running shell; once the shell is gone, they do nothing.
class ShellOutcomeActions final : public OutcomeActions {
public:
    // The pipeline and the two envs are kept by reference. ServiceParts declares all three before
    // this object, so they are ready when it is made and still there when it is destroyed.
    ShellOutcomeActions(std::weak_ptr<shell::Shell> shell, const CapturePipeline& pipeline,
                        const PinEnv& pins, const StepsEnv& steps)
        : m_shell(std::move(shell)), m_pipeline(pipeline), m_pins(pins), m_steps(steps) {}
    // The stored capture that the pipeline returns is dropped, and the caller learns only whether
    // the work succeeded or which error stopped it.
    core::Status postprocess_capture(core::CapturedImage image) const override {
        ZV_TRY(m_pipeline.postprocess(std::move(image)));
        return {};
    }
    // The step and pin actions work straight on their envs and do not look for the shell; only the
    // presentation and the native texts need it.
    void toggle_steps() const override { app::toggle_steps(m_steps); }
    std::optional<std::string> pin_clipboard_image() const override {
        return app::pin_clipboard_image(m_pins);
    }
    void start_presentation() const override {
        if (auto app = m_shell.lock())
            app::start_presentation(app_state(app), app_runtime(app).platform);
    }
    std::optional<std::string> pin_last_capture() const override {
        return app::pin_last_capture(m_pins);
    }
    void release_pins() const override { app::release_pins(m_pins.state); }
    void refresh_native_texts() const override {
        if (auto app = m_shell.lock()) app::refresh_native_texts(app_state(app), app_runtime(app));
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
    const CapturePipeline& m_pipeline;
    const PinEnv& m_pins;
    const StepsEnv& m_steps;
};

// The running program's catalogue and autostart entry; the key itself and no autostart once the
// state or the shell is gone.
class ProgramIntegrationHost final : public IntegrationHost {
public:
    ProgramIntegrationHost(std::weak_ptr<shell::Shell> shell, std::weak_ptr<AppState> state)
        : m_shell(std::move(shell)), m_state(std::move(state)) {}
    // Without the state there is no catalogue, and the key itself comes back, so the caller still
    // has some text to show.
    std::string translate(std::string_view key) const override {
        auto state = m_state.lock();
        return state ? translate_key(*state, key) : std::string(key);
    }
    bool autostart() const override {
        auto app = m_shell.lock();
        return app && autostart_state(app);
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
    std::weak_ptr<AppState> m_state;
};

// The user's folder of a kind: the runtime's choice, else the platform's.
std::optional<std::filesystem::path> known_folder(AppRuntime& rt, platform::KnownFolder folder) {
    // A folder function set on the runtime has the last word: when it answers none, the platform
    // is not asked as well. The platform's folders count only when no such function is set.
    if (rt.folder) return rt.folder(folder);
    if (rt.platform) return rt.platform->folders.path(folder);
    return std::nullopt;
}

// The default-app registration of the running program: the registry, the desktop's folders and
// the executable of the state and the runtime (none of them without a shell).
std::shared_ptr<const IntegrationEnv> integration_env(const shell::AppHandle& app,
                                                      const std::shared_ptr<AppState>& state) {
    // The host stands before env because env binds to it while being built. Both live in one
    // object, so the pointer returned below keeps the host as long as the env.
    struct Owned {
        Owned(const shell::AppHandle& app, const std::shared_ptr<AppState>& state)
            : host(app, state), env{.host = host} {}
        ProgramIntegrationHost host;
        IntegrationEnv env;
    };
    auto owned = std::make_shared<Owned>(app, state);
    IntegrationEnv& env = owned->env;
    // Without a runtime the registry and both folders keep the env's defaults, and each of the two
    // folders is also left alone on its own when it is not known.
    if (auto rt = app ? app->try_state<AppRuntime>() : nullptr) {
        if (rt->platform) env.registry = &rt->platform->registry;
        // The user's launcher entries live in the "applications" folder below the local data
        // folder: with /data as that folder, the env gets /data/applications. The desktop's list
        // of default programs is mimeapps.list in the configuration folder.
        if (const auto data = known_folder(*rt, platform::KnownFolder::LocalData))
            env.dirs.applications = *data / "applications";
        if (const auto config = known_folder(*rt, platform::KnownFolder::RoamingData))
            env.dirs.mimeapps = *config / "mimeapps.list";
    }
    if (state) env.exe = state->exe_path;
    // The env was filled through a mutable reference and is const from here on; the pointer shares
    // ownership of the host beside it.
    return std::shared_ptr<const IntegrationEnv>(owned, &env);
}

// The longest stretch that a sleeping update job goes without looking at the quit flag.
constexpr std::chrono::milliseconds kQuitPoll{250};

// The running program: its settings, state and windows, the platform's idle time.
class ProgramUpdateHost final : public UpdateHost {
public:
    ProgramUpdateHost(std::weak_ptr<shell::Shell> shell, std::shared_ptr<AppState> state,
                      platform::Platform* platform)
        : m_shell(std::move(shell)), m_state(std::move(state)), m_platform(platform) {}

    // Each question takes a fresh snapshot of the settings, so a change applies from the next
    // call. Without a state these two answer with the defaults of a new Config, while pins_restore
    // below answers false.
    bool check_updates() const override { return general().check_updates; }
    bool auto_update() const override { return general().auto_update; }
    bool pins_restore() const override { return m_state && config_snapshot(*m_state).pins.restore; }
    std::optional<std::filesystem::path> program_dir() const override {
        // An unknown executable has to be caught here: the parent of an empty path is again an
        // empty path, which joined with a file name would point into the current folder.
        if (!m_state || m_state->exe_path.empty()) return std::nullopt;
        return m_state->exe_path.parent_path();
    }
    std::uint64_t now_unix() const override {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // A system clock set before 1970 gives a negative count. Converted directly, -1 would
        // become 18446744073709551615, a time far in the future, so it is raised to 0 instead.
        return s < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s);
    }
    // The job's waits end early once the program quits, so that the quit, which waits for its
    // helper threads, is not held up by a job asleep for an hour.
    void sleep(std::chrono::seconds duration) const override {
        // The end is taken from the steady clock, so setting the system time forward or back
        // neither shortens nor lengthens the wait.
        const auto end = std::chrono::steady_clock::now() + duration;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // The quit flag is looked at before each slice, so a wait that begins during the quit
            // returns without sleeping. A slice is the smaller of 250 ms and the time left: a wait
            // of one second takes about four slices, and a quit in the middle is noticed within
            // about a quarter of a second.
            if (quitting() || now >= end) return;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(kQuitPoll, end - now));
        }
    }
    bool keep_going() const override { return !quitting(); }
    bool capture_in_progress() const override { return desktop::recording_in_progress().load(); }
    bool interval_running() const override {
        return m_state && interval_snapshot(*m_state).running;
    }
    bool steps_recording() const override { return m_state && snapshot_steps(*m_state).running; }
    bool any_page_window_open() const override {
        auto app = m_shell.lock();
        if (!app) return false;
        // Every window other than the preview card counts as open as soon as its label is listed,
        // without a look at whether it is visible.
        for (const auto& label : app->window_labels()) {
            // The preview card's window is kept hidden once its first card has closed; only a
            // shown card means the user has it open.
            if (label == kPreviewLabel) {
                const auto info = app->window(label);
                // A card whose window closed between the listing and this question has no
                // information and is passed over like a hidden one.
                if (!info || !info->visible) continue;
            }
            return true;
        }
        return false;
    }
    std::uint64_t open_pins() const override {
        if (!m_state) return 0;
        // The lock is held until the count is read, because the handle and its service belong to
        // what pins_lock guards. A handle that was never made and one without a service both count
        // as 0.
        std::lock_guard guard(m_state->pins_lock);
        return m_state->pins && m_state->pins->service ? m_state->pins->service->open_count() : 0;
    }
    // The desktop's time since the last input; where it cannot be read no installation starts by
    // itself, and the user installs from the about page.
    std::optional<std::uint32_t> idle_ms() const override {
        return m_platform ? m_platform->hooks.idle_ms() : std::nullopt;
    }
    void save_pins() const override {
        if (m_state) save_pin_session(*m_state);
    }
    void undo_clean_desktop() const override {
        if (auto app = m_shell.lock()) leave_clean_desktop(app);
    }
    UpdateResult start_process(const std::filesystem::path& program,
                               const std::vector<std::string>& args) const override {
        // The program's own path comes first, as a process expects of its argument list:
        // "/tmp/setup" with the argument "-q" becomes {"/tmp/setup", "-q"}.
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Not waited for: the installer outlives the program it replaces.
        auto child = shell::spawn_process(argv);
        // Only a failure to start is reported. Success says that the process was started and
        // nothing about how it ends, and the handle to it is dropped here.
        if (!child) return std::unexpected(child.error());
        return {};
    }
    void quit() const override {
        // The cleanup is posted to the main thread and not run here, because the quit waits for
        // the helper threads: started from one of those, it would wait for its own caller.
        if (auto app = m_shell.lock()) app->run_on_main([app] { run_exit_cleanup(app); });
    }
    std::string language() const override {
        if (!m_state) return "en";
        // The catalogue may be replaced when the language changes, so its code is copied while the
        // shared lock is held and the answer does not refer to it afterwards.
        std::shared_lock guard(m_state->catalogue_lock);
        return std::string(m_state->catalogue.code);
    }

private:
    core::General general() const {
        return m_state ? config_snapshot(*m_state).general : core::Config{}.general;
    }
    // Without a state there is no quit to notice, so the program counts as running.
    // ShellPresentation decides the opposite way when its state is gone.
    bool quitting() const { return m_state && m_state->quitting; }

    std::weak_ptr<shell::Shell> m_shell;
    std::shared_ptr<AppState> m_state;
    platform::Platform* m_platform;
};

// The update job's and the update commands' view of the running program. The host works with a
// null app or platform (the command table of tests): its answers are then those of a program with
// nothing open and no display.
std::shared_ptr<const UpdateEnv> make_update_env(const shell::AppHandle& app,
                                                 std::shared_ptr<AppState> state,
                                                 platform::Platform* platform,
                                                 const PageWindows& pages,
                                                 const LinkOpener& links) {
    // The host comes first because env binds to it. The pages and the links are plain references
    // to services that are built before this env and have to outlive it.
    struct Owned {
        Owned(const shell::AppHandle& app, std::shared_ptr<AppState> state,
              platform::Platform* platform, const PageWindows& pages, const LinkOpener& links)
            : host(app, std::move(state), platform),
              env{.host = host, .pages = pages, .links = links} {}
        ProgramUpdateHost host;
        UpdateEnv env;
    };
    // The state is passed as a copy and not moved, because the config path is read from it just
    // below.
    auto owned = std::make_shared<Owned>(app, state, platform, pages, links);
    UpdateEnv& env = owned->env;
    // The update's state file and its folder are both derived from where the settings file lies.
    // Without a state the bare name "config.json" has no parent folder, so both end up relative to
    // the working directory.
    const auto config_path = state ? state->config_path : std::filesystem::path("config.json");
    env.state_path = core::update_state_path(config_path);
    env.updates_dir = config_path.parent_path() / std::string(kUpdatesFolder);
    env.private_dir = shell::default_private_dir() / "updates";
    env.manifest_url = std::string(core::kManifestUrl);
    env.installer_url = std::string(core::kInstallerUrl);
    // The announced address starts out equal to the built-in one; the env keeps the two apart so
    // that they can differ later.
    env.announced_installer_url = std::string(core::kInstallerUrl);
    // Without a platform the env keeps its default for the HTTP client.
    if (platform) env.http = platform->http;
    env.verifier = core::make_release_verifier();
    return std::shared_ptr<const UpdateEnv>(owned, &env);
}

// The program's services the pipeline of the running program is built over (they outlive it).
struct PostprocessServices {
    const PageWindows& windows;
    const PinWindows& pins;
    const ClipboardWriter& clipboard;
    const DisplayLayout& display;
    platform::Clock& clock;
    // The program's text recognition and face detector.
    std::shared_ptr<const OcrEnv> ocr;
};

// Saving and copying in the running program: the state, the platform's clipboard, clock and
// display, and the page windows (which outlive it). Without a platform the clipboard fails and no
// monitor is known.
std::shared_ptr<const CaptureEnv> make_capture_env(std::shared_ptr<AppState> state,
                                                   platform::Platform* platform,
                                                   const PageWindows& pages) {
    // ServiceParts calls this twice, once for saving and once for the pipeline, so there are two
    // envs over the same state. Anything changed in one of them would not show in the other.
    auto env = std::make_shared<CaptureEnv>(CaptureEnv{.state = std::move(state), .pages = pages});
    if (platform) {
        // These pointers keep their defaults without a platform, and the platform itself is not
        // owned here: it has to outlive the env.
        env->clock = &platform->clock;
        env->clipboard = &platform->clipboard;
        env->display = &platform->display;
        env->watermark_inputs = clock_template_inputs(platform->clock);
    }
    // The language is read once, when the env is made; make_postprocess_env hands this same value
    // to the workflows, so both halves of the pipeline agree.
    env->ui_language = user_ui_language();
    return env;
}

// The program's face detector, loaded on its first use.
class DetectorFaces final : public FaceFinder {
public:
    explicit DetectorFaces(std::shared_ptr<const OcrEnv> ocr) : m_ocr(std::move(ocr)) {}
    KeyResult<std::vector<RedactionBox>> find_faces(const core::Image& image) const override {
        // There are three distinct answers: a missing detector, or one that yields no result at
        // all, is "unsupported"; a detection that breaks off is logged and fails with
        // "faces.failed"; a picture without faces succeeds with an empty list.
        if (!m_ocr || !m_ocr->faces) return fail_key(ocr::kFacesUnsupported);
        const auto found = ocr::detect_faces(*m_ocr->faces, image.view());
        if (!found) {
            core::log_warn(core::log_target::kAppCommands, "{}",
                           core::escape_log_text(core::format_core_error(found.error())));
            // The caller gets a plain key for the user, while the details go to the log above,
            // with the text escaped first.
            return fail_key("faces.failed");
        }
        if (!*found) return fail_key(ocr::kFacesUnsupported);
        std::vector<RedactionBox> boxes;
        // Each rectangle is carried over unchanged and labelled "face", which tells these boxes
        // apart from those of another kind.
        for (const ocr::FaceRect& f : **found) boxes.push_back({f.x, f.y, f.w, f.h, "face"});
        return boxes;
    }

private:
    std::shared_ptr<const OcrEnv> m_ocr;
};

// The workflows' environment with the services it refers to, kept alive together.
struct OwnedWorkflowEnv {
    // The env takes the address of faces and a reference to *text, so both have to be made first
    // and the object must stay where it was built. make_postprocess_env creates it directly inside
    // a shared pointer for that reason.
    explicit OwnedWorkflowEnv(const PostprocessServices& services)
        : text(capture_text_recognition(services.ocr)),
          faces(services.ocr),
          env{.redactor = personal_data_redactor(),
              .pins = services.pins,
              .text = *text,
              .clipboard = services.clipboard,
              .display = services.display,
              .clock = services.clock,
              .faces = &faces} {}
    std::unique_ptr<const CaptureTextRecognition> text;
    DetectorFaces faces;
    WorkflowEnv env;
};

// The pipeline's environment in the running program over `make_capture_env`, the program's page
// windows and the workflows' environment: the pins, the capture's text recognition (over the
// program's OCR), the personal-data finder and the program's clipboard, monitors and clock.
std::shared_ptr<const PostprocessEnv> make_postprocess_env(std::shared_ptr<AppState> state,
                                                           platform::Platform* platform,
                                                           const PostprocessServices& services) {
    // The env with the workflows it runs, kept alive together; the members are made in order.
    struct Owned {
        // capture, workflow and workflows build on one another in that order, and env refers to
        // all three. The state may be moved away in the first step since nothing after it reads
        // the parameter again.
        Owned(std::shared_ptr<AppState> state, platform::Platform* platform,
              const PostprocessServices& services)
            : capture(make_capture_env(std::move(state), platform, services.windows)),
              workflow(std::make_shared<OwnedWorkflowEnv>(services)),
              workflows(capture_workflows(workflow_env(platform))),
              env{.windows = services.windows,
                  .capture = capture,
                  .pins = services.pins,
                  .text = *workflow->text,
                  .workflows = *workflows} {}
        // This is called from the initializer list, while the object is still being built. It
        // reads workflow and capture, so both have to be declared above workflows; if either moved
        // below, it would be used before it exists.
        std::shared_ptr<const WorkflowEnv> workflow_env(platform::Platform* platform) {
            // The pointer reaches the env inside the workflow object and shares ownership of that
            // object. The lines below thus write into the one env the workflows will use, before
            // capture_workflows receives it.
            const std::shared_ptr<WorkflowEnv> shared(workflow, &workflow->env);
            if (platform) shared->watermark_inputs = clock_template_inputs(platform->clock);
            shared->ui_language = capture->ui_language;
            return shared;
        }
        std::shared_ptr<const CaptureEnv> capture;
        std::shared_ptr<OwnedWorkflowEnv> workflow;
        std::unique_ptr<const CaptureWorkflows> workflows;
        PostprocessEnv env;
    };
    auto owned = std::make_shared<Owned>(std::move(state), platform, services);
    return std::shared_ptr<const PostprocessEnv>(owned, &owned->env);
}

// The post-capture pipeline over the program's pipeline environment.
class EnvPipeline final : public CapturePipeline {
public:
    explicit EnvPipeline(const PostprocessEnv& env) : m_env(env) {}
    core::Result<std::shared_ptr<StoredCapture>> postprocess(
        core::CapturedImage image) const override {
        return postprocess_capture(m_env, std::move(image));
    }

private:
    const PostprocessEnv& m_env;
};

// The program's text recognition of a picture.
class OcrTextReader final : public TextReader {
public:
    explicit OcrTextReader(const OcrEnv& ocr) : m_ocr(ocr) {}
    KeyResult<OcrResult> read(const core::Image& image) const override {
        return ocr_worker(m_ocr, image);
    }

private:
    const OcrEnv& m_ocr;
};

// A part of the services that is built once, in its owner's constructor: never empty, and with
// no default, so that a part left out of that constructor's list does not compile.
template <typename T>
class Built {
public:
    // Any smart pointer that a shared pointer can take over is accepted, so a function that
    // returns a unique pointer and one that returns a shared pointer both fit.
    template <typename Ptr>
    explicit Built(Ptr made) : m_part(std::move(made)) {
        // An empty part ends the program at start-up, at the place where it was built, so that the
        // two operators below need no check. The runtime is covered too: services asked for before
        // an AppRuntime is registered stop here.
        if (!m_part) {
            core::log_error(core::log_target::kApp, "a program service was built empty");
            std::abort();
        }
    }
    // Constness is shallow, as with a plain pointer: a const Built<T> still hands out a mutable T
    // unless T itself is const.
    T& operator*() const { return *m_part; }
    T* operator->() const { return m_part.get(); }
    // The part shared with what keeps it (its owner outlives every holder the wiring hands it to).
    const std::shared_ptr<T>& shared() const { return m_part; }

private:
    std::shared_ptr<T> m_part;
};

// The implementations the services refer to, each built once, in order; the services name them.
struct ServiceParts {
    // The parts are made in the order of their declarations below, which this list mirrors, and
    // many take a reference to an earlier one. A new part therefore belongs after everything it
    // uses. The app must not be null, while the platform may be: desktop then reports failures and
    // the stopped clock takes over.
    ServiceParts(const shell::AppHandle& app, std::shared_ptr<AppState> state,
                 platform::Platform* platform, const ServiceLife& life)
        : state_owner(state),
          runtime(app->try_state<AppRuntime>()),
          desktop(platform),
          ocr(make_ocr_env(state, finders, desktop, desktop)),
          windows(app),
          main_window(app),
          pin_env{.state = *state, .platform = platform, .pages = windows},
          steps{.state = *state,
                .platform = platform,
                .test_hooks = runtime->test_hooks,
                .main = main_window,
                .pages = windows,
                .life = life},
          requester(std::make_shared<CaptureRequester>(*state, *runtime, main_window, life)),
          capture_requests(app, *requester),
          history_text(app::history_text(ocr.shared())),
          pins(platform),
          system(app, platform),
          clock(platform ? platform->clock : stopped_clock),
          saving(capture_saving(make_capture_env(state, platform, windows))),
          stored{*saving, writer, desktop, desktop, desktop},
          history(startup_history_env(app, state,
                                      HistoryEnv{.state = *state,
                                                 .text = *history_text,
                                                 .clock = clock,
                                                 .clipboard = desktop,
                                                 .pins = pins,
                                                 .display = desktop,
                                                 .files = desktop,
                                                 .writer = writer,
                                                 .viewer = viewer})),
          postprocess(make_postprocess_env(state, platform,
                                           PostprocessServices{.windows = windows,
                                                               .pins = pins,
                                                               .clipboard = desktop,
                                                               .display = desktop,
                                                               .clock = clock,
                                                               .ocr = ocr.shared()})),
          pipeline(*postprocess),
          actions(app, pipeline, pin_env, steps),
          outcome{platform ? &platform->clock : nullptr, windows, desktop, actions},
          text_reader(*ocr),
          integration(integration_env(app, state)),
          update(make_update_env(app, state, platform, windows, desktop)),
          phone(state, pipeline, windows, life) {}
    // The state and the runtime the parts refer to, kept as long as they are.
    std::shared_ptr<AppState> state_owner;
    Built<AppRuntime> runtime;
    // One object stands behind the files, the links, the notifications, the running programs, the
    // clipboard and the display; each service sees it through its own interface.
    PlatformDesktop desktop;
    ProgramTextFinders finders;
    Built<const OcrEnv> ocr;
    ShellPageWindows windows;
    ShellMainWindow main_window;
    PinEnv pin_env;
    StepsEnv steps;
    // It is held through a shared pointer of its own, so that the capture request commands and
    // capture_requests work with the same requester.
    Built<const CaptureRequester> requester;
    ShellCaptureRequests capture_requests;
    Built<const HistoryText> history_text;
    DesktopPins pins;
    ShellSystem system;
    StoppedClock stopped_clock;
    // This refers to the platform's clock or else to stopped_clock above. The history, the
    // pipeline and the services all receive this one reference, so they agree on the time. The
    // outcome services differ: without a platform they get a null clock, not the stopped one.
    platform::Clock& clock;
    ExportImageWriter writer;
    // The program's one viewer list.
    ViewerFolder viewer;
    Built<const CaptureSaving> saving;
    StoredCaptureServices stored;
    Built<const HistoryEnv> history;
    Built<const PostprocessEnv> postprocess;
    // It refers to *postprocess above, and in turn the outcome actions and the phone below refer
    // to it, so its place between them matters.
    EnvPipeline pipeline;
    ShellOutcomeActions actions;
    OutcomeServices outcome;
    OcrTextReader text_reader;
    Built<const IntegrationEnv> integration;
    Built<const UpdateEnv> update;
    // Being last, it is destroyed first, while the pipeline and the windows that it was given
    // still exist.
    PhoneRuntime phone;
};

// The life of the services: that of the one shared pointer `make_program_services` made them in.
struct SharedServiceLife : ServiceLife, std::enable_shared_from_this<SharedServiceLife> {
    // The weak pointer is set once make_shared has finished the whole object. A part may keep the
    // life it is handed in its constructor, but asking it there would give an expired pointer, as
    // if the services were already gone.
    std::weak_ptr<const void> weak() const override { return weak_from_this(); }
};

// The services, their life first: each part that sets a thread or a callback going is handed it.
struct OwnedProgramServices final : SharedServiceLife,
                                    private ServiceParts,
                                    public ProgramServices {
    // The base order carries the construction: the life comes first so that the parts can take it,
    // then the parts, then the references to them. Names that both bases have need the
    // ServiceParts prefix, or they would be ambiguous; desktop, writer and stored exist only in
    // the parts.
    OwnedProgramServices(const shell::AppHandle& app, std::shared_ptr<AppState> state,
                         platform::Platform* platform)
        : ServiceParts(app, std::move(state), platform, *this),
          ProgramServices{.windows = ServiceParts::windows,
                          .main_window = ServiceParts::main_window,
                          .capture_requests = ServiceParts::capture_requests,
                          .capture_requester = *ServiceParts::requester,
                          .files = desktop,
                          .links = desktop,
                          .notifications = desktop,
                          .programs = desktop,
                          .system = ServiceParts::system,
                          .clipboard = desktop,
                          .display = desktop,
                          .pins = ServiceParts::pins,
                          .pin_env = ServiceParts::pin_env,
                          .steps = ServiceParts::steps,
                          .clock = ServiceParts::clock,
                          .image_writer = writer,
                          .history_text = *ServiceParts::history_text,
                          .ocr = *ServiceParts::ocr,
                          .history = *ServiceParts::history,
                          .postprocess = *ServiceParts::postprocess,
                          .pipeline = ServiceParts::pipeline,
                          .saving = *ServiceParts::saving,
                          .text_reader = ServiceParts::text_reader,
                          .outcome = ServiceParts::outcome,
                          .stored_captures = stored,
                          .integration = *ServiceParts::integration,
                          .update = *ServiceParts::update,
                          .phone = ServiceParts::phone,
                          .viewer = ServiceParts::viewer} {}
};

// The presenter and the main window of the running shell; once the shell is gone, nothing is
// hidden or shown and the program counts as quitting.
class ShellPresentation final : public Presentation {
public:
    ShellPresentation(std::weak_ptr<shell::Shell> shell, std::weak_ptr<AppState> state)
        : m_shell(std::move(shell)), m_state(std::move(state)) {}
    bool hide_main_window() const override {
        auto app = m_shell.lock();
        return app && app::hide_main_window(app);
    }
    void start_presentation() const override {
        if (auto app = m_shell.lock())
            app::start_presentation(app_state(app), app_runtime(app).platform);
    }
    bool presenter_running() const override { return app::presenter_running(); }
    // The window is shown directly on the calling thread here, whereas ShellPageWindows posts the
    // same call to the main thread.
    void show_main_window() const override {
        if (auto app = m_shell.lock()) app::show_main_window(app, std::nullopt);
    }
    bool quitting() const override {
        // A state that is already gone counts as quitting, so that a job asking this question
        // stops instead of going on without a program.
        const auto state = m_state.lock();
        return !state || state->quitting.load();
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
    std::weak_ptr<AppState> m_state;
};

std::shared_ptr<const CaptureToolCommandEnv> capture_tool_env(const StartupContext& c) {
    // present has to come before env, which binds to it. It holds the shell and the state weakly;
    // the services are what this object keeps alive.
    struct Owned {
        explicit Owned(const StartupContext& c)
            : services(c.services),
              present(c.app, c.state),
              env{.programs = services->programs, .present = present, .clock = services->clock} {}
        std::shared_ptr<const ProgramServices> services;
        ShellPresentation present;
        CaptureToolCommandEnv env;
    };
    auto owned = std::make_shared<Owned>(c);
    return std::shared_ptr<const CaptureToolCommandEnv>(owned, &owned->env);
}

std::shared_ptr<const ExportEnv> export_env(const StartupContext& c) {
    return with_services(
        c,
        ExportEnv{.display = c.services->display, .clock = c.services->clock, .state = *c.state});
}

std::shared_ptr<const GifEnv> gif_env(const StartupContext& c) {
    // The trimmer and the state are made before env, which refers to both; the built object is not
    // moved afterwards.
    struct Owned {
        explicit Owned(const StartupContext& c)
            : services(c.services),
              state(c.state),
              // Without the platform's video decoder a trim answers "video.unavailable".
              trimmer(c.platform ? c.platform->media : nullptr),
              env{.clipboard = services->clipboard,
                  .files = services->files,
                  .clock = services->clock,
                  .state = *state,
                  .trimmer = trimmer} {}
        std::shared_ptr<const ProgramServices> services;
        std::shared_ptr<AppState> state;
        MediaTrimmer trimmer;
        GifEnv env;
    };
    auto owned = std::make_shared<Owned>(c);
    return std::shared_ptr<const GifEnv>(owned, &owned->env);
}

// The settings of the running shell: applied as the settings page saves them, and the hotkeys
// freed and registered again; once the shell is gone, nothing is applied.
class ShellSettings final : public SettingsHost {
public:
    explicit ShellSettings(std::weak_ptr<shell::Shell> shell) : m_shell(std::move(shell)) {}
    KeyResult<void> apply(core::Config config, ApplyOptions options) const override {
        auto app = m_shell.lock();
        if (!app) return fail_key("error.unknown");
        // The outcome of applying the settings goes back unchanged, so the page can show the key
        // of what failed.
        return apply_settings(app, std::move(config), options);
    }
    void suspend_hotkeys(bool suspend) const override {
        auto app = m_shell.lock();
        if (!app) return;
        // Ending the suspension registers the hotkeys again from the settings instead of restoring
        // a remembered list, so keys changed in the meantime take effect.
        if (!suspend) {
            (void)register_hotkeys(app);
            return;
        }
        std::vector<desktop::HotkeyBinding> none;
        // The list names every action once, each without a key, in the order of the actions: with
        // three actions it would hold unbound entries for 0, 1 and 2. An action added to the enum
        // is covered through the count.
        for (std::size_t slot = 0; slot < core::kHotkeyActionCount; ++slot)
            none.push_back(desktop::HotkeyBinding::unbound(static_cast<core::HotkeyAction>(slot)));
        auto& rt = app_runtime(app);
        // The mark is set before the service is asked and also when no service is running, so that
        // other code can tell a wanted pause from keys that failed to register.
        app_state(app).hotkeys_suspended = true;
        // The lock covers both the test and the call, so the service cannot be taken away between
        // them.
        std::lock_guard guard(rt.service_lock);
        // The answer is not awaited: its channel is dropped at once.
        if (rt.service) (void)desktop::set_service_hotkeys(*rt.service, std::move(none));
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
};

std::shared_ptr<const SettingsCommandEnv> settings_command_env(const StartupContext& c) {
    // Only the host needs keeping beside the env: the bootstrap sources share ownership of the
    // services and the state through with_services. Each call makes an env of its own, so the
    // form, settings and exchange commands have separate envs over the same state.
    struct Owned {
        explicit Owned(const StartupContext& c)
            : host(c.app), env{.state = c.state, .bootstrap = bootstrap_sources(c), .host = host} {}
        ShellSettings host;
        SettingsCommandEnv env;
    };
    auto owned = std::make_shared<Owned>(c);
    return std::shared_ptr<const SettingsCommandEnv>(owned, &owned->env);
}

std::shared_ptr<const SettingsExchangeEnv> settings_exchange_env(const StartupContext& c) {
    return with_services(
        c, SettingsExchangeEnv{.settings = settings_command_env(c), .clock = c.services->clock});
}

std::shared_ptr<const DiagnosticsSources> diagnostics_sources(const StartupContext& c) {
    auto s = with_services(c, DiagnosticsSources{.display = c.services->display,
                                                 .system = c.services->system,
                                                 .os_version = runtime_os_version(c.app)});
    // The profile folder: the home folder where no USERPROFILE is set.
    const char* profile = std::getenv("USERPROFILE");
    if (!profile) profile = std::getenv("HOME");
    // With neither variable set the pointer is null and must not be assigned, so the profile keeps
    // its default. A USERPROFILE that is set but empty still counts as set and HOME is not tried.
    if (profile) s->profile = profile;
    return s;
}

// The folder is the program's one viewer list, the same that the drags, the history and the
// picture scheme use, so an entry shown by the viewer means the same file to all of them.
std::shared_ptr<const ViewerEnv> viewer_env(const StartupContext& c) {
    return with_services(c, ViewerEnv{.files = c.services->files,
                                      .clock = c.services->clock,
                                      .folder = c.services->viewer,
                                      .state = *c.state});
}

// The clean desktop of the running shell: its engine once setup has made it, and the by-hand
// hiding with the tray and the pages told.
class ShellCleanDesktop final : public CleanDesktopControl {
public:
    explicit ShellCleanDesktop(std::weak_ptr<shell::Shell> shell) : m_shell(std::move(shell)) {}
    // The engine is looked up at each call because setup fills it in later than this object is
    // made. Null covers a shell that is gone, a missing runtime and an engine not made yet.
    std::shared_ptr<CleanEngine> engine() const override {
        auto app = m_shell.lock();
        auto rt = app ? app->try_state<AppRuntime>() : nullptr;
        return rt ? rt->clean : nullptr;
    }
    bool set_icons(IconsByHand mode) const override {
        // The mode becomes the number that set_icons_hidden takes: 2 for Toggle, 1 for Hide and 0
        // for the remaining case. With the shell gone the answer is false and nothing changes.
        auto app = m_shell.lock();
        return app && set_icons_hidden(app, mode == IconsByHand::Toggle ? 2
                                            : mode == IconsByHand::Hide ? 1
                                                                        : 0);
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
};

std::shared_ptr<const CleanCommandEnv> clean_env(const StartupContext& c) {
    struct Owned {
        explicit Owned(const StartupContext& c)
            : services(c.services),
              clean(c.app),
              env{.clean = clean, .notifications = services->notifications} {}
        std::shared_ptr<const ProgramServices> services;
        ShellCleanDesktop clean;
        CleanCommandEnv env;
    };
    auto owned = std::make_shared<Owned>(c);
    return std::shared_ptr<const CleanCommandEnv>(owned, &owned->env);
}

}  // namespace

std::shared_ptr<const MattingEnv> matting_env(const StartupContext& c) {
    // env comes last because it takes the library folder and the executable's path from state and
    // binds to downloads. Those paths and the flags are worked out here, when the env is made.
    struct Owned {
        explicit Owned(const StartupContext& c)
            : services(c.services),
              state(c.state),
              downloads(c.platform ? c.platform->http : nullptr),
              env{.assets = program_model_assets(),
                  .ai_dir = ai_data_dir(state->library_dir),
                  .flags = matting_flags(),
                  .downloads = downloads,
                  .pages = services->windows,
                  .clock = services->clock,
                  .exe = state->exe_path,
                  .state = *state} {}
        std::shared_ptr<const ProgramServices> services;
        std::shared_ptr<AppState> state;
        HttpDownloader downloads;
        MattingEnv env;
    };
    auto owned = std::make_shared<Owned>(c);
    return std::shared_ptr<const MattingEnv>(owned, &owned->env);
}

std::shared_ptr<const ProgramServices> make_program_services(const shell::AppHandle& app,
                                                             std::shared_ptr<AppState> state,
                                                             platform::Platform* platform) {
    // The returned pointer shows only the ProgramServices base but owns the whole object, parts
    // included. Going through make_shared also matters for the life: this is what connects
    // weak_from_this, which an object built any other way would lack.
    return std::make_shared<OwnedProgramServices>(app, std::move(state), platform);
}

namespace {

// The quit, the toolbar setting and the start-up error box of the running shell; once the shell
// is gone, no quit and no setting.
class ShellWindowsProgram final : public WindowsProgram {
public:
    explicit ShellWindowsProgram(std::weak_ptr<shell::Shell> shell) : m_shell(std::move(shell)) {}
    void quit() const override {
        // The cleanup runs on the main thread, as the interface requires, and the task keeps the
        // shell alive until then.
        if (auto app = m_shell.lock()) (void)app->run_on_main([app] { run_exit_cleanup(app); });
    }
    void leave_toolbar_setting() const override {
        if (auto app = m_shell.lock()) leave_toolbar_mode(app);
    }
    // This needs no shell and does not look for one, so the error box can still appear when the
    // shell has gone.
    void show_startup_error(std::string_view detail,
                            const std::filesystem::path& log) const override {
        app::show_startup_error(detail, log);
    }

private:
    std::weak_ptr<shell::Shell> m_shell;
};

}  // namespace

std::shared_ptr<WindowsState> make_program_windows_state(const shell::AppHandle& app) {
    // The windows state holds a plain reference to the program and expects it to live longer.
    // Putting program first in the same object gives both halves: it is made before the state and
    // destroyed after it.
    struct Owned {
        explicit Owned(const shell::AppHandle& app) : program(app), state(program) {}
        ShellWindowsProgram program;
        WindowsState state;
    };
    // The state contains mutexes and can be neither copied nor moved, so it is built in place. The
    // pointer returned below carries ownership of the program along with it.
    auto owned = std::make_shared<Owned>(app);
    return std::shared_ptr<WindowsState>(owned, &owned->state);
}

namespace {

// The program's services, held by the shell once they are built.
struct RunningServices {
    std::shared_ptr<const ProgramServices> services;
};

}  // namespace

std::shared_ptr<const ProgramServices> build_program_services(const shell::AppHandle& app) {
    // A repeated call gives back the services already registered, so it is harmless to ask from
    // more than one place.
    if (auto running = app->try_state<RunningServices>()) return running->services;
    // The first one registered stays; a second built at the same moment is dropped.
    app->manage(std::make_shared<RunningServices>(RunningServices{
        make_program_services(app, shared_app_state(app), app_runtime(app).platform)}));
    // The result is read back from the shell and is not the object just made: when another thread
    // registered first, its services are the ones everybody has to share.
    return app->try_state<RunningServices>()->services;
}

std::shared_ptr<const ProgramServices> shared_program_services(const shell::AppHandle& app) {
    if (auto running = app->try_state<RunningServices>()) return running->services;
    core::log_error(core::log_target::kApp, "the program's services were used before setup");
    // The abort skips the normal shutdown, so the message is pushed out first; it might otherwise
    // be lost in a buffer.
    core::log_flush();
    std::abort();
}

const ProgramServices& program_services(const shell::AppHandle& app) {
    // The shared pointer is dropped at once, and the reference stays valid because the shell holds
    // the services. Code that may run longer than the shell should take shared_program_services
    // and keep the pointer.
    return *shared_program_services(app);
}

std::shared_ptr<const IntervalEnv> running_interval_env(const shell::AppHandle& app,
                                                        std::shared_ptr<const TrayMenu> tray) {
    // The interval env gets the pipeline through a pointer that owns all the services, so a
    // running interval keeps what the pipeline refers to.
    const auto services = shared_program_services(app);
    return interval_env(std::move(tray),
                        std::shared_ptr<const CapturePipeline>(services, &services->pipeline),
                        shared_app_state(app), app_runtime(app).platform);
}

// The app and the platform in the context may be null, but the services and the state may not,
// since they are dereferenced throughout. With a null app the default-app commands and the
// clean-up of the cut-out folder are left out.
void add_startup_commands(CommandTable& table, const StartupContext& c) {
    add_capture_request_commands(table, shared_part(c, c.services->capture_requester));
    add_window_commands(table);
    // The callback outlives this call inside the table, so it holds the shell weakly and does not
    // keep it from closing. With a null app the lock finds nothing and the mark is simply not set.
    add_bootstrap_commands(table, c.state, bootstrap_sources(c), [weak = std::weak_ptr(c.app)] {
        if (auto app = weak.lock()) mark_main_page_loaded(app);
    });
    add_settings_form_commands(table, settings_command_env(c));
    add_history_commands(table, shared_part(c, c.services->history));
    add_collection_commands(table, shared_part(c, c.services->history));
    add_dragout_commands(table, drag_env(c));
    if (auto access = clipboard_access(c.platform)) add_copy_commands(table, access);
    add_stored_capture_commands(table, c.state, shared_part(c, c.services->stored_captures));
    add_capture_tool_commands(table, capture_tool_env(c));
    add_watermark_commands(
        table, with_services(c, program_watermark_env(c.app ? app_runtime(c.app).watermarks_dir
                                                            : std::filesystem::path(),
                                                      *c.state, c.services->clock)));
    add_color_commands(table, with_services(c, ColorEnv{.state = *c.state,
                                                        .captures = c.services->capture_requests,
                                                        .pages = c.services->windows}));
    add_editor_export_commands(table, with_services(c, EditorEnv{.clock = c.services->clock,
                                                                 .clipboard = c.services->clipboard,
                                                                 .display = c.services->display,
                                                                 .state = *c.state,
                                                                 .pins = c.services->pins}));
    add_integration_commands(
        table, with_services(c, OpenFolderEnv{.state = *c.state, .links = c.services->links}));
    add_link_commands(table, with_services(c, LinkEnv{.links = c.services->links}));
    add_export_commands(table, export_env(c));
    // The pointer is built by hand because shared_part gives a pointer to const, while the clock's
    // methods are not const. It shares ownership of the services in the same way.
    add_file_name_commands(table, std::shared_ptr<platform::Clock>(c.services, &c.services->clock));
    add_gif_commands(table, gif_env(c));
    add_settings_commands(table, settings_command_env(c));
    add_settings_exchange_commands(table, settings_exchange_env(c));
    add_diagnostics_commands(table, c.state, diagnostics_sources(c));
    add_qr_commands(table, with_services(c, QrEnv{.clipboard = c.services->clipboard}));
    add_ocr_commands(table, shared_part(c, c.services->ocr));
    add_ocr_layout_commands(table);
    add_pin_commands(table, shared_part(c, c.services->pin_env));
    add_phone_commands(table, with_services(c, PhoneCommandEnv{.runtime = c.services->phone}));
    add_steps_commands(table, shared_part(c, c.services->steps));
    add_interval_commands(
        table, interval_env(shell_tray_menu(c.app), shared_part(c, c.services->pipeline), c.state,
                            c.platform));
    add_viewer_commands(table, viewer_env(c));
    // The commands and the clean-up thread share one env. The thread's copy of the pointer keeps
    // the services and the state alive until the folder is cleared, even if the table goes first.
    auto matting = matting_env(c);
    add_matting_commands(table, matting);
    // What a cut-out left behind when the program ended during it goes at the next start.
    if (c.app)
        core::start_helper_thread(core::log_target::kAppMatting,
                                  [matting] { clear_ai_work_dir(*matting); });
    add_update_commands(table, shared_part(c, c.services->update));
    if (c.app) add_default_apps_commands(table, shared_part(c, c.services->integration));
    add_clean_commands(table, clean_env(c));
}

CommandTable startup_command_table(const StartupContext& context) {
    // The general commands are the base and the program's own are added on top. Nothing is
    // installed here, so a table can be built from a context without touching a router.
    CommandTable table = default_commands();
    add_startup_commands(table, context);
    return table;
}

void install_startup_commands(const shell::AppHandle& app, std::shared_ptr<AppState> state,
                              platform::Platform* platform,
                              std::shared_ptr<shell::AsyncRuntime> runtime) {
    // This needs the registered services and aborts without them, so build_program_services has to
    // come first. The state is copied into the context because the scheme below reads it again.
    StartupContext context{app, state, platform, shared_program_services(app)};
    const ProgramServices& services = *context.services;
    install_router(app, startup_command_table(context), std::move(runtime));

    // The scheme's sources with the pictures they read, kept alive together.
    struct Scheme {
        // pictures gets a copy of the state, since the next member still reads the library folder
        // from it. The page origins hold one entry, the shell's own origin.
        explicit Scheme(const shell::AppHandle& app, std::shared_ptr<AppState> state,
                        std::shared_ptr<const ViewerFolder> viewer,
                        std::shared_ptr<const HistoryEnv> history)
            : pictures(state, std::move(viewer), std::move(history)),
              sources{.pictures = pictures,
                      .library_dir = state->library_dir,
                      .page_origins = {app->origin()}} {}
        // This is declared before sources, which refers to it; in the other order the reference
        // would be bound to an object not made yet.
        ProgramSchemePictures pictures;
        SchemeSources sources;
    };
    // The viewer and the history are passed with ownership of all the services. For the history
    // this is needed: its env refers to the clock, the clipboard and the writer among the parts,
    // which its own pointer would not keep alive.
    auto scheme = std::make_shared<Scheme>(
        app, state, std::shared_ptr<const ViewerFolder>(context.services, &services.viewer),
        std::shared_ptr<const HistoryEnv>(context.services, &services.history));
    install_scheme(app, std::shared_ptr<const SchemeSources>(scheme, &scheme->sources));
}

}  // namespace zv::app
