#pragma once
// What the clean desktop changes on the user's desktop: the desktop's icon list and its
// wallpaper. Both outlive the process that changed them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

// The desktop's icon list.
class DesktopIcons {
public:
    virtual ~DesktopIcons() = default;
    // Whether the list is visible now; none when the desktop has no icon list (or none yet).
    virtual std::optional<bool> visible() = 0;
    // Ask the list to hide or to show, without waiting for it and without activating it.
    virtual void hide() = 0;
    virtual void show() = 0;
};

// One monitor's wallpaper image, by the monitor's device path.
struct MonitorWallpaper {
    std::string monitor;
    std::string path;  // empty: none reported
    bool operator==(const MonitorWallpaper&) const = default;
};

// What the wallpaper was before a solid colour replaced it.
struct WallpaperSnapshot {
    std::uint32_t background = 0;  // 0x00BBGGRR
    std::vector<MonitorWallpaper> monitors;
    bool slideshow = false;
    bool operator==(const WallpaperSnapshot&) const = default;
};

// The desktop's wallpaper object. Colours are 0x00BBGGRR (red in the lowest byte). Each call may
// fail; none of them shows anything.
class DesktopWallpaper {
public:
    virtual ~DesktopWallpaper() = default;
    virtual std::optional<std::uint32_t> background_color() = 0;
    virtual bool set_background_color(std::uint32_t color) = 0;
    // Whether a slideshow is enabled; none when the status cannot be read.
    virtual std::optional<bool> slideshow() = 0;
    // The monitors' device paths in the desktop's order; none when they cannot be counted.
    virtual std::optional<std::vector<std::string>> monitors() = 0;
    virtual std::optional<std::string> wallpaper(const std::string& monitor) = 0;
    virtual bool set_wallpaper(const std::string& monitor, const std::string& path) = 0;
    // Shows the images (true) or only the background colour (false).
    virtual bool enable(bool on) = 0;
};

// Makes the wallpaper object for one call; null when the desktop has none.
using WallpaperFactory = std::function<std::unique_ptr<DesktopWallpaper>()>;

}  // namespace zv::platform
