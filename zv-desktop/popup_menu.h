#pragma once
// A context menu as a model (items with ids, texts, accelerators, checks and grayed states), and
// the program's own way of showing one: a small topmost surface painted with the software canvas
// under the pointer, on the calling thread, which returns the chosen id. A submenu is shown in
// place, its items indented under its label. Esc or focus loss dismisses the menu (id 0).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/surfaces.h"
#include "zv-core/geometry.h"
#include "zv-desktop/overlay_fonts.h"

namespace zv::desktop {

inline constexpr std::string_view kPopupMenuClass = "ZarvelleMenu";

struct MenuEntry {
    std::uint32_t id = 0;  // 0 for a separator or a submenu's label
    std::string text;
    std::string accelerator;  // shown after a tab; empty for none
    bool separator = false;
    bool grayed = false;
    bool checked = false;
    std::vector<MenuEntry> submenu;
    bool operator==(const MenuEntry&) const = default;

    // The item as its text reads: "text\taccelerator", or the text alone.
    std::string label() const { return accelerator.empty() ? text : text + "\t" + accelerator; }
};

struct PopupMenuEnv {
    platform::Display& display;
    platform::Surfaces& surfaces;
    platform::Clock& clock;
    FontSource fonts;  // empty: the DejaVu faces
};

// One painted row of a shown menu, in surface coordinates.
struct MenuRow {
    core::Rect rect;
    const MenuEntry* entry = nullptr;
    bool indented = false;
};
// The rows of a menu laid out for `dpi`, and the whole menu's size.
struct MenuLayout {
    std::vector<MenuRow> rows;
    std::int32_t width = 0;
    std::int32_t height = 0;
};
MenuLayout layout_menu(std::span<const MenuEntry> entries, FontCache& fonts, std::uint32_t dpi);

// Shows the menu with its top-left corner at `at` (kept on the monitor) and waits for the
// choice: the chosen enabled item's id, or 0.
std::uint32_t track_popup_menu(const PopupMenuEnv& env, std::span<const MenuEntry> entries,
                               core::Point at);

}  // namespace zv::desktop
