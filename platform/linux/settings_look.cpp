/*
 * Changes a desktop's wallpaper, background colour and icon visibility through the settings that
 * desktop keeps, and can put them back. A layout, picked by the desktop's name and checked against
 * the settings store, says which groups and keys to use. The icon and wallpaper objects share one
 * state block; their new values go through it, and it records the old value before the first write
 * to a setting. Putting back goes through those records by part. GSettings and XFCE's xfconf
 * differ in keys and value formats, so the code branches on the layout's xfconf flag.
 */
#include "platform/linux/settings_look.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zv-core/atomic_file.h"
#include "zv-core/config/config_values.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::linux_os {

namespace fs = std::filesystem;

namespace {

// These two tags are written to the file with each kept setting, and put_back matches on them;
// after a rename, entries from an existing file would no longer be found.
constexpr std::string_view kIcons = "icons";
constexpr std::string_view kWallpaper = "wallpaper";
constexpr const char* kXfceChannel = "xfce4-desktop";
constexpr std::string_view kXfceBackdrops = "/backdrop/";
constexpr std::string_view kXfceImage = "/last-image";
// The plain colour: no picture, one colour without a gradient.
constexpr const char* kNoPicture = "'none'";
// Values are handled as GVariant text, in which a string carries its own single quotes.
// Comparisons with what a store reads work on that text.
constexpr const char* kSolidShading = "'solid'";
constexpr const char* kXfceNone = "0";

// 0x00BBGGRR from "#rrggbb", or from the 16 bits a channel of "#rrrrggggbbbb" (MATE's colours).
std::optional<std::uint32_t> colorref_of(const std::string& text) {
    std::optional<std::uint32_t> rgb;
    // The high byte of each channel is taken: "#1a2b3c4d5e6f" gives 1a, 3c and 5e. The low digits
    // never reach the parser, so all twelve are checked here.
    if (text.size() == 13 && text[0] == '#') {
        const std::string high = {text[1], text[2], text[5], text[6], text[9], text[10]};
        if (std::ranges::all_of(text.substr(1), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            }))
            rgb = core::parse_hex_color(high);
    } else {
        rgb = core::parse_hex_color(text);
    }
    if (!rgb) return std::nullopt;
    // Red and blue change places: 0x1a3c5e becomes 0x5e3c1a.
    return ((*rgb >> 16) & 0xFF) | (*rgb & 0xFF00) | ((*rgb & 0xFF) << 16);
}
// The way back: 0x5e3c1a gives "#1a3c5e". Bits above the low 24 are dropped.
std::string hex_of(std::uint32_t colorref) {
    return fmt::format("#{:02x}{:02x}{:02x}", colorref & 0xFF, (colorref >> 8) & 0xFF,
                       (colorref >> 16) & 0xFF);
}

std::optional<std::string> path_of_uri(const std::string& uri) {
    if (!uri.starts_with("file:")) return uri;
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) return std::nullopt;
    std::string out(path);
    g_free(path);
    return out;
}
// GLib converts absolute paths only; for a relative one this gives nothing, and set_wallpaper
// fails before changing a setting.
std::optional<std::string> uri_of_path(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return std::nullopt;
    std::string out(uri);
    g_free(uri);
    return out;
}

}  // namespace

struct SettingsDesktopLook::Shared {
    std::shared_ptr<SettingsStore> store;
    DesktopSettingsLayout layout;
    fs::path file;
    std::mutex lock;  // over `saved` and the file
    std::vector<SavedSetting> saved;

    // Runs in the constructor, before the state is shared, and so takes no lock. A file that
    // cannot be opened means that nothing was kept.
    void load() {
        if (file.empty()) return;
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions switched off, a parse error yields a discarded value; that is not an
        // object, so it ends in the warning below.
        const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
        if (!doc.is_object() || !doc.contains("settings") || !doc["settings"].is_array()) {
            core::log_warn(core::log_target::kCoreClean,
                           "clean desktop: the kept desktop settings in {} are unreadable; they "
                           "cannot be put back",
                           file.string());
            return;
        }
        for (const auto& e : doc["settings"]) {
            // value() gives null for a missing member, so one test catches both an absent and a
            // wrongly typed field. Such an entry is skipped and the others still load.
            if (!e.is_object() || !e.value("part", nlohmann::json()).is_string() ||
                !e.value("group", nlohmann::json()).is_string() ||
                !e.value("key", nlohmann::json()).is_string())
                continue;
            SavedSetting s;
            s.part = e["part"].get<std::string>();
            s.group = e["group"].get<std::string>();
            s.key = e["key"].get<std::string>();
            // An entry without text keeps an empty value, which stands for a setting the user had
            // never set; put_back resets it instead of writing it.
            if (e.contains("value") && e["value"].is_string())
                s.value = e["value"].get<std::string>();
            saved.push_back(std::move(s));
        }
    }

    // The caller holds the lock. Without a file name the values live in memory only. An empty list
    // removes the file, and a file that was not there counts as success.
    bool save_locked() {
        if (file.empty()) return true;
        if (saved.empty()) {
            std::error_code ec;
            fs::remove(file, ec);
            return !ec;
        }
        nlohmann::ordered_json doc;
        doc["settings"] = nlohmann::ordered_json::array();
        for (const auto& s : saved) {
            nlohmann::ordered_json e;
            e["part"] = s.part;
            e["group"] = s.group;
            e["key"] = s.key;
            e["value"] = s.value ? nlohmann::ordered_json(*s.value) : nlohmann::ordered_json();
            doc["settings"].push_back(std::move(e));
        }
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        return static_cast<bool>(core::write_file_atomic(file, doc.dump(2)));
    }

    // Keeps the setting's value before its first change; false when it cannot be read or kept,
    // and then it must not be changed.
    bool remember(std::string_view part, const std::string& group, const std::string& key) {
        std::lock_guard g(lock);
        // Only the first value is kept: when a picture goes from a to b and then to c, the second
        // call finds the entry for a and leaves it.
        if (std::ranges::any_of(
                saved, [&](const SavedSetting& s) { return s.group == group && s.key == key; }))
            return true;
        // There are two levels here: an empty outer optional means the store could not tell, an
        // empty inner one that the user has no value of their own. Only the first prevents the
        // change.
        const auto value = store->user_value(group, key);
        if (!value) return false;
        saved.push_back({std::string(part), group, key, *value});
        // The old value has to be on disk before the setting changes, or it would be lost if the
        // program ended abruptly. When saving fails the entry is taken out again, so a later call
        // does not mistake the setting for kept.
        if (save_locked()) return true;
        saved.pop_back();
        return false;
    }

    // Writes back every kept value of `part`, exactly, and forgets those that were written.
    bool put_back(std::string_view part) {
        std::lock_guard g(lock);
        bool all = true;
        // A value that could not be written stays in the list, so a later call can try it again.
        std::erase_if(saved, [&](const SavedSetting& s) {
            if (s.part != part) return false;
            const bool done =
                s.value ? store->write(s.group, s.key, *s.value) : store->reset(s.group, s.key);
            all = all && done;
            return done;
        });
        // Saving stands first so that the shortened list reaches the disk even when a setting
        // failed.
        return save_locked() && all;
    }

    bool kept(const std::string& group, const std::string& key) {
        std::lock_guard g(lock);
        return std::ranges::any_of(
            saved, [&](const SavedSetting& s) { return s.group == group && s.key == key; });
    }

    // Sets a value after keeping the old one.
    bool change(std::string_view part, const std::string& group, const std::string& key,
                const std::string& value) {
        // A setting that already has the wanted value is neither recorded nor written. One that
        // cannot be read compares unequal and goes on to remember.
        if (store->read(group, key) == value) return true;
        return remember(part, group, key) && store->write(group, key, value);
    }

    // ---- the places of one desktop ----

    // XFCE: each backdrop (monitor and workspace) by its property prefix.
    std::vector<std::string> backdrops() {
        std::vector<std::string> out;
        const auto keys = store->keys(kXfceChannel, std::string(kXfceBackdrops));
        if (!keys) return out;
        for (const auto& k : *keys) {
            // For example, /backdrop/screen0/monitor0/workspace0/last-image gives
            // /backdrop/screen0/monitor0/workspace0. The backdrop's other properties are passed
            // over, so it is listed once.
            if (k.size() > kXfceImage.size() && k.ends_with(kXfceImage))
                out.push_back(k.substr(0, k.size() - kXfceImage.size()));
        }
        // Sorting makes the choice of the first backdrop in background_color independent of the
        // order in which the store lists its keys.
        std::ranges::sort(out);
        return out;
    }
    std::string group() const { return layout.xfconf ? kXfceChannel : layout.background; }
    // The settings the plain colour changes, with their plain values.
    std::vector<std::pair<std::string, std::string>> plain_settings() {
        if (!layout.xfconf)
            return {{"picture-options", kNoPicture}, {"color-shading-type", kSolidShading}};
        std::vector<std::pair<std::string, std::string>> out;
        // Without backdrops the list stays empty, and enable(false) then reports failure.
        for (const auto& b : backdrops()) {
            out.emplace_back(b + "/image-style", kXfceNone);
            out.emplace_back(b + "/color-style", kXfceNone);
        }
        return out;
    }
};

namespace {

class SettingsWallpaper final : public DesktopWallpaper {
public:
    explicit SettingsWallpaper(std::shared_ptr<SettingsDesktopLook::Shared> shared)
        : m(std::move(shared)) {}

    std::optional<std::uint32_t> background_color() override {
        if (!m->layout.xfconf) {
            // The stored text is unwrapped twice, from GVariant text to the plain string and from
            // that to a number; if either step fails, the colour is unknown.
            const auto text = m->store->read(m->layout.background, "primary-color");
            const auto value = text ? variant_string(*text) : std::nullopt;
            return value ? colorref_of(*value) : std::nullopt;
        }
        const auto backdrops = m->backdrops();
        if (backdrops.empty()) return std::nullopt;
        // xfdesktop's colour: four doubles ("rgba1"), or 16-bit numbers in older ones ("color1"),
        // of the first backdrop that has one; black when none has.
        double scale = 1.0;
        std::optional<std::string> text;
        for (const auto& b : backdrops) {
            // Both properties are tried on one backdrop before the next is looked at, and the
            // scale is set to match the one found.
            if ((text = m->store->read(kXfceChannel, b + "/rgba1"))) {
                scale = 1.0;
                break;
            }
            if ((text = m->store->read(kXfceChannel, b + "/color1"))) {
                scale = 65535.0;
                break;
            }
        }
        if (!text) return 0;
        const auto parts = variant_numbers(*text);
        if (!parts || parts->size() < 3) return std::nullopt;
        // Adding 0.5 rounds to the nearest number: 0.5 in rgba1 gives 127.5 + 0.5 = 128, and 32768
        // in color1, divided by 65535, gives 128 too. The clamp keeps numbers outside the range
        // within a byte.
        auto byte = [&](double c) {
            return static_cast<std::uint32_t>(std::clamp(c / scale, 0.0, 1.0) * 255.0 + 0.5);
        };
        return byte((*parts)[0]) | byte((*parts)[1]) << 8 | byte((*parts)[2]) << 16;
    }

    bool set_background_color(std::uint32_t color) override {
        if (background_color() == std::optional(color)) return true;
        if (!m->layout.xfconf)
            return m->change(kWallpaper, m->layout.background, "primary-color",
                             string_variant(hex_of(color)));
        const auto backdrops = m->backdrops();
        if (backdrops.empty()) return false;
        // The low byte is red, so 0x0000FF gives 1.0, 0.0, 0.0; the last number is full opacity.
        const std::string rgba = rgba_variant((color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                                              ((color >> 16) & 0xFF) / 255.0, 1.0);
        bool all = true;
        // change stands before "&& all" so that the remaining backdrops are still tried after one
        // has failed.
        for (const auto& b : backdrops)
            all = m->change(kWallpaper, kXfceChannel, b + "/rgba1", rgba) && all;
        return all;
    }

    std::optional<bool> slideshow() override { return false; }

    // These names are setting keys, not screens: the layout's picture keys, or on XFCE the image
    // property of each backdrop. wallpaper and set_wallpaper take them back as they are.
    std::optional<std::vector<std::string>> monitors() override {
        if (!m->layout.xfconf) return m->layout.pictures;
        std::vector<std::string> out;
        for (const auto& b : m->backdrops()) out.push_back(b + std::string(kXfceImage));
        return out;
    }

    std::optional<std::string> wallpaper(const std::string& monitor) override {
        const auto text = m->store->read(m->group(), monitor);
        const auto value = text ? variant_string(*text) : std::nullopt;
        if (!value) return std::nullopt;
        if (!m->layout.xfconf && m->layout.picture_uris) return path_of_uri(*value);
        return value;
    }

    bool set_wallpaper(const std::string& monitor, const std::string& path) override {
        std::optional<std::string> value = path;
        if (!m->layout.xfconf && m->layout.picture_uris) value = uri_of_path(path);
        if (!value) return false;
        return m->change(kWallpaper, m->group(), monitor, string_variant(*value));
    }

    // Off writes the plain values. On puts back what is kept under the wallpaper part, which
    // includes a colour or picture set through the other methods.
    bool enable(bool on) override {
        const auto plain = m->plain_settings();
        if (!on) {
            if (plain.empty()) return false;
            bool all = true;
            for (const auto& [key, value] : plain)
                all = m->change(kWallpaper, m->group(), key, value) && all;
            return all;
        }
        // This has to run before the loop. Settings written back are forgotten here, while one
        // that failed is still kept, and the test in the loop then spares it from a reset.
        const bool back = m->put_back(kWallpaper);
        // What was changed without being kept (its file lost) goes back to the desktop's default.
        for (const auto& [key, value] : plain) {
            if (!m->kept(m->group(), key) && m->store->read(m->group(), key) == value)
                (void)m->store->reset(m->group(), key);
        }
        return back;
    }

private:
    std::shared_ptr<SettingsDesktopLook::Shared> m;
};

class SettingsIcons final : public DesktopIcons {
public:
    explicit SettingsIcons(std::shared_ptr<SettingsDesktopLook::Shared> shared)
        : m(std::move(shared)) {}

    std::optional<bool> visible() override {
        const auto& l = m->layout;
        const auto text = m->store->read(l.icons_group, l.icons_key);
        if (!text) {
            // xfdesktop shows its file icons while the style was never set.
            if (l.xfconf) {
                // An empty read alone could also be a failure. Only a clear answer that the user
                // has no value counts as visible; otherwise the state is unknown.
                const auto own = m->store->user_value(l.icons_group, l.icons_key);
                if (own && !*own) return true;
            }
            return std::nullopt;
        }
        // Whatever differs from the hidden value counts as visible, so a desktop with several
        // styles needs only that one value.
        return *text != l.icons_hidden;
    }

    void hide() override {
        const auto& l = m->layout;
        (void)m->change(kIcons, l.icons_group, l.icons_key, l.icons_hidden);
    }

    void show() override {
        const auto& l = m->layout;
        // Asked before put_back, which forgets the entry once it is written; asked later, the
        // answer would be false for a value just restored. The reset below is for icons that are
        // hidden without a record.
        const bool kept = m->kept(l.icons_group, l.icons_key);
        (void)m->put_back(kIcons);
        if (!kept && visible() == std::optional(false))
            (void)m->store->reset(l.icons_group, l.icons_key);
    }

private:
    std::shared_ptr<SettingsDesktopLook::Shared> m;
};

}  // namespace

// m_layout is copied before the body moves the layout into the shared state, and the file name has
// to be set before load. With no icon group no icon object is made, and icons() returns null.
SettingsDesktopLook::SettingsDesktopLook(std::shared_ptr<SettingsStore> store,
                                         DesktopSettingsLayout layout, fs::path values_file)
    : m(std::make_shared<Shared>()), m_layout(layout) {
    m->store = std::move(store);
    m->layout = std::move(layout);
    m->file = std::move(values_file);
    m->load();
    if (!m_layout.icons_group.empty()) m_icons = std::make_unique<SettingsIcons>(m);
}

SettingsDesktopLook::~SettingsDesktopLook() = default;

DesktopIcons* SettingsDesktopLook::icons() { return m_icons.get(); }

WallpaperFactory SettingsDesktopLook::wallpaper_factory() {
    // The factory holds the shared state and not this object, so it and its wallpapers remain
    // usable after the look is gone and record into the same list.
    return [shared = m]() -> std::unique_ptr<DesktopWallpaper> {
        return std::make_unique<SettingsWallpaper>(shared);
    };
}

std::vector<SavedSetting> SettingsDesktopLook::saved() {
    // The list is copied under the lock, so the caller's copy is not affected by later changes.
    std::lock_guard g(m->lock);
    return m->saved;
}

namespace {

// Looks for a whole entry in a colon-separated list, ignoring ASCII case: "gnome" is found in
// "ubuntu:GNOME" but not in "GNOME-Classic".
bool names(std::string_view current, std::string_view name) {
    std::size_t start = 0;
    while (start <= current.size()) {
        // With no further colon, find gives its largest value and min turns that into the end of
        // the text; start then passes the size and the loop ends.
        const std::size_t end = std::min(current.find(':', start), current.size());
        std::string_view part = current.substr(start, end - start);
        if (part.size() == name.size() && std::ranges::equal(part, name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
        start = end + 1;
    }
    return false;
}

// The first icon switch of `candidates` that the store has.
void pick_icons(DesktopSettingsLayout& l, SettingsStore& store,
                std::initializer_list<std::array<const char*, 3>> candidates) {
    // The order of the candidates is their rank. When none is there the icon fields stay empty,
    // and the look offers no icon switch.
    for (const auto& [group, key, hidden] : candidates) {
        if (store.has(group, key)) {
            l.icons_group = group;
            l.icons_key = key;
            l.icons_hidden = hidden;
            return;
        }
    }
}

}  // namespace

std::optional<DesktopSettingsLayout> find_desktop_settings(std::string_view current,
                                                           SettingsStore& gsettings,
                                                           SettingsStore* xfconf,
                                                           std::string& why) {
    DesktopSettingsLayout l;
    // XFCE is settled in this branch and returns early; the GSettings checks at the end need a
    // background group, which its layout leaves empty.
    if (names(current, "XFCE")) {
        l.desktop = "XFCE";
        l.xfconf = true;
        if (!xfconf) {
            why = "XFCE's settings daemon (xfconf) cannot be reached: no session bus";
            return std::nullopt;
        }
        const auto keys = xfconf->keys(kXfceChannel, std::string(kXfceBackdrops));
        if (!keys) {
            why = "XFCE's settings daemon (xfconf) does not answer for xfce4-desktop";
            return std::nullopt;
        }
        // The backdrops are found later by this same ending, so without one there would be nothing
        // to set a picture or colour on.
        if (std::ranges::none_of(*keys,
                                 [](const std::string& k) { return k.ends_with(kXfceImage); })) {
            why = "xfce4-desktop has no backdrop in xfconf";
            return std::nullopt;
        }
        l.icons_group = kXfceChannel;
        l.icons_key = "/desktop-icons/style";
        l.icons_hidden = kXfceNone;
        return l;
    }
    if (names(current, "X-Cinnamon") || names(current, "Cinnamon")) {
        l.desktop = "Cinnamon";
        l.background = "org.cinnamon.desktop.background";
        l.pictures = {"picture-uri"};
        pick_icons(l, gsettings,
                   {{"org.nemo.desktop", "desktop-layout", "'false::false'"},
                    {"org.nemo.desktop", "show-desktop-icons", "false"}});
    } else if (names(current, "MATE")) {
        l.desktop = "MATE";
        l.background = "org.mate.background";
        l.pictures = {"picture-filename"};
        l.picture_uris = false;
        pick_icons(l, gsettings, {{"org.mate.background", "show-desktop-icons", "false"}});
    } else if (names(current, "Budgie")) {
        // Budgie sessions can call themselves "Budgie:GNOME", so this branch has to come before
        // the GNOME one, which would match as well.
        l.desktop = "Budgie";
        l.background = "org.gnome.desktop.background";
        l.pictures = {"picture-uri", "picture-uri-dark"};
        pick_icons(l, gsettings,
                   {{"org.buddiesofbudgie.budgie-desktop-view", "show", "false"},
                    {"org.gnome.desktop.background", "show-desktop-icons", "false"}});
    } else if (names(current, "GNOME") || names(current, "Unity")) {
        l.desktop = "GNOME";
        l.background = "org.gnome.desktop.background";
        l.pictures = {"picture-uri", "picture-uri-dark"};
        pick_icons(l, gsettings, {{"org.gnome.desktop.background", "show-desktop-icons", "false"}});
    } else {
        why = current.empty()
                  ? std::string("XDG_CURRENT_DESKTOP names no desktop")
                  : fmt::format("no settings are known for the desktop \"{}\"", current);
        return std::nullopt;
    }
    // Keys the installed schema lacks are dropped, so a GNOME without picture-uri-dark still works
    // with picture-uri. The list is refused further down only if nothing is left.
    std::erase_if(l.pictures,
                  [&](const std::string& k) { return !gsettings.has(l.background, k); });
    // The colour and the plain background are written to these keys, so a group that lacks one is
    // turned down here, before a setting is changed.
    for (const char* key : {"primary-color", "picture-options", "color-shading-type"}) {
        if (!gsettings.has(l.background, key)) {
            why = fmt::format("{} keeps no background in {} (no \"{}\" there)", l.desktop,
                              l.background, key);
            return std::nullopt;
        }
    }
    if (l.pictures.empty()) {
        why = fmt::format("{} keeps no picture in {}", l.desktop, l.background);
        return std::nullopt;
    }
    return l;
}

std::unique_ptr<SettingsDesktopLook> open_settings_look(std::string_view current_desktop,
                                                        const fs::path& values_file,
                                                        std::string& why) {
    std::shared_ptr<SettingsStore> gsettings = make_gsettings_store();
    // The session bus only where the desktop is XFCE: elsewhere nothing is started for it.
    std::shared_ptr<SettingsStore> xfconf =
        names(current_desktop, "XFCE") ? std::shared_ptr<SettingsStore>(make_xfconf_store())
                                       : nullptr;
    // The xfconf pointer is null on other desktops; only the XFCE branch uses it, after testing
    // it.
    auto layout = find_desktop_settings(current_desktop, *gsettings, xfconf.get(), why);
    if (!layout) return nullptr;
    // The look shares ownership of the store its layout was checked against.
    auto store = layout->xfconf ? xfconf : gsettings;
    return std::make_unique<SettingsDesktopLook>(std::move(store), std::move(*layout), values_file);
}

}  // namespace zv::platform::linux_os
