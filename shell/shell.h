#pragma once
// The desktop application shell: page windows, their commands, events and images, tray icons,
// dialogs and the main thread's loop. With a display the windows are GTK windows holding WebKitGTK
// views (webkit_engine.h): their pages load from the "zv" scheme and call the shell through the
// view's message handler, so no port is opened. Without one, windows are only recorded.
//
// For the page tests (ShellOptions::serve_http) the same commands, events and images are also
// served over HTTP on 127.0.0.1 only, on a random port:
//
//   GET  /session          the entry document a window opens first (the only open route)
//   POST /session          trades the secret for the session cookie
//   POST /ipc/<command>    a page command: named JSON arguments, or a raw body with "x-zv-"
//                          headers (values percent-encoded); "x-zv-label" names the calling
//                          window
//   POST /shell/<op>       the shell's own services for the pages: emit, window, dialog
//   GET  /events?label=L   server-sent events for the window labelled L
//   GET  /zv/...           the custom scheme "zv", handed to the scheme handler
//   GET  /<file>           the pages, from files compiled into the executable
//
// Every other request must carry the session secret (the "x-zv-secret" header or the session
// cookie), name our own address and port as its Host and come from no other origin; bodies above
// the limit are refused before they are read. None of the refused requests reaches a handler.
//
// Besides the server the shell holds the window registry, the tray icons, the dialog provider,
// the managed state and the main thread's task queue, whose loop `run` drives until exit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "cmake/embedded.h"
#include "shell/dialogs.h"
#include "shell/http_gate.h"
#include "shell/ipc.h"
#include "shell/page_host.h"
#include "shell/security.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "zv-core/error.h"

namespace zv::shell {

// Connections served at once: each open page keeps one for its events, and each command call
// waiting for its answer keeps one.
// How often an idle event stream sends a comment, so that a page that went away is noticed.
inline constexpr int kEventKeepAliveSeconds = 15;

struct SchemeRequest {
    std::string method;
    std::string path;   // after "/zv", beginning with "/": "/capture/3.png"
    std::string query;  // without the "?"
    std::map<std::string, std::string> headers;  // lower-case names; the secret is not among them
};

struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static SchemeResponse not_found() { return {404, "text/plain", {}, "not found"}; }
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Shown, Hidden, Minimized, Restored };
    Kind kind = Kind::CloseRequested;
    // CloseRequested only: keeps the window open.
    bool prevent_close = false;
};
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

struct RunEvent {
    enum class Kind { ExitRequested, Exit };
    Kind kind = Kind::ExitRequested;
    std::optional<int> code;    // ExitRequested: the code asked for, none when the last window
                                // closed; Exit: the code the loop ends with
    bool prevent_exit = false;  // ExitRequested only: keeps the loop running
};
using RunEventHandler = std::function<void(RunEvent& event)>;

struct ShellOptions {
    std::vector<EmbeddedFile> pages;  // the files served at "/<path>"
    std::uint64_t max_body_bytes = kMaxRequestBodyBytes;
    std::filesystem::path private_dir;  // empty: default_private_dir()
    std::optional<bool> display;  // none: a display is there when DISPLAY or WAYLAND_DISPLAY is
    // Set: windows open in this browser's app mode instead of the window engine.
    std::filesystem::path browser;
    std::shared_ptr<PageHost> page_host;  // none: the window engine with a display, else recorded
    std::shared_ptr<DialogProvider> dialogs;  // none: the desktop's, see make_desktop_dialogs
    std::vector<MonitorInfo> monitors;        // empty: default_monitors()
    HttpLimits http;                          // the loopback transport's deadlines and caps
    // Also serve the pages over loopback HTTP (the page tests' transport), through the server of
    // the module zv-http-gate.so, loaded then (http_gate.h); without the module, create fails.
    // Off: no port at all, and port(), host(), origin() and entry_address() are empty.
    bool serve_http = true;
    // How long a window being shown waits for its page's first painted frame before it shows
    // anyway (the window engine).
    std::chrono::milliseconds painted_wait{5000};
};

class Shell : public std::enable_shared_from_this<Shell> {
public:
    // Picks the secret, opens the window engine, and binds 127.0.0.1 on a random port and starts
    // serving when asked to.
    static core::Result<std::shared_ptr<Shell>> create(ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    std::uint16_t port() const;
    std::string host() const;    // "127.0.0.1:<port>"
    std::string origin() const;  // "http://127.0.0.1:<port>"
    // The session secret. It goes to the page host and nowhere else; never log it.
    const std::string& secret() const;
    // The address a window opens: the entry document, with the label, the secret and the page in
    // its fragment (which no request carries to the server).
    std::string entry_address(std::string_view label, std::string_view page) const;
    bool display_present() const;
    // Whether windows are real GTK windows with WebKitGTK views.
    bool native_windows() const;
    // Brings up what the window engine needs for pages (its web context) ahead of the first
    // window, a moment after the call, once the main loop is free; nothing without a window
    // engine. The program calls it once its hotkeys and tray are up, so that neither waits for
    // it, nor the desktop's first reads of the tray item.
    void prepare_windows();

    // ---- commands, scheme, handlers
    void set_invoke_handler(InvokeHandler handler);
    void set_scheme_handler(SchemeHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_run_event_handler(RunEventHandler handler);

    // ---- events
    core::Status emit(std::string_view event, const nlohmann::json& payload);
    core::Status emit_to(std::string_view label, std::string_view event,
                         const nlohmann::json& payload);
    // Event streams open for the label now.
    std::size_t event_listeners(std::string_view label) const;
    // How often the label's page ended while its window stayed (its web process crashed), and why.
    PageEnd page_end(std::string_view label) const;

    // ---- windows
    // Builds the window and shows it when its description says visible; fails for a taken label.
    core::Result<WindowInfo> create_window(const WindowSpec& spec);
    std::optional<WindowInfo> window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    core::Result<WindowInfo> show_window(const std::string& label);
    core::Result<WindowInfo> hide_window(const std::string& label);
    core::Result<WindowInfo> focus_window(const std::string& label);
    core::Result<WindowInfo> minimize_window(const std::string& label);
    core::Result<WindowInfo> unminimize_window(const std::string& label);
    core::Result<WindowInfo> set_window_title(const std::string& label, std::string title);
    core::Result<WindowInfo> set_window_size(const std::string& label, Size size);
    core::Result<WindowInfo> set_window_min_size(const std::string& label,
                                                 std::optional<Size> size);
    core::Result<WindowInfo> set_window_position(const std::string& label, Position position);
    core::Result<WindowInfo> set_window_always_on_top(const std::string& label, bool on);
    core::Result<WindowInfo> set_window_skip_taskbar(const std::string& label, bool on);
    core::Result<WindowInfo> set_window_theme(const std::string& label, std::string theme);
    // Frame and behaviour: decorations, resizing, maximising, shadow, capture exclusion.
    core::Result<WindowInfo> set_window_style(const std::string& label, const WindowStyle& style);
    // Asks to close: the window event handler sees CloseRequested on the main thread and may keep
    // the window; otherwise it is destroyed. Fails when there is no such window.
    core::Status close_window(const std::string& label);
    // Destroys at once (on the main thread), without asking.
    core::Status destroy_window(const std::string& label);
    // Runs a script in the window's page without waiting for it; fails without such a window.
    core::Status eval(const std::string& label, std::string_view script);
    std::optional<MonitorInfo> current_monitor(const std::string& label) const;
    std::vector<MonitorInfo> monitors() const;
    void set_monitors(std::vector<MonitorInfo> monitors);

    // ---- tray
    core::Status create_tray(TrayIconSpec spec, TrayIconHandler on_icon, TrayMenuHandler on_menu);
    TrayRegistry& trays();
    // What the desktop reports about an icon; the handlers run on the main thread.
    void deliver_tray_icon_event(const std::string& id, TrayIconEvent event);
    void deliver_tray_menu_event(const std::string& id, TrayMenuEvent event);

    // ---- dialogs
    DialogProvider& dialogs();

    // ---- the main thread
    // Queues a task for the main thread's loop; false once the loop has ended.
    bool run_on_main(std::function<void()> task);
    // Runs the loop on the calling thread, which becomes the main thread, until an exit request
    // passes; answers the exit code.
    int run();
    // Asks the loop to end with `code` (the run event handler sees the request).
    void exit(int code) { request_exit(code); }
    void request_exit(std::optional<int> code);
    bool on_main_thread() const;

    // ---- managed state: one object per type
    // Registers the state; false (and the object dropped) when one of that type is there.
    template <typename T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard guard(m_states_lock);
        return m_states.emplace(std::type_index(typeid(T)), std::move(state)).second;
    }
    template <typename T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard guard(m_states_lock);
        const auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    struct Impl;

private:
    explicit Shell(ShellOptions options);
    void deliver_window_event(const std::string& label, WindowEvent::Kind kind);
    void destroy_now(const std::string& label);
    // A message a page posted through the window engine's bridge; answered through `reply`.
    void on_native_message(const std::string& label, const std::string& message,
                           std::function<void(std::string)> reply);
    core::Result<WindowInfo> changed(core::Result<WindowInfo> window);
    void drain_tasks();  // runs the queued tasks on the GTK loop

    std::unique_ptr<Impl> m;
    mutable std::mutex m_states_lock;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace zv::shell
