#pragma once
// What the clean desktop works on (the desktop's icon list, its wallpaper, the clock and the
// registry), which setup takes from the platform and tests replace; the engine itself is
// app/desktop_integration/clean_desktop.h.

#include <chrono>

#include "platform/clock.h"
#include "platform/desktop_look.h"
#include "platform/registry.h"

namespace zv::app {

// How long the engine waits for one wallpaper call's answer.
inline constexpr std::chrono::milliseconds kWallpaperWait{3000};

// What the engine works on. Any part may be missing: no icon list, no wallpaper object.
struct CleanDesktopParts {
    platform::DesktopIcons* icons = nullptr;
    platform::WallpaperFactory wallpaper;
    platform::Clock* clock = nullptr;
    platform::Registry* registry = nullptr;  // the desktop's own hide-icons setting
    std::chrono::milliseconds wallpaper_wait = kWallpaperWait;
};

}  // namespace zv::app
