#pragma once
// The page windows of the program. The main window ("index.html") is created on demand, reused
// while it exists, can shrink into the undecorated toolbar bar and is hidden around captures; a
// watchdog reports a main page that never loads. The preview card ("preview.html") sits in the
// bottom-right corner of a monitor's work area, on top, out of screenshots and without taking the
// focus. The editor ("editor.html") is one window that takes each new image by event. The pages'
// two window commands, `toolbar_menu` and `close_preview`, live here too.
//
// Every window exists at most once, by its label; a request for an open one reuses it and sends
// it one event ("nav", "preview:show", "editor:open") with a text payload instead of reloading.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "shell/shell.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-desktop/window.h"

namespace zv::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPreviewLabel = "preview";
inline constexpr std::string_view kEditorLabel = "editor";
inline constexpr std::string_view kProductTitle = "Zarvelle";

// Main window, logical pixels.
inline constexpr double kMainWidth = 1040;
inline constexpr double kMainHeight = 700;
inline constexpr double kMainMinWidth = 640;
inline constexpr double kMainMinHeight = 480;
// The toolbar bar, logical pixels: closed, with its menu open, and its first place below the top
// of the work area.
inline constexpr double kBarWidth = 900;
inline constexpr double kBarHeight = 56;
inline constexpr double kBarMenuHeight = 244;
inline constexpr double kBarTopMargin = 12;
// How far the bar moves up when its menu would reach past the work area: the two heights' gap.
inline constexpr double kBarMenuShift = kBarMenuHeight - kBarHeight;
// The preview card, logical pixels, and the corner assumed when there is no monitor at all.
inline constexpr double kPreviewWidth = 360;
inline constexpr double kPreviewHeight = 268;
inline constexpr double kPreviewMargin = 16;
inline constexpr std::uint32_t kBaseDpi = 96;
inline constexpr std::int32_t kNoMonitorRight = 1920;
inline constexpr std::int32_t kNoMonitorBottom = 1040;
// The editor, logical pixels.
inline constexpr double kEditorWidth = 1180;
inline constexpr double kEditorHeight = 800;
inline constexpr double kEditorMinWidth = 640;
inline constexpr double kEditorMinHeight = 480;
// How long the watchdog gives the main page, with and without a page runtime to show it.
inline constexpr std::chrono::seconds kWatchdogWaitWithRuntime{25};
inline constexpr std::chrono::seconds kWatchdogWaitWithoutRuntime{5};
// The seam list `editor_open` passes on: "v:" or "h:", then digits and commas, within these sizes.
inline constexpr std::size_t kMinSeamListBytes = 2;
inline constexpr std::size_t kMaxSeamListBytes = 200;

// Outer position and inner size, physical pixels.
struct WindowGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const WindowGeometry&) const = default;
};

// The toolbar bar's drop-down menu: whether it is open, and how far (physical pixels) it moved
// the bar up to make room, valid while it is open.
struct ToolbarMenuState {
    bool open = false;
    std::int32_t shift = 0;
};

// What the windows need of the rest of the program. A hook left empty takes the default noted: each
// is a documented default, not a service left to connect (the running program sets none of them
// and every window works with the defaults); tests put their stand-ins here.
struct WindowHooks {
    // Runs a body (a per-call continuation) on a background thread (empty: a helper thread, which
    // the quit waits for).
    std::function<void(std::function<void()>)> spawn;
    // The version of the runtime that shows the pages; none when there is none (empty: the
    // browser's presence when the shell has a display, else none).
    std::function<std::optional<std::string>()> page_runtime_version;
    // The watchdog's wait (empty: the platform clock when there is one, else real time).
    std::function<void(std::chrono::seconds)> wait;
    // The monitors, sorted and numbered as captures name them (empty: the platform's display when
    // there is one, else the shell's monitors in that order).
    std::function<std::vector<desktop::Monitor>()> monitors;
    // Whether the main page has fetched its start-up payload (empty: the state's own mark, set by
    // mark_main_page_loaded).
    std::function<bool()> page_loaded;
};

// The process-wide window state: each record behind its own lock, the flags atomic. Lock order
// where two meet: menu_lock, then bar_lock (only when toolbar mode is left).
// What the windows ask of the running program: its quit, which the main window's Quit asks for,
// leaving toolbar mode for good once a view of the main window is asked for, and the start-up
// error box of a main page that never loaded.
class WindowsProgram {
public:
    virtual ~WindowsProgram() = default;
    // Quits the program as the tray's Exit does, on the main thread.
    virtual void quit() const = 0;
    // Turns the "toolbarMode" setting off, then applies and saves the settings.
    virtual void leave_toolbar_setting() const = 0;
    // Shows the start-up error box with a detail and the log file it points to.
    virtual void show_startup_error(std::string_view detail,
                                    const std::filesystem::path& log) const = 0;
};

struct WindowsState {
    // Over the program it asks (which outlives it: the wiring and the fixtures keep it with it).
    explicit WindowsState(const WindowsProgram& program_) : program(program_) {}

    const WindowsProgram& program;
    WindowHooks hooks;  // fixed once installed

    // Toolbar mode is applied to the main window now.
    std::atomic<bool> toolbar_applied{false};
    std::mutex normal_lock;
    std::optional<WindowGeometry> normal_geometry;  // guarded by normal_lock
    std::mutex bar_lock;
    std::optional<core::Point> bar_position;  // guarded by bar_lock
    std::mutex menu_lock;
    ToolbarMenuState menu;  // guarded by menu_lock

    // The main page has fetched its start-up payload; never cleared.
    std::atomic<bool> main_page_loaded{false};
    // The watchdog has reported once.
    std::atomic<bool> load_failure_reported{false};

    // Held through each show_preview and each open_editor.
    std::mutex preview_lock;
    std::mutex editor_lock;

    // The query that the preview page last reported drawn ("preview_ready"): show_preview maps
    // the card once its page has drawn the new query, so that the card never appears showing the
    // previous capture or an undecoded picture.
    std::mutex preview_ready_lock;
    std::condition_variable preview_ready_changed;
    std::string preview_ready_query;  // guarded by preview_ready_lock
    // The query whose card show_preview waits to show: the page's report of it drawn shows the
    // card, and clears this. Same lock.
    std::string preview_show_on_ready;
    // How often the page asked to close the card; a close while show_preview waits means that
    // the new card is not shown. Same lock.
    std::uint64_t preview_closes = 0;
    // The capture whose card picture the card's page was last sent ahead of its show.
    std::atomic<std::uint64_t> early_card_picture{0};
    // The card's window was built ahead of its first card, on the primary monitor: that card
    // moves it to its capture's monitor.
    std::atomic<bool> preview_built_ahead{false};
};

// Registers the window state with its hooks; false (the object dropped) when one is there.
bool install_windows_state(const shell::AppHandle& app, std::shared_ptr<WindowsState> state);
// The registered window state (setup registers the program's, unless a test registered its own).
// Asking before one is registered is a fault of the program: it is logged and the process aborts.
WindowsState& windows_state(const shell::AppHandle& app);

// Gives each open page window the look the settings ask for (its first frame and its own
// background follow it).
void apply_window_theme(const shell::AppHandle& app);

// ---- main window ----

// Shows the main window, creating it when needed (as the bar when no view is asked for and the
// "toolbarMode" setting is on); an existing one is restored, shown, focused and sent "nav" with the
// view. Asking for a view while the setting is on turns the setting off.
void show_main_window(const shell::AppHandle& app, std::optional<std::string> view);
// A task body for callers that hand the work to another thread.
void show_main_window_task(const shell::AppHandle& app);
// Enters (true) or leaves (false) toolbar mode on the main window; nothing when it is already so.
void set_toolbar_mode(const shell::AppHandle& app, bool on);
// Hides the main window when it is visible and not minimised; true when it did.
bool hide_main_window(const shell::AppHandle& app);
// The watchdog thread's body: waits, then reports once a main page that never loaded.
void main_window_watchdog(const shell::AppHandle& app);
// Called by `get_bootstrap` from the main window.
void mark_main_page_loaded(const shell::AppHandle& app);

// The bar's first place: centred in the work area, 12 logical pixels below its top.
core::Point default_bar_position(const core::Rect& work, double scale);

// ---- preview ----

// Opens the preview card on the query, or sends "preview:show" to the open one (which keeps its
// place, but for a window built ahead of its first card). With `use_monitor` the monitor numbered
// `monitor` is used when it exists. The card's window is built ahead of its first card when the
// settings show one (prepare_preview_window): a moment after the start, or by a capture that
// comes before then, as it begins; else the first card builds it. A program whose settings show
// no card holds no web process for it.
void show_preview(const shell::AppHandle& app, std::string_view query, bool use_monitor,
                  std::uint64_t monitor);
// Builds the card's window, hidden and without a card, on a helper thread, so that its page has
// loaded by the time a capture beginning now hands over to its card. Nothing where no window
// engine draws pages, when the window exists, or when the settings show no card after a capture
// (no card, or the editor instead). Returns at once.
void prepare_preview_window(const shell::AppHandle& app);
// Sends the card's picture of capture `id` (a PNG) to the card's page when its window exists,
// ahead of the capture's card, so that the page decodes it while the capture is still on its way;
// that card's show then brings no picture along.
void send_early_card_picture(const shell::AppHandle& app, std::uint64_t id,
                             const std::vector<std::uint8_t>& png);
// Sends "preview:show" with the query when the preview window exists.
void emit_preview_show(const shell::AppHandle& app, std::string_view query);
// Sends "preview:show" with the query to the preview window.
core::Status emit_to_preview(const shell::AppHandle& app, std::string_view query);
// Ends the card: with real windows the preview window is hidden and kept loaded, else destroyed.
void close_preview_window(const shell::AppHandle& app);
// Shows a window without activating it and keeps it on top.
void show_without_activation(const shell::AppHandle& app, const std::string& label);
// The card's geometry on a monitor (none: 96 DPI and the corner (1920, 1040)).
WindowGeometry preview_geometry(const std::optional<desktop::Monitor>& monitor);

// An event's payload: the text as a JSON string.
struct StringEvent {
    std::string name;
    nlohmann::json payload;
};
StringEvent string_event(std::string_view name, std::string_view text);

// ---- editor ----

// Opens the editor on the query ("capture=<id>" or "history=<id>", optionally "&seams=<list>"),
// or hands the query to the open editor with "editor:open". The preview card is closed first.
void open_editor(const shell::AppHandle& app, std::string_view query);
// The editor's query for a capture or a history item, with the seam list only when it is well
// formed; none without either id.
std::optional<std::string> editor_query(std::optional<std::uint64_t> capture,
                                        std::optional<std::int64_t> history,
                                        std::optional<std::string_view> seams);
// Whether `open_editor` passes a seam list on: 2 to 200 bytes, "v:" or "h:", digits and commas.
bool seam_list_ok(std::string_view seams);

// ---- the pages' window commands ----

// Grows the bar for its menu (true) or back (false); true when the bar moved up, so the menu
// opens upward.
bool toolbar_menu(const shell::AppHandle& app, bool open);

// Adds "toolbar_menu" (argument "open"), "close_preview", "preview_ready" (argument "query": the
// preview page has drawn that query) and "editor_open" (arguments "capture", "seams" and
// "history", each optional; neither id fails with "error.unknown").
void add_window_commands(CommandTable& table);

}  // namespace zv::app
