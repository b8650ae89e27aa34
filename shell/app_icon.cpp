/*
 * Collects the icon's PNG bytes by size through a lookup, keeps one process-wide copy behind a
 * mutex, and turns a map of PNGs into GTK's default window icons. The kept map is replaced whole
 * and handed out by copy, so no caller holds a reference into it after the lock is released.
 * Decoding works on the map passed in, not on the kept one.
 */
#include "shell/app_icon.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <mutex>

#include "zv-core/logger.h"

namespace zv::shell {

namespace {

constexpr std::string_view kLogTarget = "zv_shell";

std::mutex g_icons_lock;
std::map<int, std::string> g_icons;  // guarded by g_icons_lock

}  // namespace

std::string app_icon_file(int size) {
    return fmt::format("icons/hicolor/{0}x{0}/apps/{1}.png", size, kAppIconName);
}

std::map<int, std::string> app_icon_images(const FileLookup& file) {
    std::map<int, std::string> out;
    if (!file) return out;
    for (const int size : kAppIconSizes) {
        // A size that is missing or empty is left out, so the result may hold fewer sizes than
        // kAppIconSizes, or none.
        if (const auto bytes = file(app_icon_file(size)); bytes && !bytes->empty())
            out.emplace(size, std::string(*bytes));
    }
    return out;
}

void remember_app_icons(std::map<int, std::string> pngs) {
    std::lock_guard guard(g_icons_lock);
    g_icons = std::move(pngs);
}

std::map<int, std::string> remembered_app_icons() {
    std::lock_guard guard(g_icons_lock);
    return g_icons;
}

std::optional<std::string> app_icon_png(int size) {
    std::lock_guard guard(g_icons_lock);
    const auto it = g_icons.find(size);
    if (it == g_icons.end()) return std::nullopt;
    return it->second;
}

bool set_default_window_icon(const std::map<int, std::string>& pngs) {
    GList* list = nullptr;
    for (const auto& [size, png] : pngs) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        // Without a PNG loader no other size could be decoded either, so the loop ends here.
        if (!loader) break;
        const bool read =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
        // The loader owns its pixbuf; the extra reference keeps the pixbuf alive in the list after
        // the loader is released.
        if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            list = g_list_append(list, g_object_ref(pixbuf));
        if (!read) gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
    if (!list) {
        core::log_warn(kLogTarget,
                       "the program's icon could not be read; windows show the desktop's generic "
                       "icon");
        return false;
    }
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
    return true;
}

}  // namespace zv::shell
