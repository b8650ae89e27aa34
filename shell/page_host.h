#pragma once
// What shows a page window: the window engine. With a display it is GTK with WebKitGTK (see
// webkit_engine.h); without one, windows are only recorded. A window can also be shown as its page
// opened in Chromium's app mode (one browser process and profile per window).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/process.h"
#include "shell/windows.h"
#include "zv-core/error.h"

namespace zv::shell {

// How often a window's page ended without its window closing (its web process crashed or was
// ended), and why it ended the last time ("it crashed").
struct PageEnd {
    std::size_t times = 0;
    std::string reason;
};

class PageHost {
public:
    virtual ~PageHost() = default;
    // Shows the window at `address`, the full entry address of its page. The address carries the
    // session secret: a host must never write it where another user can read it.
    virtual core::Status open(const WindowInfo& window, const std::string& address) = 0;
    // Ends what shows the window; nothing when it shows none.
    virtual void close(const std::string& label) = 0;
    // Whether a window is built and its page loaded while it is hidden (so showing it later waits
    // for no page load); otherwise a window is opened when it is first shown.
    virtual bool loads_hidden() const { return false; }
    // The window's state changed: visibility, title, size, position, frame and flags.
    virtual void update(const WindowInfo&) {}
    virtual void focus(const std::string&) {}
    virtual void set_minimized(const std::string&, bool) {}
    // Runs a script in the window's page; false when this host cannot reach the page itself.
    virtual bool eval(const std::string&, std::string_view) { return false; }
    // Delivers an event (its payload as JSON) to the pages of one window, or of all (`label`
    // none), when the host reaches pages itself.
    virtual void deliver_event(std::optional<std::string_view>, std::string_view,
                               const std::string&) {}
    // The pages of the label that listen to events through this host.
    virtual std::size_t listeners(std::string_view) const { return 0; }
    // The endings of the label's page so far, when the host runs the pages itself.
    virtual PageEnd page_end(std::string_view) const { return {}; }
};

// Records what would be shown; the tests read the records.
class RecordingPageHost final : public PageHost {
public:
    struct Opened {
        std::string label;
        std::string page;
    };

    core::Status open(const WindowInfo& window, const std::string& address) override;
    void close(const std::string& label) override;
    std::vector<Opened> opened() const;
    std::vector<std::string> closed() const;

private:
    mutable std::mutex m_lock;
    std::vector<Opened> m_opened;
    std::vector<std::string> m_closed;
};

// Opens each window in the browser's app mode. The browser is started on a launch file in the
// private folder (mode 0600), whose script moves on to the entry address, so the secret never
// appears on a command line that every local user can read.
class ChromiumPageHost final : public PageHost {
public:
    // Called on a watcher thread when a window's browser ends by itself (the user closed it).
    using ClosedByUser = std::function<void(const std::string& label)>;

    ChromiumPageHost(std::filesystem::path browser, std::filesystem::path private_dir,
                     ClosedByUser on_closed);
    ~ChromiumPageHost() override;

    core::Status open(const WindowInfo& window, const std::string& address) override;
    void close(const std::string& label) override;

    // The browser's arguments for a window, program first.
    std::vector<std::string> browser_args(const WindowInfo& window,
                                          const std::filesystem::path& launch_file) const;
    std::filesystem::path launch_file(const std::string& label) const;
    std::filesystem::path profile_dir(const std::string& label) const;

private:
    struct Running {
        std::shared_ptr<ChildProcess> child;
        std::shared_ptr<std::atomic<bool>> closing;  // set when we end it: not the user's doing
        std::thread watcher;
    };

    std::filesystem::path m_browser;
    std::filesystem::path m_dir;
    ClosedByUser m_on_closed;
    std::mutex m_lock;
    std::map<std::string, Running> m_running;
};

// The text of a launch file: a page whose only act is to move on to `address`.
std::string launch_page(const std::string& address);

// A window label as it may appear in a file name: letters, digits, '-' and '_' kept, every other
// byte written as '%' and two hexadecimal digits.
std::string label_file_name(const std::string& label);

}  // namespace zv::shell
