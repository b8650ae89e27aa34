#include "shell/webkit_engine.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "shell/dialogs.h"
#include "shell/page_look.h"
#include "shell/process.h"
#include "shell/x11_hidden.h"
#include "zv-core/logger.h"

namespace zv::shell {

namespace {

constexpr std::string_view kLogTarget = "zv_shell::webkit";
// How long after the start the web context is made when no window has made it yet.
constexpr std::chrono::milliseconds kPagesAfterStart{300};
// What a page's bridge posts once it takes events.
constexpr std::string_view kListenMessage = R"({"kind":"listen"})";
// What a page posts once a frame of it has been painted (see kPaintedReport).
constexpr std::string_view kPaintedMessage = R"({"kind":"painted"})";
// Reports a painted frame once this process has it: the web process paints a frame after the
// page's frame callbacks have run, on a thread of its own, and starts the next frame only once
// this process has taken the last, so a task queued from the next frame's callback runs after
// the painted frame has reached this process.
constexpr std::string_view kPaintedReport =
    "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => "
    "globalThis.webkit.messageHandlers.zv.postMessage('{\"kind\":\"painted\"}'), 0)));";

// Whether the machine offers the web processes a graphics card to paint with: a render node they
// may open. Without one, WebKit paints its pages' layers with GL drawn by the processor (Mesa's
// llvmpipe), which takes seconds a frame on a busy machine, so that a window waiting for its page's
// painted frame waits that long; the pages are then painted by the processor without GL, in tens
// of milliseconds.
bool gpu_render_node_present() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

std::string engine_version() {
    return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

// Runs `task` on the main loop's next idle turn, whichever thread asks.
void queue_on_main_loop(const char* where, std::function<void()> task) {
    struct Boxed {
        const char* where;
        std::function<void()> task;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* boxed = static_cast<Boxed*>(data);
            core::run_guarded(boxed->where, boxed->task);
            return G_SOURCE_REMOVE;
        },
        new Boxed{where, std::move(task)}, [](gpointer data) { delete static_cast<Boxed*>(data); });
}

// Why this process cannot show windows, once a start was tried and failed; empty otherwise.
std::mutex g_unavailable_lock;
std::string g_unavailable;

void set_unavailable(std::string why) {
    std::lock_guard guard(g_unavailable_lock);
    g_unavailable = std::move(why);
}

// The web processes run in WebKit's sandbox (bubblewrap) where it can start: a quick run of the
// same tool tells. Where it cannot (as root in a container without user namespaces, or without
// bubblewrap), the views run without it and the log says why. It runs on a thread beside GTK's
// start, which changes the environment, so the tool is found before and starts with none.
bool sandbox_usable(const std::optional<std::filesystem::path>& bwrap, std::string& why) {
    if (!bwrap) {
        why = "bubblewrap (bwrap) is not installed";
        return false;
    }
    auto probe = run_process({bwrap->string(), "--unshare-all", "--die-with-parent", "--ro-bind",
                              "/", "/", "--dev", "/dev", "--proc", "/proc", "true"},
                             256, ChildEnvironment::empty);
    if (!probe) {
        why = "bubblewrap did not start: " + core::format_core_error(probe.error());
        return false;
    }
    if (probe->status != 0) {
        why = fmt::format("bubblewrap cannot make its namespaces here (status {}{})", probe->status,
                          ::geteuid() == 0 ? ", running as root" : "");
        return false;
    }
    return true;
}

std::string_view mime_of(std::string_view content_type) {
    const auto semi = content_type.find(';');
    return semi == std::string_view::npos ? content_type : content_type.substr(0, semi);
}

std::string_view content_type_for(std::string_view path) {
    static const std::map<std::string_view, std::string_view> kTypes = {
        {"html", "text/html"}, {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"css", "text/css"},   {"json", "application/json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},  {"ico", "image/x-icon"},      {"woff2", "font/woff2"},
        {"txt", "text/plain"},
    };
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const auto it = kTypes.find(path.substr(dot + 1));
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Decodes %XX escapes in a path.
std::string unescape(std::string_view text) {
    char* raw = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (!raw) return std::string(text);
    std::string out(raw);
    g_free(raw);
    return out;
}

}  // namespace

std::string window_engine_description() {
    std::lock_guard guard(g_unavailable_lock);
    if (g_unavailable.empty()) return engine_version();
    return fmt::format("{}, unavailable: {}", engine_version(), g_unavailable);
}

// Whether the desktop's GTK look is a dark one, as the pages' "prefers-color-scheme" sees it.
bool desktop_prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const bool dark = prefer_dark || (name && theme_name_is_dark(name));
    g_free(name);
    return dark;
}

// Paints the window's own background (what shows where its view has drawn nothing yet) in
// `colour`, or clear when `clear`, through the window's provider `slot` (made on first use; the
// window's style context holds it).
void set_window_background(GtkWidget* window, GtkCssProvider*& slot, PageColour colour,
                           bool clear) {
    const std::string css =
        clear ? std::string("window { background-color: transparent; }")
              : fmt::format("window {{ background-color: rgb({},{},{}); background-image: none; }}",
                            colour.red, colour.green, colour.blue);
    if (!slot) {
        slot = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(slot),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        g_object_unref(slot);
    }
    gtk_css_provider_load_from_data(slot, css.c_str(), static_cast<gssize>(css.size()), nullptr);
}

std::string page_address(std::string_view page) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return fmt::format("{}/{}", kPageOrigin, page);
}

struct WebKitEngine::Impl : std::enable_shared_from_this<WebKitEngine::Impl> {
    struct Geometry {
        core::Point position;
        std::int32_t width = 0, height = 0;
        bool operator==(const Geometry&) const = default;
    };
    struct View {
        GtkWidget* window = nullptr;
        // Its own reference, held while the entry is in `views`: the view's memory outlives its
        // window's destruction, so whether it is still alive can be asked.
        WebKitWebView* view = nullptr;
        WindowInfo applied;                    // what the window was last told
        bool shown = false;                    // what the user sees
        GtkCssProvider* background = nullptr;  // the window's own colour (its style holds it)
        bool mapped = false;                   // on the X screen, perhaps with nothing of it shown
        unsigned long focus_before = 0;        // shown by its shape: the X focus when it was shown
        bool reloading = false;  // loaded again after its web process ended, not finished yet
        std::optional<Geometry> reported;  // the geometry the shell was last told
        // Shown, but mapped with nothing of it on the screen until its page has painted a frame
        // (or the painted wait has passed); the focus it was asked to take meanwhile.
        bool unveil_pending = false;
        bool focus_on_unveil = false;
        // Kept off the screen meanwhile by being drawn fully see-through and taking no input,
        // where its display cannot shape it (Wayland).
        bool veiled_by_opacity = false;
        // Its view resized meanwhile (the compositor maximizes a large window as it maps, which
        // also drops the frame's shadow): a painted frame reported now may be of the size before,
        // so another is asked for. The view's size when last allocated.
        bool veil_resized = false;
        int view_width = 0, view_height = 0;
        guint unveil_bound = 0;      // the timer that shows it anyway
        bool page_finished = false;  // its page has loaded: a new frame report goes to it
        // The colour its X window is filled with where nothing is drawn yet: the page's, none
        // for a window the desktop shows through.
        std::optional<PageColour> x_background;
    };

    EngineHooks hooks;
    // The painted wait in GLib's milliseconds: at least one, at most what a guint holds.
    guint painted_wait_ms() const {
        return static_cast<guint>(std::clamp<long long>(hooks.painted_wait.count(), 1, G_MAXUINT));
    }
    std::thread::id main_thread;
    GMainLoop* loop = nullptr;
    WebKitWebContext* context = nullptr;  // made on first need (ensure_context)
    bool painted_with_gl = true;          // the pages' layers painted with GL (ensure_context)
    // Whether the web processes can run in their sandbox, and why not: found out on a thread
    // of its own from the engine's start, while the program comes up.
    std::shared_future<std::pair<bool, std::string>> sandbox;
    std::map<std::string, View> views;  // main thread only

    mutable std::mutex listeners_lock;
    std::map<std::string, std::size_t, std::less<>> listening;  // pages that called "listen"
    std::map<std::string, PageEnd, std::less<>> ended;          // views whose web process ended

    ~Impl() {
        // GTK objects may only be touched on the main thread; ended elsewhere (the process is
        // ending), they are left to the process's end.
        if (std::this_thread::get_id() != main_thread) return;
        for (auto& [label, v] : views) {
            if (v.window) gtk_widget_destroy(v.window);
            if (v.view) g_object_unref(v.view);
        }
        views.clear();
        if (context) g_object_unref(context);
        if (loop) g_main_loop_unref(loop);
    }

    void post(std::function<void()> task) {
        if (std::this_thread::get_id() == main_thread) {
            core::run_guarded("window engine task", task);
            return;
        }
        // Always queued for the main loop. (g_main_context_invoke would run the task right here
        // whenever no thread owns the context, as once the loop has ended, and GTK would then be
        // touched from this thread.) Queued after the loop ended, it never runs.
        queue_on_main_loop("window engine task", std::move(task));
    }

    View* find(const std::string& label) {
        const auto it = views.find(label);
        return it == views.end() ? nullptr : &it->second;
    }

    // ---- the "zv" scheme

    static void finish(WebKitURISchemeRequest* request, int status, std::string_view type,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       GBytes* bytes) {
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
        const std::string mime(mime_of(type));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(h, "Content-Type", std::string(type).c_str());
        soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(h, "Referrer-Policy", "no-referrer");
        bool cache_set = false;
        for (const auto& [name, value] : headers) {
            if (g_ascii_strcasecmp(name.c_str(), "cache-control") == 0) cache_set = true;
            soup_message_headers_append(h, name.c_str(), value.c_str());
        }
        if (!cache_set) soup_message_headers_append(h, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        finish(request, status, "text/plain; charset=utf-8", {}, bytes);
        g_bytes_unref(bytes);
    }

    void serve(WebKitURISchemeRequest* request) {
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const std::string prefix = std::string(kPageOrigin) + "/";
        if (!uri.starts_with(prefix)) return finish_text(request, 404, "not found");
        const std::string path = webkit_uri_scheme_request_get_path(request);
        std::string query;
        if (const auto q = uri.find('?'); q != std::string::npos) {
            query = uri.substr(q + 1);
            if (const auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
        }
        if (path.starts_with("/zv/")) {
            if (!hooks.scheme) return finish_text(request, 404, "not found");
            const char* method = webkit_uri_scheme_request_get_http_method(request);
            g_object_ref(request);
            std::weak_ptr<Impl> weak = weak_from_this();
            // The program's routes may read files and decode images: never on the main thread.
            hooks.scheme(method ? method : "GET", path.substr(3), query,
                         [weak, request](int status, std::string type,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         std::string body) {
                             auto self = weak.lock();
                             if (!self) return;
                             auto shared = std::make_shared<std::string>(std::move(body));
                             self->post([request, status, type = std::move(type),
                                         headers = std::move(headers), shared] {
                                 auto* keep = new std::shared_ptr<std::string>(shared);
                                 GBytes* bytes = g_bytes_new_with_free_func(
                                     (*keep)->data(), (*keep)->size(),
                                     [](gpointer p) {
                                         delete static_cast<std::shared_ptr<std::string>*>(p);
                                     },
                                     keep);
                                 finish(request, status, type, headers, bytes);
                                 g_bytes_unref(bytes);
                                 g_object_unref(request);
                             });
                         });
            return;
        }
        std::string file = unescape(path.size() > 1 ? std::string_view(path).substr(1) : "");
        if (file.empty()) file = "index.html";
        const auto data = hooks.page_file ? hooks.page_file(file) : std::nullopt;
        if (!data) return finish_text(request, 404, "not found");
        GBytes* bytes = g_bytes_new_static(data->data(), data->size());
        finish(request, 200, content_type_for(file), {{"Cache-Control", "no-cache"}}, bytes);
        g_bytes_unref(bytes);
    }

    // ---- windows

    struct Signal {
        std::weak_ptr<Impl> impl;
        std::string label;
    };

    template <typename Callback>
    void connect(gpointer instance, const char* signal, Callback callback,
                 const std::string& label) {
        auto* data = new Signal{weak_from_this(), label};
        g_signal_connect_data(
            instance, signal, G_CALLBACK(callback), data,
            [](gpointer p, GClosure*) { delete static_cast<Signal*>(p); }, GConnectFlags{});
    }

    // The browser's own menu (open the image in a new window, copy its address, reload) has
    // nothing to do in the program's pages, which offer their own actions: it shows only over a
    // text field or selected text, for cut, copy and paste.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer) {
        const bool text = webkit_hit_test_result_context_is_editable(hit) ||
                          webkit_hit_test_result_context_is_selection(hit);
        return text ? FALSE : TRUE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        auto self = signal->impl.lock();
        if (!self || !jsc_value_is_string(value)) return FALSE;
        char* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        if (message == kPaintedMessage) {
            if (View* v = self->find(signal->label); v && v->unveil_pending) {
                if (v->veil_resized) {
                    v->veil_resized = false;
                    self->evaluate(*v, std::string(kPaintedReport));
                } else {
                    unveil(*v);
                }
            }
            JSCValue* none = jsc_value_new_string(jsc_value_get_context(value), "{\"value\":null}");
            webkit_script_message_reply_return_value(reply, none);
            g_object_unref(none);
            return TRUE;
        }
        if (!self->hooks.message) return FALSE;
        if (message == kListenMessage) {
            // The page's bridge is ready for events.
            {
                std::lock_guard guard(self->listeners_lock);
                self->listening[signal->label] = 1;
            }
            JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{\"value\":null}");
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            return TRUE;
        }
        webkit_script_message_reply_ref(reply);
        JSCContext* context = jsc_value_get_context(value);
        g_object_ref(context);
        std::weak_ptr<Impl> weak = self;
        auto answered = std::make_shared<std::atomic<bool>>(false);
        self->hooks.message(signal->label, std::move(message),
                            [weak, reply, context, answered](std::string answer) {
                                if (answered->exchange(true)) return;
                                auto self = weak.lock();
                                if (!self) return;  // the loop is gone: nobody waits any more
                                self->post([reply, context, answer = std::move(answer)] {
                                    JSCValue* v = jsc_value_new_string(context, answer.c_str());
                                    webkit_script_message_reply_return_value(reply, v);
                                    g_object_unref(v);
                                    webkit_script_message_reply_unref(reply);
                                    g_object_unref(context);
                                });
                            });
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) return on_load_finished(view, data);
        if (event != WEBKIT_LOAD_STARTED) return;
        auto* signal = static_cast<Signal*>(data);
        if (auto self = signal->impl.lock()) {
            std::lock_guard guard(self->listeners_lock);
            self->listening.erase(signal->label);
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        if (auto self = signal->impl.lock(); self && self->hooks.close_requested) {
            self->hooks.close_requested(signal->label);
        }
        return TRUE;  // the shell decides, and destroys the window when it closes
    }

    // A window destroyed by anything but close() (GTK destroys a toplevel whose X window was
    // destroyed from outside): its entry goes, so that nothing is sent to its view any more.
    static void on_destroyed(GtkWidget* window, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        auto self = signal->impl.lock();
        if (!self) return;
        const auto it = self->views.find(signal->label);
        if (it == self->views.end() || it->second.window != window) return;
        core::log_error(kLogTarget, "window `{}`: destroyed from outside the program",
                        core::escape_log_text(signal->label));
        WebKitWebView* view = it->second.view;
        self->views.erase(it);
        {
            std::lock_guard guard(self->listeners_lock);
            self->listening.erase(signal->label);
        }
        g_object_unref(view);
    }

    // A window's X window is filled with its page's colour from its making: what the X server
    // shows of it before GTK has drawn it (as the window manager frames it and places it) is that
    // colour, never what lay on the screen there.
    static void on_realized(GtkWidget* window, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        auto self = signal->impl.lock();
        View* v = self ? self->find(signal->label) : nullptr;
        if (v && v->window == window) (void)set_window_x_background(window, v->x_background);
        // The window manager is asked its frame early: a window it frames only as it shows is
        // placed by it (see unveil).
        (void)window_manager_frame_extents(window);
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        if (auto self = signal->impl.lock(); self && self->hooks.focused) {
            self->hooks.focused(signal->label);
        }
        return FALSE;
    }

    // Keeps what the window was last told in step with where it really is, so a later change of
    // anything else does not put it back, and tells the shell.
    static void on_view_allocated(GtkWidget*, GdkRectangle* area, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        auto self = signal->impl.lock();
        View* v = self ? self->find(signal->label) : nullptr;
        if (!v || (area->width == v->view_width && area->height == v->view_height)) return;
        v->view_width = area->width;
        v->view_height = area->height;
        if (v->veiled_by_opacity) v->veil_resized = true;
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        auto self = signal->impl.lock();
        if (!self) return FALSE;
        View* v = self->find(signal->label);
        if (!v) return FALSE;
        const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
        int x = event->x;
        int y = event->y;
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_get_root_origin(gdk, &x, &y);
        const core::Point position{x * scale, y * scale};
        const std::int32_t width = event->width * scale;
        const std::int32_t height = event->height * scale;
        v->applied.position = position;
        v->applied.inner_width = width;
        v->applied.inner_height = height;
        // The shell is told each geometry it was not told last. Compared with what the window was
        // last told instead, a geometry of before a change that reaches here after the shell
        // recorded the change would be told, and the change's own geometry then not.
        const Geometry now{position, width, height};
        if (v->reported && *v->reported == now) return FALSE;
        v->reported = now;
        if (self->hooks.configured) self->hooks.configured(signal->label, position, width, height);
        return FALSE;
    }

    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        const std::string_view target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            target.starts_with(std::string(kPageOrigin) + "/")) {
            return FALSE;
        }
        // A page window only ever shows our own pages; links elsewhere go nowhere.
        core::log_warn(kLogTarget, "window `{}`: navigation to {} refused",
                       core::escape_log_text(static_cast<Signal*>(data)->label),
                       core::escape_log_text(target.substr(0, 200)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_failed_log(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data) {
        core::log_error(kLogTarget, "window `{}`: {} did not load: {}",
                        core::escape_log_text(static_cast<Signal*>(data)->label),
                        core::escape_log_text(uri ? uri : ""),
                        core::escape_log_text(error ? error->message : "unknown"));
    }

    static void on_load_finished(WebKitWebView* view, gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        auto self = signal->impl.lock();
        if (!self) return;
        if (View* v = self->find(signal->label); v && v->view == view) {
            v->reloading = false;
            v->page_finished = true;
        }
    }

    // A view whose web process ended shows nothing and answers nothing: its page is loaded again,
    // once for each ending. A page whose new process ends too before the page has loaded is left,
    // so a page that cannot run is not started over and over.
    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                              gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                               : "ended by us";
        const std::string label = core::escape_log_text(signal->label);
        auto self = signal->impl.lock();
        View* v = self ? self->find(signal->label) : nullptr;
        if (!v || v->view != view) {
            core::log_error(kLogTarget, "window `{}`: its web process ended ({})", label, why);
            return;
        }
        {
            std::lock_guard guard(self->listeners_lock);
            PageEnd& end = self->ended[signal->label];
            ++end.times;
            end.reason = why;
            self->listening.erase(signal->label);
        }
        if (v->reloading) {
            core::log_error(kLogTarget,
                            "window `{}`: its web process ended again ({}) before its page "
                            "loaded; the page is not loaded again",
                            label, why);
            return;
        }
        core::log_error(kLogTarget,
                        "window `{}`: its web process ended ({}); its page is loaded again", label,
                        why);
        v->reloading = true;
        webkit_web_view_load_uri(view, page_address(v->applied.page).c_str());
    }

    // The web context every view shares, with its scheme and security rules: made the first time
    // a window is built or the shell asks for it, so that the program's own start (its hotkeys
    // and tray) does not wait for it.
    void ensure_context() {
        if (context) return;
        context = webkit_web_context_new();
        const auto& [usable, why] = sandbox.get();
        if (usable) {
            webkit_web_context_set_sandbox_enabled(context, TRUE);
            core::log_info(kLogTarget, "{}: web processes run in their sandbox", engine_version());
        } else {
            core::log_warn(kLogTarget, "{}: web processes run without their sandbox: {}",
                           engine_version(), why);
        }
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        painted_with_gl = gpu_render_node_present();
        if (!painted_with_gl)
            core::log_info(kLogTarget, "no graphics card to paint with: pages painted without GL");
        const std::string scheme(kPageScheme);
        webkit_web_context_register_uri_scheme(
            context, scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer data) {
                auto* weak = static_cast<std::weak_ptr<Impl>*>(data);
                if (auto self = weak->lock()) {
                    self->serve(request);
                } else {
                    Impl::finish_text(request, 503, "shutting down");
                }
            },
            new std::weak_ptr<Impl>(shared_from_this()),
            [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    void build(const WindowInfo& info) {
        if (find(info.label)) return;
        ensure_context();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string name(kMessageHandlerName);
        connect(content, ("script-message-with-reply-received::" + name).c_str(), on_message,
                info.label);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, name.c_str(), nullptr);
        // The page learns its window's label before any of its scripts runs, and its first frame
        // is already in the window's look (the page sets the same theme again once it has read
        // the settings).
        std::string source = fmt::format("globalThis.zvNative = {{ label: {} }};",
                                         nlohmann::json(info.label).dump(-1, ' ', true));
        if (info.theme == "dark" || info.theme == "light")
            source += fmt::format(
                " document.documentElement && "
                "document.documentElement.setAttribute('data-theme', '{}');",
                info.theme);
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // Its first frame once it has loaded: a window shown before then waits for it. A page
        // that builds what it shows after its load (marked `data-draws-late`) reports that
        // itself, through its bridge.
        const std::string painted = fmt::format(
            "if (!document.documentElement.hasAttribute('data-draws-late')) {{ "
            "if (document.readyState === 'complete') {{ {0} }} else {{ "
            "addEventListener('load', () => {{ {0} }}, {{ once: true }}); }} }}",
            kPaintedReport);
        WebKitUserScript* first_frame =
            webkit_user_script_new(painted.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, first_frame);
        webkit_user_script_unref(first_frame);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
        g_object_ref_sink(view);  // the entry's own reference (View::view)
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        if (!painted_with_gl)
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (g_getenv("ZV_PAGE_CONSOLE"))
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        connect(view, "decide-policy", on_policy, info.label);
        connect(view, "load-failed", on_load_failed_log, info.label);
        connect(view, "load-changed", on_load_changed, info.label);
        connect(view, "web-process-terminated", on_terminated, info.label);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
        connect(view, "size-allocate", on_view_allocated, info.label);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_role(GTK_WINDOW(window), info.label.c_str());
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
            rgba && gdk_screen_is_composited(screen)) {
            gtk_widget_set_visual(window, rgba);
            gtk_widget_set_app_paintable(window, TRUE);
        }
        gtk_window_set_focus_on_map(GTK_WINDOW(window), info.focused);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        connect(window, "delete-event", on_delete, info.label);
        connect(window, "focus-in-event", on_focus_in, info.label);
        connect(window, "configure-event", on_configure, info.label);
        connect(window, "destroy", on_destroyed, info.label);
        connect(window, "realize", on_realized, info.label);
        View v;
        v.window = window;
        v.view = view;
        views[info.label] = v;
        apply(views[info.label], info, true);
        webkit_web_view_load_uri(view, page_address(info.page).c_str());
    }

    void apply(View& v, const WindowInfo& info, bool first) {
        auto* window = GTK_WINDOW(v.window);
        const WindowInfo& was = v.applied;
        const int scale = std::max(1, gtk_widget_get_scale_factor(v.window));
        auto logical = [&](std::int32_t physical) { return std::max(1, physical / scale); };
        if (first || info.title != was.title) gtk_window_set_title(window, info.title.c_str());
        if (first || info.decorations != was.decorations)
            gtk_window_set_decorated(window, info.decorations);
        if (first || info.decorations != was.decorations || info.theme != was.theme) {
            // A frameless window (the toolbar bar) lets the desktop show through where its page
            // paints nothing, when the screen can blend; any other is its page's own colour in
            // the window's look until the page paints.
            const bool clear = !info.decorations && gtk_widget_get_app_paintable(v.window);
            const PageColour page =
                page_background(info.page, page_is_dark(info.theme, desktop_prefers_dark()));
            const GdkRGBA background =
                clear ? GdkRGBA{0, 0, 0, 0}
                      : GdkRGBA{page.red / 255.0, page.green / 255.0, page.blue / 255.0, 1};
            webkit_web_view_set_background_color(v.view, &background);
            set_window_background(v.window, v.background, page, clear);
            v.x_background = clear ? std::nullopt : std::optional<PageColour>(page);
            if (gtk_widget_get_realized(v.window))
                (void)set_window_x_background(v.window, v.x_background);
        }
        // A window the user may not resize is pinned by equal minimum and maximum sizes, which
        // follow every size the shell asks for. GTK's own not-resizable flag would keep the first
        // default size instead (the bar kept the full window's size).
        if (first) gtk_window_set_resizable(window, TRUE);
        const bool size_changed =
            info.inner_width != was.inner_width || info.inner_height != was.inner_height;
        if (first || info.resizable != was.resizable ||
            info.min_inner_width != was.min_inner_width ||
            info.min_inner_height != was.min_inner_height || (!info.resizable && size_changed)) {
            GdkGeometry hints{};
            int flags = GDK_HINT_MIN_SIZE;
            if (info.resizable) {
                hints.min_width = info.min_inner_width > 0 ? logical(info.min_inner_width) : 1;
                hints.min_height = info.min_inner_height > 0 ? logical(info.min_inner_height) : 1;
            } else {
                hints.min_width = hints.max_width = logical(info.inner_width);
                hints.min_height = hints.max_height = logical(info.inner_height);
                flags |= GDK_HINT_MAX_SIZE;
            }
            gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(flags));
        }
        if (first || size_changed) {
            if (first) {
                gtk_window_set_default_size(window, logical(info.inner_width),
                                            logical(info.inner_height));
            }
            gtk_window_resize(window, logical(info.inner_width), logical(info.inner_height));
        }
        if (first || info.position != was.position) {
            gtk_window_move(window, info.position.x / scale, info.position.y / scale);
        }
        if (first || info.always_on_top != was.always_on_top)
            gtk_window_set_keep_above(window, info.always_on_top);
        if (first || info.skip_taskbar != was.skip_taskbar) {
            gtk_window_set_skip_taskbar_hint(window, info.skip_taskbar);
            gtk_window_set_skip_pager_hint(window, info.skip_taskbar);
        }
        if (!first && info.maximized != was.maximized) {
            if (info.maximized)
                gtk_window_maximize(window);
            else
                gtk_window_unmaximize(window);
        } else if (first && info.maximized) {
            gtk_window_maximize(window);
        }
        v.applied = info;
        if (info.painted_while_hidden) {
            show_by_shape(v, info.visible);
        } else if (info.visible && !v.shown) {
            if (!show_once_painted(v)) gtk_widget_show(v.window);
            v.shown = v.mapped = true;
        } else if (!info.visible && v.shown) {
            const bool was_veiled = v.unveil_pending;
            if (was_veiled) end_unveil_wait(v);
            gtk_widget_hide(v.window);
            // Unmapped first, so that its full shape never shows.
            if (was_veiled && !lift_opacity_veil(v))
                (void)set_window_shown_by_shape(v.window, true);
            v.shown = v.mapped = false;
        }
    }

    // A window asked to show maps with an empty shape and an empty input shape, so that its page
    // paints (a view that is not mapped paints nothing) while nothing of it is on the screen yet
    // and clicks go to what lies below; it is unveiled once the page reports a painted frame, or
    // after the hooks' painted wait. Where the display cannot shape windows (Wayland) but the
    // window blends with what lies below, it maps drawn fully see-through and taking no input
    // instead: the compositor then shows nothing of it, neither an empty body nor a white one.
    // False, with nothing done, where neither works.
    bool show_once_painted(View& v) {
        gtk_widget_realize(v.window);
        // A window manager may leave a window that is shaped when it comes without its frame, and
        // frame it once its shape goes only where the window asks for the frame itself (xfwm4
        // does so): a decorated window says so in its hints before it is shaped.
        if (v.applied.decorations)
            if (GdkWindow* gdk = gtk_widget_get_window(v.window))
                gdk_window_set_decorations(gdk, GDK_DECOR_ALL);
        if (!set_window_shown_by_shape(v.window, false) && !veil_by_opacity(v)) return false;
        v.unveil_pending = true;
        v.focus_on_unveil = v.applied.focused;
        // The keyboard focus goes to it when it shows, not while nothing of it is seen.
        gtk_window_set_focus_on_map(GTK_WINDOW(v.window), FALSE);
        gtk_widget_show(v.window);
        // A page loaded already paints no new frame of its own accord: it is asked for one.
        if (v.page_finished) evaluate(v, std::string(kPaintedReport));
        auto* bound = new Signal{weak_from_this(), v.applied.label};
        v.unveil_bound = g_timeout_add_full(
            G_PRIORITY_DEFAULT, painted_wait_ms(),
            [](gpointer data) -> gboolean {
                auto* signal = static_cast<Signal*>(data);
                auto self = signal->impl.lock();
                View* waiting = self ? self->find(signal->label) : nullptr;
                if (!waiting || !waiting->unveil_pending) return G_SOURCE_REMOVE;
                waiting->unveil_bound = 0;
                core::log_warn(kLogTarget, "window `{}`: page not painted within {} ms; showing",
                               core::escape_log_text(signal->label), self->painted_wait_ms());
                unveil(*waiting);
                return G_SOURCE_REMOVE;
            },
            bound, [](gpointer data) { delete static_cast<Signal*>(data); });
        return true;
    }

    // A window with the screen's blending visual, which GTK draws with the window's opacity
    // itself, drawn fully see-through; its input region empty, so that clicks go to what lies
    // below. False where the window does not blend.
    static bool veil_by_opacity(View& v) {
        GdkWindow* gdk = gtk_widget_get_window(v.window);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(v.window));
        if (!gdk || !rgba || gtk_widget_get_visual(v.window) != rgba) return false;
        gtk_widget_set_opacity(v.window, 0);
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, none, 0, 0);
        cairo_region_destroy(none);
        v.veiled_by_opacity = true;
        return true;
    }

    // The window veiled by its opacity drawn opaque again and taking input; false, with nothing
    // done, for a window not so veiled.
    static bool lift_opacity_veil(View& v) {
        if (!v.veiled_by_opacity) return false;
        v.veiled_by_opacity = false;
        v.veil_resized = false;
        gtk_widget_set_opacity(v.window, 1);
        if (GdkWindow* gdk = gtk_widget_get_window(v.window))
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        return true;
    }

    static void end_unveil_wait(View& v) {
        v.unveil_pending = false;
        if (v.unveil_bound) g_source_remove(v.unveil_bound);
        v.unveil_bound = 0;
        gtk_window_set_focus_on_map(GTK_WINDOW(v.window), v.applied.focused);
    }

    // Puts a window shown once painted on the screen: its shapes back, painted at once from what
    // its page painted meanwhile, and the focus it was asked to take. A window framed only now
    // has its frame grown around where it stands: where the window manager has said how wide its
    // frame is, the window stands that far inside its place before; it is asked to its place
    // again after, which is its frame's place.
    static void unveil(View& v) {
        end_unveil_wait(v);
        const core::Point place = v.applied.position;
        const int scale = std::max(1, gtk_widget_get_scale_factor(v.window));
        GdkWindow* gdk = gtk_widget_get_window(v.window);
        const bool framed_here = gdk && v.applied.decorations && !v.applied.maximized;
        if (framed_here && !v.veiled_by_opacity) {
            // Still unseen and without its frame, it first goes where that frame, grown around
            // it, stands at its place: nothing of it moves once it shows (a compositing manager
            // would show the frame a moment where it stood before, over the window's place).
            const auto given = window_manager_frame_extents(v.window);
            const auto now = window_frame_extents(v.window);
            if (given && (given->left > 0 || given->top > 0) && (!now || *now == FrameExtents{}))
                gdk_window_move(gdk, (place.x + given->left) / scale,
                                (place.y + given->top) / scale);
        }
        if (!lift_opacity_veil(v)) (void)show_window_painted(v.window);
        if (framed_here) gdk_window_move(gdk, place.x / scale, place.y / scale);
        if (v.focus_on_unveil) gtk_window_present(GTK_WINDOW(v.window));
        v.focus_on_unveil = false;
    }

    // A window painted while hidden is mapped once and from then on only shaped: hidden, its
    // shape and its input shape are empty, so nothing of it shows and clicks go to what lies
    // below, while its view, still mapped, keeps its page painted. Shown, it has its full shape
    // again and is raised, as a map would. Where the display cannot shape windows, it is mapped
    // and unmapped as any other.
    static void show_by_shape(View& v, bool visible) {
        if (!v.mapped) {
            // Shaped before its first map, so that it never shows for a moment.
            gtk_widget_realize(v.window);
            if (!visible && !set_window_shown_by_shape(v.window, false)) return;
            gtk_widget_show(v.window);
            v.mapped = true;
            v.shown = visible;
            return;
        }
        if (visible == v.shown) return;
        // A hidden window keeps no keyboard focus. The window manager and the server still see
        // it mapped and give the focus nowhere else, so a window that has it (as the server says:
        // a focus moved to it just now may not have reached GTK yet) gives it back to the window
        // that had it when this one was shown.
        const bool give_focus_back =
            !visible &&
            (gtk_window_has_toplevel_focus(GTK_WINDOW(v.window)) || window_has_x_focus(v.window));
        if (visible) {
            // Raised while nothing of it shows, then shown already painted. Shown so, it takes
            // no focus: the window that has it is asked only after, so that the server's answer
            // is not waited for first.
            if (GdkWindow* gdk = gtk_widget_get_window(v.window)) gdk_window_raise(gdk);
            if (!show_window_painted(v.window)) {
                gtk_widget_show(v.window);
                v.mapped = true;
            }
            v.focus_before = x_focus_holder(v.window);
        } else if (!set_window_shown_by_shape(v.window, false)) {
            gtk_widget_hide(v.window);
            v.mapped = false;
        } else if (give_focus_back) {
            give_x_focus_to(v.window, v.focus_before);
        }
        v.shown = visible;
    }

    // Whether the view still shows its page in its window: not destroyed, nor being destroyed.
    static bool view_alive(const View& v) {
        return v.view && v.window && WEBKIT_IS_WEB_VIEW(v.view) &&
               !gtk_widget_in_destruction(GTK_WIDGET(v.view)) &&
               !gtk_widget_in_destruction(v.window) &&
               gtk_widget_get_toplevel(GTK_WIDGET(v.view)) == v.window;
    }

    // Every script sent to a page goes through here: a view that is gone gets none.
    void evaluate(View& v, const std::string& script) {
        if (!view_alive(v)) {
            core::log_error(kLogTarget, "window `{}`: its view is gone; a script for it dropped",
                            core::escape_log_text(v.applied.label));
            return;
        }
        webkit_web_view_evaluate_javascript(v.view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
};

namespace {

std::vector<MonitorInfo> display_monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        GdkRectangle bounds{}, work{};
        gdk_monitor_get_geometry(monitor, &bounds);
        gdk_monitor_get_workarea(monitor, &work);
        const auto physical = [scale](const GdkRectangle& r) {
            return core::Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
        };
        const char* model = gdk_monitor_get_model(monitor);
        out.push_back(MonitorInfo{model && *model ? model : fmt::format("monitor {}", i),
                                  physical(bounds), physical(work), double(scale),
                                  gdk_monitor_is_primary(monitor) != FALSE});
    }
    if (!out.empty() &&
        std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; })) {
        out.front().primary = true;
    }
    return out;
}

void on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer data) {
    auto self = static_cast<std::weak_ptr<WebKitEngine::Impl>*>(data)->lock();
    if (self && self->hooks.monitors_changed) self->hooks.monitors_changed(display_monitors());
}

}  // namespace

std::vector<MonitorInfo> WebKitEngine::monitors() const { return display_monitors(); }

WebKitEngine::WebKitEngine() : m(std::make_shared<Impl>()) {}

WebKitEngine::~WebKitEngine() = default;

core::Result<std::shared_ptr<WebKitEngine>> WebKitEngine::create(EngineHooks hooks) {
    // Nothing in the engine talks to the accessibility bus; without this GTK would look for it.
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    g_set_prgname("zarvelle");
    // The windows go where the platform's backend went: ZV_BACKEND=x11 on a Wayland desktop
    // means XWayland for them too.
    const char* forced = g_getenv("ZV_BACKEND");
    if (forced && std::string_view(forced) == "x11") gdk_set_allowed_backends("x11");
    // The sandbox check runs a process: it goes on beside GTK's start.
    std::packaged_task<std::pair<bool, std::string>()> probe([bwrap = find_executable("bwrap")] {
        std::string why;
        const bool usable = sandbox_usable(bwrap, why);
        return std::make_pair(usable, why);
    });
    std::shared_future<std::pair<bool, std::string>> sandbox = probe.get_future().share();
    try {
        std::thread(std::move(probe)).detach();
    } catch (const std::system_error& e) {
        std::promise<std::pair<bool, std::string>> none;
        none.set_value({false, fmt::format("the sandbox check did not start: {}", e.what())});
        sandbox = none.get_future().share();
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        std::string why = display && *display
                              ? fmt::format("GTK could not open the display {}", display)
                              : std::string("no display");
        set_unavailable(why);
        return core::fail(core::CoreError::other(fmt::format("window engine: {}", why)));
    }
    report_display_loss();
    std::shared_ptr<WebKitEngine> engine(new WebKitEngine());
    Impl& m = *engine->m;
    m.hooks = std::move(hooks);
    m.main_thread = std::this_thread::get_id();
    m.loop = g_main_loop_new(nullptr, FALSE);
    m.sandbox = std::move(sandbox);
    std::weak_ptr<Impl> weak = engine->m;
    if (GdkDisplay* display = gdk_display_get_default()) {
        for (const char* signal : {"monitor-added", "monitor-removed"}) {
            g_signal_connect_data(
                display, signal, G_CALLBACK(on_monitors_changed), new std::weak_ptr<Impl>(weak),
                [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); },
                GConnectFlags{});
        }
    }
    return engine;
}

void WebKitEngine::prepare_pages() {
    // The desktop reads the tray item and its menu on this loop as soon as the item registers,
    // which is after the start has returned to the loop; a web context made on the loop's next
    // turn held those first answers back by its own making. It comes a moment later, at low
    // priority; a window asked for before then makes it itself.
    g_timeout_add_full(
        G_PRIORITY_LOW, static_cast<guint>(kPagesAfterStart.count()),
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
                core::run_guarded("window engine task", [&] { self->ensure_context(); });
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Impl>(m),
        [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
}

core::Status WebKitEngine::open(const WindowInfo& window, const std::string&) {
    std::weak_ptr<Impl> weak = m;
    m->post([weak, window] {
        if (auto self = weak.lock()) self->build(window);
    });
    return {};
}

void WebKitEngine::close(const std::string& label) {
    {
        std::lock_guard guard(m->listeners_lock);
        m->listening.erase(label);
    }
    std::weak_ptr<Impl> weak = m;
    m->post([weak, label] {
        auto self = weak.lock();
        if (!self) return;
        const auto it = self->views.find(label);
        if (it == self->views.end()) return;
        GtkWidget* window = it->second.window;
        WebKitWebView* view = it->second.view;
        self->views.erase(it);
        gtk_widget_destroy(window);
        g_object_unref(view);
    });
}

void WebKitEngine::update(const WindowInfo& window) {
    std::weak_ptr<Impl> weak = m;
    m->post([weak, window] {
        auto self = weak.lock();
        if (!self) return;
        if (auto* v = self->find(window.label)) self->apply(*v, window, false);
    });
}

void WebKitEngine::focus(const std::string& label) {
    std::weak_ptr<Impl> weak = m;
    m->post([weak, label] {
        auto self = weak.lock();
        if (!self) return;
        Impl::View* v = self->find(label);
        if (!v || !v->shown) return;
        if (v->unveil_pending)
            v->focus_on_unveil = true;
        else
            gtk_window_present(GTK_WINDOW(v->window));
    });
}

void WebKitEngine::set_minimized(const std::string& label, bool minimized) {
    std::weak_ptr<Impl> weak = m;
    m->post([weak, label, minimized] {
        auto self = weak.lock();
        if (!self) return;
        if (auto* v = self->find(label)) {
            if (minimized)
                gtk_window_iconify(GTK_WINDOW(v->window));
            else
                gtk_window_deiconify(GTK_WINDOW(v->window));
        }
    });
}

bool WebKitEngine::eval(const std::string& label, std::string_view script) {
    std::weak_ptr<Impl> weak = m;
    m->post([weak, label, script = std::string(script)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto* v = self->find(label)) self->evaluate(*v, script);
    });
    return true;
}

void WebKitEngine::deliver_event(std::optional<std::string_view> label, std::string_view event,
                                 const std::string& payload_json) {
    std::string script = fmt::format(
        "globalThis.zvNative && globalThis.zvNative.receive && "
        "globalThis.zvNative.receive({}, {});",
        nlohmann::json(std::string(event)).dump(-1, ' ', true), payload_json);
    std::optional<std::string> target;
    if (label) target = std::string(*label);
    std::weak_ptr<Impl> weak = m;
    m->post([weak, target, script = std::move(script)] {
        auto self = weak.lock();
        if (!self) return;
        for (auto& [name, v] : self->views) {
            if (!target || *target == name) self->evaluate(v, script);
        }
    });
}

std::size_t WebKitEngine::listeners(std::string_view label) const {
    std::lock_guard guard(m->listeners_lock);
    const auto it = m->listening.find(label);
    return it == m->listening.end() ? 0 : it->second;
}

PageEnd WebKitEngine::page_end(std::string_view label) const {
    std::lock_guard guard(m->listeners_lock);
    const auto it = m->ended.find(label);
    return it == m->ended.end() ? PageEnd{} : it->second;
}

void WebKitEngine::post(std::function<void()> task) { m->post(std::move(task)); }

void WebKitEngine::queue(std::function<void()> task) {
    queue_on_main_loop("main thread task", std::move(task));
}

std::string base64_encode(std::string_view bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    if (text.size() % 4 != 0) return std::nullopt;
    const std::string copy(text);
    gsize size = 0;
    guchar* raw = g_base64_decode(copy.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(raw), size);
    g_free(raw);
    return out;
}

bool WebKitEngine::on_main_thread() const { return std::this_thread::get_id() == m->main_thread; }

void WebKitEngine::run_loop() { g_main_loop_run(m->loop); }

void WebKitEngine::quit_loop() { g_main_loop_quit(m->loop); }

}  // namespace zv::shell

// ---- dialogs ------------------------------------------------------------------------------------

namespace zv::shell {

namespace {

class GtkDialogs final : public DialogProvider {
public:
    explicit GtkDialogs(std::shared_ptr<WebKitEngine> engine) : m_engine(std::move(engine)) {}

    std::optional<std::vector<std::string>> open(const FileDialogOptions& options) override {
        return on_main<std::optional<std::vector<std::string>>>([&] {
            return choose(options, options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN);
        });
    }

    std::optional<std::string> save(const FileDialogOptions& options) override {
        return on_main<std::optional<std::string>>([&]() -> std::optional<std::string> {
            auto paths = choose(options, GTK_FILE_CHOOSER_ACTION_SAVE);
            if (!paths || paths->empty()) return std::nullopt;
            return paths->front();
        });
    }

    bool message(const MessageDialog& dialog) override {
        return on_main<bool>([&] {
            const GtkMessageType type = dialog.level == MessageLevel::Error ? GTK_MESSAGE_ERROR
                                        : dialog.level == MessageLevel::Warning
                                            ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
            const GtkButtonsType buttons =
                dialog.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                : dialog.buttons == MessageButtons::YesNo  ? GTK_BUTTONS_YES_NO
                                                           : GTK_BUTTONS_OK;
            GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s",
                                                    dialog.text.c_str());
            if (!dialog.title.empty()) gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
            gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
            const int answer = gtk_dialog_run(GTK_DIALOG(box));
            gtk_widget_destroy(box);
            return answer == GTK_RESPONSE_OK || answer == GTK_RESPONSE_YES;
        });
    }

private:
    template <typename T>
    T on_main(const std::function<T()>& ask) {
        if (m_engine->on_main_thread()) return ask();
        auto answer = std::make_shared<std::promise<T>>();
        auto future = answer->get_future();
        m_engine->post([answer, ask] {
            try {
                answer->set_value(ask());
            } catch (...) {
                answer->set_exception(std::current_exception());
            }
        });
        return future.get();
    }

    static std::optional<std::vector<std::string>> choose(const FileDialogOptions& options,
                                                          GtkFileChooserAction action) {
        const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                        nullptr, action, saving ? "_Save" : "_Open", "_Cancel");
        auto* files = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(files,
                                             options.multiple && !saving && !options.directory);
        if (saving) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        for (const auto& filter : options.filters) {
            if (filter.extensions.empty()) continue;
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.name.c_str());
            for (const auto& ext : filter.extensions) {
                gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
            }
            gtk_file_chooser_add_filter(files, f);  // takes the filter
        }
        if (!options.default_path.empty()) {
            const std::filesystem::path path(options.default_path);
            std::error_code ec;
            if (std::filesystem::is_directory(path, ec)) {
                gtk_file_chooser_set_current_folder(files, path.c_str());
            } else if (!saving && std::filesystem::is_regular_file(path, ec)) {
                // A file to open is shown chosen in its folder.
                gtk_file_chooser_select_filename(files, path.c_str());
            } else {
                if (path.has_parent_path())
                    gtk_file_chooser_set_current_folder(files, path.parent_path().c_str());
                if (saving) gtk_file_chooser_set_current_name(files, path.filename().c_str());
            }
        }
        std::optional<std::vector<std::string>> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            out.emplace();
            GSList* names = gtk_file_chooser_get_filenames(files);
            for (GSList* n = names; n; n = n->next) {
                out->push_back(static_cast<char*>(n->data));
                g_free(n->data);
            }
            g_slist_free(names);
        }
        g_object_unref(chooser);
        return out;
    }

    std::shared_ptr<WebKitEngine> m_engine;
};

}  // namespace

std::shared_ptr<DialogProvider> make_gtk_dialogs(std::shared_ptr<WebKitEngine> engine) {
    return std::make_shared<GtkDialogs>(std::move(engine));
}

}  // namespace zv::shell
