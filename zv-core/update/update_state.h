#pragma once
// "update.json": what the update machinery remembers between runs (the latest check and whether
// it succeeded, the release it announced, a dismissed version, a verified installer waiting to be
// installed, the installation last started, the version the program was updated from). It lives
// beside "config.json". Reading never fails: a file that cannot be read counts as empty. Writing
// replaces the file whole; every read-modify-write holds `update_state_lock()`.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zv-core/error.h"

namespace zv::core {

inline constexpr std::string_view kUpdateStateFileName = "update.json";

struct Release {
    std::string version;  // trimmed, without a "v" prefix
    std::optional<std::string> date;
    std::optional<std::string> notes_url;
    std::optional<std::string> download_url;
    std::optional<std::string> sha256_setup;
    std::optional<std::string> sha256_portable;
    std::optional<std::uint64_t> size_setup;
    bool operator==(const Release&) const = default;
};

struct Ready {
    std::string version;
    std::string sha256;  // of the installer as it was downloaded
    std::string file;    // bare name inside the "updates" folder
    bool operator==(const Ready&) const = default;
};

struct Attempt {
    std::string version;
    std::string from;
    std::uint32_t count = 0;
    bool operator==(const Attempt&) const = default;
};

struct UpdateState {
    std::optional<std::uint64_t> last_check;
    std::optional<std::uint64_t> last_success;
    std::optional<Release> latest;
    std::optional<std::string> dismissed;
    std::optional<Ready> ready;
    std::optional<Attempt> attempt;
    std::optional<std::string> updated_from;
    bool operator==(const UpdateState&) const = default;
};

// "update.json" beside the settings file.
std::filesystem::path update_state_path(const std::filesystem::path& config_path);

UpdateState parse_update_state(std::string_view text);
// The largest "update.json" read; the document takes a few hundred bytes.
inline constexpr std::uint64_t kMaxUpdateStateBytes = 65'536;
// The state in the file; an empty state when it is missing, unreadable, past the bound above, or
// not a regular file reached without a link.
UpdateState read_update_state(const std::filesystem::path& path);
// The document's exact bytes: every member, absent ones as null, two-space indentation, no final
// line break.
std::string serialize_update_state(const UpdateState& state);
// Writes "update.json.tmp" beside the file (creating the folder first) and renames it over.
Status save_update_state(const UpdateState& state, const std::filesystem::path& path);

// The waiting installer when its version ranks above the running one (pre-releases included).
std::optional<Ready> newer_ready(const UpdateState& state);

std::mutex& update_state_lock();

}  // namespace zv::core
