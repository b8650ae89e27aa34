#pragma once
// The notification-area icons and their menus, as a model: identifier, image, tooltip and a menu
// of items, check items, separators and submenus (a submenu holds entries of its own). The shell
// delivers icon and menu events on the main thread; a desktop host (see indicator_tray.h) shows the
// model, the tests drive it directly.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"

namespace zv::shell {

enum class MenuItemKind { Item, Check, Separator, Submenu };

struct MenuItem {
    MenuItemKind kind = MenuItemKind::Item;
    std::string id;    // empty for a separator
    std::string text;  // may hold a TAB before an accelerator text shown right-aligned
    bool enabled = true;
    bool checked = false;            // check items only
    std::vector<MenuItem> children;  // submenus only: their entries

    static MenuItem item(std::string id, std::string text, bool enabled = true) {
        return {MenuItemKind::Item, std::move(id), std::move(text), enabled, false, {}};
    }
    static MenuItem check(std::string id, std::string text, bool checked) {
        return {MenuItemKind::Check, std::move(id), std::move(text), true, checked, {}};
    }
    static MenuItem separator() { return {MenuItemKind::Separator, {}, {}, true, false, {}}; }
    static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
        return {MenuItemKind::Submenu, std::move(id), std::move(text), true, false,
                std::move(children)};
    }
    bool operator==(const MenuItem&) const = default;
};

// Every entry of the menu, each submenu followed by its own, in the order they are shown.
std::vector<const MenuItem*> menu_entries(const std::vector<MenuItem>& items);
// The entry with the identifier, at any depth; null when there is none.
const MenuItem* find_menu_item(const std::vector<MenuItem>& items, std::string_view id);

struct Menu {
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Released;
};

struct TrayMenuEvent {
    std::string id;  // the chosen item's identifier
};

struct TrayIconSpec {
    std::string id;
    std::string icon_png;  // the image, PNG bytes; empty for none
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = false;  // the menu opens on a right-button release only when false
};

using TrayIconHandler = std::function<void(const std::string& tray_id, const TrayIconEvent&)>;
using TrayMenuHandler = std::function<void(const std::string& tray_id, const TrayMenuEvent&)>;

enum class TrayChange { Added, Menu, Tooltip, Icon };

// What shows the icons on the desktop. The registry tells it of every change, in the order of the
// changes, with its own lock held: a host only queues the work for the thread that owns its
// native objects (or does it at once when called on that thread) and never calls back into the
// registry from here.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    // The icon as it stands after the change.
    virtual void tray_changed(TrayChange change, const TrayIconSpec& spec) = 0;
    virtual void tray_removed(const std::string& id) = 0;
};

// Thread-safe store of the icons by identifier.
class TrayRegistry {
public:
    struct Entry {
        TrayIconSpec spec;
        TrayIconHandler on_icon;
        TrayMenuHandler on_menu;
    };

    // Fails when the identifier is empty or already in use.
    core::Status add(TrayIconSpec spec, TrayIconHandler on_icon, TrayMenuHandler on_menu);
    bool remove(const std::string& id);
    void clear();
    bool exists(const std::string& id) const;
    std::optional<TrayIconSpec> get(const std::string& id) const;
    std::vector<std::string> ids() const;
    core::Status set_menu(const std::string& id, Menu menu);
    core::Status set_tooltip(const std::string& id, std::string tooltip);
    core::Status set_icon(const std::string& id, std::string icon_png);
    // The handlers of an icon, for delivering an event outside the lock.
    std::optional<Entry> entry(const std::string& id) const;
    // Puts the icons on a desktop host (none: on no desktop). The new host is given every icon
    // there is; the one it replaces loses them.
    void set_host(std::shared_ptr<TrayHost> host);
    std::shared_ptr<TrayHost> host() const;

private:
    void changed(TrayChange change, const TrayIconSpec& spec);

    mutable std::mutex m_lock;
    std::map<std::string, Entry> m_icons;
    std::shared_ptr<TrayHost> m_host;
};

}  // namespace zv::shell
