#pragma once
// Starting helper programs (the browser that shows a window, the desktop's dialog tool): argument
// vectors only, never a command line through a shell.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"

namespace zv::shell {

// What the child is handed as its environment: the caller's, or none (for a child started from
// a thread while the main one may still change the environment, as GTK does at its start).
enum class ChildEnvironment { inherited, empty };

struct ProcessOptions {
    std::filesystem::path cwd;  // empty: the caller's
    ChildEnvironment environment = ChildEnvironment::inherited;
    bool capture_stdout = false;    // read the child's standard output through a pipe
    bool quiet_stderr = false;      // send the child's error output to /dev/null
    bool stderr_to_stdout = false;  // with capture_stdout: the error output joins the same pipe
    bool own_process_group = true;  // so that the child and its helpers can be ended together
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, int stdout_fd) : m_pid(pid), m_stdout(stdout_fd) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // closes the pipe; does not wait or kill

    pid_t pid() const { return m_pid; }
    // Reads the whole standard output (when captured), up to `limit` bytes.
    std::string read_stdout(std::size_t limit);
    // Hands each line of the standard output (when captured) to `line`, without its line break,
    // until the output ends; lines above `limit` bytes are cut.
    void read_stdout_lines(const std::function<void(std::string_view)>& line, std::size_t limit);
    // Waits for the child to end; its exit status (128 + signal when killed), or an error.
    core::Result<int> wait();
    // Sends SIGTERM to the child's process group (or the child alone without one).
    void terminate() const;

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    bool m_waited = false;
};

core::Result<ChildProcess> spawn_process(const std::vector<std::string>& argv,
                                         const ProcessOptions& options = {});

// Runs the program to its end and answers its exit status and standard output.
struct ProcessOutput {
    int status = -1;
    std::string out;
};
core::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                        std::size_t output_limit,
                                        ChildEnvironment environment = ChildEnvironment::inherited);

// The full path of an executable found on PATH, or none.
std::optional<std::filesystem::path> find_executable(const std::string& name);

}  // namespace zv::shell
