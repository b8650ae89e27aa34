#pragma once
// The clean desktop's icons and wallpaper on a real Linux desktop, driven through the desktop's
// own settings: GSettings on GNOME, Cinnamon, MATE and Budgie (the background schema and the key
// of the program that draws the desktop icons), xfconf on XFCE (xfce4-desktop's backdrops and
// icon style).
//
// Every setting is read before it is first changed and kept, with its exact value (or the note
// that the user never set it), in a small file of its own written before the change. Showing the
// icons or the images again writes those values back exactly (or resets the setting) and drops
// them from the file, so a later process, after a crash, puts back what an earlier one changed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_look.h"
#include "platform/linux/desktop_settings.h"

namespace zv::platform::linux_os {

// The settings one desktop keeps its look in.
struct DesktopSettingsLayout {
    std::string desktop;  // as the log names it: "GNOME", "XFCE", …
    bool xfconf = false;
    // GSettings: the background schema, its picture keys (URIs, or file paths for MATE).
    std::string background;
    std::vector<std::string> pictures;
    bool picture_uris = true;
    // The switch of the desktop's icons: its group, key and the value that hides them; an empty
    // group: the desktop has none that is known.
    std::string icons_group;
    std::string icons_key;
    std::string icons_hidden;  // GVariant text
};

// The kept values: one entry per changed setting, by the part it belongs to.
struct SavedSetting {
    std::string part;  // "icons" or "wallpaper"
    std::string group;
    std::string key;
    UserValue value;
    bool operator==(const SavedSetting&) const = default;
};

class SettingsDesktopLook {
public:
    // `values_file` keeps the values read before a change (empty: kept in memory only).
    SettingsDesktopLook(std::shared_ptr<SettingsStore> store, DesktopSettingsLayout layout,
                        std::filesystem::path values_file);
    ~SettingsDesktopLook();

    // Null when the desktop has no icon switch that is known.
    DesktopIcons* icons();
    WallpaperFactory wallpaper_factory();
    const DesktopSettingsLayout& layout() const { return m_layout; }
    std::vector<SavedSetting> saved();

    struct Shared;

private:
    std::shared_ptr<Shared> m;
    std::unique_ptr<DesktopIcons> m_icons;
    DesktopSettingsLayout m_layout;
};

// The layout of the desktop named by XDG_CURRENT_DESKTOP (its ":"-separated names), when its
// settings are found in `store`; otherwise none and `why` says what was missing.
std::optional<DesktopSettingsLayout> find_desktop_settings(std::string_view current_desktop,
                                                           SettingsStore& gsettings,
                                                           SettingsStore* xfconf, std::string& why);

// The look of the session's desktop, or none (with `why`) when its settings are not found.
std::unique_ptr<SettingsDesktopLook> open_settings_look(std::string_view current_desktop,
                                                        const std::filesystem::path& values_file,
                                                        std::string& why);

}  // namespace zv::platform::linux_os
