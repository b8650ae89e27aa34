#include "zv-qr/contained.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

extern char** environ;

namespace zv::qr {
namespace {

using Clock = std::chrono::steady_clock;

// A request: magic, option bits, width, height (4 bytes each, this machine's order), then the
// plane. An answer: magic, code count, then per code its format, top, left, bottom, right (floats),
// length and bytes.
constexpr std::uint32_t kRequestMagic = 0x5243565a;  // "ZVCR"
constexpr std::uint32_t kAnswerMagic = 0x4143565a;   // "ZVCA"
constexpr std::uint32_t kWantQr = 1, kWantBarcodes = 2, kBarcodeTryHarder = 4;
// Nothing the helper sends can be larger than this; a bigger length is garbage.
constexpr std::uint32_t kMaxAnswerCodes = 100'000;
constexpr std::uint32_t kMaxCodeBytes = 1 << 20;
// The helper refuses planes above the scan's own pixel cap.
constexpr std::uint64_t kMaxRequestPixels = 40'000'000;

void put_u32(std::string& out, std::uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// Whether the helper still works on a request: a stopped helper (a job-control or tracing stop)
// or one that sleeps without using the processor for kReaderStallLimit is no longer answering,
// however far its deadline is. One busy reading a large plane runs, or waits for the disk, and is
// left alone.
class HelperWatch {
public:
    explicit HelperWatch(pid_t pid) : m_pid(pid), m_progress(Clock::now()) {}

    bool stalled() {
        const auto sample = read_sample();
        const auto now = Clock::now();
        if (!sample) return false;  // gone: its closed socket says so
        if (sample->cpu != m_cpu || sample->state == 'R' || sample->state == 'D') {
            m_cpu = sample->cpu;
            m_progress = now;
            return false;
        }
        const auto idle = now - m_progress;
        if (sample->state == 'T' || sample->state == 't') return idle >= kReaderStopNotice;
        return idle >= kReaderStallLimit;
    }

private:
    struct Sample {
        char state = '?';
        unsigned long long cpu = 0;  // user and system clock ticks
    };

    std::optional<Sample> read_sample() const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(m_pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) return std::nullopt;
        buf[n] = '\0';
        // "pid (comm) state ppid ..."; the name may hold anything, so fields start after the last
        // ')'.
        const char* rest = std::strrchr(buf, ')');
        if (rest == nullptr) return std::nullopt;
        Sample s;
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(rest + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &s.state,
                        &utime, &stime) != 3)
            return std::nullopt;
        s.cpu = utime + stime;
        return s;
    }

    pid_t m_pid;
    unsigned long long m_cpu = ~0ull;
    Clock::time_point m_progress;
};

// How often a waiting request looks at the helper.
constexpr std::chrono::milliseconds kWatchSlice{250};

enum class Stop : std::uint8_t { None, Deadline, Stalled };

// Moves `len` bytes through the non-blocking socket in the direction `events` asks for, waiting
// no later than `deadline` and only while the helper is not stalled. False on a closed peer, an
// error, the deadline or a stalled helper (`stop` says which of the last two).
bool transfer(int fd, short events, char* data, std::size_t len, Clock::time_point deadline,
              HelperWatch& watch, Stop& stop) {
    while (len > 0) {
        const ssize_t n =
            events == POLLOUT ? ::send(fd, data, len, MSG_NOSIGNAL) : ::recv(fd, data, len, 0);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            stop = Stop::Deadline;
            return false;
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kWatchSlice).count()));
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && watch.stalled()) {
            stop = Stop::Stalled;
            return false;
        }
    }
    return true;
}

// Blocking reads and writes on the helper's side.
bool read_exact(int fd, char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::read(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Waits until the helper has ended or the deadline has passed; true, with its status, once it
// has ended and is reaped.
bool wait_for_exit(pid_t pid, Clock::time_point deadline, int& status) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30))) <
                   0 &&
               errno == EINTR) {
        }
        ::close(pidfd);
    }
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, WNOHANG);
    } while (waited < 0 && errno == EINTR);
    return waited == pid;
}

}  // namespace

std::string reader_helper_beside_program() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string(kReaderHelperName);
    return (exe.parent_path() / kReaderHelperName).string();
}

CodeReader::CodeReader(std::string helper_path, std::chrono::milliseconds deadline)
    : m_path(std::move(helper_path)), m_deadline(deadline) {}

CodeReader::~CodeReader() {
    std::lock_guard lock(m_mutex);
    stop_locked();
}

int CodeReader::starts() const {
    std::lock_guard lock(m_mutex);
    return m_starts;
}

bool CodeReader::start_locked() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        core::log_error(core::log_target::kQrScan, "code reader: socketpair: {}",
                        std::strerror(errno));
        return false;
    }
    // The helper gets its end as standard input and output; everything else of ours stays
    // closed to it (close-on-exec), and it starts with default signal handling.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(m_path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, m_path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        core::log_error(core::log_target::kQrScan, "code reader: cannot start {}: {}", m_path,
                        std::strerror(rc));
        ::close(fds[0]);
        return false;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    m_fd = fds[0];
    ++m_starts;
    return true;
}

void CodeReader::stop_locked() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
}

std::expected<std::vector<RawCode>, CodeReader::Failure> CodeReader::read(
    std::string_view what, const std::uint8_t* plane, std::uint32_t width, std::uint32_t height,
    const ReadOptions& options) {
    std::lock_guard lock(m_mutex);
    if (m_pid <= 0 && !start_locked()) return std::unexpected(Failure::NotStarted);
    const auto deadline = Clock::now() + m_deadline;

    std::string head;
    put_u32(head, kRequestMagic);
    put_u32(head, (options.qr ? kWantQr : 0) | (options.barcodes ? kWantBarcodes : 0) |
                      (options.barcode_try_harder ? kBarcodeTryHarder : 0));
    put_u32(head, width);
    put_u32(head, height);
    HelperWatch watch(m_pid);
    Stop stop = Stop::None;
    bool ok = transfer(m_fd, POLLOUT, head.data(), head.size(), deadline, watch, stop) &&
              transfer(m_fd, POLLOUT, const_cast<char*>(reinterpret_cast<const char*>(plane)),
                       std::size_t{width} * height, deadline, watch, stop);

    std::vector<RawCode> codes;
    std::uint32_t magic = 0, count = 0;
    ok = ok && transfer(m_fd, POLLIN, reinterpret_cast<char*>(&magic), 4, deadline, watch, stop) &&
         transfer(m_fd, POLLIN, reinterpret_cast<char*>(&count), 4, deadline, watch, stop) &&
         magic == kAnswerMagic && count <= kMaxAnswerCodes;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
        RawCode code;
        std::int32_t format = 0;
        std::uint32_t len = 0;
        ok =
            transfer(m_fd, POLLIN, reinterpret_cast<char*>(&format), 4, deadline, watch, stop) &&
            transfer(m_fd, POLLIN, reinterpret_cast<char*>(&code.top), 4, deadline, watch, stop) &&
            transfer(m_fd, POLLIN, reinterpret_cast<char*>(&code.left), 4, deadline, watch, stop) &&
            transfer(m_fd, POLLIN, reinterpret_cast<char*>(&code.bottom), 4, deadline, watch,
                     stop) &&
            transfer(m_fd, POLLIN, reinterpret_cast<char*>(&code.right), 4, deadline, watch,
                     stop) &&
            transfer(m_fd, POLLIN, reinterpret_cast<char*>(&len), 4, deadline, watch, stop) &&
            len <= kMaxCodeBytes;
        if (!ok) break;
        code.format = format;
        code.bytes.resize(len);
        ok = transfer(m_fd, POLLIN, code.bytes.data(), len, deadline, watch, stop);
        codes.push_back(std::move(code));
    }
    if (ok) return codes;

    if (stop == Stop::Deadline) {
        core::log_error(core::log_target::kQrScan, "{}: no answer within {} ms", what,
                        m_deadline.count());
    } else if (stop == Stop::Stalled) {
        core::log_error(core::log_target::kQrScan, "{}: reader stopped answering", what);
    } else {
        // The helper died (or garbled its answer): say how, then start afresh next time. A
        // helper that is still running after all is stopped below.
        ::close(m_fd);
        m_fd = -1;
        int status = 0;
        if (wait_for_exit(m_pid, deadline, status)) {
            core::log_error(core::log_target::kQrScan, "{}: reader failed ({})", what,
                            describe_status(status));
            m_pid = -1;
        } else {
            core::log_error(core::log_target::kQrScan, "{}: reader failed (no complete answer)",
                            what);
        }
    }
    stop_locked();
    return std::unexpected(stop == Stop::None ? Failure::Crashed : Failure::TimedOut);
}

int serve_code_reader(int fd, const PlaneReader& read) {
    // An abort of the reader library is expected and handled by the program: no core file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::vector<std::uint8_t> plane;
    while (true) {
        std::uint32_t head[4];
        if (!read_exact(fd, reinterpret_cast<char*>(head), sizeof head)) return 0;
        const auto [magic, flags, width, height] = head;
        if (magic != kRequestMagic || std::uint64_t{width} * height > kMaxRequestPixels ||
            width == 0 || height == 0)
            return 2;
        plane.resize(std::size_t{width} * height);
        if (!read_exact(fd, reinterpret_cast<char*>(plane.data()), plane.size())) return 0;
        ReadOptions options;
        options.qr = (flags & kWantQr) != 0;
        options.barcodes = (flags & kWantBarcodes) != 0;
        options.barcode_try_harder = (flags & kBarcodeTryHarder) != 0;
        std::vector<RawCode> codes;
        try {
            codes = read(plane.data(), width, height, options);
        } catch (const std::exception& e) {
            // The program sees a failed request, logs it and starts another helper.
            std::fprintf(stderr, "zv-code-reader: %s\n", e.what());
            return 4;
        } catch (...) {
            std::fprintf(stderr, "zv-code-reader: unknown exception\n");
            return 4;
        }
        std::string out;
        put_u32(out, kAnswerMagic);
        put_u32(out, static_cast<std::uint32_t>(codes.size()));
        for (const RawCode& code : codes) {
            put_u32(out, static_cast<std::uint32_t>(code.format));
            out.append(reinterpret_cast<const char*>(&code.top), 4);
            out.append(reinterpret_cast<const char*>(&code.left), 4);
            out.append(reinterpret_cast<const char*>(&code.bottom), 4);
            out.append(reinterpret_cast<const char*>(&code.right), 4);
            put_u32(out, static_cast<std::uint32_t>(code.bytes.size()));
            out += code.bytes;
        }
        if (!write_all(fd, out.data(), out.size())) return 0;
    }
}

}  // namespace zv::qr
