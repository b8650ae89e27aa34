/*
 * Appends log records to one file, a line each, behind process-wide functions that any thread may
 * call. log_record loads g_logger and hands the record to Logger::write, which formats the line,
 * takes the lock, checks that the open file still sits at its path, reopens it if needed and then
 * writes. The device and inode numbers taken at opening are what that check compares. Until
 * init_logger has published a logger, records are dropped. init_logger also installs a terminate
 * hook, which logs through log_panic and then passes control to the handler that was there before.
 */
#include "zv-core/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "zv-core/log_targets.h"

namespace zv::core {

namespace {

// Padding of the level word: "WARN" and "INFO" get one blank, so every target starts in line.
constexpr std::size_t kLevelWidth = 5;

// Decides which caller builds the logger, while g_logger is set only once that logger is complete;
// records arriving in between are dropped.
std::atomic<bool> g_install_started{false};
std::atomic<Logger*> g_logger{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() noexcept {
    // A failure inside the hook itself goes straight on to the previous handling.
    static std::atomic<bool> entered{false};
    // exchange returns the old value, so the first entry logs and a nested or concurrent one skips
    // straight to the previous handler.
    if (!entered.exchange(true)) {
        try {
            // In a terminate handler this is null when no exception is active, for instance after
            // a joinable std::thread was destroyed.
            if (auto error = std::current_exception()) {
                log_panic("uncaught exception", exception_message(error));
            } else {
                log_panic("std::terminate", "terminate called without an active exception");
            }
        } catch (...) {
        }
    }
    if (g_previous_terminate) g_previous_terminate();
    // A terminate handler must not return, so this covers both a missing previous handler and one
    // that comes back.
    std::abort();
}

}  // namespace

std::string_view log_level_word(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Trace:
            return "TRACE";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "TRACE";
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // A negative count would wrap to a huge number in the unsigned type, hence the clamp.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The message goes in as given, so callers pass outside text through escape_log_text first. Time
// 1700000000000, Info, target "zv_qr::scan" and message "ok" give "1700000000000 INFO
// [zv_qr::scan] ok" and a line feed.
std::string format_log_line(std::uint64_t unix_ms, LogLevel level, std::string_view target,
                            std::string_view message) {
    const std::string time = std::to_string(unix_ms);
    const std::string_view word = log_level_word(level);
    std::string line;
    // The 6 counts the fixed characters: one blank, " [", "] " and the line feed.
    line.reserve(time.size() + kLevelWidth + target.size() + message.size() + 6);
    line += time;
    line += ' ';
    line += word;
    line.append(kLevelWidth > word.size() ? kLevelWidth - word.size() : 0, ' ');
    line += " [";
    line += target;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

// Backslashes pass through unchanged, so the result is meant for reading and cannot be reliably
// turned back.
std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
LogFile::LogFile(LogFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_dev(other.m_dev), m_ino(other.m_ino) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_dev = other.m_dev;
        m_ino = other.m_ino;
    }
    return *this;
}

LogFile::~LogFile() {
    if (m_fd >= 0) ::close(m_fd);
}

// The system may take part of a line: if 60 of 100 bytes go out, the next round sends the other
// 40. A result of 0 counts as failure, since retrying could loop forever.
bool LogFile::write_all(std::string_view line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool LogFile::still_at(const std::filesystem::path& path) const {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link put in the log's place counts as a
    // different file.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return st.st_dev == m_dev && st.st_ino == m_ino;
}

std::optional<LogFile> open_log_file(const std::filesystem::path& path, int* error) {
    auto failed = [error](int code) -> std::optional<LogFile> {
        if (error) *error = code;
        return std::nullopt;
    };
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) return failed(ELOOP);
    if (exists && !S_ISREG(st.st_mode)) return failed(EINVAL);
    if (exists && static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes) {
        std::filesystem::path rotated = path;
        rotated.replace_extension(std::string(kRotatedLogExtension));
        // A failed rename only means the log keeps growing in place.
        (void)::rename(path.c_str(), rotated.c_str());
    }
    // Without blocking, so that a FIFO in the log's place cannot stop the program.
    const int fd = ::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return failed(errno);
    // The path may have changed since lstat, so type, device and inode are taken from the file
    // actually opened.
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        return failed(code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(EINVAL);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return LogFile(fd, st.st_dev, st.st_ino);
}

Logger::Logger(std::filesystem::path path, WallClock clock, Complaint complaint)
    : m_path(std::move(path)), m_clock(std::move(clock)), m_complaint(std::move(complaint)) {
    // No lock is needed here, as no other thread can reach the object yet.
    open_file();
}

void Logger::open_file() {
    int error = 0;
    m_file = open_log_file(m_path, &error);
    // m_complained is never reset, so one Logger complains at most once, even if the file opens
    // later and fails again.
    if (m_file || m_complained) return;
    m_complained = true;
    const std::string reason = error == EINVAL  ? std::string("not a regular file")
                               : error == ELOOP ? std::string("it is a symbolic link")
                                                : std::system_category().message(error);
    const std::string text =
        fmt::format("zarvelle: the log {} cannot be written ({}); this run is not logged\n",
                    m_path.string(), reason);
    if (m_complaint) {
        // When write reopens the file this runs with m_lock held, so a complaint callback must not
        // log to the same Logger: it would lock the mutex twice.
        m_complaint(text);
    } else {
        (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
}

void Logger::write(LogLevel level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::string line;
    try {
        // Formatting happens before the lock to keep it short; two threads' lines can therefore
        // land slightly out of time order.
        const auto now = m_clock ? m_clock() : std::chrono::system_clock::now();
        line = format_log_line(unix_millis(now), level, target, message);
    } catch (...) {
        return;
    }
    std::lock_guard guard(m_lock);
    // A file deleted or moved away under us would swallow every later line; start a new one.
    if (m_file && !m_file->still_at(m_path)) m_file.reset();
    if (!m_file) {
        open_file();
        if (!m_file) return;
    }
    // Dropping the file makes the next record open it afresh. The part of the line already written
    // stays.
    if (!m_file->write_all(line)) m_file.reset();
}

void Logger::flush() { std::lock_guard guard(m_lock); }

bool Logger::has_file() const {
    std::lock_guard guard(m_lock);
    return m_file.has_value();
}

void init_logger(const std::filesystem::path& folder) {
    if (g_install_started.exchange(true)) return;
    // A folder that cannot be created shows up as a failed open in the Logger constructor, which
    // complains there.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto* logger = new Logger(folder / kLogFileName);  // lives as long as the process
    Logger* expected = nullptr;
    // Publishes the finished object; a thread that reads the pointer with acquire also sees
    // everything the constructor wrote.
    if (!g_logger.compare_exchange_strong(expected, logger)) delete logger;
    g_previous_terminate = std::set_terminate(on_terminate);
}

bool log_enabled(LogLevel level) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
        logger->write(level, target, message);
    }
}

void log_flush() {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

void log_panic(std::string_view location, std::string_view message) {
    // Spares building the text when no logger is installed.
    if (!log_enabled(LogLevel::Error)) return;
    std::string description;
    description.reserve(location.size() + message.size() + 1);
    description += location;
    description += '\n';
    description += message;
    // The line feed between the two parts is escaped too: "std::terminate" and "boom" become
    // "panic: std::terminate\nboom" on one line, with a literal backslash and n.
    log_record(LogLevel::Error, log_target::kCoreLogger, "panic: " + escape_log_text(description));
}

std::string guard_location(std::string_view where, const std::source_location& site) {
    return fmt::format("{} at {}:{}:{}", where, site.file_name(), site.line(), site.column());
}

std::string exception_message(const std::exception_ptr& error) {
    if (!error) return "no exception";
    // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by the
    // handlers.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        // Building a std::string from a null pointer is undefined, so a thrown null gives an empty
        // text.
        return s ? s : "";
    } catch (...) {
        return "exception of unknown type";
    }
}

}  // namespace zv::core
