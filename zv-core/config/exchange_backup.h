#pragma once
// The automatic copies of "config.json" kept in the folder "backups" beside it before an import,
// a restore or a reset replaces the settings: "config-YYYYMMDD-HHMMSS-<reason>[-N].json", in UTC,
// the five newest by name kept.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/message_key.h"

namespace zv::core {

inline constexpr std::size_t kKeptSettingsBackups = 5;
// Candidate names per backup: the plain name and the suffixes 1 to 99.
inline constexpr int kBackupNameSuffixes = 99;
// A cleaned reason keeps at most this many letters and digits.
inline constexpr std::size_t kMaxBackupReasonChars = 16;

// The folder "backups" beside the settings file ("." when the path has no folder part).
std::filesystem::path backups_dir(const std::filesystem::path& config_path);

// "config-", eight digits, "-", six digits, "-", letters, digits and "-" (at least one), ".json".
bool is_backup_name(std::string_view name);

// The backup files of the folder (regular files, links passed over), in listing order. A folder
// that cannot be listed gives none.
std::vector<std::string> list_backup_names(const std::filesystem::path& folder);

// The backup names to delete, oldest first: all but the last five in ascending byte order.
std::vector<std::string> select_old_backups(std::vector<std::string> names);

// The reason as it goes into a name: ASCII letters and digits only, lower case, at most 16,
// "auto" when none is left.
std::string clean_backup_reason(std::string_view reason);

struct BackupEntry {
    std::string name;
    std::string path;
    std::uint64_t bytes = 0;
};
// The backups of the folder, newest first. Creates nothing.
std::vector<BackupEntry> list_backups(const std::filesystem::path& folder);

// Copies the settings file into the backups folder unless it is missing or the newest backup holds
// the same bytes, then prunes the folder to five backups, never the one just written. A copy
// that could not be written whole is removed again. Failure: "settingsBackup.error.backup", with a
// warning logged.
KeyResult<void> backup_config(const std::filesystem::path& config_path, std::string_view reason,
                              std::int64_t unix_seconds);

}  // namespace zv::core
