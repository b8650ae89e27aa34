/*
 * Looks up a page's first background colour in a fixed table, and works out from a theme setting
 * or a GTK theme name whether the dark look applies. The functions keep no state.
 */
#include "shell/page_look.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace zv::shell {

namespace {

struct PageLook {
    std::string_view file;
    PageColour light, dark;
};

// The `--bg` of each page's style sheet (web/<page>/<page>.css), light and dark.
constexpr std::array<PageLook, 4> kPageLooks = {{
    {"index.html", {0xf6, 0xf7, 0xf9}, {0x15, 0x17, 0x1c}},
    {"editor.html", {0xf3, 0xf4, 0xf7}, {0x15, 0x17, 0x1c}},
    {"preview.html", {0xff, 0xff, 0xff}, {0x1b, 0x1e, 0x25}},
    {"viewer.html", {0x15, 0x17, 0x1b}, {0x15, 0x17, 0x1b}},
}};
// A page of a style of its own: white, or the main window's dark.
constexpr PageColour kUnknownLight{0xff, 0xff, 0xff}, kUnknownDark{0x15, 0x17, 0x1c};

}  // namespace

// "/preview.html?id=3" is cut to "preview.html" before the lookup, which is exact and
// case-sensitive. Without '?' or '#', substr() keeps the whole name.
PageColour page_background(std::string_view page, bool dark) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    page = page.substr(0, page.find_first_of("?#"));
    const auto* look = std::ranges::find(kPageLooks, page, &PageLook::file);
    if (look == kPageLooks.end()) return dark ? kUnknownDark : kUnknownLight;
    return dark ? look->dark : look->light;
}

// A theme other than exactly "dark" or "light" follows the desktop.
bool page_is_dark(std::string_view theme, bool desktop_dark) {
    if (theme == "dark") return true;
    if (theme == "light") return false;
    return desktop_dark;
}

// Only the ending counts, in either case. tolower() needs the unsigned value, as negative ones are
// undefined.
bool theme_name_is_dark(std::string_view gtk_theme) {
    std::string lower(gtk_theme);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.ends_with("-dark") || lower.ends_with(":dark");
}

}  // namespace zv::shell
