#include "app/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "app/capture_files.h"
#include "app/runtime.h"
#include "app/state.h"
#include "shell/webkit_engine.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace target = core::log_target;
using shell::Position;
using shell::Size;
using shell::Units;

const std::string kMain(kMainWindowLabel);
const std::string kPreview(kPreviewLabel);
const std::string kEditor(kEditorLabel);

constexpr std::string_view kNavEvent = "nav";
constexpr std::string_view kPreviewShowEvent = "preview:show";
constexpr std::string_view kPreviewPictureEvent = "preview:picture";
constexpr std::string_view kEditorOpenEvent = "editor:open";
constexpr std::string_view kEditorTitleKey = "editor.title";
constexpr std::string_view kEditorTitleFallback = "Zarvelle Editor";
constexpr std::string_view kUnknownErrorKey = "error.unknown";
// How long show_preview waits for the card's page to draw a new capture before it maps the card
// anyway.
constexpr std::chrono::milliseconds kPreviewDrawnWait{300};
// The same for the card whose window was just built: its page loads first.
constexpr std::chrono::milliseconds kNewPreviewDrawnWait{5000};
// How long a card built ahead of its capture waits for its page to take events.
constexpr std::chrono::milliseconds kPreviewLoadWait{30000};
// A card picture larger than this is fetched by the card's page instead of coming with the show.
constexpr std::size_t kMaxInlineCardPictureBytes = std::size_t{8} << 20;

// Rounds halves away from zero and clamps to the signed 32-bit range; a non-number gives 0.
std::int32_t round_i32(double value) {
    if (!std::isfinite(value)) return 0;
    const double limit_hi = std::numeric_limits<std::int32_t>::max();
    const double limit_lo = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::clamp(std::round(value), limit_lo, limit_hi));
}

std::int32_t saturate_i32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void spawn(WindowsState& ws, std::function<void()> body) {
    if (ws.hooks.spawn) return ws.hooks.spawn(std::move(body));
    core::start_helper_thread(target::kAppWindows, std::move(body));
}

std::optional<std::string> page_runtime_version(const shell::AppHandle& app, WindowsState& ws) {
    if (ws.hooks.page_runtime_version) return ws.hooks.page_runtime_version();
    // With a display the pages are shown by the window engine; without one nothing shows them.
    if (app->native_windows()) return shell::window_engine_description();
    return std::nullopt;
}

bool page_loaded(WindowsState& ws) {
    return ws.hooks.page_loaded ? ws.hooks.page_loaded() : ws.main_page_loaded.load();
}

// Waits out the watchdog's time in short steps, leaving early once the page has loaded or the
// program is quitting: the quit waits for this helper thread.
void watchdog_wait(const shell::AppHandle& app, WindowsState& ws, std::chrono::seconds wait) {
    if (ws.hooks.wait) return ws.hooks.wait(wait);
    constexpr std::chrono::milliseconds kStep{100};
    const auto rt = app->try_state<AppRuntime>();
    for (std::chrono::milliseconds waited{0}; waited < wait; waited += kStep) {
        if (page_loaded(ws)) return;
        if (auto state = app->try_state<AppState>(); state && state->quitting) return;
        if (rt && rt->platform)
            rt->platform->clock.sleep_for(kStep);
        else
            std::this_thread::sleep_for(kStep);
    }
}

void report_startup_error(const shell::AppHandle& app, WindowsState& ws, std::string_view detail) {
    std::filesystem::path log;
    if (auto state = app->try_state<AppState>()) log = state->logs_dir / core::kLogFileName;
    ws.program.show_startup_error(detail, log);
}

std::vector<desktop::Monitor> shell_monitors(const shell::AppHandle& app) {
    std::vector<desktop::Monitor> out;
    for (const auto& m : app->monitors()) {
        desktop::Monitor d;
        d.device = m.name;
        d.rect = m.bounds;
        d.work = m.work_area;
        d.dpi = static_cast<std::uint32_t>(std::max(1, round_i32(m.scale * kBaseDpi)));
        d.primary = m.primary;
        out.push_back(std::move(d));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.rect.x != b.rect.x ? a.rect.x < b.rect.x : a.rect.y < b.rect.y;
    });
    for (std::size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<std::uint32_t>(i);
    return out;
}

std::vector<desktop::Monitor> list_monitors(const shell::AppHandle& app, WindowsState& ws) {
    if (ws.hooks.monitors) return ws.hooks.monitors();
    if (auto rt = app->try_state<AppRuntime>(); rt && rt->platform)
        return desktop::list_monitors(rt->platform->display);
    return shell_monitors(app);
}

// The monitor's work area and scale, or the primary monitor's when the window's cannot be told.
std::optional<shell::MonitorInfo> monitor_of(const shell::AppHandle& app,
                                             const std::string& label) {
    if (auto m = app->current_monitor(label)) return m;
    for (const auto& m : app->monitors())
        if (m.primary) return m;
    return std::nullopt;
}

core::Point centred(const core::Rect& work, std::int32_t width, std::int32_t height) {
    return {saturate_i32(work.left() + (std::int64_t{work.w} - width) / 2),
            saturate_i32(work.top() + (std::int64_t{work.h} - height) / 2)};
}

std::string editor_title(const shell::AppHandle& app) {
    if (auto state = app->try_state<AppState>()) {
        std::string title = translate_key(*state, kEditorTitleKey);
        if (!title.empty() && title != kEditorTitleKey) return title;
    }
    return std::string(kEditorTitleFallback);
}

}  // namespace

// ---- state ------------------------------------------------------------------------------------

bool install_windows_state(const shell::AppHandle& app, std::shared_ptr<WindowsState> state) {
    return app->manage(std::move(state));
}

WindowsState& windows_state(const shell::AppHandle& app) {
    if (auto ws = app->try_state<WindowsState>()) return *ws;
    core::log_error(target::kApp, "the window state was used before setup");
    core::log_flush();
    std::abort();
}

StringEvent string_event(std::string_view name, std::string_view text) {
    return {std::string(name), nlohmann::json(std::string(text))};
}

// ---- the look ---------------------------------------------------------------------------------

namespace {

// The look the settings give the pages: "dark", "light", or empty for the desktop's.
std::string settings_theme(const shell::AppHandle& app) {
    auto state = app->try_state<AppState>();
    if (!state) return {};
    const std::string theme = config_snapshot(*state).general.theme;
    return theme == "dark" || theme == "light" ? theme : std::string();
}

}  // namespace

void apply_window_theme(const shell::AppHandle& app) {
    const std::string theme = settings_theme(app);
    for (const std::string_view label : {kMainLabel, kPreviewLabel, kEditorLabel}) {
        const std::string name(label);
        if (app->window(name)) (void)app->set_window_theme(name, theme);
    }
}

// ---- main window ------------------------------------------------------------------------------

void show_main_window(const shell::AppHandle& app, std::optional<std::string> view) {
    auto& ws = windows_state(app);
    auto state = app->try_state<AppState>();
    const core::Config config = state ? config_snapshot(*state) : core::Config{};
    const auto& general = config.general;

    // Asking for a view ends toolbar mode for good; the window is not held up by it.
    if (view && general.toolbar_mode) {
        // The shell, kept for the body, keeps the window state.
        spawn(ws, [keep = app, &ws] { ws.program.leave_toolbar_setting(); });
    }

    if (app->window(kMain)) {
        (void)app->unminimize_window(kMain);
        (void)app->show_window(kMain);
        (void)app->focus_window(kMain);
        if (view) {
            const auto event = string_event(kNavEvent, *view);
            (void)app->emit_to(kMain, event.name, event.payload);
        }
        return;
    }

    const bool as_bar = !view && general.toolbar_mode;
    ws.toolbar_applied = false;
    {
        // A bar closed with its menu open left the record open; the new window starts closed.
        std::lock_guard guard(ws.menu_lock);
        ws.menu = {};
    }
    shell::WindowSpec spec;
    spec.label = kMain;
    spec.page = view ? "index.html#" + *view : "index.html";
    spec.title = std::string(kProductTitle);
    spec.inner_size = Size{kMainWidth, kMainHeight, Units::Logical};
    spec.min_inner_size = Size{kMainMinWidth, kMainMinHeight, Units::Logical};
    spec.resizable = true;
    spec.focused = false;
    spec.visible = !as_bar;
    spec.skip_taskbar = !general.show_in_taskbar;
    spec.always_on_top = general.always_on_top;
    spec.theme = settings_theme(app);
    if (auto made = app->create_window(spec); !made) {
        core::log_error(target::kAppWindows, "main window: {}",
                        core::format_core_error(made.error()));
        return;
    }
    if (as_bar) {
        set_toolbar_mode(app, true);
        (void)app->show_window(kMain);
    }
    (void)app->focus_window(kMain);

    if (app->window(kMain) && !page_loaded(ws) && !ws.load_failure_reported)
        spawn(ws, [app] { main_window_watchdog(app); });
}

void show_main_window_task(const shell::AppHandle& app) { show_main_window(app, std::nullopt); }

core::Point default_bar_position(const core::Rect& work, double scale) {
    const std::int32_t width = round_i32(kBarWidth * scale);
    return {saturate_i32(work.left() + (std::int64_t{work.w} - width) / 2),
            saturate_i32(work.top() + std::int64_t{round_i32(kBarTopMargin * scale)})};
}

void set_toolbar_mode(const shell::AppHandle& app, bool on) {
    auto& ws = windows_state(app);
    if (ws.toolbar_applied.exchange(on) == on) return;
    const auto info = app->window(kMain);
    if (!info) return;

    if (on) {
        if (!info->maximized) {
            std::lock_guard guard(ws.normal_lock);
            ws.normal_geometry = WindowGeometry{info->position.x, info->position.y,
                                                info->inner_width, info->inner_height};
        }
        shell::WindowStyle style;
        style.maximized = false;
        style.decorations = false;
        style.resizable = false;
        style.maximizable = false;
        style.shadow = true;
        (void)app->set_window_style(kMain, style);
        (void)app->set_window_min_size(kMain, std::nullopt);
        (void)app->set_window_size(kMain, Size{kBarWidth, kBarHeight, Units::Logical});
        std::optional<core::Point> place;
        {
            std::lock_guard guard(ws.bar_lock);
            place = ws.bar_position;
        }
        if (!place) {
            if (const auto monitor = monitor_of(app, kMain))
                place = default_bar_position(monitor->work_area, monitor->scale);
        }
        if (place) {
            (void)app->set_window_position(
                kMain, Position{static_cast<double>(place->x), static_cast<double>(place->y),
                                Units::Physical});
        }
        return;
    }

    {
        // The menu's lock keeps a toolbar_menu call from growing or moving the bar meanwhile.
        std::lock_guard menu_guard(ws.menu_lock);
        if (const auto bar = app->window(kMain)) {
            core::Point where = bar->position;
            if (ws.menu.open && ws.menu.shift > 0)
                where.y = saturate_i32(std::int64_t{where.y} + ws.menu.shift);
            std::lock_guard bar_guard(ws.bar_lock);
            ws.bar_position = where;
        }
        ws.menu = {};
    }
    shell::WindowStyle style;
    style.decorations = true;
    style.resizable = true;
    style.maximizable = true;
    (void)app->set_window_style(kMain, style);
    (void)app->set_window_min_size(kMain, Size{kMainMinWidth, kMainMinHeight, Units::Logical});
    std::optional<WindowGeometry> normal;
    {
        std::lock_guard guard(ws.normal_lock);
        normal = ws.normal_geometry;
    }
    if (normal) {
        (void)app->set_window_size(
            kMain, Size{static_cast<double>(normal->width), static_cast<double>(normal->height),
                        Units::Physical});
        (void)app->set_window_position(
            kMain, Position{static_cast<double>(normal->x), static_cast<double>(normal->y),
                            Units::Physical});
        return;
    }
    auto sized = app->set_window_size(kMain, Size{kMainWidth, kMainHeight, Units::Logical});
    if (!sized) return;
    if (const auto monitor = monitor_of(app, kMain)) {
        const core::Point at = centred(monitor->work_area, sized->inner_width, sized->inner_height);
        (void)app->set_window_position(
            kMain, Position{static_cast<double>(at.x), static_cast<double>(at.y), Units::Physical});
    }
}

bool hide_main_window(const shell::AppHandle& app) {
    const auto info = app->window(kMain);
    if (!info || !info->visible || info->minimized) return false;
    return app->hide_window(kMain).has_value();
}

void main_window_watchdog(const shell::AppHandle& app) {
    auto& ws = windows_state(app);
    const auto runtime = page_runtime_version(app, ws);
    const auto wait = runtime ? kWatchdogWaitWithRuntime : kWatchdogWaitWithoutRuntime;
    watchdog_wait(app, ws, wait);
    if (page_loaded(ws) || !app->window(kMain)) return;
    if (auto state = app->try_state<AppState>(); state && state->quitting) return;
    if (ws.load_failure_reported.exchange(true)) return;
    const auto seconds = wait.count();
    const std::string engine = runtime ? *runtime : std::string("no window engine: no display");
    core::log_error(target::kAppWindows, "main window did not load within {} s ({})", seconds,
                    engine);
    report_startup_error(
        app, ws, fmt::format("the main window's page did not load ({} s; {})", seconds, engine));
}

void mark_main_page_loaded(const shell::AppHandle& app) {
    if (!windows_state(app).main_page_loaded.exchange(true))
        core::log_info(target::kAppWindows, "main window: page loaded");
}

// ---- preview ----------------------------------------------------------------------------------

WindowGeometry preview_geometry(const std::optional<desktop::Monitor>& monitor) {
    const double dpi = monitor ? monitor->dpi : kBaseDpi;
    const double s = dpi / kBaseDpi;
    const std::int64_t right = monitor ? monitor->work.right() : kNoMonitorRight;
    const std::int64_t bottom = monitor ? monitor->work.bottom() : kNoMonitorBottom;
    const std::int32_t width = round_i32(kPreviewWidth * s);
    const std::int32_t height = round_i32(kPreviewHeight * s);
    const std::int32_t margin = round_i32(kPreviewMargin * s);
    return {saturate_i32(right - (std::int64_t{margin} + width)),
            saturate_i32(bottom - (std::int64_t{margin} + height)), width, height};
}

core::Status emit_to_preview(const shell::AppHandle& app, std::string_view query) {
    const auto event = string_event(kPreviewShowEvent, query);
    return app->emit_to(kPreview, event.name, event.payload);
}

// The capture of a card's picture view ("id=<n>" and nothing else); none for any other query.
std::optional<std::uint64_t> picture_view_capture(std::string_view query) {
    constexpr std::string_view kPrefix = "id=";
    if (!query.starts_with(kPrefix) || query.size() == kPrefix.size() ||
        query.size() - kPrefix.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    for (const char c : query.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

namespace {

std::string png_address(const std::vector<std::uint8_t>& png) {
    return "data:image/png;base64," +
           shell::base64_encode({reinterpret_cast<const char*>(png.data()), png.size()});
}

}  // namespace

// A new card for a capture still held brings what its page would otherwise ask for before it
// can draw: the capture's record (as get_capture answers it) and its card picture as a data
// address, so that showing it waits for no round trip. Any other query goes as its text.
nlohmann::json preview_show_payload(const shell::AppHandle& app, std::string_view query) {
    const auto id = picture_view_capture(query);
    const auto state = id ? app->try_state<AppState>() : nullptr;
    const auto capture = state ? find_recent_capture(*state, *id) : nullptr;
    if (!capture) return nlohmann::json(std::string(query));
    auto info =
        nlohmann::json::parse(core::capture_info_json(capture_info(*capture)), nullptr, false);
    if (!info.is_object()) return nlohmann::json(std::string(query));
    nlohmann::json payload = {{"query", std::string(query)}, {"capture", std::move(info)}};
    // A picture sent ahead is on the page already.
    if (windows_state(app).early_card_picture.load() == *id) return payload;
    const auto& png = capture->card_png.empty() ? capture->png : capture->card_png;
    if (!png.empty() && png.size() <= kMaxInlineCardPictureBytes)
        payload["picture"] = png_address(png);
    return payload;
}

void send_early_card_picture(const shell::AppHandle& app, std::uint64_t id,
                             const std::vector<std::uint8_t>& png) {
    // A page still loading would drop it: its card then brings the picture along.
    if (png.empty() || png.size() > kMaxInlineCardPictureBytes || !app->window(kPreview) ||
        app->event_listeners(kPreview) == 0)
        return;
    const nlohmann::json payload = {{"id", id}, {"picture", png_address(png)}};
    if (app->emit_to(kPreview, kPreviewPictureEvent, payload))
        windows_state(app).early_card_picture = id;
}

void emit_preview_show(const shell::AppHandle& app, std::string_view query) {
    if (app->window(kPreview)) (void)emit_to_preview(app, query);
}

void show_without_activation(const shell::AppHandle& app, const std::string& label) {
    (void)app->show_window(label);
    (void)app->set_window_always_on_top(label, true);
}

// Shows the card once its page reports `query` drawn: the report itself shows it ("preview_ready",
// so that the card comes on the screen without this thread waking first), or this after `bound`.
// At once where no window engine draws the page, or on the main thread, whose loop delivers that
// report. Nothing when the page closed the card meanwhile (the query found nothing to show).
void show_preview_once_drawn(const shell::AppHandle& app, WindowsState& ws, std::string_view query,
                             std::chrono::milliseconds bound = kPreviewDrawnWait) {
    if (!app->native_windows() || app->on_main_thread()) {
        show_without_activation(app, kPreview);
        return;
    }
    std::unique_lock lock(ws.preview_ready_lock);
    if (ws.preview_ready_query == query) {
        lock.unlock();
        show_without_activation(app, kPreview);
        return;
    }
    const std::uint64_t closes = ws.preview_closes;
    ws.preview_show_on_ready = std::string(query);
    const bool settled = ws.preview_ready_changed.wait_for(lock, bound, [&] {
        return ws.preview_ready_query == query || ws.preview_closes != closes;
    });
    // Shown by the page's report when that took the query; settled without it drawn, closed.
    const bool shown = settled && ws.preview_show_on_ready.empty();
    const bool drawn = ws.preview_ready_query == query;
    ws.preview_show_on_ready.clear();
    lock.unlock();
    if (shown || (settled && !drawn)) return;
    if (!settled)
        core::log_warn(target::kAppWindows, "preview window: page not drawn within {} ms; showing",
                       bound.count());
    show_without_activation(app, kPreview);
}

// The card's geometry on the monitor numbered `monitor` with `use_monitor` when it exists, else
// on the primary one, else on the first.
WindowGeometry preview_place(const shell::AppHandle& app, WindowsState& ws, bool use_monitor,
                             std::uint64_t monitor) {
    const auto monitors = list_monitors(app, ws);
    std::optional<desktop::Monitor> chosen;
    if (use_monitor && monitor < monitors.size()) chosen = monitors[monitor];
    if (!chosen) {
        for (const auto& m : monitors)
            if (m.primary) {
                chosen = m;
                break;
            }
    }
    if (!chosen && !monitors.empty()) chosen = monitors.front();
    return preview_geometry(chosen);
}

// Moves the built card to `g` when it stands elsewhere (a card built ahead of its capture, on the
// primary monitor).
void place_preview_window(const shell::AppHandle& app, const WindowGeometry& g) {
    const auto info = app->window(kPreview);
    if (!info) return;
    if (info->inner_width != g.width || info->inner_height != g.height)
        (void)app->set_window_size(kPreview, Size{static_cast<double>(g.width),
                                                  static_cast<double>(g.height), Units::Physical});
    if (info->position.x != g.x || info->position.y != g.y)
        (void)app->set_window_position(
            kPreview,
            Position{static_cast<double>(g.x), static_cast<double>(g.y), Units::Physical});
}

// Waits, bounded, until the card's page takes events (a card built ahead of its capture may still
// be loading, and an event sent before would be lost); true once it does. Never on the main
// thread, whose loop delivers the page's word.
bool wait_for_preview_listening(const shell::AppHandle& app, WindowsState& ws,
                                std::chrono::milliseconds bound) {
    if (app->event_listeners(kPreview) > 0) return true;
    if (!app->native_windows() || app->on_main_thread()) return false;
    constexpr std::chrono::milliseconds kStep{5};
    const auto end = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(ws.preview_ready_lock);
    while (app->event_listeners(kPreview) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            core::log_warn(target::kAppWindows,
                           "preview window: page not taking events within {} ms", bound.count());
            return false;
        }
        ws.preview_ready_changed.wait_for(lock, kStep);
    }
    return true;
}

// Builds the preview card's window, hidden; its page shows `query` (nothing when empty). False
// when it could not be built. ws.preview_lock held.
bool create_preview_window(const shell::AppHandle& app, WindowsState& ws, std::string_view query,
                           bool use_monitor, std::uint64_t monitor) {
    const WindowGeometry g = preview_place(app, ws, use_monitor, monitor);

    shell::WindowSpec spec;
    spec.label = kPreview;
    spec.page = query.empty() ? std::string("preview.html") : fmt::format("preview.html?{}", query);
    spec.title = std::string(kProductTitle);
    spec.inner_size =
        Size{static_cast<double>(g.width), static_cast<double>(g.height), Units::Physical};
    spec.position = Position{static_cast<double>(g.x), static_cast<double>(g.y), Units::Physical};
    spec.decorations = false;
    spec.resizable = false;
    spec.maximizable = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.focused = false;
    spec.visible = false;
    spec.painted_while_hidden = true;
    spec.theme = settings_theme(app);
    if (auto made = app->create_window(spec); !made) {
        core::log_error(target::kAppWindows, "preview window: {}",
                        core::format_core_error(made.error()));
        return false;
    }
    (void)app->set_window_size(kPreview, spec.inner_size);
    (void)app->set_window_position(kPreview, *spec.position);
    shell::WindowStyle style;
    style.excluded_from_capture = true;
    (void)app->set_window_style(kPreview, style);
    return true;
}

void show_preview(const shell::AppHandle& app, std::string_view query, bool use_monitor,
                  std::uint64_t monitor) {
    // The moment a capture hands over to its card: what the card's show time is measured from.
    core::log_info(target::kAppWindows, "preview window: showing {}",
                   core::escape_log_text(query.substr(0, 200)));
    auto& ws = windows_state(app);
    std::lock_guard guard(ws.preview_lock);
    // A card built ahead of this capture whose page is still loading draws once it has; one whose
    // page never comes to take events would lose the card: it is built anew with the query in its
    // address.
    const bool loading = app->window(kPreview) && app->event_listeners(kPreview) == 0;
    if (loading && app->native_windows() &&
        !wait_for_preview_listening(app, ws, kPreviewLoadWait)) {
        (void)app->destroy_window(kPreview);
        ws.preview_built_ahead = false;
    }
    if (app->window(kPreview)) {
        (void)app->emit_to(kPreview, kPreviewShowEvent, preview_show_payload(app, query));
        if (ws.preview_built_ahead.exchange(false))
            place_preview_window(app, preview_place(app, ws, use_monitor, monitor));
        show_preview_once_drawn(app, ws, query, loading ? kNewPreviewDrawnWait : kPreviewDrawnWait);
        return;
    }
    if (create_preview_window(app, ws, query, use_monitor, monitor))
        show_preview_once_drawn(app, ws, query, kNewPreviewDrawnWait);
}

void prepare_preview_window(const shell::AppHandle& app) {
    if (!app->native_windows() || app->window(kPreview)) return;
    if (auto state = app->try_state<AppState>()) {
        const auto config = config_snapshot(*state);
        if (!config.capture.show_preview || config.capture.open_editor) return;
    }
    std::weak_ptr<shell::Shell> weak = app;
    spawn(windows_state(app), [weak] {
        auto app = weak.lock();
        if (!app) return;
        auto& ws = windows_state(app);
        std::lock_guard guard(ws.preview_lock);
        if (app->window(kPreview)) return;
        if (create_preview_window(app, ws, {}, false, 0)) {
            ws.preview_built_ahead = true;
            core::log_info(target::kAppWindows, "preview window: built ahead of its card");
        }
    });
}

void close_preview_window(const shell::AppHandle& app) {
    if (!app->window(kPreview)) return;
    // A card kept loaded is only hidden, so that the next one waits for no page load.
    if (app->native_windows())
        (void)app->hide_window(kPreview);
    else
        (void)app->destroy_window(kPreview);
}

// ---- editor -----------------------------------------------------------------------------------

bool seam_list_ok(std::string_view seams) {
    if (seams.size() < kMinSeamListBytes || seams.size() > kMaxSeamListBytes) return false;
    if (!seams.starts_with("v:") && !seams.starts_with("h:")) return false;
    return std::all_of(seams.begin() + 2, seams.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == ','; });
}

std::optional<std::string> editor_query(std::optional<std::uint64_t> capture,
                                        std::optional<std::int64_t> history,
                                        std::optional<std::string_view> seams) {
    std::string query;
    if (capture)
        query = fmt::format("capture={}", *capture);
    else if (history)
        query = fmt::format("history={}", *history);
    else
        return std::nullopt;
    if (seams && seam_list_ok(*seams)) query += fmt::format("&seams={}", *seams);
    return query;
}

void open_editor(const shell::AppHandle& app, std::string_view query) {
    auto& ws = windows_state(app);
    std::lock_guard guard(ws.editor_lock);
    close_preview_window(app);
    if (!app->window(kEditor)) {
        shell::WindowSpec spec;
        spec.label = kEditor;
        spec.page = fmt::format("editor.html?{}", query);
        spec.title = editor_title(app);
        spec.inner_size = Size{kEditorWidth, kEditorHeight, Units::Logical};
        spec.min_inner_size = Size{kEditorMinWidth, kEditorMinHeight, Units::Logical};
        spec.resizable = true;
        spec.focused = false;
        spec.visible = true;
        spec.theme = settings_theme(app);
        if (auto made = app->create_window(spec); !made) {
            core::log_error(target::kAppWindows, "editor window: {}",
                            core::format_core_error(made.error()));
            return;
        }
        (void)app->focus_window(kEditor);
        return;
    }
    const auto event = string_event(kEditorOpenEvent, query);
    (void)app->emit_to(kEditor, event.name, event.payload);
    (void)app->unminimize_window(kEditor);
    (void)app->show_window(kEditor);
    (void)app->focus_window(kEditor);
}

// ---- the pages' window commands -----------------------------------------------------------------

bool toolbar_menu(const shell::AppHandle& app, bool open) {
    auto& ws = windows_state(app);
    if (!app->window(kMain) || !ws.toolbar_applied) return false;
    std::lock_guard guard(ws.menu_lock);
    // Toolbar mode may have been left while this call waited for the lock.
    if (!ws.toolbar_applied) return false;
    const auto info = app->window(kMain);
    if (!info) return false;
    const std::int32_t x = info->position.x;
    const std::int32_t y = info->position.y;

    if (open) {
        if (ws.menu.open) return ws.menu.shift > 0;
        std::int64_t bottom = std::numeric_limits<std::int32_t>::max();
        double scale = 1.0;
        if (const auto monitor = app->current_monitor(kMain)) {
            bottom = std::int64_t{monitor->work_area.y} + monitor->work_area.h;
            scale = monitor->scale;
        }
        const std::int32_t grow = round_i32(kBarMenuHeight * scale);
        const std::int32_t reach = saturate_i32(std::int64_t{y} + grow);
        const std::int32_t shift = reach > bottom ? round_i32(kBarMenuShift * scale) : 0;
        (void)app->set_window_size(kMain, Size{kBarWidth, kBarMenuHeight, Units::Logical});
        if (shift > 0) {
            (void)app->set_window_position(
                kMain, Position{static_cast<double>(x),
                                static_cast<double>(saturate_i32(std::int64_t{y} - shift)),
                                Units::Physical});
        }
        ws.menu = {true, shift};
        return shift > 0;
    }

    (void)app->set_window_size(kMain, Size{kBarWidth, kBarHeight, Units::Logical});
    if (ws.menu.open && ws.menu.shift > 0) {
        (void)app->set_window_position(
            kMain, Position{static_cast<double>(x),
                            static_cast<double>(saturate_i32(std::int64_t{y} + ws.menu.shift)),
                            Units::Physical});
    }
    ws.menu.open = false;
    return false;
}

namespace {

// "preview_ready": the card's page drew the load of `query`. Run where the report arrives (the
// window engine's loop), so that a card waiting for it is shown there without a worker between.
CommandResult preview_ready(Invocation& call) {
    const auto query = ZV_TRY(call.arg<std::string>("query"));
    if (!call.app()) return shell::Answer{nlohmann::json()};
    auto& ws = windows_state(call.app());
    bool show = false;
    {
        std::lock_guard lock(ws.preview_ready_lock);
        ws.preview_ready_query = query;
        if (!query.empty() && ws.preview_show_on_ready == query) {
            ws.preview_show_on_ready.clear();
            show = true;
        }
    }
    ws.preview_ready_changed.notify_all();
    // The card waiting for this report comes on the screen now.
    if (show) show_without_activation(call.app(), kPreview);
    return shell::Answer{nlohmann::json()};
}

}  // namespace

void add_window_commands(CommandTable& table) {
    table.add("toolbar_menu", [](Invocation& call) -> CommandResult {
        const bool open = ZV_TRY(call.arg<bool>("open"));
        if (!call.app()) return shell::Answer{nlohmann::json(false)};
        return shell::Answer{nlohmann::json(toolbar_menu(call.app(), open))};
    });
    table.add("editor_open", [](Invocation& call) -> CommandResult {
        const auto capture = ZV_TRY(call.optional_arg<std::uint64_t>("capture"));
        const auto seams = ZV_TRY(call.optional_arg<std::string>("seams"));
        const auto history = ZV_TRY(call.optional_arg<std::int64_t>("history"));
        const auto query = editor_query(capture, history, seams);
        if (!query) return fail_key(kUnknownErrorKey);
        if (call.app()) open_editor(call.app(), *query);
        return shell::Answer{nlohmann::json()};
    });
    table.add("close_preview", [](Invocation& call) -> CommandResult {
        if (!call.app()) return shell::Answer{nlohmann::json()};
        auto& ws = windows_state(call.app());
        {
            std::lock_guard lock(ws.preview_ready_lock);
            ++ws.preview_closes;
        }
        ws.preview_ready_changed.notify_all();
        close_preview_window(call.app());
        return shell::Answer{nlohmann::json()};
    });
    table.add("preview_ready", preview_ready, Runs::AtOnce);
    // The main window's Quit, where no tray offers one: the same quit as the tray's Exit, on the
    // main thread once the answer is on its way.
    table.add("app_quit", [](Invocation& call) -> CommandResult {
        const shell::AppHandle app = call.app();
        if (!app) return shell::Answer{nlohmann::json()};
        core::log_info(target::kAppTray, "quit: asked from the main window");
        windows_state(app).program.quit();
        return shell::Answer{nlohmann::json()};
    });
}

}  // namespace zv::app
