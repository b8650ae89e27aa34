#pragma once
// What a helper server the tests start (Xvfb, dbus-daemon) prints once it listens: everything
// read from its pipe up to the first line feed, or as much as came before the time limit; and
// the server's end.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace zv::test {

inline std::string read_first_line(int fd, std::chrono::seconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Ends the helper server `pid` (SIGTERM) and waits for it; `pid` is -1 afterwards. Nothing for a
// server that is not running (`pid` not above 0). A server that has not ended 10 s after the
// signal is killed: one that takes the signal at a bad moment can hang in its own handler
// (xfwm4 has been seen to deadlock so, quitting its main loop from inside the handler).
inline void end_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            ended = true;
        } else {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid = -1;
}

}  // namespace zv::test
