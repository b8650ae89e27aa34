/*
 * Turns a menu model into a flat list of rows, paints them into an image and runs a modal event
 * loop until an item is chosen or the menu is dismissed. The layout is made once, and both
 * painting and hit testing read it, so what is seen and what is clicked agree. Its rows point into
 * the caller's entries, which therefore have to stay alive and unmoved while the layout is in use.
 * Mouse and arrow keys move one shared hot row, and a single test decides which rows may be
 * highlighted, stepped to or chosen.
 */
#include "zv-desktop/popup_menu.h"

#include <algorithm>
#include <optional>

#include "zv-core/gfx.h"
#include "zv-core/text.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

namespace {

using platform::EventKind;

inline constexpr std::uint32_t kBack = 0xF9F9FB;
inline constexpr std::uint32_t kFrame = 0xA0A0A0;
inline constexpr std::uint32_t kText = 0x18181B;
inline constexpr std::uint32_t kGrayed = 0xA1A1AA;
inline constexpr std::uint32_t kHot = 0xDBEAFE;
inline constexpr std::uint32_t kSeparator = 0xD4D4D8;
// Lengths at 96 dpi.
inline constexpr std::int32_t kRowHeight = 24;
inline constexpr std::int32_t kSeparatorHeight = 9;
inline constexpr std::int32_t kTextPx = 12;
// The text starts right of this band, the check dot sits within it, and separators are inset by it
// on both sides.
inline constexpr std::int32_t kCheckBand = 24;
inline constexpr std::int32_t kIndent = 16;
inline constexpr std::int32_t kAccelGap = 32;
inline constexpr std::int32_t kRightPad = 16;
inline constexpr std::int32_t kMinWidth = 120;
inline constexpr std::uint32_t kWeight = 400;

// Id 0 rules out submenu labels, which are neither separators nor grayed. It has to, since 0 is
// also the result for no choice.
bool choosable(const MenuRow& row) {
    return row.entry != nullptr && !row.entry->separator && !row.entry->grayed &&
           row.entry->id != 0;
}

// Repaints the whole menu. It asks for the same font weight and size as layout_menu; a different
// size here would no longer fit the measured widths. Each row needs a non-null entry, which
// layout_menu provides.
void paint_menu(core::Image& out, const MenuLayout& layout, FontCache& fonts, std::uint32_t dpi,
                std::optional<std::size_t> hot) {
    core::Canvas cv(out);
    cv.clear(core::Color::rgb(kBack));
    core::Font& font = fonts.get(kWeight, scale_for_dpi(kTextPx, dpi));
    const std::int32_t band = scale_for_dpi(kCheckBand, dpi);
    for (std::size_t i = 0; i < layout.rows.size(); ++i) {
        const MenuRow& row = layout.rows[i];
        const MenuEntry& e = *row.entry;
        if (e.separator) {
            cv.fill_rect(core::Rect{band, row.rect.y + row.rect.h / 2, layout.width - 2 * band, 1},
                         core::Color::rgb(kSeparator));
            continue;
        }
        // The hot row may be a separator, a label or a grayed item when the mouse is over one, so
        // the highlight is tested again here.
        if (hot && *hot == i && choosable(row)) cv.fill_rect(row.rect, core::Color::rgb(kHot));
        const core::Color colour = core::Color::rgb(e.grayed ? kGrayed : kText);
        const core::TextSize ts = core::measure_text(font, e.text);
        const std::int32_t ty = row.rect.y + (row.rect.h - ts.height) / 2;
        const std::int32_t tx = band + (row.indented ? scale_for_dpi(kIndent, dpi) : 0);
        if (e.checked) {
            const std::int32_t d = scale_for_dpi(6, dpi);
            // The dot is centred half a band left of the text. At 96 dpi that is x 12 for a plain
            // row and x 28 for an indented one, whose text starts at 40.
            cv.fill_circle(core::PointF{tx - band / 2.0f, row.rect.y + row.rect.h / 2.0f},
                           static_cast<float>(d) / 2.0f, colour);
        }
        core::draw_text(cv, font, core::Point{tx, ty}, e.text, colour);
        if (!e.accelerator.empty()) {
            const core::TextSize as = core::measure_text(font, e.accelerator);
            core::draw_text(
                cv, font, core::Point{layout.width - scale_for_dpi(kRightPad, dpi) - as.width, ty},
                e.accelerator, colour);
        }
    }
    cv.frame_rect(core::Rect{0, 0, layout.width, layout.height}, 1, core::Color::rgb(kFrame));
    core::set_alpha_opaque(out.data, 4);
}

// Reports whatever row is hit, separators and grayed items included; callers apply choosable
// themselves. The one-pixel frame belongs to no row.
std::optional<std::size_t> row_at(const MenuLayout& layout, core::Point local) {
    for (std::size_t i = 0; i < layout.rows.size(); ++i)
        if (layout.rows[i].rect.contains(local)) return i;
    return std::nullopt;
}

}  // namespace

// Stacks the rows from y 1 to leave room for the frame. At 96 dpi an item, a separator and an item
// end at y 25, 34 and 58, which makes the menu 59 high.
MenuLayout layout_menu(std::span<const MenuEntry> entries, FontCache& fonts, std::uint32_t dpi) {
    MenuLayout out;
    core::Font& font = fonts.get(kWeight, scale_for_dpi(kTextPx, dpi));
    const std::int32_t row_h = scale_for_dpi(kRowHeight, dpi);
    const std::int32_t sep_h = scale_for_dpi(kSeparatorHeight, dpi);
    std::int32_t y = 1;
    std::int32_t widest = scale_for_dpi(kMinWidth, dpi);
    const auto add = [&](const MenuEntry& e, bool indented) {
        const std::int32_t h = e.separator ? sep_h : row_h;
        // The width stays 0 until the widest row is known; the last loop fills it in.
        out.rows.push_back(MenuRow{core::Rect{1, y, 0, h}, &e, indented});
        y += h;
        if (e.separator) return;
        std::int32_t w = scale_for_dpi(kCheckBand, dpi) + core::measure_text(font, e.text).width +
                         scale_for_dpi(kRightPad, dpi);
        if (indented) w += scale_for_dpi(kIndent, dpi);
        if (!e.accelerator.empty())
            w += scale_for_dpi(kAccelGap, dpi) + core::measure_text(font, e.accelerator).width;
        widest = std::max(widest, w);
    };
    for (const MenuEntry& e : entries) {
        add(e, false);
        // One level of nesting is laid out; a submenu inside a submenu item gets no rows.
        for (const MenuEntry& sub : e.submenu) add(sub, true);
    }
    out.width = widest + 2;
    out.height = y + 1;
    for (MenuRow& r : out.rows) r.rect.w = out.width - 2;
    return out;
}

std::uint32_t track_popup_menu(const PopupMenuEnv& env, std::span<const MenuEntry> entries,
                               core::Point at) {
    const std::vector<Monitor> monitors = list_monitors(env.display);
    std::uint32_t dpi = kDefaultDpi;
    // A point on no monitor falls back to the whole virtual screen and the default dpi.
    core::Rect area = env.display.virtual_screen();
    if (const auto m = monitor_at_point(monitors, at.x, at.y)) {
        dpi = m->dpi;
        area = m->work;
    }
    FontCache fonts(env.fonts, "Segoe UI");
    const MenuLayout layout = layout_menu(entries, fonts, dpi);
    const core::Rect rect = clamp_rect(core::Rect{at.x, at.y, layout.width, layout.height}, area);

    std::unique_ptr<platform::EventQueue> queue = env.clock.make_queue();
    platform::SurfaceSpec spec;
    spec.class_name = std::string(kPopupMenuClass);
    spec.title = "Zarvelle";
    spec.bounds = rect;
    spec.flags.topmost = true;
    spec.flags.no_taskbar = true;
    const auto created = env.surfaces.create(spec, *queue);
    // A surface that can't be created looks to the caller like a dismissed menu.
    if (!created) return 0;
    const platform::WindowId window = *created;
    core::Image pixels = core::make_image(std::uint32_t(rect.w), std::uint32_t(rect.h));
    std::optional<std::size_t> hot;
    const auto repaint = [&] {
        paint_menu(pixels, layout, fonts, dpi, hot);
        env.surfaces.present(window, pixels.view(), std::nullopt);
    };
    // Painted before it is shown, so the first visible frame is complete.
    repaint();
    env.surfaces.show(window, true);

    const auto step = [&](int dir) {
        const std::size_t n = layout.rows.size();
        // With no hot row the search starts just outside the list: down starts at the last row and
        // wraps to the first, up starts at the first and wraps to the last.
        std::size_t i = hot.value_or(dir > 0 ? n - 1 : 0);
        for (std::size_t k = 0; k < n; ++k) {
            // Adding n - 1 modulo n is one step back without unsigned underflow: with 5 rows, 0
            // becomes 4. If no row can be chosen, the loop ends after n tries and hot stays as it
            // was.
            i = (i + n + static_cast<std::size_t>(dir > 0 ? 1 : n - 1)) % n;
            if (choosable(layout.rows[i])) {
                hot = i;
                return;
            }
        }
    };

    std::uint32_t chosen = 0;
    bool done = false;
    bool pressed_inside = false;
    while (!done) {
        const std::optional<platform::Event> e = queue->wait(std::nullopt);
        if (!e) continue;
        // Relative to the clamped rectangle and not to the requested point, since the menu may
        // have been shifted to fit the monitor.
        const core::Point local{e->pos.x - rect.x, e->pos.y - rect.y};
        switch (e->kind) {
            case EventKind::MouseMove: {
                const auto now_hot = row_at(layout, local);
                // Repaints just on a change of row. Moving off the rows clears hot, including one
                // set by the arrow keys.
                if (now_hot != hot) {
                    hot = now_hot;
                    repaint();
                }
                break;
            }
            case EventKind::MouseDown:
                pressed_inside = rect.contains(e->pos);
                if (!pressed_inside) done = true;
                break;
            case EventKind::MouseUp: {
                if (!rect.contains(e->pos)) {
                    // The release of the button that opened the menu lands here too.
                    if (pressed_inside) done = true;
                    break;
                }
                // No press inside is required, so a button held since opening the menu can be let
                // go over an item to choose it. A release on a row that can't be chosen leaves the
                // menu open.
                if (const auto i = row_at(layout, local); i && choosable(layout.rows[*i])) {
                    chosen = layout.rows[*i].entry->id;
                    done = true;
                }
                break;
            }
            case EventKind::KeyDown:
                if (e->code == platform::kKeyEscape) {
                    done = true;
                } else if (e->code == 0x26 || e->code == 0x28) {  // up, down
                    step(e->code == 0x28 ? 1 : -1);
                    repaint();
                } else if (e->code == platform::kKeyEnter && hot && choosable(layout.rows[*hot])) {
                    // The hot row was tested above because the mouse can leave it on a grayed item
                    // or a label.
                    chosen = layout.rows[*hot].entry->id;
                    done = true;
                }
                break;
            case EventKind::Deactivated:
            case EventKind::CloseRequested:
            case EventKind::Quit:
                done = true;
                break;
            default:
                break;
        }
    }
    // The surface goes before the queue it was created with, which lives until the function
    // returns.
    env.surfaces.destroy(window);
    return chosen;
}

}  // namespace zv::desktop
