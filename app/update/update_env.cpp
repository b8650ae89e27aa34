/*
 * Answers the update job's questions from the running program and hands the job everything else it
 * works with. Settings come from a configuration snapshot, the busy tests from the program's
 * state, the windows from the shell and the idle time from the platform; a null state or platform
 * and a shell already gone each have a fallback answer. The factory at the end puts the host, the
 * services and the env that refers to both into one allocation, and gives out a pointer to the env
 * that keeps all three alive.
 */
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

// The longest a sleeping job goes without looking at the quit flag, and so about the longest its
// sleep can hold up a quit.
constexpr std::chrono::milliseconds kQuitPoll{250};

// The running program: its settings, state and windows, the platform's idle time.
class ProgramUpdateHost final : public UpdateHost {
public:
    ProgramUpdateHost(std::weak_ptr<shell::Shell> shell, std::shared_ptr<AppState> state,
                      platform::Platform* platform)
        : m_shell(std::move(shell)), m_state(std::move(state)), m_platform(platform) {}

    bool check_updates() const override { return general().check_updates; }
    bool auto_update() const override { return general().auto_update; }
    bool pins_restore() const override { return m_state && config_snapshot(*m_state).pins.restore; }
    std::optional<std::filesystem::path> program_dir() const override {
        // The parent of an empty path is again an empty path, which would read as a relative
        // folder, so an unknown executable answers none.
        if (!m_state || m_state->exe_path.empty()) return std::nullopt;
        return m_state->exe_path.parent_path();
    }
    std::uint64_t now_unix() const override {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // A clock set before 1970 gives a negative count, which the unsigned cast would turn into
        // an enormous time.
        return s < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s);
    }
    // The job's waits end early once the program quits, so that the quit, which waits for its
    // helper threads, is not held up by a job asleep for an hour.
    void sleep(std::chrono::seconds duration) const override {
        // Measured on the steady clock, so setting the system time neither stretches nor cuts the
        // wait.
        const auto end = std::chrono::steady_clock::now() + duration;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (quitting() || now >= end) return;
            // The last slice is cut to what remains: with 100 ms left it sleeps 100 ms, not 250.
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
        for (const auto& label : app->window_labels()) {
            // The preview card's window is kept hidden once its first card has closed; only a
            // shown card means the user has it open.
            if (label == kPreviewLabel) {
                // The window can be gone between the listing and this query; no info counts as not
                // open.
                const auto info = app->window(label);
                if (!info || !info->visible) continue;
            }
            // A window with another label counts as open without a look at its visibility.
            return true;
        }
        return false;
    }
    std::uint64_t open_pins() const override {
        if (!m_state) return 0;
        // Held over both pointer tests and the count, so they all see the same pins.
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
        // The program's own path goes first as argument zero, then the given arguments: with
        // `kInstallerArgs` the list has four entries.
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Not waited for: the installer outlives the program it replaces.
        auto child = shell::spawn_process(argv);
        // Reports only a failed start; how the installer ends is not seen here.
        if (!child) return std::unexpected(child.error());
        return {};
    }
    void quit() const override {
        // The quit waits for the helper threads, so it runs on the main thread and not on the
        // job's own. The closure holds the shell until the cleanup has run.
        if (auto app = m_shell.lock()) app->run_on_main([app] { run_exit_cleanup(app); });
    }
    std::string language() const override {
        if (!m_state) return "en";
        // The code is copied into a string under the lock, so the answer does not refer to a
        // catalogue that is being replaced.
        std::shared_lock guard(m_state->catalogue_lock);
        return std::string(m_state->catalogue.code);
    }

private:
    core::General general() const {
        return m_state ? config_snapshot(*m_state).general : core::Config{}.general;
    }
    // Without a state this is false for good: `sleep` then lasts its full time and `keep_going`
    // stays true.
    bool quitting() const { return m_state && m_state->quitting; }

    // Weak, so that the env does not keep the shell alive; each use locks it and does nothing once
    // it is gone.
    std::weak_ptr<shell::Shell> m_shell;
    std::shared_ptr<AppState> m_state;
    // Not owned: the caller keeps it alive as long as the env is in use. May be null.
    platform::Platform* m_platform;
};

}  // namespace

std::shared_ptr<const UpdateEnv> make_update_env(const shell::AppHandle& app,
                                                 std::shared_ptr<AppState> state,
                                                 platform::Platform* platform,
                                                 std::shared_ptr<const ProgramServices> services) {
    struct Owned {
        Owned(const shell::AppHandle& app, std::shared_ptr<AppState> state,
              platform::Platform* platform, std::shared_ptr<const ProgramServices> s)
            : services(std::move(s)),
              host(app, state, platform),
              env{.host = host, .pages = services->windows, .links = services->links} {}
        // The order of these members matters: `env` binds references to `host` and to parts of
        // `services`, so both must be built before it. The services must not be null, since the
        // constructor reads them.
        std::shared_ptr<const ProgramServices> services;
        ProgramUpdateHost host;
        UpdateEnv env;
    };
    auto owned = std::make_shared<Owned>(app, state, platform, std::move(services));
    UpdateEnv& env = owned->env;
    // The state file and the downloads follow the configuration file. Without a state the parent
    // path is empty, and the folder becomes a relative "updates".
    const auto config_path = state ? state->config_path : std::filesystem::path("config.json");
    env.state_path = core::update_state_path(config_path);
    env.updates_dir = config_path.parent_path() / std::string(kUpdatesFolder);
    env.private_dir = shell::default_private_dir() / "updates";
    env.manifest_url = std::string(core::kManifestUrl);
    env.installer_url = std::string(core::kInstallerUrl);
    env.announced_installer_url = std::string(core::kInstallerUrl);
    if (platform) env.http = platform->http;
    env.verifier = core::make_release_verifier();
    // Shares ownership of the whole `Owned` while pointing at its env, so the references inside
    // stay valid until the last copy is dropped.
    return std::shared_ptr<const UpdateEnv>(owned, &env);
}

}  // namespace zv::app
