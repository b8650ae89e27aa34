#pragma once
// The window engine with a display: every page window is a GTK 3 window holding a WebKitGTK view.
// One web context serves every view; its custom URI scheme "zv" serves the pages compiled into
// the executable ("zv://app/index.html") and, below "zv://app/zv/", the program's own scheme
// routes, so no network port is needed. A page calls the native side through the script message
// handler "zv" and gets its answer as the message's reply; events reach a page as a script the
// engine runs in it. The GTK main loop, on the thread that built the engine, is the shell's main
// loop: every GTK call happens there, and other threads post to it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_host.h"
#include "shell/windows.h"
#include "zv-core/error.h"

namespace zv::shell {

// The scheme and host every page is loaded from.
inline constexpr std::string_view kPageScheme = "zv";
inline constexpr std::string_view kPageOrigin = "zv://app";
// The name of the script message handler the pages post to.
inline constexpr std::string_view kMessageHandlerName = "zv";

// The window engine's name and version ("WebKitGTK 2.50.6"), followed by why it cannot show
// windows in this process when it could not ("WebKitGTK 2.50.6, unavailable: no display").
std::string window_engine_description();

// The zv:// address of a page ("index.html#history" -> "zv://app/index.html#history").
std::string page_address(std::string_view page);

std::string base64_encode(std::string_view bytes);
// None when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

struct EngineHooks {
    // Answers a message a page posted (a JSON text), through `reply` with a JSON text; runs on
    // the main thread, and `reply` may be called later from any thread.
    std::function<void(const std::string& label, std::string message,
                       std::function<void(std::string)> reply)>
        message;
    // The user asked to close the window (its close button, the window manager); main thread.
    std::function<void(const std::string& label)> close_requested;
    // A request below "zv://app/zv/": the path after "/zv" and the query; any thread.
    std::function<void(std::string method, std::string path, std::string query,
                       std::function<void(int status, std::string content_type,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::string body)>
                           finish)>
        scheme;
    // A page file, by its path below the root ("main/main.js"); none when there is no such file.
    std::function<std::optional<std::string_view>(std::string_view path)> page_file;
    // The window gained the keyboard focus; main thread.
    std::function<void(const std::string& label)> focused;
    // The X window now stands at `position` (its outer top-left) with an inner size of
    // `width` x `height`, all physical pixels: after our own move or resize, and after one by the
    // user or the window manager; main thread.
    std::function<void(const std::string& label, core::Point position, std::int32_t width,
                       std::int32_t height)>
        configured;
    // The desktop's monitors changed (one was added or removed); what they are now. Main thread.
    std::function<void(std::vector<MonitorInfo> monitors)> monitors_changed;
    // How long a window being shown waits for its page's first painted frame before it shows
    // anyway.
    std::chrono::milliseconds painted_wait{5000};
};

class WebKitEngine final : public PageHost {
public:
    // Opens GTK on the calling thread, which becomes the main thread; fails, with the reason,
    // when GTK cannot open the display. The web context is made later: by `prepare_pages`, or
    // for the first window.
    static core::Result<std::shared_ptr<WebKitEngine>> create(EngineHooks hooks);
    ~WebKitEngine() override;

    // Makes the web context the views share, unless a window made it already: a moment later, at
    // the GTK loop's low priority, from any thread.
    void prepare_pages();

    // Builds the window and its view and loads the page; the window is mapped only when it is
    // visible. The address is not used: pages load from their zv:// address.
    core::Status open(const WindowInfo& window, const std::string& address) override;
    void close(const std::string& label) override;
    bool loads_hidden() const override { return true; }
    void update(const WindowInfo& window) override;
    void focus(const std::string& label) override;
    void set_minimized(const std::string& label, bool minimized) override;
    bool eval(const std::string& label, std::string_view script) override;
    void deliver_event(std::optional<std::string_view> label, std::string_view event,
                       const std::string& payload_json) override;
    std::size_t listeners(std::string_view label) const override;
    PageEnd page_end(std::string_view label) const override;

    // Runs `task` on the main thread: at once when called there, else queued to the GTK loop.
    void post(std::function<void()> task);
    // Queues `task` on the GTK loop, also when called on the main thread.
    void queue(std::function<void()> task);
    bool on_main_thread() const;
    // The display's monitors as GTK knows them, physical pixels, the primary one marked (the
    // first when the desktop names none); main thread.
    std::vector<MonitorInfo> monitors() const;
    // Runs the GTK main loop until quit_loop.
    void run_loop();
    void quit_loop();

    struct Impl;

private:
    WebKitEngine();
    std::shared_ptr<Impl> m;
};

}  // namespace zv::shell
