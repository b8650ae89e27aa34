#pragma once
// The tray icons on a Linux desktop: every icon of the registry becomes a StatusNotifierItem
// through libayatana-appindicator, with a GTK menu the desktop reads over com.canonical.dbusmenu.
//
// What the desktop sees of the model:
// - the image: the PNG bytes written to a file in a private folder, named by the icon theme path
//   and an icon name that changes with every new image (hosts cache icons by name); without an
//   image, the themed icon kDefaultTrayIconName;
// - the tooltip: the item's ToolTip (its title the model's text), and the same text as its
//   Title and the icon's accessible description, for the hosts that show those on hovering; on the
//   fallback icon (below) it is a real tooltip. A new tooltip is announced with NewToolTip;
// - the menu: every entry with its text (an accelerator text after a TAB follows in brackets),
//   enabled state, check marks and separators. Activating an entry reports its identifier, and a
//   check entry keeps the model's mark until the model changes it;
// - the click: AppIndicator's item has no Activate, ContextMenu, ItemIsMenu or ToolTip, and a
//   host that misses them opens the menu on a left click (xfce4-panel takes an item without
//   ItemIsMenu for a menu only). They are added here: the item's description (Introspect) and its
//   properties (Get, GetAll) carry them, with ItemIsMenu false unless the menu opens on a left
//   click. What the hosts send:
//     xfce4-panel: left click Activate, middle click SecondaryActivate, right click the menu;
//     KDE Plasma: left click Activate, middle click SecondaryActivate, right click the menu
//       (ContextMenu for an item without one);
//     GNOME's AppIndicator extension: left click the menu, double click Activate, middle click
//       SecondaryActivate (XAyatanaSecondaryActivate for an Ayatana item).
//   Activate is reported as a left-button click released, SecondaryActivate and
//   XAyatanaSecondaryActivate as a middle-button click released; ContextMenu, and Activate of an
//   icon whose menu opens on a left click, open the menu at the pointer.
// - With no StatusNotifierWatcher on the bus the library falls back to an XEmbed tray icon
//   (GtkStatusIcon); there a left click is the click, a right click opens the menu. That is
//   logged once, at warning level, and the program goes on.
// - With no session bus at all the host shows nothing, says so once in the log and never waits
//   for one.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/tray.h"
#include "zv-core/error.h"

namespace zv::shell {

inline constexpr std::string_view kDefaultTrayIconName = "camera-photo";
// The folder under the shell's private folder that holds the icon images.
inline constexpr std::string_view kTrayIconFolder = "tray";

struct IndicatorTrayOptions {
    std::filesystem::path private_dir;  // the shell's private folder; empty: default_private_dir()
    // Where the desktop's icon and menu events go, on the GTK thread; the shell passes them to
    // deliver_tray_icon_event / deliver_tray_menu_event.
    std::function<void(const std::string& tray_id, const TrayIconEvent&)> on_icon;
    std::function<void(const std::string& tray_id, const TrayMenuEvent&)> on_menu;
};

// The AppIndicator host. Made and used on the thread that runs GTK's main loop (GTK initialised);
// the registry may tell it of changes from any thread, and they take effect on that thread in the
// order they were made. Let go of on another thread, its icons go on the GTK thread's loop.
class IndicatorTray : public TrayHost {
public:
    static core::Result<std::shared_ptr<IndicatorTray>> create(IndicatorTrayOptions options);
    ~IndicatorTray() override;
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    void tray_changed(TrayChange change, const TrayIconSpec& spec) override;
    void tray_removed(const std::string& id) override;

    // Whether a session bus was there to show the icons on.
    bool has_bus() const;
    // The object path of an icon's StatusNotifierItem; empty when it has none.
    std::string item_path(const std::string& tray_id) const;
    // The folder the icon images are written to.
    std::filesystem::path icon_dir() const;
    // Whether an icon fell back to an XEmbed tray icon for want of a StatusNotifierWatcher.
    bool fallback_shown(const std::string& tray_id) const;

    struct Impl;

private:
    explicit IndicatorTray(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m;
};

class Shell;

// Puts the shell's tray icons on the desktop through an IndicatorTray whose events go to the
// shell's deliver_tray_icon_event / deliver_tray_menu_event. Called on the shell's main thread;
// does nothing when GTK has not been brought up on a display there (no window engine). A desktop
// without a session bus or a StatusNotifier host is no failure (see above), a private folder that
// cannot be made is.
core::Status attach_indicator_tray(const std::shared_ptr<Shell>& shell,
                                   std::filesystem::path private_dir = {});

// Opens the session bus connection the tray icons use on a thread of its own, so that the tray
// finds it open when it is attached: the connection's handshake with the bus goes on beside the
// rest of the start. Called on the main thread once GTK is up on a display, whose start is the
// last change to the environment the connection reads; nothing without GTK or a session bus.
void connect_tray_bus_ahead();

// The label a menu entry shows: the text, with an accelerator text after a TAB put in brackets
// behind it, and underscores doubled so that none is taken for a mnemonic.
std::string indicator_menu_label(std::string_view text);

}  // namespace zv::shell
