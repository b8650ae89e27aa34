// Saving "config.json" through a temporary file and loading it at start with its corruption
// recovery.
//
// Saves are serialised per settings file: each save takes a generation number when it is called,
// and its rename happens only while no later generation has already renamed its document over the
// file, so a slow save of an older document never replaces a newer one. A settings file that
// loading had to leave alone (unreadable, or corrupt and impossible to move aside) is kept for the
// rest of the run: saving over it would lose the user's data.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "zv-core/config/config.h"
#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::core {

namespace fs = std::filesystem;

namespace {

// A settings file larger than this is not read into memory; it is treated as damaged.
constexpr std::uint64_t kMaxConfigFileBytes = 64ull * 1024 * 1024;
// Temporary names tried for one save before it gives up.
constexpr int kTempNameAttempts = 16;

// Process-wide save bookkeeping.
struct SaveRegistry {
    std::atomic<std::uint64_t> temp_counter{0};  // the {n} of the temporary names
    std::atomic<std::uint64_t> generation{0};
    std::mutex lock;  // guards the two members below and every rename of a settings file
    std::map<std::string, std::uint64_t> renamed_generation;
    std::set<std::string> kept_files;
};

SaveRegistry& registry() {
    static SaveRegistry r;
    return r;
}

std::string path_key(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return (ec ? path : abs).lexically_normal().string();
}

void keep_file_for_the_run(const fs::path& path) {
    SaveRegistry& r = registry();
    std::lock_guard lock(r.lock);
    r.kept_files.insert(path_key(path));
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// A new settings file is the user's alone; a file that exists keeps the mode the user gave it
// (read-only included), so that rewriting it never widens who may read it.
constexpr mode_t kNewConfigMode = 0600;

mode_t mode_for_rewrite(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return kNewConfigMode;
}

// Writes all of `text` to a new file at `path` with `mode` and flushes it to the disk.
std::error_code write_flushed(const fs::path& path, std::string_view text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return last_error();
    // The process's umask may have narrowed the mode asked for; the mode kept is the file's own.
    if (::fchmod(fd, mode) != 0) {
        const auto ec = last_error();
        ::close(fd);
        return ec;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = last_error();
            ::close(fd);
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const auto ec = last_error();
        ::close(fd);
        return ec;
    }
    if (::close(fd) != 0) return last_error();
    return {};
}

// Makes a rename inside `folder` durable; a failure changes nothing the caller can act on.
void flush_folder(const fs::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

struct FileRead {
    std::string bytes;
    std::error_code error;
    std::string unusable;  // set for an entry that is not a regular file
    bool too_large = false;
};

FileRead read_whole_file(const fs::path& path) {
    FileRead out;
    // Opened without blocking: a FIFO or a device in the settings file's place must not hang the
    // start. Only a regular file is read, and never past the bound. A link the user made to keep
    // the settings elsewhere is read (saving refuses to replace it).
    auto file = open_regular_file(path, {.max_bytes = kMaxConfigFileBytes});
    if (!file) {
        switch (file.error()) {
            case FileReadRefusal::Missing:
                out.error = last_error();
                break;
            case FileReadRefusal::TooLarge:
                out.too_large = true;
                break;
            case FileReadRefusal::NotRegular: {
                std::error_code ec;
                out.unusable = fs::status(path, ec).type() == fs::file_type::directory
                                   ? std::make_error_code(std::errc::is_a_directory).message()
                                   : std::string("not a regular file");
                break;
            }
            default:
                out.error = std::make_error_code(std::errc::io_error);
                break;
        }
        return out;
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(file->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = last_error();
            break;
        }
        if (n == 0) break;
        if (out.bytes.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
            out.too_large = true;
            break;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether `name` is one of the writer's temporary names for the settings file `base`:
// "<base>.<pid>-<counter>.tmp", both numbers decimal.
bool is_config_temp_name(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.')
        return false;
    name.remove_prefix(base.size() + 1);
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return false;
    auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// When all the numbered backup names and the plain one are taken, the oldest backup goes, so the
// newest originals are the ones kept and a backup is never written over.
void drop_oldest_backup(const fs::path& path) {
    std::vector<fs::path> kept;
    for (int n = 0; n < kCorruptBackupSlots; ++n) {
        fs::path candidate = path;
        candidate.replace_extension(fmt::format("json.corrupt-{}", n));
        kept.push_back(std::move(candidate));
    }
    fs::path plain = path;
    plain.replace_extension("json.corrupt");
    kept.push_back(std::move(plain));
    std::optional<fs::path> oldest;
    struct timespec oldest_time {};
    for (const auto& candidate : kept) {
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!oldest || st.st_mtim.tv_sec < oldest_time.tv_sec ||
            (st.st_mtim.tv_sec == oldest_time.tv_sec && st.st_mtim.tv_nsec < oldest_time.tv_nsec)) {
            oldest = candidate;
            oldest_time = st.st_mtim;
        }
    }
    if (!oldest) return;
    if (::unlink(oldest->c_str()) != 0) return;
    log_warn(log_target::kCoreConfig,
             "all {} backup names of corrupt settings are taken; removed the oldest, {}",
             kCorruptBackupSlots + 1, escape_log_text(oldest->filename().string()));
}

}  // namespace

fs::path config_temp_path(const fs::path& path, long pid, std::uint64_t counter) {
    fs::path temp = path;
    temp.replace_extension(fmt::format("json.{}-{}.tmp", pid, counter));
    return temp;
}

fs::path config_corrupt_path(const fs::path& path) {
    for (int n = 0; n < kCorruptBackupSlots; ++n) {
        fs::path candidate = path;
        candidate.replace_extension(fmt::format("json.corrupt-{}", n));
        if (!entry_exists(candidate)) return candidate;
    }
    fs::path last = path;
    last.replace_extension("json.corrupt");
    return last;
}

namespace config_detail {

PendingConfigSave::PendingConfigSave(PendingConfigSave&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_temp(std::exchange(other.m_temp, {})),
      m_generation(other.m_generation) {}

PendingConfigSave::~PendingConfigSave() {
    if (!m_temp.empty()) ::unlink(m_temp.c_str());
}

Status PendingConfigSave::commit() {
    if (m_temp.empty()) return {};  // already renamed or dropped
    SaveRegistry& r = registry();
    {
        std::lock_guard lock(r.lock);
        std::uint64_t& renamed = r.renamed_generation[path_key(m_path)];
        if (renamed > m_generation) {
            // A document handed in later is already in place; this older one must not replace it.
            ::unlink(m_temp.c_str());
            m_temp.clear();
            return {};
        }
        if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
            const auto ec = last_error();
            ::unlink(m_temp.c_str());
            m_temp.clear();
            return fail(CoreError::io_error(ec));
        }
        m_temp.clear();
        renamed = m_generation;
    }
    flush_folder(m_path.parent_path());
    return {};
}

Result<PendingConfigSave> prepare_config_save(const fs::path& path, const Config& config) {
    SaveRegistry& r = registry();
    const std::uint64_t generation = r.generation.fetch_add(1) + 1;
    {
        std::lock_guard lock(r.lock);
        if (r.kept_files.contains(path_key(path))) {
            return fail(CoreError::config(
                "the settings file could not be used at start and is kept as it is"));
        }
    }

    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(CoreError::io_error(ec));
    }

    const std::string text = serialize_config(config, ConfigLayout::Pretty);

    const mode_t mode = mode_for_rewrite(path);
    // A name left by a killed run whose pid was ours is skipped, never written through.
    for (int attempt = 0;; ++attempt) {
        fs::path temp =
            config_temp_path(path, static_cast<long>(::getpid()), r.temp_counter.fetch_add(1));
        const auto ec = write_flushed(temp, text, mode);
        if (!ec) return PendingConfigSave(path, std::move(temp), generation);
        if (ec == std::errc::file_exists && attempt < kTempNameAttempts) continue;
        if (ec != std::errc::file_exists) ::unlink(temp.c_str());
        return fail(CoreError::io_error(ec));
    }
}

}  // namespace config_detail

Status write_config(const fs::path& path, const Config& config) {
    auto pending = config_detail::prepare_config_save(path, config);
    if (!pending) return fail(std::move(pending).error());
    return pending->commit();
}

std::size_t sweep_config_temps(const fs::path& path,
                               std::chrono::system_clock::time_point started) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string base = path.filename().string();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!is_config_temp_name(name, base)) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (written >= started) continue;  // possibly a save of this very run
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    if (removed > 0) {
        log_info(log_target::kCoreConfig, "removed {} unfinished settings save(s)", removed);
    }
    return removed;
}

Config load_config(const fs::path& path) {
    FileRead read = read_whole_file(path);
    std::string problem;
    if (!read.unusable.empty()) {
        log_warn(log_target::kCoreConfig, "config read error ({}); using defaults",
                 escape_log_text(read.unusable));
        keep_file_for_the_run(path);
        return default_config();
    }
    if (read.too_large) {
        problem = fmt::format("the file is larger than {} bytes", kMaxConfigFileBytes);
    } else if (read.error) {
        if (read.error == std::errc::no_such_file_or_directory) return default_config();
        log_warn(log_target::kCoreConfig, "config read error ({}); using defaults",
                 escape_log_text(read.error.message()));
        keep_file_for_the_run(path);
        return default_config();
    } else {
        auto parsed = parse_config(read.bytes);
        if (parsed) return normalize_config(std::move(parsed).value());
        problem = parsed.error().message;
    }

    log_warn(log_target::kCoreConfig, "config parse error ({}); backing up and using defaults",
             escape_log_text(problem));
    fs::path backup = config_corrupt_path(path);
    if (entry_exists(backup)) {
        drop_oldest_backup(path);
        backup = config_corrupt_path(path);
    }
    if (entry_exists(backup)) {
        // Nothing could be freed: the file stays where it is rather than replace a backup.
        keep_file_for_the_run(path);
        return default_config();
    }
    if (::rename(path.c_str(), backup.c_str()) != 0) keep_file_for_the_run(path);
    return default_config();
}

}  // namespace zv::core
