#pragma once
// The notification-area icon: its menu of 37 entries, most of them in five submenus, built from
// the live settings and language, its refresh, and what the icon click and the menu entries do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.h"
#include "app/state.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "zv-core/config/config.h"

namespace zv::app {

// Every entry of the menu, the submenus' own and the five submenus themselves included.
inline constexpr std::size_t kTrayMenuEntries = 42;
// The size of the program's icon the tray is given; the desktop scales it to its panel.
inline constexpr int kTrayIconSize = 64;

// The label of an entry tied to a hotkey slot: the translation, then a TAB and the trimmed
// binding when the slot has one.
std::string tray_item_label(const AppState& state, std::string_view key,
                            std::optional<core::HotkeyAction> slot);
core::Result<shell::Menu> build_tray_menu(const shell::AppHandle& app);
// Creates the icon "zv-tray" with the menu and both handlers.
core::Status create_tray_icon(const shell::AppHandle& app);
void refresh_tray(const shell::AppHandle& app);
// Has the main thread refresh the tray (from any thread).
void refresh_tray_later(const shell::AppHandle& app);
// The tray's menu of the running shell, refreshed later on each change (nothing once the shell is
// gone).
std::shared_ptr<const TrayMenu> shell_tray_menu(const shell::AppHandle& app);
// A recording began or ended (on the service thread): the stop and pause entries follow.
void recording_changed(const shell::AppHandle& app, bool running);

// Where no tray shows the icon (no StatusNotifier host on the session bus), says in one desktop
// notification that the program runs in the background and how to reach it; once in a run.
// Asks the bus: call it off the main loop.
void say_where_without_tray(const shell::AppHandle& app);

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(const shell::AppHandle& app, const shell::TrayMenuEvent& event);

// Mode 0 shows the desktop icons, 1 hides them, 2 toggles; answers the state reached (true when
// hidden).
bool set_icons_hidden(const shell::AppHandle& app, int mode);
void toggle_startup(const shell::AppHandle& app);
enum class WindowSetting { ToolbarMode, AlwaysOnTop };
void toggle_window_setting(const shell::AppHandle& app, WindowSetting setting);

// A text dump of a menu, one entry a line, for the logs and the tests.
std::string dump_menu(const shell::Menu& menu);

}  // namespace zv::app
