#pragma once
// Keeping the program current: the update job on the "zv-update" thread (a daily manifest check,
// "update:available" to the pages, and in a setup installation the download, verification and
// idle-time installation of the new installer), `install_update`, and the five update commands.
//
// Everything the job touches comes through `UpdateEnv`: the running program as `UpdateHost`, the
// pages and the desktop's link handler, so tests run it against a loopback server with their own
// signing key, clock, idle time and installer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "platform/http.h"
#include "zv-core/update/signature.h"
#include "zv-core/update/update_state.h"

namespace zv::app {

// A step of the update job: nothing, or the failure whose text the log shows.
using UpdateResult = core::Status;

struct UpdateTimings {
    std::chrono::seconds start_delay{90};
    std::chrono::seconds success_interval{86'400};
    std::chrono::seconds failure_interval{21'600};
    std::chrono::seconds busy_retry{300};
    std::chrono::seconds loop_sleep{3'600};
    std::chrono::seconds ready_sleep{120};
    std::chrono::milliseconds idle_threshold{180'000};
    std::chrono::milliseconds manifest_wait{16'000};
    std::uint32_t manifest_step_timeout_ms = 8'000;
    std::chrono::milliseconds download_step_timeout{30'000};
};

// Installations of one version after which the job leaves it to the user.
inline constexpr std::uint32_t kMaxIdleAttempts = 2;
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kSetupMarker = "uninstall.exe";
inline constexpr std::size_t kDownloadWriteBuffer = 8192;
inline constexpr std::string_view kUpdateAvailableEvent = "update:available";
inline const std::vector<std::string> kInstallerArgs = {"/S", "/UPDATE", "/R"};

enum class InstallTrigger : std::uint8_t { User, Idle };

// The running program as the update job and the update commands see it.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // Settings, read each time.
    virtual bool check_updates() const = 0;
    virtual bool auto_update() const = 0;
    virtual bool pins_restore() const = 0;
    // The folder of the program's own executable; none when it cannot be told.
    virtual std::optional<std::filesystem::path> program_dir() const = 0;
    // Seconds since 1970.
    virtual std::uint64_t now_unix() const = 0;
    // The job's waits; they may end early once the program quits.
    virtual void sleep(std::chrono::seconds duration) const = 0;
    // The job goes on while this says so.
    virtual bool keep_going() const = 0;
    // The three busy tests, in this order: a capture, interval capture, the step recorder.
    virtual bool capture_in_progress() const = 0;
    virtual bool interval_running() const = 0;
    virtual bool steps_recording() const = 0;
    virtual bool any_page_window_open() const = 0;
    virtual std::uint64_t open_pins() const = 0;
    // Milliseconds since the last keyboard or mouse input; none when the query fails.
    virtual std::optional<std::uint32_t> idle_ms() const = 0;
    // The installation's steps around the start of the installer.
    virtual void save_pins() const = 0;
    virtual void undo_clean_desktop() const = 0;
    virtual UpdateResult start_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args) const = 0;
    virtual void quit() const = 0;
    // The commands' language code.
    virtual std::string language() const = 0;
};

struct UpdateEnv {
    std::filesystem::path state_path;   // "update.json"
    std::filesystem::path updates_dir;  // beside it
    // Where the installer is copied and checked before it runs: a folder only we can write.
    std::filesystem::path private_dir;
    std::string manifest_url;
    // The installer is fetched from `installer_url`, and only when the manifest names exactly
    // `announced_installer_url` (both the built-in address in the program).
    std::string installer_url;
    std::string announced_installer_url;
    std::shared_ptr<platform::HttpClient> http;
    std::shared_ptr<core::SignatureVerifier> verifier;
    UpdateTimings timings;

    const UpdateHost& host;
    // "update:available" goes to every page.
    const PageWindows& pages;
    // The release notes and the download page open with the desktop's handler.
    const LinkOpener& links;
};

struct UpdateStatus {
    bool enabled = false;
    std::string current;
    std::optional<std::uint64_t> last_check;
    std::optional<std::uint64_t> last_success;
    struct Available {
        std::string version;
        std::optional<std::string> date;
        bool operator==(const Available&) const = default;
    };
    std::optional<Available> available;
    bool banner = false;
    bool auto_update = false;
    std::optional<std::string> ready;
    std::optional<std::string> updated_from;
    bool operator==(const UpdateStatus&) const = default;
};

// "Zarvelle_{version}_x64-setup.exe", the version kept to ASCII letters, digits, "-" and ".".
std::string installer_file_name(std::string_view version);
// The state's ready download when `newer_ready` gives it and its file is the bare name the
// download writes for its version; a record naming anything else (a path, "..", another name) is
// not one this program wrote and is never followed.
std::optional<core::Ready> usable_ready(const core::UpdateState& state);
bool detect_install_kind(const UpdateEnv& env);
UpdateStatus build_update_status(const UpdateEnv& env, const core::UpdateState& state);
std::string serialize_update_status(const UpdateStatus& status);

core::Result<core::UpdateState> fetch_update_manifest(const UpdateEnv& env);
// Streams the installer of `latest` and its signature into the "updates" folder, checks size,
// digest and signature, and records it as ready.
UpdateResult download_update(const UpdateEnv& env, const core::Release& latest);
UpdateResult install_update(const UpdateEnv& env, InstallTrigger trigger);

// The job's first step: the finished installation, a stale ready download, the "updates" folder.
void update_job_start(const UpdateEnv& env);
// One cycle; answers how long the job sleeps before the next.
std::chrono::seconds run_update_cycle(const UpdateEnv& env);
// The thread's body: start, the start delay, then cycles while the host's `keep_going` says so.
void update_job(const UpdateEnv& env);

void add_update_commands(CommandTable& table, std::shared_ptr<const UpdateEnv> env);

}  // namespace zv::app
