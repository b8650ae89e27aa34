#include "app/update/update_env.h"

#include <fmt/format.h>

#include <thread>

#include "app/app.h"
#include "app/capture/interval.h"
#include "app/capture/pin_commands.h"
#include "app/steps/steps.h"
#include "app/windows.h"
#include "shell/private_dir.h"
#include "shell/process.h"
#include "zv-core/update/manifest.h"
#include "zv-desktop/service.h"

namespace zv::app {

namespace {

constexpr std::chrono::milliseconds kQuitPoll{250};

}  // namespace

std::shared_ptr<const UpdateEnv> make_update_env(const shell::AppHandle& app,
                                                 std::shared_ptr<AppState> state,
                                                 platform::Platform* platform) {
    auto env = std::make_shared<UpdateEnv>();
    std::weak_ptr<shell::Shell> weak = app;
    const auto config_path = state ? state->config_path : std::filesystem::path("config.json");
    env->state_path = core::update_state_path(config_path);
    env->updates_dir = config_path.parent_path() / std::string(kUpdatesFolder);
    env->private_dir = shell::default_private_dir() / "updates";
    env->manifest_url = std::string(core::kManifestUrl);
    env->installer_url = std::string(core::kInstallerUrl);
    env->announced_installer_url = std::string(core::kInstallerUrl);
    if (platform) env->http = platform->http;
    env->verifier = core::make_release_verifier();
    const auto general = [state] {
        return state ? config_snapshot(*state).general : core::Config{}.general;
    };
    env->check_updates = [general] { return general().check_updates; };
    env->auto_update = [general] { return general().auto_update; };
    env->pins_restore = [state] { return state && config_snapshot(*state).pins.restore; };
    env->program_dir = [state]() -> std::optional<std::filesystem::path> {
        if (!state || state->exe_path.empty()) return std::nullopt;
        return state->exe_path.parent_path();
    };
    env->now_unix = [] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        return s < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s);
    };
    // The job's waits end early once the program quits, so that the quit, which waits for its
    // helper threads, is not held up by a job asleep for an hour.
    env->sleep = [state](std::chrono::seconds s) {
        const auto end = std::chrono::steady_clock::now() + s;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if ((state && state->quitting) || now >= end) return;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(kQuitPoll, end - now));
        }
    };
    env->keep_going = [state] { return !(state && state->quitting); };
    env->capture_in_progress = [] { return desktop::recording_in_progress().load(); };
    env->interval_running = [state] { return state && interval_snapshot(*state).running; };
    env->steps_recording = [state] { return state && snapshot_steps(*state).running; };
    env->any_page_window_open = [weak] {
        auto app = weak.lock();
        if (!app) return false;
        for (const auto& label : app->window_labels()) {
            // The preview card's window is kept hidden once its first card has closed; only a
            // shown card means the user has it open.
            if (label == kPreviewLabel) {
                const auto info = app->window(label);
                if (!info || !info->visible) continue;
            }
            return true;
        }
        return false;
    };
    env->open_pins = [state]() -> std::uint64_t {
        if (!state) return 0;
        std::lock_guard guard(state->pins_lock);
        return state->pins && state->pins->service ? state->pins->service->open_count() : 0;
    };
    // The desktop's time since the last input; where it cannot be read no installation starts by
    // itself, and the user installs from the about page.
    env->idle_ms = [platform]() -> std::optional<std::uint32_t> {
        return platform ? platform->hooks.idle_ms() : std::nullopt;
    };
    env->emit_all = [weak](std::string_view event, const nlohmann::json& payload) {
        if (auto app = weak.lock()) (void)app->emit(event, payload);
    };
    env->save_pins = [state] {
        if (state) save_pin_session(*state);
    };
    env->undo_clean_desktop = [weak] {
        if (auto app = weak.lock()) leave_clean_desktop(app);
    };
    env->start_process = [](const std::filesystem::path& program,
                            const std::vector<std::string>& args) -> UpdateResult {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Not waited for: the installer outlives the program it replaces.
        auto child = shell::spawn_process(argv);
        if (!child) return std::unexpected(core::format_core_error(child.error()));
        return {};
    };
    env->quit = [weak] {
        if (auto app = weak.lock()) app->run_on_main([app] { run_exit_cleanup(app); });
    };
    env->language = [state] {
        if (!state) return std::string("en");
        std::shared_lock guard(state->catalogue_lock);
        return std::string(state->catalogue.code);
    };
    env->open_link = [platform](const std::string& link) -> UpdateResult {
        if (!platform) return std::unexpected(std::string("open failed (no desktop)"));
        if (auto done = platform->shell.open(link); !done) {
            return std::unexpected(fmt::format("open failed ({})", done.error().code));
        }
        return {};
    };
    return env;
}

}  // namespace zv::app
