#pragma once
// What a capture or a recording asks of the clean desktop (the shell integration's desktop
// clearing), read from the service settings in one place for both.

#include <cstdint>
#include <optional>

#include "zv-desktop/service_settings.h"

namespace zv::desktop {

// The wallpaper colour of a clean desktop whose configured colour is not one (0xRRGGBB).
inline constexpr std::uint32_t kDefaultWallpaperRgb = 0x2B2F36;

struct CleanDesktopRequest {
    bool solid_wallpaper = false;
    // 0xRRGGBB, as the settings write it; the desktop's owner turns it into its own byte order.
    std::uint32_t wallpaper_color = kDefaultWallpaperRgb;
    bool hide_icons = false;
    bool operator==(const CleanDesktopRequest&) const = default;
};
using CleanDesktopToken = std::uint64_t;

// The clearing the settings ask for, or none: a solid wallpaper in the configured colour (the
// default one when it is not a colour) and/or hidden icons.
std::optional<CleanDesktopRequest> clean_desktop_request(const ServiceSettings& settings);

}  // namespace zv::desktop
