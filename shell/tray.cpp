/*
 * Holds the tray icons in a map under one mutex and passes each change on to the desktop host, if
 * one is set. Changes made without a host are simply stored; set_host later announces the icons as
 * they then stand. Readers get copies, so nothing they hold points into the map. The menu helpers
 * take no lock and work on whatever item list the caller passes.
 */
#include "shell/tray.h"

#include <fmt/format.h>

namespace zv::shell {

namespace {

core::CoreError no_icon(const std::string& id) {
    return core::CoreError::other(fmt::format("no tray icon `{}`", id));
}

// Depth first, parent before children: entries A, S (a submenu of B and C) and D come out as A, S,
// B, C, D. The pointers lead into the caller's vectors, so they hold only while that list lives
// unchanged.
void add_entries(const std::vector<MenuItem>& items, std::vector<const MenuItem*>& out) {
    for (const auto& item : items) {
        out.push_back(&item);
        if (item.kind == MenuItemKind::Submenu) add_entries(item.children, out);
    }
}

}  // namespace

std::vector<const MenuItem*> menu_entries(const std::vector<MenuItem>& items) {
    std::vector<const MenuItem*> out;
    add_entries(items, out);
    return out;
}

const MenuItem* find_menu_item(const std::vector<MenuItem>& items, std::string_view id) {
    for (const MenuItem* item : menu_entries(items)) {
        // Separators are skipped because their identifier is empty and an empty `id` would match
        // one. Of duplicate identifiers, the first in menu order wins.
        if (item->kind != MenuItemKind::Separator && item->id == id) return item;
    }
    return nullptr;
}

core::Status TrayRegistry::add(TrayIconSpec spec, TrayIconHandler on_icon,
                               TrayMenuHandler on_menu) {
    if (spec.id.empty())
        return core::fail(core::CoreError::other("a tray icon needs an identifier"));
    std::lock_guard guard(m_lock);
    if (m_icons.contains(spec.id)) {
        return core::fail(core::CoreError::other(fmt::format("tray icon `{}` exists", spec.id)));
    }
    // The key needs its own copy, since `spec` is moved into the entry within the same emplace
    // call.
    const std::string id = spec.id;
    const auto it =
        m_icons.emplace(id, Entry{std::move(spec), std::move(on_icon), std::move(on_menu)}).first;
    changed(TrayChange::Added, it->second.spec);
    return {};
}

bool TrayRegistry::remove(const std::string& id) {
    std::lock_guard guard(m_lock);
    if (m_icons.erase(id) == 0) return false;
    if (m_host) m_host->tray_removed(id);
    return true;
}

void TrayRegistry::clear() {
    std::lock_guard guard(m_lock);
    if (m_host) {
        // The host is told first, while the map still has the identifiers.
        for (const auto& [id, entry] : m_icons) m_host->tray_removed(id);
    }
    m_icons.clear();
}

bool TrayRegistry::exists(const std::string& id) const {
    std::lock_guard guard(m_lock);
    return m_icons.contains(id);
}

std::optional<TrayIconSpec> TrayRegistry::get(const std::string& id) const {
    std::lock_guard guard(m_lock);
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) return std::nullopt;
    return it->second.spec;
}

std::vector<std::string> TrayRegistry::ids() const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> out;
    for (const auto& [id, entry] : m_icons) out.push_back(id);
    return out;
}

core::Status TrayRegistry::set_menu(const std::string& id, Menu menu) {
    std::lock_guard guard(m_lock);
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) return core::fail(no_icon(id));
    it->second.spec.menu = std::move(menu);
    changed(TrayChange::Menu, it->second.spec);
    return {};
}

core::Status TrayRegistry::set_tooltip(const std::string& id, std::string tooltip) {
    std::lock_guard guard(m_lock);
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) return core::fail(no_icon(id));
    it->second.spec.tooltip = std::move(tooltip);
    changed(TrayChange::Tooltip, it->second.spec);
    return {};
}

core::Status TrayRegistry::set_icon(const std::string& id, std::string icon_png) {
    std::lock_guard guard(m_lock);
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) return core::fail(no_icon(id));
    it->second.spec.icon_png = std::move(icon_png);
    changed(TrayChange::Icon, it->second.spec);
    return {};
}

// Copies the handlers too, so the caller can run them after the lock is released; a handler that
// calls the registry under this non-recursive mutex would deadlock.
std::optional<TrayRegistry::Entry> TrayRegistry::entry(const std::string& id) const {
    std::lock_guard guard(m_lock);
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) return std::nullopt;
    return it->second;
}

void TrayRegistry::set_host(std::shared_ptr<TrayHost> host) {
    std::lock_guard guard(m_lock);
    // Setting the same host again must not take its icons away and add them back.
    if (m_host == host) return;
    if (m_host) {
        for (const auto& [id, entry] : m_icons) m_host->tray_removed(id);
    }
    m_host = std::move(host);
    if (m_host) {
        for (const auto& [id, entry] : m_icons) m_host->tray_changed(TrayChange::Added, entry.spec);
    }
}

std::shared_ptr<TrayHost> TrayRegistry::host() const {
    std::lock_guard guard(m_lock);
    return m_host;
}

// Expects the caller to hold m_lock and does not take it itself.
void TrayRegistry::changed(TrayChange change, const TrayIconSpec& spec) {
    if (m_host) m_host->tray_changed(change, spec);
}

}  // namespace zv::shell
