#pragma once
// The program's one plain-text log, "zarvelle.log", and the level-based facade every part of the
// program logs through. One line per record:
//
//     <unix ms> <LEVEL padded to 5> [<target>] <message>\n
//
// Records below info are dropped. The file is moved aside to "zarvelle.log.1" when it is found
// larger than 2 MiB on opening. A failure to log never reaches the caller: the line is lost and
// the next record tries to open the file again.

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace zv::core {

enum class LogLevel : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kLogFileName = "zarvelle.log";
// The rotated log takes this in place of the file's extension: zarvelle.log.1.
inline constexpr std::string_view kRotatedLogExtension = "log.1";
// A log strictly larger than this is moved aside when it is opened.
inline constexpr std::uint64_t kLogRotateBytes = 2 * 1024 * 1024;
inline constexpr LogLevel kLogLevelFilter = LogLevel::Info;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_word(LogLevel level);
// Milliseconds since 1970-01-01 00:00 UTC; 0 for an earlier time.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
// One complete log line, line feed included.
std::string format_log_line(std::uint64_t unix_ms, LogLevel level, std::string_view target,
                            std::string_view message);
// Outside text (paths, peer data, error texts) with CR and LF written as "\r" and "\n", so that a
// record that carries it stays one line and cannot pose as further records.
std::string escape_log_text(std::string_view text);

// An open log file, appending. Move-only; closes on destruction.
class LogFile {
public:
    LogFile(int fd, dev_t dev, ino_t ino) : m_fd(fd), m_dev(dev), m_ino(ino) {}
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Writes all of `line`; false when the system refused part of it.
    bool write_all(std::string_view line);
    // Whether `path` still names this file (not deleted, renamed away or replaced).
    bool still_at(const std::filesystem::path& path) const;

private:
    int m_fd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Opens the log for appending, creating it when missing; first moves a file larger than
// kLogRotateBytes to the rotated name, replacing an older rotated file. Only a regular file is
// taken, and a symbolic link at the path is never followed. None when the open fails; `error`
// then receives the reason's errno value.
std::optional<LogFile> open_log_file(const std::filesystem::path& path, int* error = nullptr);

// The sink behind the facade. init_logger installs one for the process; tests build their own.
class Logger {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    // Where the one complaint about a log that cannot be written goes; standard error when empty.
    using Complaint = std::function<void(const std::string& text)>;

    // Opens `path` at once; without a clock the system's wall clock is used. When the file cannot
    // be opened, the reason is told once through `complaint`, so a run is never silently unlogged.
    explicit Logger(std::filesystem::path path, WallClock clock = {}, Complaint complaint = {});

    bool enabled(LogLevel level) const { return level <= kLogLevelFilter; }
    // Writes one record as one line, under the lock; reopens the file when it is closed or no
    // longer at its path. Never fails the caller.
    void write(LogLevel level, std::string_view target, std::string_view message);
    // Every write goes straight to the file; this only waits for a write in progress.
    void flush();

    const std::filesystem::path& path() const { return m_path; }
    bool has_file() const;

private:
    void open_file();  // m_lock held, or in the constructor

    std::filesystem::path m_path;
    WallClock m_clock;
    Complaint m_complaint;
    bool m_complained = false;
    mutable std::mutex m_lock;  // serialises reopening and writing
    std::optional<LogFile> m_file;
};

// Installs the process-wide logger over `folder`/zarvelle.log, once per process; later calls, from
// any thread, change nothing. The folder is created when missing. Also installs the panic hook.
void init_logger(const std::filesystem::path& folder);

// The facade: records go to the installed logger; without one they are dropped.
bool log_enabled(LogLevel level);
void log_record(LogLevel level, std::string_view target, std::string_view message);
void log_flush();

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
    if (!log_enabled(level)) return;
    log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

// Logs an unexpected fatal failure at error level, target zv_core::logger, as "panic: {}" with the
// failure's description (its location, then on a new line its message), escaped to one line.
void log_panic(std::string_view location, std::string_view message);
// The location text of a guarded entry: "<where> at <file>:<line>:<column>".
std::string guard_location(std::string_view where, const std::source_location& site);
// The message of an escaped exception: its what() text, or a fixed text for other types.
std::string exception_message(const std::exception_ptr& error);

// Runs a thread's entry `fn`; an exception that escapes it is logged as a panic naming `where` and
// the guard's call site, and ends the entry instead of the process. True when `fn` returned.
template <typename Fn>
bool run_guarded(std::string_view where, Fn&& fn,
                 std::source_location site = std::source_location::current()) {
    try {
        std::invoke(std::forward<Fn>(fn));
        return true;
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind on
    } catch (...) {
        try {
            log_panic(guard_location(where, site), exception_message(std::current_exception()));
        } catch (...) {
            // Logging itself failed (out of memory); the entry still ends quietly.
        }
        return false;
    }
}

}  // namespace zv::core
