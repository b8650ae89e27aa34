// The tray icons on the desktop through AppIndicator: under a private X server and a private
// session bus with a StatusNotifierWatcher stand-in, the item registers, its dbusmenu holds every
// entry of the model with its text and state, activating an entry or the icon reaches the model's
// handlers, and changes of the model reach the desktop. Without a watcher, or without a bus at
// all, the host says so once in the log and goes on.

#include "shell/indicator_tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/session_bus.h"
#include "tests/support/status_notifier.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"

namespace zv::shell {
namespace {

using zv::test::call;
using zv::test::click;
using zv::test::Entry;
using zv::test::item_properties;
using zv::test::read_menu;
using zv::test::settle;
using zv::test::spin_until;
using zv::test::wait_for_menu;
using zv::test::Watcher;

using namespace std::chrono_literals;

// ---- the desktop: one X server, one bus, GTK and the log, for the whole test process ----------

struct Desktop {
    zv::test::Xvfb x{{.width = 640, .height = 480}};
    zv::test::SessionBus bus;
    // The process's one logger; the shell's other tests that read the log use the same folder.
    std::filesystem::path log_dir =
        std::filesystem::temp_directory_path() / fmt::format("zv-shell-log-{}", ::getpid());
    bool gtk = false;

    Desktop() {
        std::filesystem::create_directories(log_dir);
        core::init_logger(log_dir);
        if (!x.ok() || !bus.ok()) return;
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        gtk = gtk_init_check(nullptr, nullptr);
    }
    ~Desktop() {
        std::error_code ec;
        std::filesystem::remove_all(log_dir, ec);
    }
    std::filesystem::path log_path() const { return log_dir / core::kLogFileName; }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

#define ASSERT_DESKTOP()                                                   \
    do {                                                                   \
        ASSERT_XVFB(desktop().x);                                          \
        ASSERT_SESSION_BUS(desktop().bus);                                 \
        ASSERT_TRUE(desktop().gtk) << "GTK did not start on the X server"; \
    } while (0)

// The log lines written since the object was made.
struct LogWatch {
    std::size_t from = 0;
    LogWatch() { from = read().size(); }
    static std::string read() {
        core::log_flush();
        const auto bytes = zv::test::read_bytes(desktop().log_path());
        return {bytes.begin(), bytes.end()};
    }
    std::string lines() const {
        const std::string all = read();
        return all.size() > from ? all.substr(from) : std::string();
    }
    std::size_t count(std::string_view needle) const {
        const std::string all = lines();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
};

// What the desktop should read for the model's entries (identifiers aside).
std::vector<Entry> expected_menu(const Menu& menu) {
    std::vector<Entry> out;
    for (const auto& item : menu.items) {
        Entry e;
        switch (item.kind) {
            case MenuItemKind::Separator:
                e.type = "separator";
                break;
            case MenuItemKind::Item:
                e.type = "standard";
                e.label = indicator_menu_label(item.text);
                e.enabled = item.enabled;
                break;
            case MenuItemKind::Check:
                e.type = "standard";
                e.label = indicator_menu_label(item.text);
                e.enabled = item.enabled;
                e.toggle_type = "checkmark";
                e.toggle_state = item.checked ? 1 : 0;
                break;
            case MenuItemKind::Submenu:
                e.type = "standard";
                e.label = indicator_menu_label(item.text);
                e.submenu = true;
                break;
        }
        out.push_back(e);
    }
    return out;
}

std::vector<Entry> without_ids(std::vector<Entry> entries) {
    for (auto& e : entries) e.id = 0;
    return entries;
}

// ---- the model
// -----------------------------------------------------------------------------------

std::string png_of(std::uint8_t shade) {
    core::Image image{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, shade)};
    for (std::size_t i = 3; i < image.data.size(); i += 4) image.data[i] = 255;
    auto bytes = core::encode_png(image.view(), true);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The shape of the program's own menu: hotkey texts after a TAB, a disabled entry, separators,
// check entries both marked and not, and a text with an underscore.
Menu program_like_menu() {
    return Menu{{
        MenuItem::item("region", "Capture region\tPrintScreen"),
        MenuItem::item("window", "Capture a window…"),
        MenuItem::item("fullscreen", "Capture full screen\tCtrl+PrintScreen"),
        MenuItem::item("last", "Repeat last region\tShift+PrintScreen", false),
        MenuItem::item("delay", "Capture region in 3s"),
        MenuItem::separator(),
        MenuItem::item("history", "History_2026"),
        MenuItem::separator(),
        MenuItem::check("toolbar", "Toolbar mode", true),
        MenuItem::check("top", "Always on top", false),
        MenuItem::separator(),
        MenuItem::item("exit", "Exit"),
    }};
}

struct Events {
    std::vector<std::string> menu;
    std::vector<std::string> icon;
};

// The registry with the host on it, the handlers delivering as the shell does.
struct Tray {
    zv::test::ScratchDir dir;
    TrayRegistry registry;
    std::shared_ptr<IndicatorTray> host;
    Events events;

    Tray() {
        IndicatorTrayOptions options;
        options.private_dir = dir.path() / "private";
        options.on_icon = [this](const std::string& id, const TrayIconEvent& e) {
            if (auto entry = registry.entry(id); entry && entry->on_icon) entry->on_icon(id, e);
        };
        options.on_menu = [this](const std::string& id, const TrayMenuEvent& e) {
            if (auto entry = registry.entry(id); entry && entry->on_menu) entry->on_menu(id, e);
        };
        auto made = IndicatorTray::create(std::move(options));
        EXPECT_TRUE(made) << (made ? "" : core::format_core_error(made.error()));
        if (made) host = *made;
        registry.set_host(host);
    }
    ~Tray() {
        registry.set_host(nullptr);
        host.reset();
        settle();
    }

    void add(const std::string& id, Menu menu, std::string png = {}, bool menu_on_left = false) {
        TrayIconSpec spec;
        spec.id = id;
        spec.tooltip = "Zarvelle";
        spec.menu = std::move(menu);
        spec.icon_png = std::move(png);
        spec.menu_on_left_click = menu_on_left;
        ASSERT_TRUE(registry.add(
            spec,
            [this](const std::string& tray, const TrayIconEvent& e) {
                const char* button = e.button == MouseButton::Left    ? "left"
                                     : e.button == MouseButton::Right ? "right"
                                                                      : "middle";
                events.icon.push_back(fmt::format(
                    "{} {} {} {}", tray, e.kind == TrayIconEvent::Kind::Click ? "click" : "other",
                    button, e.state == ButtonState::Released ? "released" : "pressed"));
            },
            [this](const std::string& tray, const TrayMenuEvent& e) {
                events.menu.push_back(tray + " " + e.id);
            }));
    }
};

// ---- the labels
// ----------------------------------------------------------------------------------

TEST(IndicatorMenuLabel, AcceleratorInBracketsAndUnderscoresKept) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"plain text", "Exit", "Exit"},
        {"accelerator after a TAB", "Capture region\tPrintScreen", "Capture region (PrintScreen)"},
        {"blanks around the accelerator", "Record GIF\t  Ctrl+Alt+G ", "Record GIF (Ctrl+Alt+G)"},
        {"empty accelerator", "History\t", "History"},
        {"underscore is no mnemonic", "my_file\tCtrl+_", "my__file (Ctrl+__)"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indicator_menu_label(c.text), c.want);
    }
}

// ---- the registry's host seam
// ---------------------------------------------------------------------

struct RecordingHost : TrayHost {
    std::vector<std::string> seen;
    void tray_changed(TrayChange change, const TrayIconSpec& spec) override {
        static const char* kNames[] = {"added", "menu", "tooltip", "icon"};
        seen.push_back(fmt::format("{} {} '{}' {} {}", kNames[static_cast<int>(change)], spec.id,
                                   spec.tooltip, spec.menu.items.size(), spec.icon_png.size()));
    }
    void tray_removed(const std::string& id) override { seen.push_back("removed " + id); }
};

TEST(TrayRegistryHost, EveryChangeReachesTheHostInOrderAndAHostGetsWhatIsThere) {
    TrayRegistry registry;
    TrayIconSpec first{"a", "", "A", Menu{{MenuItem::item("x", "X")}}};
    ASSERT_TRUE(registry.add(first, {}, {}));  // before any host
    auto host = std::make_shared<RecordingHost>();
    registry.set_host(host);
    ASSERT_TRUE(registry.add({"b", "", "B"}, {}, {}));
    EXPECT_FALSE(registry.add({"b", "", "B again"}, {}, {}));  // refused: nothing reaches the host
    ASSERT_TRUE(registry.set_menu("a", Menu{{MenuItem::separator(), MenuItem::item("y", "Y")}}));
    ASSERT_TRUE(registry.set_tooltip("a", "A2"));
    ASSERT_TRUE(registry.set_icon("b", "png!"));
    EXPECT_FALSE(registry.set_tooltip("none", "x"));
    EXPECT_TRUE(registry.remove("b"));
    EXPECT_FALSE(registry.remove("b"));
    auto next = std::make_shared<RecordingHost>();
    registry.set_host(next);
    registry.clear();
    EXPECT_EQ(host->seen, (std::vector<std::string>{
                              "added a 'A' 1 0", "added b 'B' 0 0", "menu a 'A' 2 0",
                              "tooltip a 'A2' 2 0", "icon b 'B' 0 4", "removed b",
                              "removed a",  // the next host takes over
                          }));
    EXPECT_EQ(next->seen, (std::vector<std::string>{"added a 'A2' 2 0", "removed a"}));
}

// ---- on the desktop
// ---------------------------------------------------------------------------------

TEST(IndicatorTray, ItemRegistersWithTheModelsMenuAndActivationsReachTheModel) {
    ASSERT_DESKTOP();
    LogWatch log;
    Watcher watcher(desktop().bus.address());
    Tray tray;
    ASSERT_TRUE(tray.host && tray.host->has_bus());
    const Menu menu = program_like_menu();
    const std::string png = png_of(0x40);
    tray.add("zv-tray", menu, png);

    ASSERT_TRUE(spin_until([&] { return !watcher.items.empty(); })) << "the item never registered";
    ASSERT_EQ(watcher.items.size(), 1u);
    const Watcher::Item item = watcher.items[0];
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(item.sender, g_dbus_connection_get_unique_name(own));
    g_object_unref(own);
    EXPECT_EQ(item.path, tray.host->item_path("zv-tray"));
    ASSERT_TRUE(spin_until([&] { return log.count("tray icon `zv-tray` is on the desktop") == 1; }))
        << log.lines();

    // The item: identifier, shown, the tooltip as its title, the image from the private folder.
    auto props = item_properties(watcher.conn, item);
    EXPECT_EQ(props["Id"], "com.orrindale.zarvelle.zv-tray");
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["Category"], "ApplicationStatus");
    EXPECT_EQ(props["Title"], "Zarvelle");
    EXPECT_EQ(props["IconAccessibleDesc"], "Zarvelle");
    EXPECT_EQ(props["IconThemePath"], tray.host->icon_dir().string());
    const auto image = tray.host->icon_dir() / (props["IconName"] + ".png");
    const auto on_disk = zv::test::read_bytes(image);
    EXPECT_EQ(std::string(on_disk.begin(), on_disk.end()), png) << image;
    struct stat st {};
    ASSERT_EQ(::stat(tray.host->icon_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string menu_path = props["Menu"];
    ASSERT_NE(menu_path, "/");

    // The menu: every entry with its text and state.
    wait_for_menu(watcher.conn, item.sender, menu_path);
    auto entries = read_menu(watcher.conn, item.sender, menu_path);
    EXPECT_EQ(without_ids(entries), expected_menu(menu));
    ASSERT_EQ(entries.size(), menu.items.size());

    // Activating entries: the model's handler gets the entry's identifier; a check entry keeps
    // the model's mark, and a disabled entry does nothing.
    click(watcher.conn, item.sender, menu_path, entries[2].id);   // "fullscreen"
    click(watcher.conn, item.sender, menu_path, entries[9].id);   // "top", not marked
    click(watcher.conn, item.sender, menu_path, entries[3].id);   // "last", disabled
    click(watcher.conn, item.sender, menu_path, entries[11].id);  // "exit"
    ASSERT_TRUE(spin_until([&] { return tray.events.menu.size() >= 3; }));
    settle();
    EXPECT_EQ(tray.events.menu,
              (std::vector<std::string>{"zv-tray fullscreen", "zv-tray top", "zv-tray exit"}));
    EXPECT_EQ(without_ids(read_menu(watcher.conn, item.sender, menu_path)), expected_menu(menu));

    // The icon's click: the desktop's primary activation is the model's left click, the
    // secondary one a middle click.
    auto activated = call(watcher.conn, item.sender, item.path, "org.kde.StatusNotifierItem",
                          "Activate", g_variant_new("(ii)", 10, 10));
    EXPECT_TRUE(activated->error.empty()) << activated->error;
    auto secondary = call(watcher.conn, item.sender, item.path, "org.kde.StatusNotifierItem",
                          "SecondaryActivate", g_variant_new("(ii)", 10, 10));
    EXPECT_TRUE(secondary->error.empty()) << secondary->error;
    ASSERT_TRUE(spin_until([&] { return tray.events.icon.size() >= 2; }));
    EXPECT_EQ(tray.events.icon, (std::vector<std::string>{"zv-tray click left released",
                                                          "zv-tray click middle released"}));

    // A new menu from another thread, as a settings change makes it: the desktop reads the new
    // texts and marks, and setting the marks fires no entry.
    Menu changed = menu;
    changed.items[0].text = "Bereich aufnehmen\tPrintScreen";
    changed.items[3].enabled = true;
    changed.items[8].checked = false;
    changed.items[9].checked = true;
    tray.events.menu.clear();
    std::thread([&] { ASSERT_TRUE(tray.registry.set_menu("zv-tray", changed)); }).join();
    ASSERT_TRUE(spin_until([&] {
        return without_ids(read_menu(watcher.conn, item.sender, menu_path)) ==
               expected_menu(changed);
    })) << ::testing::PrintToString(read_menu(watcher.conn, item.sender, menu_path));
    EXPECT_TRUE(tray.events.menu.empty()) << ::testing::PrintToString(tray.events.menu);

    // A menu of another shape is built anew, and still reads as the model.
    Menu smaller{{MenuItem::check("startup", "Start with the session", true), MenuItem::separator(),
                  MenuItem::item("exit", "Exit")}};
    ASSERT_TRUE(tray.registry.set_menu("zv-tray", smaller));
    ASSERT_TRUE(spin_until([&] {
        return without_ids(read_menu(watcher.conn, item.sender, menu_path)) ==
               expected_menu(smaller);
    })) << ::testing::PrintToString(read_menu(watcher.conn, item.sender, menu_path));
    entries = read_menu(watcher.conn, item.sender, menu_path);
    click(watcher.conn, item.sender, menu_path, entries[0].id);
    ASSERT_TRUE(spin_until([&] { return !tray.events.menu.empty(); }));
    EXPECT_EQ(tray.events.menu, (std::vector<std::string>{"zv-tray startup"}));

    // A new tooltip and a new image.
    ASSERT_TRUE(tray.registry.set_tooltip("zv-tray", "Zarvelle 2"));
    const std::string png2 = png_of(0xc0);
    ASSERT_TRUE(tray.registry.set_icon("zv-tray", png2));
    settle();
    props = item_properties(watcher.conn, item);
    EXPECT_EQ(props["Title"], "Zarvelle 2");
    const auto image2 = tray.host->icon_dir() / (props["IconName"] + ".png");
    EXPECT_NE(image2, image);
    const auto on_disk2 = zv::test::read_bytes(image2);
    EXPECT_EQ(std::string(on_disk2.begin(), on_disk2.end()), png2);
    EXPECT_FALSE(std::filesystem::exists(image)) << "the old image is left behind";

    // Removed: the item leaves the bus and its image the folder.
    ASSERT_TRUE(tray.registry.remove("zv-tray"));
    settle();
    auto gone = call(watcher.conn, item.sender, item.path, "org.freedesktop.DBus.Properties",
                     "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    EXPECT_FALSE(gone->error.empty()) << "the item is still on the bus";
    EXPECT_FALSE(std::filesystem::exists(image2));
    EXPECT_EQ(log.count("WARN"), 0u) << log.lines();
}

// What a host reads of the item before it decides what a click sends.
struct HostView {
    std::string introspection;
    bool item_is_menu = true;  // xfce4-panel's reading of an item that does not say
    std::string tooltip_title = "<none>";
};

HostView read_as_host(GDBusConnection* c, const Watcher::Item& item) {
    HostView view;
    auto xml = call(c, item.sender, item.path, "org.freedesktop.DBus.Introspectable", "Introspect",
                    nullptr, "(s)");
    if (xml->value) {
        const char* text = nullptr;
        g_variant_get(xml->value, "(&s)", &text);
        view.introspection = text;
    }
    auto all = call(c, item.sender, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (!all->value) {
        ADD_FAILURE() << "GetAll: " << all->error;
        return view;
    }
    GVariant* dict = g_variant_get_child_value(all->value, 0);
    if (GVariant* v = g_variant_lookup_value(dict, "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN)) {
        view.item_is_menu = g_variant_get_boolean(v);
        g_variant_unref(v);
    }
    if (GVariant* v = g_variant_lookup_value(dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        const char* title = nullptr;
        g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
        view.tooltip_title = title;
        g_variant_unref(v);
    }
    g_variant_unref(dict);
    // The single properties read the same.
    auto one = call(c, item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"), "(v)");
    if (one->value) {
        GVariant* v = nullptr;
        g_variant_get(one->value, "(v)", &v);
        EXPECT_EQ(g_variant_get_boolean(v), view.item_is_menu ? TRUE : FALSE);
        g_variant_unref(v);
    } else {
        ADD_FAILURE() << "Get ItemIsMenu: " << one->error;
    }
    return view;
}

// A menu with submenus, as the program groups its entries: the desktop reads each submenu with
// its entries as children, an entry of a submenu reaches the model by its identifier, and a new
// menu of the same shape changes a submenu's entries in place.
TEST(IndicatorTray, SubmenusReachTheDesktopAsChildrenAndTheirEntriesTheModel) {
    ASSERT_DESKTOP();
    Watcher watcher(desktop().bus.address());
    Tray tray;
    ASSERT_TRUE(tray.host && tray.host->has_bus());
    Menu menu{{
        MenuItem::item("region", "Capture region"),
        MenuItem::submenu(
            "record", "Record",
            {MenuItem::item("gif", "Record GIF"), MenuItem::item("stop", "Stop", false)}),
        MenuItem::separator(),
        MenuItem::submenu("options", "Options",
                          {MenuItem::check("top", "Always on top", false),
                           MenuItem::submenu("deeper", "More", {MenuItem::item("deep", "Deep")})}),
        MenuItem::item("exit", "Exit"),
    }};
    tray.add("zv-tray", menu);
    ASSERT_TRUE(spin_until([&] { return !watcher.items.empty(); })) << "the item never registered";
    const Watcher::Item item = watcher.items[0];
    auto props = item_properties(watcher.conn, item);
    const std::string menu_path = props["Menu"];
    wait_for_menu(watcher.conn, item.sender, menu_path);

    struct Shown {
        std::string label;
        int depth;
        bool submenu;
        bool enabled;
        bool operator==(const Shown&) const = default;
    };
    const auto shown = [&] {
        std::vector<Shown> out;
        for (const auto& e : read_menu(watcher.conn, item.sender, menu_path))
            out.push_back({e.type == "separator" ? "---" : e.label, e.depth, e.submenu, e.enabled});
        return out;
    };
    const std::vector<Shown> expected = {
        {"Capture region", 0, false, true},
        {"Record", 0, true, true},
        {"Record GIF", 1, false, true},
        {"Stop", 1, false, false},
        {"---", 0, false, true},
        {"Options", 0, true, true},
        {"Always on top", 1, false, true},
        {"More", 1, true, true},
        {"Deep", 2, false, true},
        {"Exit", 0, false, true},
    };
    ASSERT_TRUE(spin_until([&] { return shown() == expected; }));

    // Entries of submenus, at both depths, reach the model; the disabled one does nothing.
    const auto entries = read_menu(watcher.conn, item.sender, menu_path);
    for (const std::size_t i : {2u, 3u, 6u, 8u})
        click(watcher.conn, item.sender, menu_path, entries[i].id);
    ASSERT_TRUE(spin_until([&] { return tray.events.menu.size() >= 3; }));
    settle();
    EXPECT_EQ(tray.events.menu,
              (std::vector<std::string>{"zv-tray gif", "zv-tray top", "zv-tray deep"}));

    // The same shape with other texts and states: the entries change where they are.
    Menu changed = menu;
    changed.items[1].children[1].enabled = true;
    changed.items[3].children[0].checked = true;
    changed.items[3].children[1].children[0].text = "Tief";
    ASSERT_TRUE(tray.registry.set_menu("zv-tray", changed));
    auto after = expected;
    after[3].enabled = true;
    after[8].label = "Tief";
    ASSERT_TRUE(spin_until([&] { return shown() == after; }));
    const auto again = read_menu(watcher.conn, item.sender, menu_path);
    EXPECT_EQ(again[6].toggle_state, 1);
    EXPECT_EQ(again[8].id, entries[8].id) << "changed in place, not rebuilt";
}

TEST(IndicatorTray, EveryHostsClicksReachTheModelAsTheItemDescribesThem) {
    ASSERT_DESKTOP();
    Watcher watcher(desktop().bus.address());
    Tray tray;
    tray.add("zv-tray", program_like_menu(), png_of(0x80));
    ASSERT_TRUE(spin_until([&] { return !watcher.items.empty(); }));
    const auto item = watcher.items[0];

    // The item says it takes Activate and is no menu only, and it has its tooltip: a host that
    // finds neither opens the menu on a left click (xfce4-panel did, whatever the setting).
    const HostView view = read_as_host(watcher.conn, item);
    for (const char* part :
         {"<method name=\"Activate\">", "<method name=\"ContextMenu\">",
          "<method name=\"SecondaryActivate\">", "<property name=\"ItemIsMenu\" type=\"b\"",
          "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\"", "<signal name=\"NewToolTip\">"})
        EXPECT_NE(view.introspection.find(part), std::string::npos) << part;
    EXPECT_FALSE(view.item_is_menu);
    EXPECT_EQ(view.tooltip_title, "Zarvelle");
    EXPECT_EQ(item_properties(watcher.conn, item)["Title"], "Zarvelle");  // the library's own

    // What each host sends for its clicks, and what reaches the model.
    struct Press {
        const char* what;
        const char* method;
        GVariant* (*args)();
        const char* event;  // nullptr: the menu opens, no click is reported
    };
    struct Host {
        const char* name;
        std::vector<Press> presses;
    };
    auto xy = [] { return g_variant_new("(ii)", 20, 460); };
    auto stamp = [] { return g_variant_new("(u)", 0u); };
    const Host hosts[] = {
        {"xfce4-panel",
         {{"left click", "Activate", xy, "zv-tray click left released"},
          {"middle click", "SecondaryActivate", xy, "zv-tray click middle released"}}},
        {"KDE Plasma",
         {{"left click", "Activate", xy, "zv-tray click left released"},
          {"middle click", "SecondaryActivate", xy, "zv-tray click middle released"},
          {"right click on an item without a menu", "ContextMenu", xy, nullptr}}},
        {"GNOME AppIndicator extension",
         {{"double click", "Activate", xy, "zv-tray click left released"},
          {"middle click", "XAyatanaSecondaryActivate", stamp, "zv-tray click middle released"}}},
    };
    for (const Host& host : hosts) {
        for (const Press& press : host.presses) {
            SCOPED_TRACE(fmt::format("{}: {}", host.name, press.what));
            tray.events.icon.clear();
            auto reply = call(watcher.conn, item.sender, item.path, "org.kde.StatusNotifierItem",
                              press.method, press.args());
            EXPECT_TRUE(reply->error.empty()) << reply->error;
            if (press.event) {
                ASSERT_TRUE(spin_until([&] { return !tray.events.icon.empty(); }));
                EXPECT_EQ(tray.events.icon, std::vector<std::string>{press.event});
            } else {
                settle();
                EXPECT_TRUE(tray.events.icon.empty()) << ::testing::PrintToString(tray.events.icon);
            }
        }
    }

    // A new tooltip is announced and read.
    bool announced = false;
    const guint watch = g_dbus_connection_signal_subscribe(
        watcher.conn, item.sender.c_str(), "org.kde.StatusNotifierItem", "NewToolTip",
        item.path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { *static_cast<bool*>(data) = true; },
        &announced, nullptr);
    // The bus takes the match rule when it reaches it; a call answered on the same connection
    // shows it has, before the tray (on another connection) announces anything.
    GVariant* id = g_dbus_connection_call_sync(
        watcher.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(id, nullptr);
    g_variant_unref(id);
    ASSERT_TRUE(tray.registry.set_tooltip("zv-tray", "Zarvelle – recording"));
    EXPECT_TRUE(spin_until([&] { return announced; })) << "no NewToolTip";
    g_dbus_connection_signal_unsubscribe(watcher.conn, watch);
    EXPECT_EQ(read_as_host(watcher.conn, item).tooltip_title, "Zarvelle – recording");
}

TEST(IndicatorTray, WithoutImageTheThemedIconAndAMenuOnLeftClickLeavesActivateAlone) {
    ASSERT_DESKTOP();
    Watcher watcher(desktop().bus.address());
    Tray tray;
    tray.add("menu-left", Menu{{MenuItem::item("a", "A")}}, {}, true);
    ASSERT_TRUE(spin_until([&] { return !watcher.items.empty(); }));
    const auto item = watcher.items[0];
    auto props = item_properties(watcher.conn, item);
    EXPECT_EQ(props["IconName"], kDefaultTrayIconName);
    EXPECT_TRUE(read_as_host(watcher.conn, item).item_is_menu);
    auto activated = call(watcher.conn, item.sender, item.path, "org.kde.StatusNotifierItem",
                          "Activate", g_variant_new("(ii)", 0, 0));
    settle();
    EXPECT_TRUE(tray.events.icon.empty()) << ::testing::PrintToString(tray.events.icon);
}

TEST(IndicatorTray, DesktopWithoutAStatusNotifierHostIsLoggedOnceAndTheTrayGoesOn) {
    ASSERT_DESKTOP();
    struct Case {
        const char* name;
        bool watcher;
        std::string_view line;
    };
    const Case cases[] = {
        {"no watcher on the bus", false, "tray: no StatusNotifierWatcher on the session bus"},
        {"a watcher without a host", true,
         "tray: the StatusNotifierWatcher has no host registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogWatch log;
        std::optional<Watcher> watcher;
        if (c.watcher) watcher.emplace(desktop().bus.address(), false);
        Tray tray;
        tray.add("one", Menu{{MenuItem::item("a", "A")}});
        tray.add("two", Menu{{MenuItem::item("b", "B")}});
        ASSERT_TRUE(spin_until([&] { return log.count(c.line) > 0; })) << log.lines();
        if (!c.watcher) {
            // The library falls back to an XEmbed icon, which takes the click itself.
            ASSERT_TRUE(spin_until([&] {
                return tray.host->fallback_shown("one") && tray.host->fallback_shown("two");
            }));
        } else {
            ASSERT_TRUE(spin_until([&] { return watcher->items.size() == 2; }));
        }
        // The model goes on: changes are taken, removals leave nothing behind.
        ASSERT_TRUE(tray.registry.set_menu("one", Menu{{MenuItem::check("c", "C", true)}}));
        ASSERT_TRUE(tray.registry.set_tooltip("two", "T"));
        ASSERT_TRUE(tray.registry.remove("one"));
        settle();
        EXPECT_EQ(log.count("WARN"), 1u) << log.lines();
        EXPECT_EQ(log.count(c.line), 1u) << log.lines();
    }
}

TEST(IndicatorTray, NoSessionBusShowsNothingSaysSoOnceAndNeverWaits) {
    ASSERT_DESKTOP();
    LogWatch log;
    zv::test::ScratchDir runtime;  // a runtime folder without a bus socket
    const std::string address = desktop().bus.address();
    const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_runtime = old_runtime ? old_runtime : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    {
        Tray tray;
        ASSERT_TRUE(tray.host);
        EXPECT_FALSE(tray.host->has_bus());
        tray.add("zv-tray", program_like_menu(), png_of(1));
        ASSERT_TRUE(tray.registry.set_menu("zv-tray", Menu{}));
        EXPECT_EQ(tray.host->item_path("zv-tray"), "");
        EXPECT_TRUE(tray.registry.remove("zv-tray"));
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (old_runtime) {
        ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(log.count("WARN"), 1u) << log.lines();
    EXPECT_EQ(log.count("tray: no session bus; the tray icon is not shown"), 1u) << log.lines();
}

}  // namespace
}  // namespace zv::shell
