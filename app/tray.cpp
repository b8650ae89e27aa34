/*
 * Builds the tray icon's menu from one table and carries out what is chosen in it. The menu is not
 * patched in place: a refresh builds it anew from the table, the settings, the catalogue and the
 * state of running captures, and swaps it in. The entry ids tie the table to the event handler, so
 * an entry needs the same id in both. Creating the icon also registers the shared recording flag,
 * which later recording changes set and menu building reads. Refreshes asked for from other
 * threads are handed to the main thread, while slower menu actions go to helper threads.
 */
#include "app/tray.h"

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/capture/capture_service.h"
#include "app/capture/interval.h"
#include "app/capture/pin_commands.h"
#include "app/capture/present_commands.h"
#include "app/desktop_integration/clean_desktop.h"
#include "app/hotkeys.h"
#include "app/steps/steps.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "shell/app_icon.h"
#include "shell/desktop_notice.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/text.h"

namespace zv::app {
namespace {

// A pin operation from the tray that failed tells the pages its message key.
void announce_pin_failure(const shell::AppHandle& app, const std::optional<std::string>& key) {
    // No key means the operation succeeded, and the pages are told nothing.
    if (!key) return;
    // The payload arrives as JSON text. With exceptions turned off, text that doesn't parse gives
    // a discarded value and no event is sent.
    auto payload = nlohmann::json::parse(
        core::capture_failed_payload(core::CaptureMode::Region, *key, ""), nullptr, false);
    if (!payload.is_discarded()) (void)app->emit("capture:failed", payload);
}

namespace target = core::log_target;
using A = core::HotkeyAction;
using M = core::CaptureMode;

// The menu's entries in the order shown; Open starts a submenu named by its key, Close ends it.
struct Entry {
    // Hotkey entries show their key beside the text, Count puts the delay in seconds into it, and
    // Check carries a mark. Separator and Close have neither id nor key.
    enum class Form { Plain, Hotkey, Count, Check, Separator, Open, Close };
    std::string_view id;
    std::string_view key;
    Form form;
    // Set for the Hotkey entries alone; it selects the binding shown beside the text.
    std::optional<A> slot;
};

using F = Entry::Form;
// The first captures at the top, the rest grouped as the desktop's own tray menus group theirs.
constexpr Entry kEntries[] = {
    {"region", "tray.region", F::Hotkey, A::Region},
    {"window", "tray.window", F::Plain, {}},
    {"fullscreen", "tray.fullscreen", F::Hotkey, A::Fullscreen},
    {"all", "tray.all", F::Hotkey, A::AllMonitors},
    {"more", "tray.more", F::Open, {}},
    {"last", "tray.lastRegion", F::Hotkey, A::LastRegion},
    {"delay", "tray.delay", F::Count, {}},
    {"fixed", "tray.fixed", F::Plain, {}},
    {"scroll", "tray.scroll", F::Hotkey, A::Scrolling},
    {"scroll-h", "tray.scrollH", F::Plain, {}},
    {"text", "tray.text", F::Hotkey, A::Text},
    {{}, {}, F::Close, {}},
    {"record", "tray.record", F::Open, {}},
    {"gif", "tray.gif", F::Hotkey, A::Gif},
    {"video", "tray.video", F::Hotkey, A::Video},
    {"rec-pause", "tray.recPause", F::Plain, {}},
    {"gif-stop", "tray.gifStop", F::Plain, {}},
    {"interval", "tray.interval", F::Plain, {}},
    {"interval-stop", "tray.intervalStop", F::Plain, {}},
    {"steps", "tray.steps", F::Hotkey, A::Steps},
    {{}, {}, F::Close, {}},
    {{}, {}, F::Separator, {}},
    {"history", "tray.history", F::Plain, {}},
    {"pins", "tray.pins", F::Open, {}},
    {"pin-clipboard", "tray.pinClipboard", F::Hotkey, A::PinClipboard},
    {"pin-last", "tray.pinLast", F::Hotkey, A::PinLast},
    {"reopen-pin", "tray.reopenPin", F::Plain, {}},
    {"close-pins", "tray.closePins", F::Plain, {}},
    {"release-pins", "tray.releasePins", F::Hotkey, A::ReleasePins},
    {{}, {}, F::Close, {}},
    {"tools", "tray.tools", F::Open, {}},
    {"present", "tray.present", F::Hotkey, A::Present},
    {"color", "tray.colorPicker", F::Hotkey, A::ColorPicker},
    {"colors", "tray.colors", F::Plain, {}},
    {"qr", "tray.qr", F::Plain, {}},
    {{}, {}, F::Close, {}},
    {{}, {}, F::Separator, {}},
    {"open", "tray.open", F::Plain, {}},
    {"settings", "tray.settings", F::Plain, {}},
    {"options", "tray.options", F::Open, {}},
    {"toolbar", "tray.toolbar", F::Check, {}},
    {"top", "tray.alwaysOnTop", F::Check, {}},
    {"hide-icons", "tray.hideIcons", F::Check, {}},
    {"startup", "tray.startup", F::Check, {}},
    {{}, {}, F::Close, {}},
    {{}, {}, F::Separator, {}},
    {"exit", "tray.exit", F::Plain, {}},
};
// A Close row only ends a submenu and produces no menu item, so it must not be counted as an
// entry.
constexpr std::size_t count_closes() {
    std::size_t n = 0;
    for (const auto& e : kEntries) n += e.form == F::Close ? 1 : 0;
    return n;
}
// The table has 47 rows, 5 of them Close, which leaves 42 entries. Adding or removing a row fails
// to compile until kTrayMenuEntries is changed with it.
static_assert(std::size(kEntries) - count_closes() == kTrayMenuEntries);

// What the tray knows of the runs its entries stop or pause.
struct TrayRuns {
    // Atomic because the recording side writes it while a menu may be being built.
    std::atomic<bool> recording{false};
};

// Before the tray icon is created there is no TrayRuns, and the answer is false.
bool recording_runs(const shell::AppHandle& app) {
    const auto runs = app->try_state<TrayRuns>();
    return runs && runs->recording.load();
}

// For actions that may wait, such as starting the step recorder or applying settings, so that the
// thread delivering the menu event is not held up.
void spawn(std::function<void()> body) {
    core::start_helper_thread(target::kAppTray, std::move(body));
}

}  // namespace

// The text and the key are joined by a tab, as in "Region\tCtrl+1". A trigger reported by the
// desktop wins over the configured binding; with neither, the text stands alone.
std::string tray_item_label(const AppState& state, std::string_view key,
                            std::optional<core::HotkeyAction> slot) {
    std::string label = translate_key(state, key);
    if (!slot) return label;
    // Where the desktop holds the key, its trigger in its own words.
    if (const auto trigger = desktop_trigger(state, *slot)) return label + "\t" + *trigger;
    // The binding is copied out so that the settings lock is released before the catalogue lock is
    // taken; the two are not held together here.
    std::optional<std::string> binding;
    {
        std::shared_lock guard(state.config_lock);
        binding = core::hotkey_binding(state.config.hotkeys, *slot);
    }
    if (binding && !binding->empty()) {
        std::shared_lock guard(state.catalogue_lock);
        label += "\t" + binding_label(state.catalogue, *binding);
    }
    return label;
}

core::Result<shell::Menu> build_tray_menu(const shell::AppHandle& app) {
    const bool autostart = autostart_state(app);
    auto& state = app_state(app);
    const core::Config config = config_snapshot(state);
    auto& rt = app_runtime(app);
    shell::Menu menu;
    // The list entries go to: the menu's, or that of the submenu opened last.
    std::vector<std::vector<shell::MenuItem>*> open{&menu.items};
    for (const auto& entry : kEntries) {
        const std::string id(entry.id);
        auto& items = *open.back();
        switch (entry.form) {
            case F::Open:
                items.push_back(shell::MenuItem::submenu(id, translate_key(state, entry.key), {}));
                // The pointer into the parent's last item stays valid because entries go only to
                // the child list until Close, so the parent's vector can't grow and move its items
                // meanwhile.
                open.push_back(&items.back().children);
                break;
            case F::Close:
                open.pop_back();
                break;
            case F::Separator:
                items.push_back(shell::MenuItem::separator());
                break;
            case F::Plain: {
                // Stopping or pausing acts on a run: without one the entries are shown disabled.
                bool enabled = true;
                if (entry.id == "rec-pause" || entry.id == "gif-stop")
                    enabled = recording_runs(app);
                // Stopping the interval captures depends on their own running state, not on the
                // recording flag.
                if (entry.id == "interval-stop") enabled = interval_snapshot(state).running;
                items.push_back(
                    shell::MenuItem::item(id, translate_key(state, entry.key), enabled));
                break;
            }
            case F::Hotkey: {
                bool enabled = true;
                // Repeating the last region needs one to be stored; until then the entry is shown
                // disabled.
                if (entry.id == "last") {
                    std::shared_lock guard(state.config_lock);
                    enabled = state.config.state.last_region.has_value();
                }
                items.push_back(shell::MenuItem::item(
                    id, tray_item_label(state, entry.key, entry.slot), enabled));
                break;
            }
            case F::Count: {
                // The configured delay replaces n in the translated text, so a delay of 5 seconds
                // shows as 5 in the entry.
                const std::string n = std::to_string(config_snapshot(state).capture.delay_seconds);
                std::string text;
                {
                    std::shared_lock guard(state.catalogue_lock);
                    text = core::translate_with(state.catalogue, entry.key, {{"n", n}});
                }
                items.push_back(shell::MenuItem::item(id, std::move(text)));
                break;
            }
            case F::Check: {
                bool checked = false;
                if (entry.id == "toolbar") checked = config.general.toolbar_mode;
                if (entry.id == "top") checked = config.general.always_on_top;
                // Without the clean desktop helper the entry is shown unchecked.
                if (entry.id == "hide-icons")
                    checked = rt.clean && rt.clean->icons_hidden_by_hand();
                if (entry.id == "startup") checked = autostart;
                items.push_back(
                    shell::MenuItem::check(id, translate_key(state, entry.key), checked));
                break;
            }
        }
    }
    return menu;
}

core::Status create_tray_icon(const shell::AppHandle& app) {
    // Registered before the first menu is built, because building it looks up the recording flag.
    app->manage(std::make_shared<TrayRuns>());
    auto menu = ZV_TRY(build_tray_menu(app));
    shell::TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = translate_key(app_state(app), "tray.tooltip");
    // The same icon as the windows'; without it the desktop's themed default.
    spec.icon_png = shell::app_icon_png(kTrayIconSize).value_or(std::string());
    spec.menu = std::move(menu);
    // A left click is left to on_tray_icon_event, which starts a capture or opens the main window.
    spec.menu_on_left_click = false;
    // The callbacks hold the shell weakly, so they don't keep it alive and do nothing once it is
    // gone.
    std::weak_ptr<shell::Shell> weak = app;
    return app->create_tray(
        std::move(spec),
        [weak](const std::string&, const shell::TrayIconEvent& event) {
            if (auto app = weak.lock()) on_tray_icon_event(app, event);
        },
        [weak](const std::string&, const shell::TrayMenuEvent& event) {
            if (auto app = weak.lock()) on_tray_menu_event(app, event);
        });
}

void refresh_tray(const shell::AppHandle& app) {
    const std::string id(kTrayId);
    // Changes may be reported before the icon exists or when it could not be created; there is
    // then nothing to refresh.
    if (!app->trays().exists(id)) return;
    // If the new menu can't be built, the old one stays in place and the tooltip is still updated.
    if (auto menu = build_tray_menu(app)) {
        (void)app->trays().set_menu(id, std::move(*menu));
    } else {
        core::log_warn(target::kAppTray, "tray menu: {}", core::format_core_error(menu.error()));
    }
    (void)app->trays().set_tooltip(id, translate_key(app_state(app), "tray.tooltip"));
}

// Tells the user how to reach the program when no tray host shows its icon, at most once in the
// life of the process.
void say_where_without_tray(const shell::AppHandle& app) {
    static std::atomic<bool> said{false};
    auto state = app->try_state<AppState>();
    if (!state || said.load()) return;
    // Finding a host doesn't set the flag, so a later call can still notify if the host has gone
    // by then.
    if (shell::status_notifier_host_present()) {
        core::log_info(target::kAppTray, "tray: a StatusNotifier host shows the icon");
        return;
    }
    // The exchange settles a race: of several callers that got past the first test, only the one
    // that finds false sends the notice.
    if (said.exchange(true)) return;
    core::log_info(target::kAppTray, "tray: no StatusNotifier host on the bus");
    (void)shell::send_desktop_notification(translate_key(*state, "tray.background"),
                                           translate_key(*state, "tray.backgroundHow"));
}

// Usable from other threads, since the work is posted to the main thread. The lambda holds its own
// copy of the handle until it has run.
void refresh_tray_later(const shell::AppHandle& app) {
    (void)app->run_on_main([app] { refresh_tray(app); });
}

// Lets code that knows only the TrayMenu interface ask for a refresh. The object may outlive the
// shell, after which its calls do nothing.
std::shared_ptr<const TrayMenu> shell_tray_menu(const shell::AppHandle& app) {
    class ShellTrayMenu final : public TrayMenu {
    public:
        explicit ShellTrayMenu(std::weak_ptr<shell::Shell> shell) : m_shell(std::move(shell)) {}
        void changed() const override {
            if (auto app = m_shell.lock()) refresh_tray_later(app);
        }

    private:
        std::weak_ptr<shell::Shell> m_shell;
    };
    return std::make_shared<const ShellTrayMenu>(app);
}

void recording_changed(const shell::AppHandle& app, bool running) {
    // Stored before the refresh is posted, so the menu built by it sees the new value and enables
    // or disables the pause and stop entries accordingly.
    if (auto runs = app->try_state<TrayRuns>()) runs->recording.store(running);
    refresh_tray_later(app);
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
    // One click brings both a press and a release; acting on the release alone keeps it from
    // counting twice. Other buttons are ignored here.
    if (event.kind != shell::TrayIconEvent::Kind::Click ||
        event.button != shell::MouseButton::Left || event.state != shell::ButtonState::Released)
        return;
    // Any setting other than "region" opens the main window.
    if (config_snapshot(app_state(app)).general.tray_click == "region") {
        program_services(app).capture_requester.request(M::Region);
    } else {
        (void)show_main_window(app, std::nullopt);
    }
}

// Looks the id up among the captures, then among the pages of the main window, then among the
// single actions. Both "region" and "window" ask for a region capture. An id that matches nothing,
// such as a submenu's own, has no effect.
void on_tray_menu_event(const shell::AppHandle& app, const shell::TrayMenuEvent& event) {
    const std::string& id = event.id;
    auto& state = app_state(app);
    // clang-format off
    static const std::pair<std::string_view, M> kCaptures[] = {
        {"region", M::Region},       {"window", M::Region},     {"fullscreen", M::Fullscreen},
        {"all", M::AllMonitors},     {"last", M::LastRegion},   {"fixed", M::FixedSize},
        {"scroll", M::Scrolling},    {"scroll-h", M::ScrollingHorizontal},
        {"text", M::Text},           {"gif", M::Gif},           {"video", M::Video},
        {"color", M::Color},
    };
    // clang-format on
    for (const auto& [name, mode] : kCaptures)
        if (id == name) return program_services(app).capture_requester.request(mode);
    // clang-format off
    static const std::pair<std::string_view, std::string_view> kViews[] = {
        {"interval", "interval"}, {"qr", "qr"},          {"history", "history"},
        {"colors", "colors"},     {"settings", "general"},
    };
    // clang-format on
    for (const auto& [name, view] : kViews)
        if (id == name) return (void)show_main_window(app, std::string(view));
    if (id == "open") return (void)show_main_window(app, std::nullopt);
    if (id == "delay")
        return program_services(app).capture_requester.request_delayed(M::Region, std::nullopt);
    if (id == "rec-pause") {
        bool was = state.rec_pause->load();
        // Flips the flag without losing a change made at the same moment. If it turned from false
        // to true after the load, the exchange fails, reloads true into was, and the next round
        // stores false.
        while (!state.rec_pause->compare_exchange_weak(was, !was)) {
        }
        return;
    }
    // Only raises the flag and returns; it doesn't wait for the recording to end.
    if (id == "gif-stop") return state.rec_stop->store(true);
    if (id == "interval-stop") return stop_interval(state);
    if (id == "steps") return spawn([app] { toggle_steps(program_services(app).steps); });
    if (id == "pin-clipboard")
        return spawn([app] {
            announce_pin_failure(app, pin_clipboard_image(program_services(app).pin_env));
        });
    if (id == "pin-last")
        return spawn(
            [app] { announce_pin_failure(app, pin_last_capture(program_services(app).pin_env)); });
    if (id == "present") return start_presentation(app_state(app), app_runtime(app).platform);
    if (id == "reopen-pin")
        return announce_pin_failure(app, reopen_closed_pin(program_services(app).pin_env));
    if (id == "close-pins") return close_all_pins(state);
    if (id == "release-pins") return release_pins(state);
    if (id == "toolbar")
        return spawn([app] { toggle_window_setting(app, WindowSetting::ToolbarMode); });
    if (id == "top")
        return spawn([app] { toggle_window_setting(app, WindowSetting::AlwaysOnTop); });
    if (id == "hide-icons") return spawn([app] { set_icons_hidden(app, 2); });
    if (id == "startup") return spawn([app] { toggle_startup(app); });
    if (id == "exit") return run_exit_cleanup(app);
}

// Mode 2 toggles, 1 hides and any other value shows the icons. Returns whether they are hidden
// afterwards, which is also sent to the pages; without the clean desktop helper that is false.
bool set_icons_hidden(const shell::AppHandle& app, int mode) {
    auto& rt = app_runtime(app);
    const IconsByHand by_hand = mode == 2   ? IconsByHand::Toggle
                                : mode == 1 ? IconsByHand::Hide
                                            : IconsByHand::Show;
    const bool hidden = rt.clean ? rt.clean->set_icons_by_hand(by_hand) : false;
    refresh_tray_later(app);
    (void)app->emit("clean:changed", hidden);
    return hidden;
}

void toggle_startup(const shell::AppHandle& app) {
    core::Config config = config_snapshot(app_state(app));
    // Inverts the actual autostart state rather than the stored setting, as the check mark shows
    // the former. If the setting says true but autostart is off, a click still asks for on.
    config.general.launch_at_startup = !autostart_state(app);
    if (auto done = apply_settings(app, std::move(config)); !done)
        core::log_warn(target::kAppTray, "toggle startup: {}", done.error());
}

void toggle_window_setting(const shell::AppHandle& app, WindowSetting setting) {
    // The change is made on a copy and goes through apply_settings as a whole; a failure is logged
    // and not reported to the caller.
    core::Config config = config_snapshot(app_state(app));
    const bool toolbar = setting == WindowSetting::ToolbarMode;
    if (toolbar) {
        config.general.toolbar_mode = !config.general.toolbar_mode;
    } else {
        config.general.always_on_top = !config.general.always_on_top;
    }
    if (auto done = apply_settings(app, std::move(config)); !done)
        core::log_warn(target::kAppTray, "toggle {}: {}", toolbar ? "toolbar" : "top",
                       done.error());
    // Switching toolbar mode also brings up the main window, even if applying failed. It is posted
    // to the main thread because the tray calls this function from a helper thread.
    if (toolbar) (void)app->run_on_main([app] { (void)show_main_window(app, std::nullopt); });
}

namespace {

// Writes one line per item and calls itself for submenus, indenting two spaces per level, so an
// item inside a submenu starts at column 2.
void dump_items(const std::vector<shell::MenuItem>& items, int depth, std::string& out) {
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    for (const auto& item : items) {
        if (item.kind == shell::MenuItemKind::Separator) {
            out += indent + "---\n";
            continue;
        }
        if (item.kind == shell::MenuItemKind::Submenu) {
            out += fmt::format("{}{:<14}{} >\n", indent, item.id, item.text);
            dump_items(item.children, depth + 1, out);
            continue;
        }
        std::string text = item.text;
        // The tab before the key becomes an opening bracket, closed on the next line:
        // "Region\tCtrl+1" is written as "Region [Ctrl+1]".
        if (const auto tab = text.find('\t'); tab != std::string::npos) text.replace(tab, 1, " [");
        if (text.find(" [") != std::string::npos) text += "]";
        out += fmt::format(
            "{}{:<14}{}{}{}\n", indent, item.id,
            item.kind == shell::MenuItemKind::Check ? (item.checked ? "[x] " : "[ ] ") : "", text,
            item.enabled ? "" : " (disabled)");
    }
}

}  // namespace

std::string dump_menu(const shell::Menu& menu) {
    std::string out;
    dump_items(menu.items, 0, out);
    return out;
}

}  // namespace zv::app
