#pragma once
// A private X server for the tests that need a real display: Xvfb on a display number it picks
// itself (-displayfd), started by the constructor, which returns once the server accepts
// connections, and ended by the destructor. When Xvfb is missing or does not start, `error()`
// says why; tests fail on it (ASSERT_XVFB) rather than skip.
//
//     zv::test::Xvfb x({.width = 800, .height = 600});
//     ASSERT_XVFB(x);
//     setenv("DISPLAY", x.display().c_str(), 1);   // or x.env_prefix() + "xdotool ..."

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_output.h"

namespace zv::test {

struct XvfbOptions {
    int width = 1280;
    int height = 800;
    int depth = 24;
    std::vector<std::string> extra_args;  // further server arguments
};

class Xvfb {
public:
    explicit Xvfb(XvfbOptions options = {}) { start(options); }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return m_pid > 0 && m_error.empty(); }
    const std::string& error() const { return m_error; }
    // ":N", as DISPLAY spells it.
    const std::string& display() const { return m_display; }
    int number() const { return m_number; }
    // "DISPLAY=':N' " to put in front of a shell command.
    std::string env_prefix() const { return "DISPLAY='" + m_display + "' "; }
    // Ends the server now (the destructor does it otherwise).
    void stop() {
        if (m_pid <= 0) return;
        end_child(m_pid);
        std::error_code ec;
        std::filesystem::remove(m_log, ec);
    }

private:
    void start(const XvfbOptions& o) {
        const std::string xvfb = find_xvfb();
        if (xvfb.empty()) {
            m_error = "Xvfb is not installed (Debian package xvfb; scripts/setup installs it)";
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            m_error = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        char log_tmpl[] = "/tmp/zvtest-xvfb-XXXXXX";
        const int log_fd = ::mkstemp(log_tmpl);
        m_log = log_fd >= 0 ? log_tmpl : "";

        std::vector<std::string> args = {
            xvfb,
            "-displayfd",
            "3",
            "-screen",
            "0",
            std::to_string(o.width) + "x" + std::to_string(o.height) + "x" +
                std::to_string(o.depth),
            "-nolisten",
            "tcp",
            "-noreset",
        };
        args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid < 0) {
            m_error = std::string("fork: ") + std::strerror(errno);
            ::close(fds[0]);
            ::close(fds[1]);
            if (log_fd >= 0) ::close(log_fd);
            return;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(fds[1], 3);
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd >= 0) ::dup2(null_fd, 0);
            if (log_fd >= 0) {
                ::dup2(log_fd, 1);
                ::dup2(log_fd, 2);
            }
            ::setpgid(0, 0);
            // A test program that dies without its destructor takes the server with it (the
            // signal follows the thread that started the server: start it where it is used).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        m_pid = pid;
        ::close(fds[1]);
        if (log_fd >= 0) ::close(log_fd);

        // The server writes its display number once it listens.
        const std::string got = read_first_line(fds[0], std::chrono::seconds(30));
        ::close(fds[0]);
        if (got.find('\n') == std::string::npos) {
            m_error = "Xvfb did not start: " + read_log();
            stop();
            return;
        }
        m_number = std::atoi(got.c_str());
        m_display = ":" + std::to_string(m_number);
    }

    static std::string find_xvfb() {
        for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
            if (::access(p, X_OK) == 0) return p;
        return {};
    }

    std::string read_log() const {
        std::ifstream f(m_log);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }

    pid_t m_pid = -1;
    int m_number = -1;
    std::string m_display;
    std::string m_error;
    std::string m_log;
};

// Fails the test at once, saying why, when the server is not running.
#define ASSERT_XVFB(x) ASSERT_TRUE((x).ok()) << (x).error()

}  // namespace zv::test
