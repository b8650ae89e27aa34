/*
 * Joins windows, pages, events, dialogs and tray icons in one object and runs its main loop. A
 * page's call arrives either through the window engine's message hook or, when HTTP is served,
 * through a gated loopback route; both build a Call for the same invoke handler and write its
 * outcome back in their own form. Window operations change the registry first and the page host
 * second, and the handlers for window and tray events run as tasks of the main queue. create sets
 * up secret, display, pages, dialogs, page host and server in that order; run works through the
 * tasks until an exit is accepted, and stop wakes whoever still waits.
 */
#include "shell/shell.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "shell/app_icon.h"
#include "shell/events.h"
#include "shell/private_dir.h"
#include "shell/webkit_engine.h"
#include "zv-core/ascii.h"
#include "zv-core/json_depth.h"
#include "zv-core/logger.h"
#include "zv-core/percent.h"

namespace zv::shell {

namespace {

using nlohmann::json;

// The shell's own lines in the log: failures only, and never a secret or a request's headers.
constexpr std::string_view kLogTarget = "zv_shell";

// Tells the page how to read the body of an answer: "error", "json" or "bytes". It is needed
// because write_outcome gives status 200 to failed calls as well.
constexpr std::string_view kAnswerHeader = "x-zv-answer";
// The event name under which eval publishes a script to the event streams of a window.
constexpr std::string_view kEvalEvent = "zv:eval";

// The entry document: it keeps the label for the tab, trades the secret for the session cookie,
// takes the fragment out of the address and history, and moves on to the page.
constexpr std::string_view kEntryDocument = R"(<!doctype html>
<meta charset="utf-8"><meta name="referrer" content="no-referrer"><title>Zarvelle</title>
<script>
(async () => {
  const params = new URLSearchParams(location.hash.slice(1));
  history.replaceState(null, '', location.pathname);
  const label = params.get('label') || '';
  const secret = params.get('secret') || '';
  let target = new URL(params.get('to') || '/', location.origin);
  if (target.origin !== location.origin) target = new URL('/', location.origin);
  sessionStorage.setItem('zv-label', label);
  const answer = await fetch('/session', {
    method: 'POST', headers: { 'x-zv-secret': secret }, body: '',
  });
  if (!answer.ok) {
    document.body.textContent = 'This window could not join the application.';
    return;
  }
  location.replace(target.href);
})();
</script>
<body></body>
)";

// Only the text after the last dot counts, in lower case: "lib/app.min.JS" looks up "js". A path
// with no dot, or with an ending not listed, is served as plain bytes. The views returned point to
// string literals, so they stay valid after the call.
std::string_view content_type_for(std::string_view path) {
    static const std::unordered_map<std::string_view, std::string_view> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
    };
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const auto it = kTypes.find(core::ascii_lowercase(path.substr(dot + 1)));
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void protect(HttpResponse& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    // A Cache-Control set earlier, such as one among a scheme answer's headers, is kept. That is
    // why the routes that copy headers call protect after doing so.
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
}

// Writes the value on one line. Bytes that are not valid UTF-8 are replaced instead of making the
// library throw, so an error text or payload with stray bytes still reaches the page.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes one outcome as the HTTP answer. A failure becomes a JSON body marked "error", a JSON
// value is marked "json", and raw bytes go out unchanged under their own content type.
void write_outcome(HttpResponse& res, const Outcome& outcome) {
    res.status = 200;
    if (!outcome) {
        res.set_header(std::string(kAnswerHeader), "error");
        res.set_content(dump(json(outcome.error())), "application/json");
    } else if (const auto* value = std::get_if<json>(&*outcome)) {
        res.set_header(std::string(kAnswerHeader), "json");
        res.set_content(dump(*value), "application/json");
    } else {
        const auto& bytes = std::get<Bytes>(*outcome);
        res.set_header(std::string(kAnswerHeader), "bytes");
        res.set_content(bytes.data, bytes.content_type);
    }
    protect(res);
}

// An answer as the native bridge carries it: {"value": ...}, {"bytes": base64, "type": ...} or
// {"error": text}.
std::string native_answer(const Outcome& outcome) {
    json out;
    if (!outcome) {
        out["error"] = outcome.error();
    } else if (const auto* value = std::get_if<json>(&*outcome)) {
        out["value"] = *value;
    } else {
        const auto& bytes = std::get<Bytes>(*outcome);
        out["bytes"] = base64_encode(bytes.data);
        out["type"] = bytes.content_type;
    }
    return dump(out);
}

// One call waiting for its answer on the connection's thread.
struct CallSlot {
    // The lock guards `outcome`. The slot is shared between the waiting connection, the set of
    // open calls and the responder, so a late answer still finds it alive.
    std::mutex lock;
    std::condition_variable ready;
    std::optional<Outcome> outcome;

    void set(Outcome o) {
        {
            std::lock_guard guard(lock);
            // The first outcome wins and later ones are dropped. A handler's answer and the "shell
            // stopped" of stop may arrive together, and a handler may answer and then throw, so
            // this has to hold without help from the callers.
            if (outcome) return;
            outcome = std::move(o);
        }
        ready.notify_all();
    }
    Outcome wait() {
        std::unique_lock guard(lock);
        // The predicate covers an outcome set before the wait began, as happens when the handler
        // answers at once, and wake-ups without cause.
        ready.wait(guard, [&] { return outcome.has_value(); });
        // Moving out of the optional leaves it engaged, so a set that comes later is still
        // ignored. The outcome can be taken only once.
        return std::move(*outcome);
    }
};

// The JSON shape of a window for the pages.
json window_json(const WindowInfo& w, const std::optional<MonitorInfo>& monitor) {
    // "monitor" is null in the answer unless a monitor was found for the window; the pages have to
    // expect both forms.
    json out = {
        {"label", w.label},
        {"page", w.page},
        {"title", w.title},
        {"position", {{"x", w.position.x}, {"y", w.position.y}}},
        {"innerSize", {{"width", w.inner_width}, {"height", w.inner_height}}},
        {"visible", w.visible},
        {"minimized", w.minimized},
        {"focused", w.focused},
        {"alwaysOnTop", w.always_on_top},
        {"skipTaskbar", w.skip_taskbar},
        {"decorations", w.decorations},
        {"resizable", w.resizable},
        {"maximized", w.maximized},
        {"theme", w.theme},
        {"scaleFactor", w.scale},
        {"monitor", nullptr},
    };
    if (monitor) {
        auto rect = [](const core::Rect& r) {
            return json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
        };
        out["monitor"] = {{"name", monitor->name},
                          {"bounds", rect(monitor->bounds)},
                          {"workArea", rect(monitor->work_area)},
                          {"scaleFactor", monitor->scale},
                          {"primary", monitor->primary}};
    }
    return out;
}

Units units_of(const json& args) {
    // Only the exact text "physical" selects physical units; a missing or unknown name means
    // logical ones.
    return args.value("units", std::string("logical")) == "physical" ? Units::Physical
                                                                     : Units::Logical;
}

// Reads the options leniently where filters are concerned: an entry that is not an object and an
// extension that is not a string are skipped. A title, path or flag of the wrong JSON type throws
// instead, and shell_service turns that into an error answer.
FileDialogOptions file_options(const json& args) {
    FileDialogOptions o;
    o.title = args.value("title", std::string());
    o.default_path = args.value("defaultPath", std::string());
    o.multiple = args.value("multiple", false);
    o.directory = args.value("directory", false);
    if (const auto it = args.find("filters"); it != args.end() && it->is_array()) {
        for (const auto& f : *it) {
            if (!f.is_object()) continue;
            FileFilter filter;
            filter.name = f.value("name", std::string());
            if (const auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
                for (const auto& e : *ext) {
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
                }
            }
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

}  // namespace

struct Shell::Impl {
    ShellOptions options;
    std::string secret;
    int port = 0;
    // Host and origin stay empty until listen_on_loopback knows the port. The gate compares
    // requests against them, so they have to be set before the server runs.
    std::string host;
    std::string origin;
    bool display = false;

    std::unique_ptr<HttpGate> server;  // the page-test transport, when asked for
    EventHub hub;
    WindowRegistry windows;
    TrayRegistry trays;
    std::shared_ptr<PageHost> page_host;
    std::shared_ptr<WebKitEngine> engine;  // the page host when windows are GTK windows
    std::shared_ptr<DialogProvider> dialog_provider;
    // Filled by load_pages before the page host and the server start and only read after that, so
    // lookups from other threads need no lock.
    std::unordered_map<std::string, EmbeddedFile> pages;

    // Guards the four handlers below. They are copied out through `handler` and called without the
    // lock.
    std::mutex handlers_lock;
    InvokeHandler invoke;
    SchemeHandler scheme;
    WindowEventHandler window_event;
    RunEventHandler run_event;

    // Guards `shown`. The page host is called after the lock is released, so that opening or
    // closing a page does not hold up the other windows.
    std::mutex shown_lock;
    std::set<std::string> shown;  // windows whose page the host shows

    std::mutex calls_lock;
    std::set<std::shared_ptr<CallSlot>> calls;  // waiting for their answers
    // Set before stop takes calls_lock, and read by the command route under that lock; together
    // this leaves no call waiting unnoticed.
    std::atomic<bool> stopping{false};

    // Guards the task queue and the loop's flags down to drain_queued. Tasks run without it, since
    // they may queue further tasks.
    std::mutex loop_lock;
    std::condition_variable loop_wake;
    std::deque<std::function<void()>> tasks;
    bool exit_now = false;
    bool loop_ended = false;
    int exit_code = 0;
    bool drain_queued = false;  // a drain of `tasks` is queued on the GTK loop
    // The initial value belongs to no running thread, so on_main_thread answers false everywhere
    // until run has begun.
    std::atomic<std::thread::id> main_thread{};

    // Event streams open now, by window label: each one holds a connection for good.
    std::mutex streams_lock;
    std::map<std::string, std::size_t, std::less<>> streams;
    std::size_t streams_total = 0;

    // `windows` reads the member `options`, not the moved-from parameter; this works because
    // options is declared first and so initialised first.
    explicit Impl(ShellOptions o) : options(std::move(o)), windows(options.monitors) {}

    // The steps of Shell::create.
    void choose_display();
    void load_pages();
    EngineHooks engine_hooks(const std::shared_ptr<Shell>& shell);
    void start_engine(const std::shared_ptr<Shell>& shell);
    core::Status start_page_host(const std::shared_ptr<Shell>& shell);
    void add_gate_rules();
    void add_session_routes();
    void add_command_routes(Shell* self);
    void add_event_routes();
    void add_file_routes();
    core::Status listen_on_loopback();

    // Counts one more open stream for the label, or refuses when the window's share or the total
    // is used up. With streams_per_window at 2, the third stream of a window is turned away while
    // another window may still open one, if the total allows it. Each success must be matched by
    // one release_event_stream.
    bool take_event_stream(const std::string& label) {
        std::lock_guard guard(streams_lock);
        std::size_t& mine = streams[label];
        if (mine >= options.http.streams_per_window || streams_total >= options.http.streams) {
            // The lookup above creates an entry with count 0 for a new label. A refusal removes it
            // again, so that refused labels do not pile up in the map.
            if (mine == 0) streams.erase(label);
            core::log_warn(kLogTarget, "event stream for {} refused: too many open",
                           core::escape_log_text(label));
            return false;
        }
        ++mine;
        ++streams_total;
        return true;
    }

    // Gives one stream back. An entry that falls to 0 is removed, and an unknown label changes
    // nothing, so streams_total stays the sum of the counts.
    void release_event_stream(const std::string& label) {
        std::lock_guard guard(streams_lock);
        const auto it = streams.find(label);
        if (it == streams.end()) return;
        if (--it->second == 0) streams.erase(it);
        --streams_total;
    }

    template <typename T>
    T handler(T Impl::*member) {
        // Returns a copy, so the handler is called with no lock held: it may run long or set a new
        // handler without blocking itself. A call under way keeps the handler it started with.
        std::lock_guard guard(handlers_lock);
        return this->*member;
    }

    // Opens the page on the first call for a label and only updates it on later ones.
    // create_window and show_window both come through here, so a window created hidden gets its
    // page when it is first shown.
    core::Status show_page(const WindowInfo& info, const std::string& address) {
        {
            std::lock_guard guard(shown_lock);
            // The label is entered before the page is opened, so that of two threads showing the
            // same window just one opens it and the other updates.
            if (!shown.insert(info.label).second) {
                page_host->update(info);
                return {};
            }
        }
        auto opened = page_host->open(info, address);
        if (!opened) {
            std::lock_guard guard(shown_lock);
            // A failed open gives the label back; otherwise the next attempt would update a page
            // that does not exist.
            shown.erase(info.label);
        }
        return opened;
    }

    // Whoever removes the label from `shown` closes the page, so it is closed once even if several
    // callers forget it, and a window whose page was never opened is not closed at the host.
    void forget_page(const std::string& label) {
        bool was_shown = false;
        {
            std::lock_guard guard(shown_lock);
            was_shown = shown.erase(label) > 0;
        }
        if (was_shown) page_host->close(label);
    }

    void stop() {
        // The exchange lets just the first caller pass, so the destructor may call stop again
        // without harm.
        if (stopping.exchange(true)) return;
        // Event streams and waiting commands are ended before the server is stopped, because each
        // of them occupies a connection: the hub releases the streams, and the loop below wakes
        // the threads blocked in CallSlot::wait.
        hub.close_all();
        {
            std::lock_guard guard(calls_lock);
            // The command route tests `stopping` under the same lock before adding its slot. A
            // call is therefore either in the set now and gets this answer, or it comes later and
            // is refused there.
            for (const auto& slot : calls) slot->set(core::fail_text("shell stopped"));
        }
        if (server) server->stop();
        std::vector<std::string> labels;
        {
            std::lock_guard guard(shown_lock);
            // The labels are copied and the set is emptied in one step, so a forget_page running
            // beside this finds nothing left to close a second time.
            labels.assign(shown.begin(), shown.end());
            shown.clear();
        }
        for (const auto& label : labels) page_host->close(label);
    }
};

// The shell's own services for the pages: emit, window operations and dialogs. Dialogs wait for
// the user, so this never runs on the main thread.
static Outcome shell_service(Shell* self, const std::string& op, const std::string& caller,
                             const json& args) {
    // This answer stands when `op` matches none of the branches below.
    Outcome outcome = core::fail_text(fmt::format("unknown shell service `{}`", op));
    try {
        if (op == "emit") {
            const std::string event = args.value("event", std::string());
            const json payload = args.value("payload", json());
            // Only a text as target narrows the event to one window. A missing target, or one of
            // another type, sends it to all of them.
            core::Status sent =
                args.contains("target") && args["target"].is_string()
                    ? self->emit_to(args["target"].get<std::string>(), event, payload)
                    : self->emit(event, payload);
            outcome = sent ? Outcome(Answer{json()}) : Outcome(std::unexpected(sent.error()));
        } else if (op == "window") {
            const std::string what = args.value("op", std::string());
            // A page that names no window means its own, given by the caller's label.
            const std::string label = args.value("label", caller);
            core::Result<WindowInfo> r = core::fail(
                core::CoreError::other(fmt::format("unknown window operation `{}`", what)));
            json answer;  // null unless the operation answers something
            if (what == "exists") {
                // The empty WindowInfo only marks success; what the page gets is the true or false
                // in `answer`, so asking about a missing window is no error.
                r = WindowInfo{};
                answer = self->window(label).has_value();
            } else if (what == "info") {
                if (auto w = self->window(label)) {
                    r = *w;
                    answer = window_json(*w, self->current_monitor(label));
                } else {
                    r = core::fail(
                        core::CoreError::other(fmt::format("no window labelled `{}`", label)));
                }
            } else if (what == "show") {
                r = self->show_window(label);
            } else if (what == "hide") {
                r = self->hide_window(label);
            } else if (what == "focus") {
                r = self->focus_window(label);
            } else if (what == "minimize") {
                r = self->minimize_window(label);
            } else if (what == "unminimize") {
                r = self->unminimize_window(label);
            } else if (what == "set_title") {
                r = self->set_window_title(label, args.value("title", std::string()));
            } else if (what == "set_size") {
                r = self->set_window_size(
                    label, {args.value("width", 0.0), args.value("height", 0.0), units_of(args)});
            } else if (what == "set_min_size") {
                std::optional<Size> size;
                // Without a width, no size at all is handed on, whatever the height says. With a
                // width but no height, the height is 0.
                if (args.contains("width")) {
                    size =
                        Size{args.value("width", 0.0), args.value("height", 0.0), units_of(args)};
                }
                r = self->set_window_min_size(label, size);
            } else if (what == "set_position") {
                r = self->set_window_position(
                    label, {args.value("x", 0.0), args.value("y", 0.0), units_of(args)});
            } else if (what == "set_always_on_top") {
                r = self->set_window_always_on_top(label, args.value("on", false));
            } else if (what == "set_skip_taskbar") {
                r = self->set_window_skip_taskbar(label, args.value("on", false));
            } else if (what == "close" || what == "destroy") {
                auto done =
                    what == "close" ? self->close_window(label) : self->destroy_window(label);
                // Success here means that the close was queued. The window goes later, when the
                // main loop reaches the task, and for "close" only if the handler does not prevent
                // it.
                r = done ? core::Result<WindowInfo>(WindowInfo{})
                         : core::Result<WindowInfo>(std::unexpected(done.error()));
            }
            // From `r` only success or failure counts, since the window it holds is not sent back;
            // most operations thus answer null, while "exists" and "info" fill `answer`.
            outcome = r ? Outcome(Answer{answer}) : Outcome(std::unexpected(r.error()));
        } else if (op == "dialog") {
            const std::string kind = args.value("kind", std::string());
            auto& dialogs = self->dialogs();
            if (kind == "open") {
                // One path for a single file or a folder, a list when several were asked for.
                const FileDialogOptions options = file_options(args);
                auto paths = dialogs.open(options);
                // A dialog given up by the user answers null, not an error, and an empty choice is
                // treated the same way.
                if (!paths || paths->empty()) {
                    outcome = Answer{json()};
                } else {
                    // The form follows the request, not the number chosen: with `multiple`, even
                    // one path comes as a list.
                    outcome = Answer{options.multiple ? json(*paths) : json(paths->front())};
                }
            } else if (kind == "save") {
                auto path = dialogs.save(file_options(args));
                outcome = Answer{path ? json(*path) : json()};
            } else if (kind == "message") {
                MessageDialog box;
                box.title = args.value("title", std::string());
                box.text = args.value("text", std::string());
                const std::string level = args.value("level", std::string("info"));
                // Unknown names do not fail the request: any other level shows as information, and
                // any other set of buttons as a single OK.
                box.level = level == "error"     ? MessageLevel::Error
                            : level == "warning" ? MessageLevel::Warning
                                                 : MessageLevel::Info;
                const std::string buttons = args.value("buttons", std::string("ok"));
                box.buttons = buttons == "okCancel" ? MessageButtons::OkCancel
                              : buttons == "yesNo"  ? MessageButtons::YesNo
                                                    : MessageButtons::Ok;
                outcome = Answer{json(dialogs.message(box))};
            } else {
                outcome = core::fail_text(fmt::format("unknown dialog `{}`", kind));
            }
        }
    } catch (const json::exception& e) {
        // A field of the wrong JSON type, such as a number as the title, makes the library throw;
        // the exception ends here as an error answer to the page.
        outcome = core::fail_text(fmt::format("invalid shell request: {}", e.what()));
    }
    return outcome;
}

Shell::Shell(ShellOptions options) : m(std::make_unique<Impl>(std::move(options))) {}

// The routes hold plain pointers to Impl and to the shell, so the server is stopped while both
// still exist.
Shell::~Shell() { m->stop(); }

// Whether windows can be shown: as the options say, else when a display is named.
void Shell::Impl::choose_display() {
    if (options.display) {
        display = *options.display;
    } else {
        const char* x = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // A variable that is set but empty counts as no display.
        display = (x && *x) || (wayland && *wayland);
    }
}

// The embedded pages by path, and the program's icons read from them.
void Shell::Impl::load_pages() {
    // Where two files share a path, emplace keeps the first. The paths must have no leading slash,
    // because the file route looks up "index.html" for a request of "/index.html".
    for (const auto& file : options.pages) pages.emplace(std::string(file.path), file);
    remember_app_icons(
        app_icon_images([this](std::string_view path) -> std::optional<std::string_view> {
            const auto it = pages.find(std::string(path));
            if (it == pages.end()) return std::nullopt;
            return it->second.data;
        }));
}

// What the window engine calls back: page messages, close requests, focus, monitors, window
// geometry, the scheme's requests and the embedded page files.
EngineHooks Shell::Impl::engine_hooks(const std::shared_ptr<Shell>& shell) {
    // The shell owns the engine and the engine keeps these hooks. A strong pointer in them would
    // close a circle and the shell would never be destroyed, so they lock a weak one for each call
    // and do nothing once the shell is gone.
    std::weak_ptr<Shell> weak = shell;
    Shell* self = shell.get();
    EngineHooks hooks;
    hooks.message = [weak](const std::string& label, std::string message,
                           std::function<void(std::string)> reply) {
        if (auto s = weak.lock()) s->on_native_message(label, message, std::move(reply));
    };
    hooks.close_requested = [weak](const std::string& label) {
        // Goes the same way as a close asked for by the program, so the window event handler can
        // prevent it here too.
        if (auto s = weak.lock()) (void)s->close_window(label);
    };
    hooks.focused = [weak](const std::string& label) {
        if (auto s = weak.lock()) {
            // The event is sent only if the registry accepted the label; a focus report for a
            // window already removed is dropped.
            if (s->m->windows.set_focused(label))
                s->deliver_window_event(label, WindowEvent::Kind::Focused);
        }
    };
    hooks.monitors_changed = [weak](std::vector<MonitorInfo> monitors) {
        if (auto s = weak.lock()) s->set_monitors(std::move(monitors));
    };
    hooks.configured = [weak](const std::string& label, core::Point position, std::int32_t width,
                              std::int32_t height) {
        if (auto s = weak.lock())
            (void)s->m->windows.record_geometry(label, position, width, height);
    };
    hooks.scheme = [weak](std::string method, std::string path, std::string query, auto finish) {
        auto s = weak.lock();
        if (!s) return;
        // The handler is copied here and run on a thread of its own, so that a slow one does not
        // hold up the thread the engine calls from. `finish` is then called from that new thread.
        const auto scheme = s->m->handler(&Impl::scheme);
        SchemeRequest sreq{std::move(method), std::move(path), std::move(query), {}};
        auto work = [scheme, sreq = std::move(sreq), finish = std::move(finish)] {
            SchemeResponse answer = SchemeResponse::not_found();
            if (scheme) {
                try {
                    // An exception that left a detached thread would end the whole program, so a
                    // failing handler is logged and answered with status 500.
                    answer = scheme(sreq);
                } catch (const std::exception& e) {
                    core::log_error(kLogTarget, "scheme handler failed: {}",
                                    core::escape_log_text(e.what()));
                    answer = {500, "text/plain", {}, "scheme handler failed"};
                }
            }
            finish(answer.status, std::move(answer.content_type), std::move(answer.headers),
                   std::move(answer.body));
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error& e) {
            core::log_error(kLogTarget, "scheme request not served: {}", e.what());
        }
    };
    // Returns a view of the embedded data without copying it. This hook holds the plain pointer,
    // so it may be called only while the shell exists.
    hooks.page_file = [self](std::string_view path) -> std::optional<std::string_view> {
        const auto it = self->m->pages.find(std::string(path));
        if (it == self->m->pages.end()) return std::nullopt;
        return it->second.data;
    };
    hooks.painted_wait = options.painted_wait;
    return hooks;
}

// Brings the window engine up as the page host; where it cannot start, windows are only
// recorded.
void Shell::Impl::start_engine(const std::shared_ptr<Shell>& shell) {
    auto made = WebKitEngine::create(engine_hooks(shell));
    if (made) {
        // `engine` and `page_host` share one object: the first gives access to the GTK loop and
        // the monitors, the second is how the rest of the code reaches the windows.
        engine = *made;
        page_host = engine;
        // Every window's title bar and task-list entry shows the program's icon.
        if (const auto icons = remembered_app_icons(); !icons.empty())
            set_default_window_icon(icons);
        // Windows are placed on the desktop's real monitors, not on the assumed one.
        windows.set_monitors(engine->monitors());
        // Dialogs given in the options keep their place; otherwise the GTK ones replace the
        // desktop provider that create has already set.
        if (!options.dialogs) dialog_provider = make_gtk_dialogs(engine);
    } else {
        // Not an error of the program: a start that needs windows says so itself, and one in the
        // notification area runs as it should.
        core::log_info(kLogTarget, "{}; windows are only recorded",
                       core::format_core_error(made.error()));
        page_host = std::make_shared<RecordingPageHost>();
    }
}

// What shows the pages: the host given, the window engine, a browser, or nothing (recorded).
core::Status Shell::Impl::start_page_host(const std::shared_ptr<Shell>& shell) {
    // A host given in the options wins over everything else, even without a display. Next comes
    // the engine, when no browser is named, and then the named browser if it can be executed. In
    // the remaining cases windows are only recorded.
    if (options.page_host) {
        page_host = options.page_host;
    } else if (display && options.browser.empty()) {
        start_engine(shell);
    } else if (display && ::access(options.browser.c_str(), X_OK) == 0) {
        auto dir = options.private_dir.empty() ? default_private_dir() : options.private_dir;
        // If the private directory cannot be made ready, the start fails here instead of going on
        // without a browser window.
        ZV_TRY(ensure_private_dir(dir));
        std::weak_ptr<Shell> weak = shell;
        page_host = std::make_shared<ChromiumPageHost>(
            options.browser, dir, [weak](const std::string& label) {
                if (auto s = weak.lock()) {
                    // The host's callback is moved to the main thread, where windows are
                    // destroyed. This path does not ask prevent_close: destroy_now runs whatever
                    // the handler answers.
                    s->run_on_main([s, label] {
                        s->deliver_window_event(label, WindowEvent::Kind::CloseRequested);
                        s->destroy_now(label);
                    });
                }
            });
    } else {
        page_host = std::make_shared<RecordingPageHost>();
    }
    return {};
}

// The page-test transport's gate: every request is checked before any route sees it.
void Shell::Impl::add_gate_rules() {
    Impl* impl = this;
    server->set_max_body(static_cast<std::size_t>(options.max_body_bytes));
    server->set_keep_alive_max_count(1000);

    // Returning true means the request has been answered here and goes no further; false lets it
    // pass on to its route.
    server->set_gate([impl](const HttpRequest& req, HttpResponse& res) {
        RequestFacts facts;
        facts.method = req.method();
        facts.host = req.header("Host");
        facts.origin = req.header("Origin");
        facts.fetch_site = req.header("Sec-Fetch-Site");
        facts.secret_header = req.header("x-zv-secret");
        facts.cookie_header = req.header("Cookie");
        facts.content_length = req.header("Content-Length");
        facts.transfer_encoding = req.header("Transfer-Encoding");
        // The values follow the order of the fields in RequestRules: host, origin, secret, body
        // limit, needs_secret. Only GET /session does without the secret, since a new window has
        // no cookie yet; POST /session already has to show it.
        RequestRules rules{impl->host, impl->origin, impl->secret, impl->options.max_body_bytes,
                           !(req.method() == "GET" && req.path() == "/session")};
        const Refusal refusal = check_request(facts, rules);
        if (refusal == Refusal::None) return false;
        res.status = refusal_status(refusal);
        // The body of a refused request may still be unread, so the connection is not used for
        // another one.
        res.set_header("Connection", "close");
        res.set_content(std::string(refusal_text(refusal)), "text/plain");
        protect(res);
        return true;
    });
}

// The entry document and the session it opens.
void Shell::Impl::add_session_routes() {
    Impl* impl = this;
    // The document is the same for every window. Label, secret and target stand in the fragment of
    // the address, which a browser does not send with the request.
    server->get("/session", [](const HttpRequest&, HttpResponse& res) {
        res.set_content(std::string(kEntryDocument), "text/html; charset=utf-8");
        protect(res);
    });
    server->post("/session", [impl](const HttpRequest& req, HttpResponse& res) {
        // Only the header may open a session; a cookie alone proves nothing new.
        if (!req.header("x-zv-secret")) {
            res.status = 401;
            res.set_content(std::string(refusal_text(Refusal::NoSecret)), "text/plain");
        } else {
            // The gate has already compared the header with the secret, and check_request lets a
            // header decide alone, so a request that gets here with one has shown the right value.
            // HttpOnly then hides the cookie from page scripts, and SameSite=Strict keeps it out
            // of requests started by other sites.
            res.status = 204;
            res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                     kSessionCookie, impl->secret));
        }
        protect(res);
    });
}

// Page commands and the shell's own services.
void Shell::Impl::add_command_routes(Shell* self) {
    Impl* impl = this;
    server->post(R"(/ipc/(.+))", [impl](const HttpRequest& req, HttpResponse& res) {
        const std::string command = req.match(1);
        // The label is what the page says of itself; without the header it is empty.
        const std::string label(req.header("x-zv-label").value_or(""));
        const std::string type = core::ascii_lowercase(req.header("Content-Type").value_or(""));
        Call call;
        call.window = label;
        call.command = command;
        // The prefix test also accepts a type with parameters, such as "application/json;
        // charset=utf-8". Any other type is taken as a raw body.
        if (type.starts_with("application/json")) {
            // An empty body stands for no arguments. The nesting is checked before parsing, and
            // text that is too deep or is not JSON ends up as the same discarded value, refused
            // just below.
            json args = req.body().empty() ? json::object()
                        : !core::json_depth_within(req.body())
                            ? json(json::value_t::discarded)
                            : json::parse(req.body(), nullptr, false);
            if (args.is_discarded() || !args.is_object()) {
                write_outcome(res,
                              core::fail_text(fmt::format(
                                  "invalid args for command `{}`: not a JSON object", command)));
                return;
            }
            call.args = std::move(args);
        } else {
            RawBody raw;
            raw.bytes = std::string(req.body());
            // Header values of raw calls travel percent-encoded, so that any text fits in a
            // header.
            req.each_header([&raw](std::string_view name, std::string_view value) {
                const std::string lower = core::ascii_lowercase(name);
                // The secret and the label serve the transport and are kept back from the handler.
                // The rest is stored in lower case and decoded, so "%C3%A9" becomes the two bytes
                // of "é".
                if (lower.starts_with("x-zv-") && lower != kSecretHeader && lower != kLabelHeader) {
                    raw.headers[lower] = core::percent_decode_bytes(value);
                }
            });
            call.args = std::move(raw);
        }
        auto slot = std::make_shared<CallSlot>();
        {
            std::lock_guard guard(impl->calls_lock);
            // The test and the insert share one hold of the lock, so stop cannot slip in between
            // and leave this slot without an answer.
            if (impl->stopping) {
                write_outcome(res, core::fail_text("shell stopped"));
                return;
            }
            impl->calls.insert(slot);
        }
        {
            Call local = std::move(call);
            local.responder = Responder([slot](Outcome o) { slot->set(std::move(o)); });
            const auto invoke = impl->handler(&Impl::invoke);
            bool handled = false;
            try {
                // A handler that returns false, throws or is not set leads to the rejection below.
                // If it had already answered, the slot keeps that first answer.
                handled = invoke && invoke(local);
            } catch (const std::exception& e) {
                core::log_error(kLogTarget, "command handler failed: {}",
                                core::escape_log_text(e.what()));
            }
            if (!handled)
                local.responder.reject(core::CoreError::other(unknown_command_text(command)));
            // A responder the handler left behind rejects here, so the wait below always ends.
        }
        // Blocks this connection's thread until the handler answers, possibly from another thread,
        // or until stop fills the slot.
        Outcome outcome = slot->wait();
        {
            std::lock_guard guard(impl->calls_lock);
            // The slot leaves the set only after the wait, so stop can reach it for as long as
            // someone is blocked on it.
            impl->calls.erase(slot);
        }
        write_outcome(res, outcome);
    });

    server->post(R"(/shell/([a-z_]+))", [self](const HttpRequest& req, HttpResponse& res) {
        const std::string op = req.match(1);
        const std::string caller(req.header("x-zv-label").value_or(""));
        json args = req.body().empty() ? json::object()
                    : !core::json_depth_within(req.body())
                        ? json(json::value_t::discarded)
                        : json::parse(req.body(), nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
            write_outcome(res, core::fail_text("invalid shell request"));
            return;
        }
        // Runs on the connection's thread, so an open dialog holds up this one request while the
        // main loop goes on.
        write_outcome(res, shell_service(self, op, caller, args));
    });
}

// The event streams, one per window label.
void Shell::Impl::add_event_routes() {
    Impl* impl = this;
    server->get("/events", [impl](const HttpRequest& req, HttpResponse& res) {
        const std::string label = req.param("label");
        // Done before the limit is tested, so that a refusal carries the protective headers as
        // well.
        protect(res);
        // The place is taken before subscribing; a refused stream therefore leaves nothing in the
        // hub to undo.
        if (!impl->take_event_stream(label)) {
            res.status = 503;
            res.set_header("Connection", "close");
            res.set_content("too many event streams", "text/plain");
            return;
        }
        auto sub = impl->hub.subscribe(label);
        res.content_type = "text/event-stream";
        res.stream = [sub](HttpSink& sink) {
            // Waits a second at a time, so that a page that went away gives its window's stream
            // back within about a second rather than at the next keep-alive.
            std::optional<std::string> frame;
            // Each turn waits up to one second, at most kEventKeepAliveSeconds turns in all. A
            // frame ends the loop at once, and a sink that can no longer be written ends the
            // stream.
            for (int waited = 0; !frame && waited < kEventKeepAliveSeconds; ++waited) {
                frame = sub->next(std::chrono::seconds(1));
                if (!frame && !sink.writable()) return false;
            }
            // A line starting with a colon is a comment in the event-stream format: the browser
            // ignores it, but the write shows whether the connection still holds.
            if (!frame) return sink.write(": keep-alive\n\n");
            // An empty frame is taken as the end of the subscription, so the stream is finished
            // properly instead of being cut off.
            if (frame->empty()) {
                sink.done();
                return true;
            }
            return sink.write(*frame);
        };
        // Undoes both steps taken above, the subscription and the counted place. Without it the
        // window would soon reach its limit with streams that no longer exist.
        res.stream_ended = [impl, sub, label](bool) {
            impl->hub.unsubscribe(sub);
            impl->release_event_stream(label);
        };
    });
}

// Scheme addresses and the embedded page files.
void Shell::Impl::add_file_routes() {
    Impl* impl = this;
    server->get(R"(/zv(/.*))", [impl](const HttpRequest& req, HttpResponse& res) {
        const auto scheme = impl->handler(&Impl::scheme);
        SchemeResponse answer = SchemeResponse::not_found();
        if (scheme) {
            SchemeRequest sreq;
            sreq.method = std::string(req.method());
            // The captured part keeps its leading slash: "/zv/icons/a.png" gives "/icons/a.png".
            sreq.path = req.match(1);
            const std::string_view target = req.target();
            const auto q = target.find('?');
            // Taken from the request target as it came: "/zv/a?x=1&y=2" gives "x=1&y=2", without
            // the question mark and undivided.
            if (q != std::string_view::npos) sreq.query = std::string(target.substr(q + 1));
            req.each_header([&sreq](std::string_view name, std::string_view value) {
                const std::string lower = core::ascii_lowercase(name);
                // The secret's header and the cookies, which carry the same secret, are kept back
                // from the handler.
                if (lower != kSecretHeader && lower != "cookie")
                    sreq.headers[lower] = std::string(value);
            });
            try {
                answer = scheme(sreq);
            } catch (const std::exception& e) {
                core::log_error(kLogTarget, "scheme handler failed: {}",
                                core::escape_log_text(e.what()));
                answer = {500, "text/plain", {}, "scheme handler failed"};
            }
        }
        res.status = answer.status;
        // The handler's headers go in before protect runs, so its Cache-Control replaces the usual
        // "no-store".
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        res.set_content(std::move(answer.body), answer.content_type);
        protect(res);
    });

    server->get(R"(/(.+))", [impl](const HttpRequest& req, HttpResponse& res) {
        const std::string path = req.match(1);
        // The path is only a key into the embedded pages; nothing is read from disk, so a path
        // with ".." finds no entry and gets 404.
        const auto it = impl->pages.find(path);
        if (it == impl->pages.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
        } else {
            res.set_content(std::string(it->second.data), std::string(content_type_for(path)));
        }
        protect(res);
    });
}

// Listens on a free loopback port, and returns once the server runs.
core::Status Shell::Impl::listen_on_loopback() {
    const std::uint16_t bound = server->bind();
    // Port 0 is how bind reports that it got none.
    if (bound == 0) return core::fail(core::CoreError::other("could not listen on 127.0.0.1"));
    port = bound;
    // Known before the server reads its first request, so that the gate's rules see them.
    host = fmt::format("127.0.0.1:{}", port);
    origin = fmt::format("http://{}", host);
    server->run();
    return {};
}

// Builds a shell ready for use, or returns the first error met on the way. The order matters:
// display and pages are known before the page host starts, since its hooks read them, and the
// routes are in place before the server listens.
core::Result<std::shared_ptr<Shell>> Shell::create(ShellOptions options) {
    // Made before anything else, so a failing random source leaves nothing to take down.
    auto secret = ZV_TRY(make_session_secret());
    std::shared_ptr<Shell> shell(new Shell(std::move(options)));
    Impl& m = *shell->m;
    m.secret = std::move(secret);
    m.choose_display();
    m.load_pages();
    // Set before the page host is chosen, because start_engine may replace it with the GTK
    // dialogs.
    m.dialog_provider = m.options.dialogs ? m.options.dialogs : make_desktop_dialogs(m.display);
    ZV_TRY(m.start_page_host(shell));
    // Without HTTP there is no server, the port stays 0 and host and origin stay empty; pages then
    // reach the shell only through the engine's messages.
    if (!m.options.serve_http) return shell;
    m.server = ZV_TRY(open_http_gate(m.options.http));
    m.add_gate_rules();
    m.add_session_routes();
    m.add_command_routes(shell.get());
    m.add_event_routes();
    m.add_file_routes();
    ZV_TRY(m.listen_on_loopback());
    return shell;
}

std::uint16_t Shell::port() const { return static_cast<std::uint16_t>(m->port); }
std::string Shell::host() const { return m->host; }
std::string Shell::origin() const { return m->origin; }
const std::string& Shell::secret() const { return m->secret; }
bool Shell::display_present() const { return m->display; }
bool Shell::native_windows() const { return m->engine != nullptr; }

core::Result<WindowInfo> Shell::changed(core::Result<WindowInfo> window) {
    // Only a change the registry accepted is shown by the host; an error goes back to the caller
    // untouched.
    if (window) m->page_host->update(*window);
    return window;
}

// Handles one message from a page in a native window. The label comes from the engine and not from
// the message. Service requests go to a thread of their own, commands go to the invoke handler,
// and anything else is answered with an error.
void Shell::on_native_message(const std::string& label, const std::string& text,
                              std::function<void(std::string)> reply) {
    // A page's message is outside input like any other: its nesting is bounded before parsing.
    const json message = core::json_depth_within(text) ? json::parse(text, nullptr, false)
                                                       : json(json::value_t::discarded);
    // Holds `reply` by reference, so it may be used only within this call. Whatever answers later,
    // the service thread and the responder, takes its own copy of `reply`.
    auto answer = [&reply](Outcome outcome) { reply(native_answer(outcome)); };
    if (message.is_discarded() || !message.is_object()) {
        return answer(core::fail_text("invalid message"));
    }
    const std::string kind = message.value("kind", std::string());
    if (kind == "shell") {
        // Dialogs wait for the user: the service runs off the main thread.
        const std::string service = message.value("service", std::string());
        json args = message.value("args", json::object());
        if (!args.is_object()) return answer(core::fail_text("invalid shell request"));
        // The strong pointer keeps the shell alive while the detached thread waits, perhaps for a
        // long time, for the user to close a dialog.
        auto self = shared_from_this();
        try {
            std::thread([self, service, label, args = std::move(args), reply] {
                reply(native_answer(shell_service(self.get(), service, label, args)));
            }).detach();
        } catch (const std::system_error& e) {
            answer(core::fail_text(fmt::format("shell request not run: {}", e.what())));
        }
        return;
    }
    if (kind != "invoke") return answer(core::fail_text("invalid message"));
    Call call;
    call.window = label;
    call.command = message.value("command", std::string());
    if (const auto raw = message.find("raw"); raw != message.end()) {
        RawBody body;
        // The raw bytes travel as base64 inside the JSON message; a value that is no string, or
        // does not decode, is refused.
        auto bytes = raw->is_string() ? base64_decode(raw->get<std::string>()) : std::nullopt;
        if (!bytes) return answer(core::fail_text("invalid raw body"));
        body.bytes = std::move(*bytes);
        if (const auto headers = message.find("headers");
            headers != message.end() && headers->is_object()) {
            for (const auto& [name, value] : headers->items()) {
                const std::string lower = core::ascii_lowercase(name);
                // The same selection as on the HTTP route, but without percent-decoding, since a
                // JSON string can hold any text as it is. Values that are not strings are left
                // out.
                if (lower.starts_with("x-zv-") && lower != kSecretHeader && lower != kLabelHeader &&
                    value.is_string()) {
                    body.headers[lower] = value.get<std::string>();
                }
            }
        }
        call.args = std::move(body);
    } else {
        json args = message.value("args", json::object());
        if (!args.is_object()) {
            return answer(core::fail_text(
                fmt::format("invalid args for command `{}`: not a JSON object", call.command)));
        }
        call.args = std::move(args);
    }
    // Nothing waits here, unlike on the HTTP route: the handler may keep the responder and answer
    // after this function has returned.
    call.responder = Responder([reply](Outcome o) { reply(native_answer(o)); });
    const auto invoke = m->handler(&Impl::invoke);
    bool handled = false;
    try {
        // As on the HTTP route, false, an exception or no handler ends in the rejection below.
        handled = invoke && invoke(call);
    } catch (const std::exception& e) {
        core::log_error(kLogTarget, "command handler failed: {}", core::escape_log_text(e.what()));
    }
    if (!handled) call.responder.reject(core::CoreError::other(unknown_command_text(call.command)));
}

// Builds the address that brings a window into the session. For page "a b.html" the target becomes
// "/a b.html" and is written as "%2Fa%20b.html". Everything after '#' is read by the entry
// document's script. The result contains the secret, so it must not be logged.
std::string Shell::entry_address(std::string_view label, std::string_view page) const {
    auto encode = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) {
            // These characters need no encoding in an address; every other byte becomes '%' and
            // two digits, so that '&' or '=' in a label cannot be read as the start of another
            // field.
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                out += fmt::format("%{:02X}", c);
            }
        }
        return out;
    };
    std::string to = std::string(page);
    if (!to.starts_with('/')) to.insert(to.begin(), '/');
    // The secret is made of hexadecimal digits alone and needs no encoding.
    return fmt::format("{}/session#label={}&secret={}&to={}", m->origin, encode(label), m->secret,
                       encode(to));
}

void Shell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard guard(m->handlers_lock);
    m->invoke = std::move(handler);
}

void Shell::set_scheme_handler(SchemeHandler handler) {
    std::lock_guard guard(m->handlers_lock);
    m->scheme = std::move(handler);
}

void Shell::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard guard(m->handlers_lock);
    m->window_event = std::move(handler);
}

void Shell::set_run_event_handler(RunEventHandler handler) {
    std::lock_guard guard(m->handlers_lock);
    m->run_event = std::move(handler);
}

core::Status Shell::emit(std::string_view event, const nlohmann::json& payload) {
    // The event goes out on two ways: the hub serves the pages connected over HTTP, the host its
    // own windows. If the hub refuses the event, the host does not get it either. No label means
    // all windows.
    ZV_TRY(m->hub.publish(std::nullopt, event, payload));
    m->page_host->deliver_event(std::nullopt, event, dump(payload));
    return {};
}

core::Status Shell::emit_to(std::string_view label, std::string_view event,
                            const nlohmann::json& payload) {
    ZV_TRY(m->hub.publish(label, event, payload));
    m->page_host->deliver_event(label, event, dump(payload));
    return {};
}

std::size_t Shell::event_listeners(std::string_view label) const {
    // Adds up both ways an event can take, to match what emit_to serves.
    return m->hub.subscribers(label) + m->page_host->listeners(label);
}

PageEnd Shell::page_end(std::string_view label) const { return m->page_host->page_end(label); }

core::Result<WindowInfo> Shell::create_window(const WindowSpec& spec) {
    auto info = ZV_TRY(m->windows.create(spec));
    // A hidden window is only registered unless the host loads hidden pages too; otherwise
    // show_window opens its page later.
    if (info.visible || m->page_host->loads_hidden()) {
        auto shown = m->show_page(info, entry_address(info.label, info.page));
        if (!shown) {
            // If the page could not be opened, the window is taken out of the registry, so the
            // label is free for another attempt.
            m->windows.remove(info.label);
            return core::fail(shown.error());
        }
    }
    return info;
}

std::optional<WindowInfo> Shell::window(const std::string& label) const {
    return m->windows.get(label);
}

std::vector<std::string> Shell::window_labels() const { return m->windows.labels(); }

core::Result<WindowInfo> Shell::show_window(const std::string& label) {
    // Read before the change below, so that the Shown event is sent only when the window was
    // hidden. Showing a visible window again still refreshes it at the host.
    const bool was_visible = [&] {
        auto w = m->windows.get(label);
        return w && w->visible;
    }();
    auto info = ZV_TRY(m->windows.set_visible(label, true));
    ZV_TRY(m->show_page(info, entry_address(info.label, info.page)));
    if (!was_visible) deliver_window_event(label, WindowEvent::Kind::Shown);
    return info;
}

core::Result<WindowInfo> Shell::hide_window(const std::string& label) {
    const bool was_visible = [&] {
        auto w = m->windows.get(label);
        return w && w->visible;
    }();
    auto info = ZV_TRY(m->windows.set_visible(label, false));
    // Hiding leaves the page open; the host is only told of the new state, so showing the window
    // later does not load the page again.
    m->page_host->update(info);
    if (was_visible) deliver_window_event(label, WindowEvent::Kind::Hidden);
    return info;
}

core::Result<WindowInfo> Shell::focus_window(const std::string& label) {
    auto info = ZV_TRY(m->windows.set_focused(label));
    m->page_host->focus(label);
    // Sent on each successful call, without asking whether the window had the focus already;
    // minimize_window and unminimize_window work the same way.
    deliver_window_event(label, WindowEvent::Kind::Focused);
    return info;
}

core::Result<WindowInfo> Shell::minimize_window(const std::string& label) {
    auto info = ZV_TRY(m->windows.set_minimized(label, true));
    m->page_host->set_minimized(label, true);
    deliver_window_event(label, WindowEvent::Kind::Minimized);
    return info;
}

core::Result<WindowInfo> Shell::unminimize_window(const std::string& label) {
    auto info = ZV_TRY(m->windows.set_minimized(label, false));
    m->page_host->set_minimized(label, false);
    deliver_window_event(label, WindowEvent::Kind::Restored);
    return info;
}

core::Result<WindowInfo> Shell::set_window_title(const std::string& label, std::string title) {
    return changed(m->windows.set_title(label, std::move(title)));
}

core::Result<WindowInfo> Shell::set_window_size(const std::string& label, Size size) {
    return changed(m->windows.set_inner_size(label, size));
}

core::Result<WindowInfo> Shell::set_window_min_size(const std::string& label,
                                                    std::optional<Size> size) {
    return changed(m->windows.set_min_inner_size(label, size));
}

core::Result<WindowInfo> Shell::set_window_position(const std::string& label, Position position) {
    return changed(m->windows.set_position(label, position));
}

core::Result<WindowInfo> Shell::set_window_always_on_top(const std::string& label, bool on) {
    return changed(m->windows.set_always_on_top(label, on));
}

core::Result<WindowInfo> Shell::set_window_skip_taskbar(const std::string& label, bool on) {
    return changed(m->windows.set_skip_taskbar(label, on));
}

core::Result<WindowInfo> Shell::set_window_theme(const std::string& label, std::string theme) {
    return changed(m->windows.set_theme(label, std::move(theme)));
}

core::Result<WindowInfo> Shell::set_window_style(const std::string& label,
                                                 const WindowStyle& style) {
    return changed(m->windows.set_style(label, style));
}

core::Status Shell::close_window(const std::string& label) {
    if (!m->windows.exists(label)) {
        return core::fail(core::CoreError::other(fmt::format("no window labelled `{}`", label)));
    }
    // The strong pointer keeps the shell alive until the task has run or been dropped.
    auto self = shared_from_this();
    run_on_main([self, label] {
        const auto handler = self->m->handler(&Impl::window_event);
        WindowEvent event{WindowEvent::Kind::CloseRequested};
        if (handler) handler(label, event);
        // The handler may set prevent_close to keep the window. If the window went away while the
        // task was queued, destroy_now finds no entry and does nothing.
        if (!event.prevent_close) self->destroy_now(label);
    });
    return {};
}

core::Status Shell::destroy_window(const std::string& label) {
    if (!m->windows.exists(label)) {
        return core::fail(core::CoreError::other(fmt::format("no window labelled `{}`", label)));
    }
    auto self = shared_from_this();
    // Unlike close_window, this sends no CloseRequested event and cannot be prevented.
    run_on_main([self, label] { self->destroy_now(label); });
    return {};
}

// Removes a window for good and must run on the main thread; its callers queue it there. The
// handler is called directly, when the registry and the page host no longer know the window.
void Shell::destroy_now(const std::string& label) {
    // Only the call that really removes the entry goes on, so Destroyed is sent once even if two
    // closes were queued.
    if (!m->windows.remove(label)) return;
    m->forget_page(label);
    const auto handler = m->handler(&Impl::window_event);
    WindowEvent event{WindowEvent::Kind::Destroyed};
    if (handler) handler(label, event);
    // Checked after the handler, which may have created a new window; only if none is left is an
    // exit asked for, and the run event handler may still prevent it.
    if (m->windows.size() == 0) request_exit(std::nullopt);
}

void Shell::deliver_window_event(const std::string& label, WindowEvent::Kind kind) {
    auto self = shared_from_this();
    run_on_main([self, label, kind] {
        const auto handler = self->m->handler(&Impl::window_event);
        WindowEvent event{kind};
        if (handler) handler(label, event);
    });
}

core::Status Shell::eval(const std::string& label, std::string_view script) {
    if (!m->windows.exists(label)) {
        return core::fail(core::CoreError::other(fmt::format("no window labelled `{}`", label)));
    }
    (void)m->page_host->eval(label, script);
    return m->hub.publish(label, kEvalEvent, nlohmann::json(std::string(script)));
}

std::optional<MonitorInfo> Shell::current_monitor(const std::string& label) const {
    return m->windows.current_monitor(label);
}

std::vector<MonitorInfo> Shell::monitors() const { return m->windows.monitors(); }

void Shell::set_monitors(std::vector<MonitorInfo> monitors) {
    m->windows.set_monitors(std::move(monitors));
}

core::Status Shell::create_tray(TrayIconSpec spec, TrayIconHandler on_icon,
                                TrayMenuHandler on_menu) {
    return m->trays.add(std::move(spec), std::move(on_icon), std::move(on_menu));
}

TrayRegistry& Shell::trays() { return m->trays; }

void Shell::deliver_tray_icon_event(const std::string& id, TrayIconEvent event) {
    auto self = shared_from_this();
    run_on_main([self, id, event] {
        // The tray is looked up when the task runs, not when the event arrives, so an icon removed
        // in between is simply skipped.
        auto entry = self->m->trays.entry(id);
        if (entry && entry->on_icon) entry->on_icon(id, event);
    });
}

void Shell::deliver_tray_menu_event(const std::string& id, TrayMenuEvent event) {
    auto self = shared_from_this();
    run_on_main([self, id, event = std::move(event)] {
        auto entry = self->m->trays.entry(id);
        if (entry && entry->on_menu) entry->on_menu(id, event);
    });
}

DialogProvider& Shell::dialogs() { return *m->dialog_provider; }

void Shell::prepare_windows() {
    // Does nothing unless the windows are GTK windows.
    if (m->engine) m->engine->prepare_pages();
}

// Queues a task for the main loop and returns without waiting for it. Tasks queued before run
// begins are kept until then; after the loop has ended the task is refused and false is returned.
bool Shell::run_on_main(std::function<void()> task) {
    bool queue_drain = false;
    {
        std::lock_guard guard(m->loop_lock);
        if (m->loop_ended) return false;
        m->tasks.push_back(std::move(task));
        // One queued drain empties the whole queue, so ten tasks added in a row put just one
        // callback on the GTK loop.
        if (m->engine && !m->drain_queued) queue_drain = m->drain_queued = true;
    }
    if (queue_drain) {
        std::weak_ptr<Shell> weak = weak_from_this();
        m->engine->queue([weak] {
            if (auto self = weak.lock()) self->drain_tasks();
        });
    } else {
        m->loop_wake.notify_one();
    }
    return true;
}

// Runs on the GTK loop and works off the queue until it is empty or an exit was accepted,
// including tasks added by the tasks themselves.
void Shell::drain_tasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(m->loop_lock);
            if (m->exit_now) {
                m->drain_queued = false;
                m->engine->quit_loop();
                return;
            }
            if (m->tasks.empty()) {
                // Cleared under the lock that saw the empty queue. A task pushed right after this
                // therefore queues a new drain; if the flag were cleared later, such a task could
                // be left lying.
                m->drain_queued = false;
                return;
            }
            task = std::move(m->tasks.front());
            m->tasks.pop_front();
        }
        // The lock is released by now, because the task may call run_on_main or accept an exit,
        // and both take it.
        core::run_guarded("main thread task", task);
    }
}

bool Shell::on_main_thread() const { return m->main_thread.load() == std::this_thread::get_id(); }

// Asks for the end of the loop through the main queue. The handler sees the code, or none when the
// last window has gone, and may prevent the exit.
void Shell::request_exit(std::optional<int> code) {
    auto self = shared_from_this();
    run_on_main([self, code] {
        const auto handler = self->m->handler(&Impl::run_event);
        RunEvent event{RunEvent::Kind::ExitRequested, code};
        if (handler) handler(event);
        if (event.prevent_exit) return;
        std::lock_guard guard(self->m->loop_lock);
        // The first accepted exit sets the code, 0 if none was given; later ones leave it alone.
        // No wake-up is needed, since this runs on the loop's own thread, which looks at exit_now
        // before its next task.
        if (!self->m->exit_now) {
            self->m->exit_now = true;
            self->m->exit_code = code.value_or(0);
        }
    });
}

int Shell::run() {
    m->main_thread = std::this_thread::get_id();
    if (m->engine) {
        // The GTK loop is the main loop: tasks are drained from it.
        bool queue_drain = false;
        {
            std::lock_guard guard(m->loop_lock);
            // Queues the first drain unless run_on_main has done so before; it picks up tasks that
            // arrived before the loop.
            if (!m->drain_queued) queue_drain = m->drain_queued = true;
        }
        std::weak_ptr<Shell> weak = weak_from_this();
        if (queue_drain) {
            m->engine->queue([weak] {
                if (auto self = weak.lock()) self->drain_tasks();
            });
        }
        m->engine->run_loop();
    }
    // The loop for a shell without the engine. With one, the GTK loop above has already returned
    // and this is passed over.
    for (; !m->engine;) {
        std::function<void()> task;
        {
            std::unique_lock guard(m->loop_lock);
            m->loop_wake.wait(guard, [&] { return m->exit_now || !m->tasks.empty(); });
            // An accepted exit goes before the tasks still in the queue.
            if (m->exit_now) break;
            task = std::move(m->tasks.front());
            m->tasks.pop_front();
        }
        core::run_guarded("main thread task", task);
    }
    int code = 0;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(m->loop_lock);
        // From here on run_on_main refuses new tasks, so nobody is told that a task was taken
        // which will not run.
        m->loop_ended = true;
        code = m->exit_code;
        // Swapped out so that the tasks, and whatever they hold, are destroyed after the lock is
        // released.
        dropped.swap(m->tasks);
    }
    dropped.clear();  // tasks left behind are dropped unrun
    const auto handler = m->handler(&Impl::run_event);
    RunEvent event{RunEvent::Kind::Exit, code};
    // Called directly, as the queue takes nothing more; the code can no longer be changed or the
    // exit prevented.
    if (handler) core::run_guarded("exit event", [&] { handler(event); });
    for (const auto& label : m->windows.labels()) {
        // The windows left over are removed without Destroyed events, after the handler has seen
        // Exit.
        m->windows.remove(label);
        m->forget_page(label);
    }
    m->trays.clear();
    return code;
}

}  // namespace zv::shell
