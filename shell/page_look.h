#pragma once
// What a page window shows before its page has painted anything: the background its page's style
// sheet gives it in the light or the dark look. The window's own background and the view's are
// made that colour, so that whatever the desktop shows of a window early (a window manager's frame
// mapped before the page's first frame, a compositor's first picture of it) is already the page's
// colour, never a white or grey window.

#include <cstdint>
#include <string_view>

namespace zv::shell {

struct PageColour {
    std::uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const PageColour&) const = default;
};

// The background of `page` (a page address as windows name it: "index.html#history",
// "preview.html?id=3") in the dark or the light look; a page of a style unknown here is white, or
// the main window's dark.
PageColour page_background(std::string_view page, bool dark);

// Whether a window whose theme is `theme` ("dark", "light", or empty for the desktop's) shows its
// page in the dark look, where the desktop prefers the dark look when `desktop_dark`.
bool page_is_dark(std::string_view theme, bool desktop_dark);

// Whether a GTK theme of that name is a dark one ("Adwaita-dark", "Adwaita:dark").
bool theme_name_is_dark(std::string_view gtk_theme);

}  // namespace zv::shell
