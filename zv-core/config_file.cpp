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

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "zv-core/config.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::core {

namespace fs = std::filesystem;

namespace {

// A settings file larger than this is not read into memory; it is treated as damaged.
constexpr std::uint64_t kMaxConfigFileBytes = 64ull * 1024 * 1024;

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

// Writes all of `text` to a new file at `path` and flushes it to the disk.
std::error_code write_flushed(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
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
    bool too_large = false;
};

FileRead read_whole_file(const fs::path& path) {
    FileRead out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.error = last_error();
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) {
        ::close(fd);
        out.too_large = true;
        return out;
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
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
    ::close(fd);
    return out;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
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

    fs::path temp =
        config_temp_path(path, static_cast<long>(::getpid()), r.temp_counter.fetch_add(1));
    if (const auto ec = write_flushed(temp, text)) {
        ::unlink(temp.c_str());
        return fail(CoreError::io_error(ec));
    }
    return PendingConfigSave(path, std::move(temp), generation);
}

}  // namespace config_detail

Status write_config(const fs::path& path, const Config& config) {
    auto pending = config_detail::prepare_config_save(path, config);
    if (!pending) return fail(std::move(pending).error());
    return pending->commit();
}

Config load_config(const fs::path& path) {
    FileRead read = read_whole_file(path);
    std::string problem;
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
    const fs::path backup = config_corrupt_path(path);
    if (::rename(path.c_str(), backup.c_str()) != 0) keep_file_for_the_run(path);
    return default_config();
}

}  // namespace zv::core
