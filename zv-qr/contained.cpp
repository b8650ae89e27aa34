#include "zv-qr/contained.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::qr {
namespace {

constexpr char kOk = 'O';
constexpr char kThrew = 'E';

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

[[noreturn]] void child_main(int fd, const std::function<std::string()>& work) {
    std::string answer;
    char tag = kOk;
    try {
        answer = work();
    } catch (const std::exception& e) {
        tag = kThrew;
        answer = e.what();
    } catch (...) {
        tag = kThrew;
        answer = "unknown exception";
    }
    const std::uint64_t len = answer.size();
    char header[9];
    header[0] = tag;
    std::memcpy(header + 1, &len, 8);
    const bool sent =
        write_all(fd, header, sizeof header) && write_all(fd, answer.data(), answer.size());
    ::_exit(sent ? 0 : 3);
}

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

}  // namespace

std::optional<std::string> run_contained(std::string_view what,
                                         const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        core::log_error(core::log_target::kQrScan, "{}: pipe: {}", what, std::strerror(errno));
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        core::log_error(core::log_target::kQrScan, "{}: fork: {}", what, std::strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        child_main(fds[1], work);
    }
    ::close(fds[1]);

    std::string received;
    bool timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() + kContainedDeadline;
    char buf[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timed_out = true;
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // With SIGCHLD ignored the child is reaped by the system and only its answer tells.
    const bool reaped_elsewhere = waited < 0 && errno == ECHILD;
    const bool exited_cleanly = reaped_elsewhere || (WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::uint64_t len = 0;
    const bool framed = received.size() >= 9 &&
                        (std::memcpy(&len, received.data() + 1, 8), received.size() - 9 == len);
    if (timed_out) {
        core::log_error(core::log_target::kQrScan, "{}: no answer within {} s", what,
                        kContainedDeadline.count());
        return std::nullopt;
    }
    if (!exited_cleanly || !framed) {
        core::log_error(
            core::log_target::kQrScan, "{}: failed ({})", what,
            reaped_elsewhere ? std::string("no complete answer") : describe_status(status));
        return std::nullopt;
    }
    if (received[0] != kOk) {
        core::log_error(core::log_target::kQrScan, "{}: {}", what, received.substr(9));
        return std::nullopt;
    }
    return received.substr(9);
}

}  // namespace zv::qr
