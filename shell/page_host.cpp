/*
 * Shows windows in one of two ways: by recording the calls in memory, or by running one browser
 * process per window. For a browser, open() writes a launch file, ends any earlier browser of that
 * label, starts the new one and gives it a watcher thread. The watcher logs the browser's output,
 * waits for its end and reports it through the callback unless the closing flag is set. The map of
 * running browsers is shared under a lock, but processes are ended and threads joined outside it,
 * because the callback may itself call close().
 */
#include "shell/page_host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "zv-core/logger.h"

namespace zv::shell {

namespace {

constexpr std::string_view kLogTarget = "zv_shell";
// The browser's own lines that reach our log per window, and the length each is cut to.
constexpr std::size_t kMaxBrowserLogLines = 200;
constexpr std::size_t kMaxBrowserLogLine = 600;

}  // namespace

// The log names each window that nothing shows, with its page (never the entry address, which
// holds the secret), so that whoever hosts the pages of a run without a display can open them.
core::Status RecordingPageHost::open(const WindowInfo& window, const std::string&) {
    core::log_info(kLogTarget, "window `{}` not shown: {}", core::escape_log_text(window.label),
                   core::escape_log_text(window.page));
    std::lock_guard guard(m_lock);
    m_opened.push_back({window.label, window.page});
    return {};
}

// The records only grow: closing leaves the window in m_opened, and a label that was never opened,
// or is closed twice, is still added here.
void RecordingPageHost::close(const std::string& label) {
    core::log_info(kLogTarget, "window `{}` closed", core::escape_log_text(label));
    std::lock_guard guard(m_lock);
    m_closed.push_back(label);
}

// Returns a copy made under the lock, so the caller can go through it while other threads go on
// recording.
std::vector<RecordingPageHost::Opened> RecordingPageHost::opened() const {
    std::lock_guard guard(m_lock);
    return m_opened;
}

std::vector<std::string> RecordingPageHost::closed() const {
    std::lock_guard guard(m_lock);
    return m_closed;
}

// '%' is itself escaped, so two different labels never share a name: "a/b" becomes "a%2Fb", while
// "a%2Fb" becomes "a%252Fb". The bytes are read as unsigned so that those above 0x7F also give
// exactly two digits.
std::string label_file_name(const std::string& label) {
    std::string out;
    for (unsigned char c : label) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string launch_page(const std::string& address) {
    // The address goes in as a JSON string, and "<" is escaped so it cannot end the script.
    std::string literal = nlohmann::json(address).dump(-1, ' ', true);
    std::string safe;
    for (char c : literal) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe.push_back(c);
        }
    }
    // location.replace() takes the launch page's place in the history, so going back does not
    // return to it.
    return fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<title>Zarvelle</title><script>location.replace({});</script>\n",
        safe);
}

ChromiumPageHost::ChromiumPageHost(std::filesystem::path browser, std::filesystem::path private_dir,
                                   ClosedByUser on_closed)
    : m_browser(std::move(browser)),
      m_dir(std::move(private_dir)),
      m_on_closed(std::move(on_closed)) {}

// The entries are moved out first, so a callback that calls close() meanwhile finds the lock free
// and no entry. The host must not be destroyed from that callback, since a watcher cannot join
// itself.
ChromiumPageHost::~ChromiumPageHost() {
    std::map<std::string, Running> running;
    {
        std::lock_guard guard(m_lock);
        running.swap(m_running);
    }
    for (auto& [label, r] : running) {
        *r.closing = true;
        // The flag is set before the process is ended; otherwise the watcher could take this for
        // the user closing the window.
        r.child->terminate();
        if (r.watcher.joinable()) r.watcher.join();
    }
}

std::filesystem::path ChromiumPageHost::launch_file(const std::string& label) const {
    return m_dir / fmt::format("window-{}.html", label_file_name(label));
}

// Each label has its own profile, because Chromium started on a profile already in use hands the
// page to the running process and exits.
std::filesystem::path ChromiumPageHost::profile_dir(const std::string& label) const {
    return m_dir / fmt::format("browser-{}", label_file_name(label));
}

std::vector<std::string> ChromiumPageHost::browser_args(
    const WindowInfo& window, const std::filesystem::path& launch_file) const {
    std::vector<std::string> args = {
        m_browser.string(),
        "--app=file://" + launch_file.string(),
        "--user-data-dir=" + profile_dir(window.label).string(),
        fmt::format("--window-size={},{}", window.inner_width, window.inner_height),
        fmt::format("--window-position={},{}", window.position.x, window.position.y),
        "--class=Zarvelle",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
    };
    // Chromium will not start as root with its sandbox (containers run as root): it then runs
    // without it, and open() says so in the log.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

core::Status ChromiumPageHost::open(const WindowInfo& window, const std::string& address) {
    const auto file = launch_file(window.label);
    const std::string text = launch_page(address);
    {
        // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
        // descriptor out of the browser started below.
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return core::fail(core::CoreError::from_errno(errno));
        std::size_t done = 0;
        // write() may take only part of the text, so the loop goes on from what is done and
        // retries when a signal interrupts it.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved first because ::close() may change errno.
                const int err = errno;
                ::close(fd);
                return core::fail(core::CoreError::from_errno(err));
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    // This comes after the file is written, so a failed write leaves the old browser running, and
    // before the start, since both would use the same profile.
    close(window.label);  // one browser per window
    ProcessOptions options;
    options.capture_stdout = true;
    options.stderr_to_stdout = true;
    if (::geteuid() == 0) {
        core::log_warn(kLogTarget, "window `{}`: the browser runs without its sandbox (as root)",
                       core::escape_log_text(window.label));
    }
    auto child = spawn_process(browser_args(window, file), options);
    if (!child) {
        core::log_error(kLogTarget, "window `{}`: the browser {} did not start: {}",
                        core::escape_log_text(window.label), m_browser.string(),
                        core::format_core_error(child.error()));
        return core::fail(child.error());
    }
    Running r;
    r.child = std::make_shared<ChildProcess>(std::move(*child));
    r.closing = std::make_shared<std::atomic<bool>>(false);
    // The watcher holds its own references, as close() may drop the map entry while the thread
    // still runs.
    auto proc = r.child;
    auto closing = r.closing;
    const std::string label = window.label;
    r.watcher = std::thread([this, proc, closing, label] {
        // The browser's output goes to our log, so a browser that fails says why.
        std::size_t lines = 0;
        proc->read_stdout_lines(
            [&](std::string_view line) {
                if (line.empty() || ++lines > kMaxBrowserLogLines) return;
                core::log_info(kLogTarget, "browser `{}`: {}", core::escape_log_text(label),
                               core::escape_log_text(line));
            },
            kMaxBrowserLogLine);
        const auto status = proc->wait();
        if (!closing->load() && status && *status != 0) {
            core::log_warn(kLogTarget, "browser `{}` ended with status {}",
                           core::escape_log_text(label), *status);
        }
        if (!closing->load() && m_on_closed) m_on_closed(label);
    });
    std::lock_guard guard(m_lock);
    // The close() above has removed any earlier entry; assigning over a thread that is still
    // joinable would end the program.
    m_running[label] = std::move(r);
    return {};
}

// Whoever takes the entry out under the lock ends that browser; a second call for the label finds
// nothing and returns.
void ChromiumPageHost::close(const std::string& label) {
    Running r;
    {
        std::lock_guard guard(m_lock);
        const auto it = m_running.find(label);
        if (it == m_running.end()) return;
        r = std::move(it->second);
        m_running.erase(it);
        *r.closing = true;
    }
    r.child->terminate();
    // When the callback calls close(), this runs on the watcher itself, which cannot join itself.
    // It is detached instead, because destroying a joinable thread ends the program.
    if (r.watcher.joinable() && r.watcher.get_id() != std::this_thread::get_id()) r.watcher.join();
    if (r.watcher.joinable()) r.watcher.detach();
}

}  // namespace zv::shell
