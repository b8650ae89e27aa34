/*
 * Starts a child program, reads its output through a pipe and collects its exit status.
 * spawn_process turns the options into posix_spawn actions and attributes and hands the read end
 * of the pipe to a ChildProcess, which from then on owns the descriptor. The intended order is to
 * spawn, read to the end of the output and then wait, as run_process does; waiting first can hang
 * once the child has filled the pipe. Both readers use the pipe up, so a second read returns at
 * once with nothing.
 */
#include "shell/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace zv::shell {

// The moved-from object is left with no pid, no descriptor and m_waited true, so its destructor
// closes nothing and its wait and terminate do nothing to the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)),
      m_waited(std::exchange(other.m_waited, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed here, or the assignment would lose it; the process
        // it belonged to is neither waited for nor signalled.
        if (m_stdout >= 0) ::close(m_stdout);
        m_pid = std::exchange(other.m_pid, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_waited = std::exchange(other.m_waited, true);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (m_stdout >= 0) ::close(m_stdout);
}

std::string ChildProcess::read_stdout(std::size_t limit) {
    std::string out;
    if (m_stdout < 0) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on after the limit so that the child does not block on a full pipe; only
        // the surplus is thrown away. With a limit of 5000 and two reads of 4096 bytes, the first
        // is kept whole, the second adds 904, and later reads add 0.
        const std::size_t room = limit - std::min(limit, out.size());
        out.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    ::close(m_stdout);
    m_stdout = -1;
    return out;
}

void ChildProcess::read_stdout_lines(const std::function<void(std::string_view)>& line,
                                     std::size_t limit) {
    if (m_stdout < 0) return;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                // The view points into `pending`, which is cleared right after, so the callback
                // must copy what it wants to keep. An empty line is passed on as an empty view.
                line(pending);
                pending.clear();
            } else if (pending.size() < limit) {
                pending.push_back(buffer[i]);
            }
        }
    }
    // Output that ends without a line break still gives its last line.
    if (!pending.empty()) line(pending);
    ::close(m_stdout);
    m_stdout = -1;
}

core::Result<int> ChildProcess::wait() {
    if (m_pid <= 0 || m_waited) return core::fail(core::CoreError::other("no child to wait for"));
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(m_pid, &status, 0);
        if (r == m_pid) break;
        if (r < 0 && errno == EINTR) continue;
        return core::fail(core::CoreError::from_errno(errno));
    }
    m_waited = true;
    // An exit code of 3 answers 3; a child ended by SIGTERM, signal 15, answers 143.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void ChildProcess::terminate() const {
    // Once wait has collected the child, the system may give its pid to another process, so no
    // signal is sent after that.
    if (m_pid <= 0 || m_waited) return;
    if (::kill(-m_pid, SIGTERM) != 0) ::kill(m_pid, SIGTERM);
}

core::Result<ChildProcess> spawn_process(const std::vector<std::string>& argv,
                                         const ProcessOptions& options) {
    if (argv.empty()) return core::fail(core::CoreError::other("no program to start"));
    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of other programs started meanwhile; the dup2 actions below
    // give this child copies without that flag.
    if (options.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return core::fail(core::CoreError::from_errno(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (options.capture_stdout && options.stderr_to_stdout) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    } else if (options.quiet_stderr) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // A blocked signal mask and ignored signals survive exec, so the child gets an empty mask and
    // the default action for the three signals below.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid, which is what lets terminate
        // signal -m_pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    // The pointers borrow the strings of argv, which stay alive through the call; the extra place
    // is for the closing null.
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* no_environment[] = {nullptr};
    char** const child_environment =
        options.environment == ChildEnvironment::empty ? no_environment : environ;
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), child_environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end has to go, or its reads would never see the end of the output.
    if (options.capture_stdout) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (options.capture_stdout) ::close(pipe_fds[0]);
        // posix_spawnp returns its error number instead of setting errno.
        return core::fail(core::CoreError::from_errno(rc));
    }
    return ChildProcess(pid, options.capture_stdout ? pipe_fds[0] : -1);
}

core::Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                        std::size_t output_limit, ChildEnvironment environment) {
    ProcessOptions options;
    options.environment = environment;
    options.capture_stdout = true;
    options.quiet_stderr = true;
    options.own_process_group = false;
    auto child = ZV_TRY(spawn_process(argv, options));
    ProcessOutput result;
    result.out = child.read_stdout(output_limit);
    result.status = ZV_TRY(child.wait());
    return result;
}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to these three directories, while one set to nothing searches
    // nowhere. "/a::/b" tries /a and /b, since empty entries are skipped.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace zv::shell
