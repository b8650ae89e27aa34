/*
 * Maps two service settings onto one optional clearing request, testing the wallpaper first
 * because that request also carries the icon flag.
 */
#include "zv-desktop/clean.h"

#include "zv-core/config/config_values.h"

namespace zv::desktop {

std::optional<CleanDesktopRequest> clean_desktop_request(const ServiceSettings& settings) {
    if (settings.solid_wallpaper)
        return CleanDesktopRequest{
            true, core::parse_hex_color(settings.wallpaper_color).value_or(kDefaultWallpaperRgb),
            settings.hide_icons};
    if (settings.hide_icons) return CleanDesktopRequest{false, kDefaultWallpaperRgb, true};
    return std::nullopt;
}

}  // namespace zv::desktop
