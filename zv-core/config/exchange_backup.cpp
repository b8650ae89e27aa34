/*
 * Keeps dated copies of the settings file in a "backups" folder beside it. backup_config reads the
 * file once, skips the copy when the backup whose name sorts last has the same bytes, writes a new
 * file under a free name and then removes surplus old ones. Date and time have fixed widths at the
 * front of the name, so sorting names as text orders them by second, and no index is stored.
 * is_backup_name decides what counts as a backup, which keeps other files in the folder from being
 * listed or removed. Failures are logged in detail, while the caller gets only a message key.
 */
#include "zv-core/config/exchange_backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "zv-core/civil_time.h"
#include "zv-core/error.h"
#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupKey = "settingsBackup.error.backup";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string errno_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// The settings read for a backup: as large as the settings reader takes them, at most.
constexpr std::uint64_t kMaxBackedUpBytes = 64ull * 1024 * 1024;

// A failure of the backup's file work: the system's text, as the log keeps it.
std::unexpected<CoreError> system_failure(int code) {
    return fail(CoreError::other(errno_text(code)));
}

// The whole file, or none when it does not exist; the system's error text otherwise.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
    // The result has two layers: an error when reading failed, and an empty optional when there is
    // no file. Callers have to test both before using the bytes.
    auto bytes = read_regular_file(path, {.max_bytes = kMaxBackedUpBytes});
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    switch (bytes.error()) {
        case FileReadRefusal::Missing:
            // Only ENOENT means there is no file yet. errno is read straight after the call,
            // before anything else can change it.
            if (errno == ENOENT) return std::optional<std::string>();
            return system_failure(errno);
        case FileReadRefusal::TooLarge:
            return system_failure(EFBIG);
        case FileReadRefusal::Io:
            return system_failure(EIO);
        default:
            return system_failure(EINVAL);
    }
}

// Taken is kept apart from an error so that the caller can try the next name.
enum class Created : std::uint8_t { Written, Taken };

// Creates the file only when the name is free and writes all bytes to the disk. A file that could
// not be written whole is removed, so it never counts as the newest backup.
Result<Created> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the check for a free name and the creation one step, so an existing file is
    // never overwritten; a link under that name also counts as taken. Mode 0600 limits access to
    // the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return Created::Taken;
        return system_failure(errno);
    }
    std::size_t done = 0;
    int failure = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked. If it takes 4 of 10, the next round continues
        // at offset 4; an interrupted call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // The descriptor is closed on each path, but a close error is kept only when nothing failed
    // earlier, so the first cause is the one reported.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(path.c_str());
        return system_failure(failure);
    }
    return Created::Written;
}

std::string backup_base_name(std::int64_t unix_seconds, std::string_view reason) {
    const CivilTime t = civil_time_from_unix_ms(std::max<std::int64_t>(unix_seconds, 0) * 1000);
    // For moment 0 and reason "import" this gives "config-19700101-000000-import"; the caller adds
    // ".json" and, when needed, a number.
    return fmt::format("config-{:04}{:02}{:02}-{:02}{:02}{:02}-{}", t.date.year, t.date.month,
                       t.date.day, t.hour, t.minute, t.second, reason);
}

KeyFailure backup_failed(std::string_view reason, const CoreError& error) {
    log_warn(log_target::kAppSettingsBackup, "settings backup ({}): {}", reason,
             format_core_error(error));
    return fail_key(kBackupKey);
}

}  // namespace

fs::path backups_dir(const fs::path& config_path) {
    fs::path parent = config_path.parent_path();
    // A bare file name has no parent path; "." then places the backups in the working directory.
    if (parent.empty()) parent = ".";
    return parent / "backups";
}

bool is_backup_name(std::string_view name) {
    constexpr std::string_view kPrefix = "config-";
    constexpr std::string_view kSuffix = ".json";
    // 29 is the shortest possible name: 7 for the prefix, 8 date digits, a hyphen, 6 time digits,
    // a hyphen, one reason character and 5 for the suffix. The test also keeps the fixed indexes
    // below in range.
    if (name.size() < 29 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (std::size_t i = 7; i <= 14; ++i)
        if (!is_digit(name[i])) return false;
    if (name[15] != '-') return false;
    for (std::size_t i = 16; i <= 21; ++i)
        if (!is_digit(name[i])) return false;
    if (name[22] != '-') return false;
    // The reason starts at 23 and ends before the suffix. Hyphens are allowed in it because a
    // numbered name such as "config-19700101-000000-auto-2.json" has "auto-2" here.
    const std::string_view reason = name.substr(23, name.size() - 23 - kSuffix.size());
    if (reason.empty()) return false;
    return std::all_of(reason.begin(), reason.end(),
                       [](char c) { return is_alnum(c) || c == '-'; });
}

std::vector<std::string> list_backup_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened, or does not exist yet, gives an empty list and not an error.
    if (ec) return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Errors of a single entry have their own code, so one unreadable entry is skipped without
        // ending the walk.
        std::error_code entry_ec;
        // Judged by the entry itself: a link is never a backup, whatever it points to.
        const fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec || status.type() != fs::file_type::regular) continue;
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || !is_backup_name(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> select_old_backups(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) { return !is_backup_name(n); });
    std::sort(names.begin(), names.end());
    if (names.size() <= kKeptSettingsBackups) return {};
    // After the ascending sort the oldest names stand in front, so cutting the tail leaves exactly
    // those to remove: with two more than the limit, the two oldest remain.
    names.resize(names.size() - kKeptSettingsBackups);
    return names;
}

std::string clean_backup_reason(std::string_view reason) {
    std::string out;
    for (char c : reason) {
        if (out.size() >= kMaxBackupReasonChars) break;
        // Hyphens and path separators are dropped along with everything else that is not an ASCII
        // letter or digit, so "A-b" becomes "ab" and the reason cannot lead out of the folder.
        if (!is_alnum(c)) continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // A name with an empty reason would fail is_backup_name, so a fallback word is used.
    if (out.empty()) out = "auto";
    return out;
}

std::vector<BackupEntry> list_backups(const fs::path& folder) {
    std::vector<std::string> names = list_backup_names(folder);
    std::sort(names.begin(), names.end());
    std::reverse(names.begin(), names.end());
    std::vector<BackupEntry> out;
    out.reserve(names.size());
    for (std::string& name : names) {
        const fs::path path = folder / name;
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        // path was built from name before name is moved away. A size that cannot be read is shown
        // as 0 and the entry stays listed.
        out.push_back({std::move(name), path.string(), ec ? 0 : static_cast<std::uint64_t>(size)});
    }
    return out;
}

KeyResult<void> backup_config(const fs::path& config_path, std::string_view reason,
                              std::int64_t unix_seconds) {
    auto current = read_whole(config_path);
    if (!current) return backup_failed(reason, current.error());
    if (!*current) return {};  // nothing to back up yet
    const std::string& bytes = **current;

    const fs::path folder = backups_dir(config_path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return backup_failed(reason, CoreError::other(ec.message()));

    std::vector<std::string> names = list_backup_names(folder);
    std::sort(names.begin(), names.end());
    if (!names.empty()) {
        const auto newest = read_whole(folder / names.back());
        // An unreadable last backup does not stop the work; it just cannot prove the copy
        // needless, so a new one is written.
        if (newest && *newest && **newest == bytes) return {};
    }

    const std::string base = backup_base_name(unix_seconds, clean_backup_reason(reason));
    std::optional<std::string> written;
    // The plain name is tried first, then "-1", "-2" and so on up to kBackupNameSuffixes. This
    // separates copies made in the same second for the same reason.
    for (int n = 0; n <= kBackupNameSuffixes && !written; ++n) {
        std::string name = n == 0 ? base + ".json" : fmt::format("{}-{}.json", base, n);
        auto created = write_new_file(folder / name, bytes);
        if (!created) return backup_failed(reason, created.error());
        if (*created == Created::Written) written = std::move(name);
    }
    if (!written) return backup_failed(reason, CoreError::other("backup name"));

    // The copy just made stays even when a clock set back sorts it before older ones.
    std::vector<std::string> others = list_backup_names(folder);
    // The new file is taken out of the list and one place is reserved for it below, so the limit
    // counts it along with the kept older ones.
    std::erase(others, *written);
    std::sort(others.begin(), others.end());
    if (others.size() > kKeptSettingsBackups - 1) {
        others.resize(others.size() - (kKeptSettingsBackups - 1));
        for (const std::string& old : others) {
            std::error_code gone;
            fs::remove(folder / old, gone);  // one that cannot go is passed over
        }
    }
    return {};
}

}  // namespace zv::core
