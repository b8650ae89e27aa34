#pragma once
// The running application on the simulated platform in a temporary home, as the application's
// tests build it: the shell without a display, the runtime with a capture service that records
// the requests it gets (or runs them on the simulated desktop), and the log since the fixture
// was made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/capture/capture_service.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "platform/linux/clock.h"
#include "platform/sim/backend.h"
#include "tests/support/process_log.h"
#include "zv-core/helper_threads.h"
#include "zv-core/logger.h"

namespace zv::app::app_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Instant;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The logger is process-wide: every suite of the program reads the one file.
inline const fs::path& log_file() { return zv::test::process_log_path(); }

// What the capture service ran, in order. A test may hold a run until it lets it go.
struct Runs {
    struct Run {
        core::CaptureModeValue mode;
        Instant requested_at;
        std::uint32_t delay = 0;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Run> runs;         // guarded by lock
    bool hold = false;             // guarded by lock: runs wait until released
    bool holding = false;          // guarded by lock: a run is waiting now
    std::function<void()> during;  // runs inside each held run, on the service thread

    void record(const desktop::CaptureRequest& request) {
        std::unique_lock guard(lock);
        runs.push_back({request.mode, request.requested_at, request.delay_secs});
        changed.notify_all();
        if (!hold) return;
        holding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return !hold; });
        holding = false;
        if (during) {
            guard.unlock();
            during();
        }
    }
    // Waits (bounded, in case the run never comes) until `n` runs were recorded.
    bool wait_for(std::size_t n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 60s, [&] { return runs.size() >= n; });
    }
    bool wait_holding() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 60s, [&] { return holding; });
    }
    void release() {
        std::lock_guard guard(lock);
        hold = false;
        changed.notify_all();
    }
    std::vector<Run> snapshot() {
        std::lock_guard guard(lock);
        return runs;
    }
};

struct Fixture {
    fs::path root;
    // Shared with the capture service thread, which may outlive a fixture that gave up on it.
    std::shared_ptr<platform::sim::SimBackend> backend;
    platform::Platform platform;
    shell::AppHandle app;
    std::shared_ptr<AppRuntime> rt;
    std::shared_ptr<Runs> runs = std::make_shared<Runs>();
    std::size_t log_start = 0;
    // Hotkey answers are awaited in real time: the virtual clock would jump past the bound
    // before the service thread had a chance to answer. The bound is generous, so a loaded
    // machine's slow service thread still answers within it.
    platform::linux_os::LinuxClock answer_clock;

    // `real_runs`: the service carries out real capture runs on the simulated desktop instead of
    // recording the requests.
    explicit Fixture(const std::string& name, bool real_runs = false)
        : root(fs::temp_directory_path() / fmt::format("zv-app-{}-{}", name, ::getpid())),
          backend(
              std::make_shared<platform::sim::SimBackend>(platform::sim::SimBackendOptions{root})),
          platform(backend->platform()) {
        fs::remove_all(root);
        fs::create_directories(root);
        core::log_flush();
        log_start = read_text(log_file()).size();
        shell::ShellOptions options;
        options.display = false;
        app = *shell::Shell::create(std::move(options));
        rt = std::make_shared<AppRuntime>();
        rt->platform = &platform;
        rt->exe_path = root / "bin" / "zarvelle";
        rt->test_hooks.answer_clock = &answer_clock;
        rt->test_hooks.answer_limit = std::chrono::minutes(5);
        if (!real_runs) {
            rt->test_hooks.capture_runner = [keep = backend, runs = runs](
                                                const desktop::CaptureRequest& request,
                                                const desktop::CaptureRunContext& context) {
                runs->record(request);
                context.callback(core::CaptureCancelled{request.mode});
            };
        } else {
            rt->test_hooks.capture_runner = [keep = backend, real = default_capture_runner()](
                                                const desktop::CaptureRequest& request,
                                                const desktop::CaptureRunContext& context) {
                real(request, context);
            };
        }
        app->manage(rt);
        // No main page ever loads here: no load watchdog either.
        auto windows = make_program_windows_state(app);
        windows->hooks.page_loaded = [] { return true; };
        install_windows_state(app, windows);
        std::weak_ptr<shell::Shell> weak = app;
        app->set_run_event_handler([weak](shell::RunEvent& event) {
            if (auto app = weak.lock()) on_run_event(app, event);
        });
    }
    ~Fixture() {
        runs->release();
        release_capture_service(*rt, desktop::kServiceQuitWaitSecs);
        // Start-up helpers (the registration refresh, the default-viewer request) write into the
        // home; let them end before it goes.
        (void)core::wait_for_helper_threads(std::chrono::seconds(60));
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    platform::sim::SimClock& clock() { return backend->clock; }
    fs::path roaming() {
        return *backend->folders.path(platform::KnownFolder::RoamingData) / kAppId;
    }
    std::string new_log() const {
        core::log_flush();
        return read_text(log_file()).substr(log_start);
    }
    void setup(StartupOptions options = {}) {
        options.tray = true;
        ASSERT_TRUE(setup_app(app, options));
    }
    void write_settings(const core::Config& config) {
        fs::create_directories(roaming());
        ASSERT_TRUE(core::write_config(roaming() / "config.json", config));
    }
    // A main window on the screen, as the pages have it.
    void open_main_window() {
        show_main_window(app, std::nullopt);
        ASSERT_TRUE(app->window(std::string(kMainLabel)));
        ASSERT_TRUE(app->window(std::string(kMainLabel))->visible);
    }
};

inline core::Config settings_with_first_run_done() {
    auto config = core::default_config();
    config.state.first_run_done = true;
    return config;
}

}  // namespace zv::app::app_fixture
