#pragma once
// Background removal on the program's side: the two downloadable assets (the inference runtime
// and the matting model) in the "ai" folder beside the history library, their installation with
// progress, cancel and removal, and the cut-out runs, each in a child process of the program's
// own executable in its background-removal mode. Installation, removal and cut-outs are kept
// apart by four process-wide flags.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace zv::app {

// One downloadable file: its name in the "ai" folder, where it comes from, its SHA-256 (64
// lowercase hexadecimal digits) and its size in bytes.
struct ModelAsset {
    std::string file_name;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

// The build's two rows, runtime library first, then the model. The runtime is ONNX Runtime's
// Linux x64 library.
const std::vector<ModelAsset>& model_assets();

// The table the program uses: model_assets(), or the two rows of the JSON file named by
// ZV_MATTING_ASSETS ([{"file", "url", "sha256", "size"}, ...]) where tests serve their own assets.
std::vector<ModelAsset> program_model_assets();

inline constexpr std::string_view kMattingProgressEvent = "matting:progress";
// A cut-out's request body at most, its child's run time at most and the poll interval.
inline constexpr std::uint64_t kMaxCutoutBytes = 268'435'456;
inline constexpr std::chrono::milliseconds kCutoutTimeLimit{300'000};
inline constexpr std::chrono::milliseconds kCutoutPoll{100};
// Progress events at most this often (plus the final one).
inline constexpr std::uint64_t kProgressIntervalNs = 150'000'000;

// The process-wide flags.
struct MattingFlags {
    std::atomic<bool> installing{false};
    std::atomic<bool> running{false};
    std::atomic<bool> cutout_cancel{false};
    std::atomic<bool> download_cancel{false};
};
// The program's one set.
std::shared_ptr<MattingFlags> matting_flags();

// A chunk consumer of a download, handed each piece as it arrives (a per-call sink, not a
// service): an error text stops the download with that text.
using HttpChunk = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

// The network the assets come from.
class Downloader {
public:
    virtual ~Downloader() = default;
    // Fetches `url`, handing the body to `chunk` in order; answers the byte count or an error
    // whose text says why ("cancelled" when `cancel` was raised between reads; a body of another
    // size than `expected_size` fails).
    virtual core::Result<std::uint64_t> get(const std::string& url, std::uint64_t expected_size,
                                            const std::atomic<bool>& cancel,
                                            const HttpChunk& chunk) const = 0;
};

// The program's HTTP download client; without one (a backend with no network client) every
// download fails with "no network client".
class HttpDownloader final : public Downloader {
public:
    explicit HttpDownloader(std::shared_ptr<platform::HttpClient> client)
        : m_client(std::move(client)) {}
    core::Result<std::uint64_t> get(const std::string& url, std::uint64_t expected_size,
                                    const std::atomic<bool>& cancel,
                                    const HttpChunk& chunk) const override;

private:
    std::shared_ptr<platform::HttpClient> m_client;
};

// What the commands work with.
struct MattingEnv {
    std::vector<ModelAsset> assets = model_assets();
    std::filesystem::path ai_dir;
    std::shared_ptr<MattingFlags> flags = std::make_shared<MattingFlags>();
    const Downloader& downloads;
    // "matting:progress" goes to every page.
    const PageWindows& pages;
    // The monotonic time of the progress events and of a run's time limit; the local time of a
    // run's file names and of the cut-out's capture.
    platform::Clock& clock;
    // The program started as the child; empty: none found.
    std::filesystem::path exe;
    std::chrono::milliseconds time_limit = kCutoutTimeLimit;
    std::chrono::milliseconds poll = kCutoutPoll;
    // Where a finished cut-out is kept as a recent capture.
    AppState& state;
};

// "ai" beside the history library folder (inside it when it has no parent).
std::filesystem::path ai_data_dir(const std::filesystem::path& library_dir);
// The file exists (links followed), is not a folder and has exactly the asset's size.
bool is_asset_installed(const std::filesystem::path& folder, const ModelAsset& asset);
// Deletes "." ... ".part" leftovers and the "work" folder; never fails.
void purge_partial_downloads(const std::filesystem::path& folder);
// Bytes of the plain files below `folder`, links skipped; 0 when it cannot be listed.
std::uint64_t folder_size(const std::filesystem::path& folder);
std::string digest_hex(std::span<const std::uint8_t> digest);
// SHA-256 of a whole file, read in pieces of 1 MiB.
core::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The page commands' bodies; each answers JSON or fails with a message key.
KeyResult<nlohmann::json> matting_install(const MattingEnv& env);
void matting_cancel(const MattingEnv& env);
KeyResult<nlohmann::json> matting_remove(const MattingEnv& env);
nlohmann::ordered_json matting_status(const MattingEnv& env);
// The id of the new recent capture.
KeyResult<std::uint64_t> matting_cutout(const MattingEnv& env, std::span<const std::uint8_t> png);
void matting_cutout_cancel(const MattingEnv& env);
// One run in the child: the cut-out's PNG bytes, or a message key.
KeyResult<std::vector<std::uint8_t>> run_matting(const MattingEnv& env,
                                                 std::span<const std::uint8_t> png);
// Empties the "work" folder unless an installation or a cut-out runs (the start-up helper).
void clear_ai_work_dir(const MattingEnv& env);

// `matting_status`, `matting_install`, `matting_cancel`, `matting_remove`, `matting_cutout`,
// `matting_cutout_cancel`.
void add_matting_commands(CommandTable& table, std::shared_ptr<const MattingEnv> env);

}  // namespace zv::app
