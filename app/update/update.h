#pragma once
// Keeping the program current: the update job on the "zv-update" thread (a daily manifest check,
// "update:available" to the pages, and in a setup installation the download, verification and
// idle-time installation of the new installer), `install_update`, and the five update commands.
//
// Everything the job touches comes through `UpdateEnv`, so tests run it against a loopback server
// with their own signing key, clock, idle time and installer.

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
#include "platform/http.h"
#include "zv-core/update/signature.h"
#include "zv-core/update/update_state.h"

namespace zv::app {

using UpdateResult = std::expected<void, std::string>;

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

    // Settings, read each time.
    std::function<bool()> check_updates;
    std::function<bool()> auto_update;
    std::function<bool()> pins_restore;
    // The folder of the program's own executable; none when it cannot be told.
    std::function<std::optional<std::filesystem::path>()> program_dir;
    std::function<std::uint64_t()> now_unix;
    std::function<void(std::chrono::seconds)> sleep;
    // The job goes on while this says so (always, when unset).
    std::function<bool()> keep_going;
    // The three busy tests, in this order: a capture, interval capture, the step recorder.
    std::function<bool()> capture_in_progress;
    std::function<bool()> interval_running;
    std::function<bool()> steps_recording;
    std::function<bool()> any_page_window_open;
    std::function<std::uint64_t()> open_pins;
    // Milliseconds since the last keyboard or mouse input; none when the query fails.
    std::function<std::optional<std::uint32_t>()> idle_ms;
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit_all;
    // The installation's steps around the start of the installer.
    std::function<void()> save_pins;
    std::function<void()> undo_clean_desktop;
    std::function<UpdateResult(const std::filesystem::path& program,
                               const std::vector<std::string>& args)>
        start_process;
    std::function<void()> quit;
    // The commands' language and the shell's opening of a link.
    std::function<std::string()> language;
    std::function<UpdateResult(const std::string& link)> open_link;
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

std::expected<core::UpdateState, std::string> fetch_update_manifest(const UpdateEnv& env);
// Streams the installer of `latest` and its signature into the "updates" folder, checks size,
// digest and signature, and records it as ready.
UpdateResult download_update(const UpdateEnv& env, const core::Release& latest);
UpdateResult install_update(const UpdateEnv& env, InstallTrigger trigger);

// The job's first step: the finished installation, a stale ready download, the "updates" folder.
void update_job_start(const UpdateEnv& env);
// One cycle; answers how long the job sleeps before the next.
std::chrono::seconds run_update_cycle(const UpdateEnv& env);
// The thread's body: start, the start delay, then cycles while `keep_going` says so.
void update_job(
    const UpdateEnv& env, const std::function<bool()>& keep_going = [] { return true; });

void add_update_commands(CommandTable& table, std::shared_ptr<const UpdateEnv> env);

}  // namespace zv::app
