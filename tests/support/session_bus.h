/*
 * Runs a message bus daemon as a child process for as long as one object lives. Construction does
 * all the work in order: make a temporary folder, write the configuration there, fork the daemon,
 * then block until it reports its address through a pipe. A step that fails stores its reason and
 * returns early, leaving the object constructed but unusable, so ok() has to be checked before
 * address() is used. Teardown ends the child first and removes its folder afterwards.
 */
#pragma once
// A private D-Bus session bus for the tests that talk to desktop services: Debian's dbus-daemon,
// started by the constructor with its own configuration (a listening socket in a private folder)
// and ended by the destructor. When dbus-daemon is missing or does not start, `error()` says why;
// tests fail on it (ASSERT_SESSION_BUS) rather than skip.
//
//     zv::test::SessionBus bus;
//     ASSERT_SESSION_BUS(bus);
//     setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_output.h"

namespace zv::test {

class SessionBus {
public:
    SessionBus() { start(); }
    ~SessionBus() { stop(); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Both halves are needed: the pid stays -1 when a step before or at the fork fails, while the
    // error also covers a daemon that was forked but reported no address.
    bool ok() const { return m_pid > 0 && m_error.empty(); }
    const std::string& error() const { return m_error; }
    // The address clients connect to, as DBUS_SESSION_BUS_ADDRESS spells it.
    const std::string& address() const { return m_address; }

    void stop() {
        end_child(m_pid);
        // The path is empty when start() failed before creating the folder, and again after a
        // first stop(), so a repeated call removes nothing. The error_code overload keeps a failed
        // removal from throwing out of the destructor.
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            m_dir.clear();
        }
    }

private:
    void start() {
        const char* daemon = "/usr/bin/dbus-daemon";
        if (::access(daemon, X_OK) != 0) {
            m_error =
                "dbus-daemon is not installed (Debian package dbus-daemon; scripts/setup "
                "installs it)";
            return;
        }
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zvtest-bus-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            m_error = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        m_dir = tmpl;
        const std::filesystem::path config = m_dir / "session.conf";
        {
            // The inner scope closes the stream, so the configuration is on disk before the daemon
            // is started.
            std::ofstream f(config);
            f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                 "1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n"
                 "  <type>session</type>\n"
                 "  <listen>unix:dir="
              << m_dir.string()
              << "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n";
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            m_error = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        // With --nofork the daemon stays the direct child, so m_pid is its own pid. The 3 must
        // match the descriptor the child sets up before exec.
        std::vector<std::string> args = {daemon, "--config-file=" + config.string(), "--nofork",
                                         "--nopidfile", "--print-address=3"};
        // Holds pointers into the strings of args, which must not change until exec. Building it
        // before the fork leaves only plain system calls for the child.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            m_error = std::string("fork: ") + std::strerror(errno);
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid == 0) {
            ::dup2(fds[1], 3);
            const int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
            }
            ::setpgid(0, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        m_pid = pid;
        ::close(fds[1]);
        // The daemon prints its address once it listens.
        const std::string got = read_first_line(fds[0], std::chrono::seconds(30));
        ::close(fds[0]);
        // The newline proves that the whole address arrived; empty or cut-off text counts as a
        // failed start.
        if (got.find('\n') == std::string::npos) {
            m_error = "dbus-daemon did not start";
            stop();
            return;
        }
        m_address = got.substr(0, got.find('\n'));
    }

    pid_t m_pid = -1;
    std::filesystem::path m_dir;
    std::string m_address;
    std::string m_error;
};

#define ASSERT_SESSION_BUS(b) ASSERT_TRUE((b).ok()) << (b).error()

}  // namespace zv::test
