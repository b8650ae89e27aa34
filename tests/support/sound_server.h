#pragma once
// A PulseAudio server of the test's own: no default modules, a null output "zv_test" at 48 kHz
// (its monitor is the default input) and a socket in the given folder, which clients reach
// through PULSE_SERVER=address(). Ended by its process id when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_output.h"

namespace zv::test {

class SoundServer {
public:
    explicit SoundServer(const std::filesystem::path& dir) : m_socket(dir / "native") {
        for (const char* sub : {"run", "rt", "cfg"}) std::filesystem::create_directories(dir / sub);
        const std::vector<std::string> args = {
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--disable-shm=yes",
            "--use-pid-file=no",
            "--log-target=stderr",
            "-L",
            "module-native-protocol-unix socket=" + m_socket.string() + " auth-anonymous=1",
            "-L",
            "module-null-sink sink_name=zv_test rate=48000"};
        const std::vector<std::string> env = {
            "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
            "PULSE_RUNTIME_PATH=" + (dir / "rt").string(),
            "XDG_CONFIG_HOME=" + (dir / "cfg").string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const std::string log = (dir / "server.log").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvpe("pulseaudio", argv.data(), envp.data());
            ::_exit(127);
        }
        // The server makes its socket once it listens.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(m_socket) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(20));  // another process's start-up
        }
    }
    ~SoundServer() { end_child(m_pid); }
    bool ok() const { return m_pid > 0 && std::filesystem::exists(m_socket); }
    std::string address() const { return "unix:" + m_socket.string(); }

private:
    std::filesystem::path m_socket;
    pid_t m_pid = -1;
};

}  // namespace zv::test
