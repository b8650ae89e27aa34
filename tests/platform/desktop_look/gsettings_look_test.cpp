// The clean desktop's look on the GSettings desktops (GNOME, Cinnamon, MATE, Budgie), against
// GLib's keyfile backend and the desktops' schemas compiled into a private folder: which settings
// each desktop is found to keep its look in, the plain colour and hidden icons set, and every
// setting put back exactly (a value the user never set is reset, not written), also by a later
// process after the first one died.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/settings_look.h"
#include "tests/support/desktop_settings.h"

namespace zv::platform::linux_os {
namespace {

namespace fs = std::filesystem;

// The private schemas and keyfile, set up before anything in the process asks GLib for them.
struct PrivateSettings {
    fs::path root;
    fs::path schemas;
    fs::path config;
    std::string error;
    PrivateSettings() {
        char tmpl[] = "/tmp/zvtest-gsettings-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error = "mkdtemp failed";
            return;
        }
        root = tmpl;
        schemas = root / "schemas";
        config = root / "config";
        error = test::compile_desktop_schemas(schemas);
        for (const auto& [name, value] : test::gsettings_env(schemas, config))
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~PrivateSettings() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    test::EnvList env() const { return test::gsettings_env(schemas, config); }
    std::map<std::string, std::string> keyfile() const {
        std::error_code ec;
        if (!fs::exists(test::keyfile_of(config), ec)) return {};
        return test::keyfile_entries(test::read_text(test::keyfile_of(config)));
    }
    // Every key of the schemas back to its default. Through this process's own GSettings: its
    // keyfile backend would not see another process's writes (it learns of them only through a
    // main loop this test does not run).
    void clear() const {
        auto store = make_gsettings_store();
        for (const char* schema :
             {"org.gnome.desktop.background", "org.cinnamon.desktop.background", "org.nemo.desktop",
              "org.mate.background", "org.buddiesofbudgie.budgie-desktop-view"}) {
            for (const auto& key : store->keys(schema, "").value_or(std::vector<std::string>{}))
                store->reset(schema, key);
        }
    }
};
const PrivateSettings& settings() {
    static const PrivateSettings s;
    return s;
}
// Before main: GLib caches the schema source, the backend and the config folder on first use.
[[maybe_unused]] const bool kPrepared = (settings(), true);

#define ASSERT_SETTINGS() ASSERT_TRUE(settings().error.empty()) << settings().error

std::string get(const std::string& schema, const std::string& key) {
    return test::gsettings(settings().env(), "get " + schema + " " + key).out;
}

TEST(GSettingsDesktopLook, EachDesktopIsFoundInItsOwnSettings) {
    ASSERT_SETTINGS();
    auto store = make_gsettings_store();
    struct Case {
        const char* current;
        const char* desktop;  // empty: not found
        const char* background;
        std::vector<std::string> pictures;
        const char* icons_group;
        const char* icons_key;
        const char* icons_hidden;
    };
    // clang-format off
    const Case cases[] = {
        {"GNOME", "GNOME", "org.gnome.desktop.background", {"picture-uri", "picture-uri-dark"},
         "org.gnome.desktop.background", "show-desktop-icons", "false"},
        {"ubuntu:GNOME", "GNOME", "org.gnome.desktop.background",
         {"picture-uri", "picture-uri-dark"}, "org.gnome.desktop.background",
         "show-desktop-icons", "false"},
        {"X-Cinnamon", "Cinnamon", "org.cinnamon.desktop.background", {"picture-uri"},
         "org.nemo.desktop", "desktop-layout", "'false::false'"},
        {"MATE", "MATE", "org.mate.background", {"picture-filename"}, "org.mate.background",
         "show-desktop-icons", "false"},
        {"Budgie:GNOME", "Budgie", "org.gnome.desktop.background",
         {"picture-uri", "picture-uri-dark"}, "org.buddiesofbudgie.budgie-desktop-view", "show",
         "false"},
        {"KDE", "", "", {}, "", "", ""},
        {"", "", "", {}, "", "", ""},
        {"XFCE", "", "", {}, "", "", ""},  // no xfconf store given: no session bus
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        std::string why;
        const auto layout = find_desktop_settings(c.current, *store, nullptr, why);
        if (std::string_view(c.desktop).empty()) {
            EXPECT_FALSE(layout);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(layout) << why;
        EXPECT_EQ(layout->desktop, c.desktop);
        EXPECT_FALSE(layout->xfconf);
        EXPECT_EQ(layout->background, c.background);
        EXPECT_EQ(layout->pictures, c.pictures);
        EXPECT_EQ(layout->icons_group, c.icons_group);
        EXPECT_EQ(layout->icons_key, c.icons_key);
        EXPECT_EQ(layout->icons_hidden, c.icons_hidden);
    }
    std::string why;
    EXPECT_FALSE(find_desktop_settings("KDE", *store, nullptr, why));
    EXPECT_EQ(why, "no settings are known for the desktop \"KDE\"");
}

// One desktop's settings as the user left them, and what the plain colour makes of them.
struct DesktopCase {
    const char* current;
    const char* schema;
    const char* picture_key;
    std::string picture_value;  // as the user set it
    std::string picture_path;   // what the look reads back
    const char* icons_schema;
    const char* icons_key;
    const char* icons_hidden;
};

std::vector<DesktopCase> desktop_cases(const fs::path& wall) {
    const std::string uri = "'file://" + wall.string() + "'";
    return {
        {"GNOME", "org.gnome.desktop.background", "picture-uri", uri, wall.string(),
         "org.gnome.desktop.background", "show-desktop-icons", "false"},
        {"X-Cinnamon", "org.cinnamon.desktop.background", "picture-uri", uri, wall.string(),
         "org.nemo.desktop", "desktop-layout", "'false::false'"},
        {"MATE", "org.mate.background", "picture-filename", "'" + wall.string() + "'",
         wall.string(), "org.mate.background", "show-desktop-icons", "false"},
        {"Budgie", "org.gnome.desktop.background", "picture-uri", uri, wall.string(),
         "org.buddiesofbudgie.budgie-desktop-view", "show", "false"},
    };
}

// The user's own values: a picture and a colour written in upper case; the picture options and
// the shading never set (their defaults apply). `get` reads them back through the gsettings
// command, another process, from the keyfile this one wrote.
void set_user_values(const DesktopCase& c) {
    auto store = make_gsettings_store();
    ASSERT_TRUE(store->write(c.schema, c.picture_key, c.picture_value));
    ASSERT_TRUE(store->write(c.schema, "primary-color", "'#1A2B3C'"));
}

TEST(GSettingsDesktopLook, PlainColourAndHiddenIconsArePutBackExactly) {
    ASSERT_SETTINGS();
    test::ScratchDir dir("zv-gsettings-look");
    const fs::path wall = dir.path() / "wall.jpg";
    test::write_file(wall, "jpeg");
    for (const auto& c : desktop_cases(wall)) {
        SCOPED_TRACE(c.current);
        settings().clear();
        set_user_values(c);
        const auto before = settings().keyfile();
        ASSERT_FALSE(before.empty()) << "the user's values are in the keyfile";
        const std::string options_before = get(c.schema, "picture-options");
        const fs::path values = dir.path() / (std::string(c.current) + "-values.json");

        std::string why;
        auto look = open_settings_look(c.current, values, why);
        ASSERT_TRUE(look) << why;
        ASSERT_NE(look->icons(), nullptr);
        auto wallpaper = look->wallpaper_factory()();
        ASSERT_TRUE(wallpaper);
        // What a snapshot reads.
        EXPECT_EQ(wallpaper->background_color(), std::optional<std::uint32_t>(0x3C2B1A));
        EXPECT_EQ(wallpaper->slideshow(), false);
        const auto monitors = wallpaper->monitors();
        ASSERT_TRUE(monitors);
        ASSERT_FALSE(monitors->empty());
        EXPECT_EQ(monitors->front(), c.picture_key);
        EXPECT_EQ(wallpaper->wallpaper(c.picture_key), c.picture_path);
        EXPECT_EQ(look->icons()->visible(), true);

        // The plain red colour and the icons hidden.
        EXPECT_TRUE(wallpaper->set_background_color(0x0000FF));
        EXPECT_TRUE(wallpaper->enable(false));
        look->icons()->hide();
        EXPECT_EQ(get(c.schema, "primary-color"), "'#ff0000'");
        EXPECT_EQ(get(c.schema, "picture-options"), "'none'");
        EXPECT_EQ(get(c.schema, "color-shading-type"), "'solid'");
        EXPECT_EQ(get(c.icons_schema, c.icons_key), c.icons_hidden);
        EXPECT_EQ(look->icons()->visible(), false);
        EXPECT_TRUE(fs::exists(values));
        // The picture itself is left alone.
        EXPECT_EQ(get(c.schema, c.picture_key), c.picture_value);

        // Put back as the clean desktop does: images on, the saved colour, the icons shown.
        EXPECT_TRUE(wallpaper->enable(true));
        EXPECT_TRUE(wallpaper->set_background_color(0x3C2B1A));
        look->icons()->show();
        EXPECT_EQ(look->icons()->visible(), true);
        EXPECT_EQ(get(c.schema, "primary-color"), "'#1A2B3C'");
        EXPECT_EQ(get(c.schema, "picture-options"), options_before);
        EXPECT_EQ(settings().keyfile(), before);
        EXPECT_TRUE(look->saved().empty());
        EXPECT_FALSE(fs::exists(values)) << "nothing is kept once everything is back";
    }
}

TEST(GSettingsDesktopLook, ALaterProcessPutsBackWhatAnEarlierOneChanged) {
    ASSERT_SETTINGS();
    test::ScratchDir dir("zv-gsettings-look");
    const fs::path wall = dir.path() / "wall.jpg";
    test::write_file(wall, "jpeg");
    const DesktopCase c = desktop_cases(wall).front();
    settings().clear();
    set_user_values(c);
    const auto before = settings().keyfile();
    const fs::path values = dir.path() / "values.json";
    std::string why;
    {
        auto first = open_settings_look(c.current, values, why);
        ASSERT_TRUE(first) << why;
        auto w = first->wallpaper_factory()();
        ASSERT_TRUE(w->set_background_color(0x0000FF));
        ASSERT_TRUE(w->enable(false));
        first->icons()->hide();
        ASSERT_NE(settings().keyfile(), before);
        // The process dies here: nothing is put back.
    }
    auto second = open_settings_look(c.current, values, why);
    ASSERT_TRUE(second) << why;
    // The colour, the picture options and the icons; the shading was solid already.
    EXPECT_EQ(second->saved().size(), 3u);
    EXPECT_EQ(second->icons()->visible(), false);
    second->icons()->show();
    auto w = second->wallpaper_factory()();
    EXPECT_TRUE(w->enable(true));
    EXPECT_TRUE(w->set_background_color(0x3C2B1A));
    EXPECT_EQ(settings().keyfile(), before);
    EXPECT_FALSE(fs::exists(values));
}

TEST(GSettingsDesktopLook, NothingIsChangedThatCouldNotBeKept) {
    ASSERT_SETTINGS();
    test::ScratchDir dir("zv-gsettings-look");
    settings().clear();
    const DesktopCase c = desktop_cases(dir.path() / "wall.jpg").front();
    set_user_values(c);
    const auto before = settings().keyfile();
    // The kept values' folder is a file: nothing can be kept there.
    test::write_file(dir.path() / "blocked", "file");
    std::string why;
    auto look = open_settings_look(c.current, dir.path() / "blocked" / "values.json", why);
    ASSERT_TRUE(look) << why;
    auto w = look->wallpaper_factory()();
    EXPECT_FALSE(w->set_background_color(0x0000FF));
    EXPECT_FALSE(w->enable(false));
    look->icons()->hide();
    EXPECT_EQ(look->icons()->visible(), true);
    EXPECT_EQ(settings().keyfile(), before);
}

}  // namespace
}  // namespace zv::platform::linux_os
