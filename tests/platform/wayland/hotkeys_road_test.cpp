// The program's hotkeys on a Wayland desktop (headless sway with its portals):
// - where it gives programs none (no GlobalShortcuts portal, nothing serves KDE's shortcut
//   service) no hotkey fails and nothing blames another program; the main window's banner says,
//   in the user's language, that this desktop has no global hotkeys and lists the commands to
//   bind in its keyboard settings (read off the screen by grim and tesseract; the screenshots are
//   kept under <build>/screenshots/wayland-hotkeys);
// - where the GlobalShortcuts portal binds them (our own backend, zv-fake-shortcuts, behind the
//   real xdg-desktop-portal front end) the portal's Activated takes the road of a hotkey press,
//   a changed hotkey is bound again, a trigger the user gives a hotkey in the desktop's settings
//   (the portal's ShortcutsChanged) is what the hotkeys page and the tray show, with nothing bound
//   again, and a refused session is logged with the portal's answer and counts as a desktop
//   without global hotkeys.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_output.h"
#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/status_notifier.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland_session.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

constexpr int kBannerWidth = 1280;
constexpr int kBannerHeight = 900;

// What tesseract reads on the whole output, as one line of lower-case words; the screenshot is
// kept at `png`. One thread: on a loaded machine its threads wait on each other for minutes.
std::string screen_text(const test::WaylandSession& desktop, const fs::path& png) {
    fs::create_directories(png.parent_path());
    const auto shot = test::run_command(desktop.env_prefix() + "grim " + test::quote(png.string()));
    if (shot.status != 0) return {};
    const auto read = test::run_command("{ OMP_THREAD_LIMIT=1 tesseract " +
                                        test::quote(png.string()) + " - 2>/dev/null; }");
    std::string out;
    bool space = false;
    for (char c : read.out) {
        if (c == '\n' || c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

struct Language {
    const char* code;
    std::vector<std::string> words;  // lower case, as the banner shows them
};

class WaylandNoGlobalHotkeys : public ::testing::TestWithParam<Language> {};

TEST_P(WaylandNoGlobalHotkeys, TheBannerSaysSoAndGivesTheCommandsAndNoHotkeyFails) {
    if (::access("/usr/bin/tesseract", X_OK) != 0) GTEST_SKIP() << "tesseract is not installed";
    const Language& lang = GetParam();
    test::WaylandSession desktop({.width = kBannerWidth, .height = kBannerHeight});
    ASSERT_WAYLAND(desktop);
    test::Program program;
    program.write_config(std::string(R"({"general": {"language": ")") + lang.code +
                         R"("}, "state": {"setupDone": true}})");
    ASSERT_TRUE(program.start(
        {.session_bus = desktop.bus_address(), .env = desktop.program_env(program.home() / "run")}))
        << program.error();
    const std::string registered = program.wait_for_log("hotkey ReleasePins:");
    ASSERT_NE(registered.find("hotkey Region: Unavailable"), std::string::npos) << registered;
    EXPECT_EQ(registered.find("Failed("), std::string::npos) << registered;
    EXPECT_EQ(registered.find("in use by another program"), std::string::npos) << registered;
    ASSERT_NE(program.wait_for_log("main window: page loaded").find("main window: page loaded"),
              std::string::npos)
        << program.log_text();

    const fs::path png = fs::path(ZV_BINARY_DIR) / "screenshots" / "wayland-hotkeys" /
                         (std::string("banner-") + lang.code + ".png");
    std::string text;
    const bool seen = test::poll_until(
        [&] {
            text = screen_text(desktop, png);
            for (const auto& w : lang.words) {
                if (text.find(w) == std::string::npos) return false;
            }
            return true;
        },
        std::chrono::milliseconds(500));
    EXPECT_TRUE(seen) << "read on the screen (" << png << "):\n" << text;
    for (const char* command : {"zarvelle capture region", "zarvelle capture window",
                                "zarvelle capture scroll", "zarvelle capture video"}) {
        EXPECT_NE(text.find(command), std::string::npos) << command << " in:\n" << text;
    }
    for (const char* blame : {"failed", "fehlgeschlagen", "another program", "anderes programm"})
        EXPECT_EQ(text.find(blame), std::string::npos) << blame << " in:\n" << text;
    EXPECT_EQ(program.stop(), 0);
}

// ---- a desktop whose GlobalShortcuts portal binds them (our own backend behind the real front
// end)

const fs::path kFakeShortcuts =
    fs::path(ZV_BINARY_DIR) / "tests" / "platform" / "wayland" / "zv-fake-shortcuts";
constexpr char kBackendName[] = "org.freedesktop.impl.portal.desktop.zvtest";

test::WaylandSessionOptions portal_desktop() {
    return {.width = 640,
            .height = 480,
            .backend_argv = {kFakeShortcuts.string(), "portal"},
            .backend_name = kBackendName,
            .backend_portal = std::string("[portal]\nDBusName=") + kBackendName +
                              "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\n"
                              "UseIn=sway\n"};
}

// A call of the backend's test interface through gdbus; its output.
std::string backend(const test::WaylandSession& desktop, const std::string& method,
                    const std::string& args = "") {
    return test::run_command("DBUS_SESSION_BUS_ADDRESS=" + test::quote(desktop.bus_address()) +
                             " gdbus call --session --dest " + kBackendName +
                             " --object-path /org/zarvelle/test --method "
                             "org.zarvelle.test.Shortcuts." +
                             method + " " + args)
        .out;
}

// The program in a private home that saves every capture as PNG into `shots`, serving the
// page-test transport (its settings are changed as the settings page changes them).
class ShotsProgram : public test::Program {
public:
    ShotsProgram() {
        fs::create_directories(shots());
        write_config(R"({"capture": {"showPreview": false}, "output": {"autoSave": true,)"
                     R"( "saveDir": ")" +
                     shots().string() + R"("}, "state": {"setupDone": true}})");
    }
    fs::path shots() const { return home() / "shots"; }
    bool start_on(const test::WaylandSession& desktop) {
        return start({.args = {"--tray"},
                      .session_bus = desktop.bus_address(),
                      .env = desktop.program_env(home() / "run"),
                      .test_transport = true});
    }
};

// Waits (bounded) until the overlay's first frame is on the screen: the output's plain
// background (sway's #336699) shows dimmed as the overlay dims it (each channel c/2 + c/8). The
// compositor maps a surface before its frame is there, and a drag before it goes elsewhere.
bool overlay_drawn(const test::WaylandSession& desktop) {
    return test::poll_until([&] {
        return test::run_command(desktop.env_prefix() +
                                 "grim -g '300,300 1x1' -t ppm - | tail -c 3 | od -An -tx1")
                   .out.find("1f 3f 5f") != std::string::npos;
    });
}

// The seat's pointer, resting at (40, 30) away from the drags, and the program on the desktop.
struct HotkeyRun {
    explicit HotkeyRun(const test::WaylandSession& desktop) : mouse(desktop) {}
    // Starts the program on `desktop`; the log once every hotkey was registered.
    void start(const test::WaylandSession& desktop, std::string& log) {
        ASSERT_TRUE(mouse.ok()) << mouse.error();
        ASSERT_TRUE(mouse.send("move 40 30"));
        ASSERT_TRUE(program.start_on(desktop)) << program.error();
        log = program.wait_for_log("hotkey ReleasePins:");
    }

    test::WaylandPointer mouse;
    ShotsProgram program;
};

// The overlay a hotkey press opened comes on the screen, and a drag over it from (100, 80) to
// (520, 330) saves that region, both ends included: 421 x 251.
void drag_saves_the_region(const test::WaylandSession& desktop, test::WaylandPointer& mouse,
                           const ShotsProgram& program) {
    const std::string shown = "ZarvelleOverlay on the overlay layer of HEADLESS-1: 640x480";
    ASSERT_NE(program.wait_for_log(shown).find(shown), std::string::npos)
        << "no overlay appeared; the log:\n"
        << program.log_text();
    ASSERT_TRUE(overlay_drawn(desktop)) << "the overlay never showed on the screen";
    for (const char* step : {"move 100 80", "down", "move 180 150", "move 520 330", "up"})
        ASSERT_TRUE(mouse.send(step)) << step;
    const auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    EXPECT_EQ(png->width, 421u);
    EXPECT_EQ(png->height, 251u);
}

TEST(WaylandPortalHotkeys, ThePortalsActivatedOpensTheOverlayADragSavesAndARebindReachesIt) {
    if (::access(kFakeShortcuts.c_str(), X_OK) != 0) GTEST_SKIP() << kFakeShortcuts << " not built";
    test::WaylandSession desktop(portal_desktop());
    ASSERT_WAYLAND(desktop);
    HotkeyRun run(desktop);
    std::string log;
    ASSERT_NO_FATAL_FAILURE(run.start(desktop, log));
    auto& [mouse, program] = run;
    ASSERT_NE(log.find("hotkeys: through the GlobalShortcuts portal"), std::string::npos) << log;
    ASSERT_NE(log.find("hotkey Region: Registered"), std::string::npos) << log;
    // Every bound hotkey went to the backend with its preferred trigger in the portal's syntax.
    const std::string bound = backend(desktop, "Bound");
    EXPECT_NE(bound.find("region=Print"), std::string::npos) << bound;
    EXPECT_NE(bound.find("activeWindow=ALT+Print"), std::string::npos) << bound;

    // The desktop's press of the region hotkey takes the road of a hotkey press.
    backend(desktop, "Activate", "\"'region'\"");
    ASSERT_NO_FATAL_FAILURE(drag_saves_the_region(desktop, mouse, program));
    EXPECT_NE(program.log_text().find("hotkeys: the portal bound region to Print"),
              std::string::npos);

    // A new region hotkey in the settings is bound again, and the page sees the desktop's word.
    auto payload =
        nlohmann::json::parse(program.invoke_when_ready("get_bootstrap"), nullptr, false);
    ASSERT_TRUE(payload.is_object());
    payload["config"]["hotkeys"]["region"] = "Ctrl+Shift+A";
    program.invoke("save_config", nlohmann::json{{"config", payload["config"]}}.dump());
    std::string rebound;
    EXPECT_TRUE(test::poll_until([&] {
        rebound = backend(desktop, "Bound");
        return rebound.find("region=CTRL+SHIFT+a") != std::string::npos;
    })) << rebound;
    std::string region;
    EXPECT_TRUE(test::poll_until([&] {
        const auto p = nlohmann::json::parse(program.invoke("get_bootstrap"), nullptr, false);
        region = p.is_object() ? p["hotkeys"][0].dump() : std::string();
        return region.find("\"assigned\":\"CTRL+SHIFT+a\"") != std::string::npos;
    })) << region;
    EXPECT_EQ(program.stop(), 0);
}

// How often the log says that the portal bound the region hotkey.
std::size_t region_binds(const std::string& log) {
    std::size_t n = 0;
    for (auto at = log.find("hotkeys: the portal bound region to"); at != std::string::npos;
         at = log.find("hotkeys: the portal bound region to", at + 1))
        ++n;
    return n;
}

TEST(WaylandPortalHotkeys, ATriggerTheUserGivesInTheDesktopsSettingsIsShownAndNotUndone) {
    if (::access(kFakeShortcuts.c_str(), X_OK) != 0) GTEST_SKIP() << kFakeShortcuts << " not built";
    test::WaylandSession desktop(portal_desktop());
    ASSERT_WAYLAND(desktop);
    // The desktop's tray, to read the program's menu from.
    test::Watcher watcher(desktop.bus_address());
    ASSERT_NE(watcher.conn, nullptr);
    ShotsProgram program;
    ASSERT_TRUE(program.start_on(desktop)) << program.error();
    const std::string log = program.wait_for_log("hotkey ReleasePins:");
    ASSERT_NE(log.find("hotkeys: the portal bound region to Print"), std::string::npos) << log;
    ASSERT_TRUE(test::spin_until([&] { return !watcher.items.empty(); }, std::chrono::seconds(60)))
        << "the program's tray item never registered\n"
        << program.log_text();
    const auto item = watcher.items[0];
    const std::string menu = test::item_properties(watcher.conn, item)["Menu"];
    test::wait_for_menu(watcher.conn, item.sender, menu);
    // The tray's region entry, with the trigger it shows in brackets.
    const auto region_entry = [&] {
        for (const auto& e : test::read_menu(watcher.conn, item.sender, menu))
            if (e.label.starts_with("Capture region (")) return e.label;
        return std::string();
    };
    EXPECT_EQ(region_entry(), "Capture region (Print)");

    // In the desktop's settings the user gives the region hotkey Ctrl+Alt+R.
    backend(desktop, "Rebind", "\"'region'\" \"'CTRL+ALT+r'\"");
    const std::string told = "hotkeys: the desktop now triggers region with CTRL+ALT+r";
    ASSERT_NE(program.wait_for_log(told).find(told), std::string::npos) << program.log_text();
    std::string region;
    EXPECT_TRUE(test::poll_until([&] {
        const auto p =
            nlohmann::json::parse(program.invoke_when_ready("get_bootstrap"), nullptr, false);
        region = p.is_object() ? p["hotkeys"][0].dump() : std::string();
        return region.find("\"assigned\":\"CTRL+ALT+r\"") != std::string::npos;
    })) << region;
    std::string entry;
    EXPECT_TRUE(test::spin_until([&] {
        entry = region_entry();
        return entry == "Capture region (CTRL+ALT+r)";
    })) << entry;
    // Nothing bound the program's own trigger back over the user's.
    EXPECT_NE(backend(desktop, "Bound").find("region=CTRL+ALT+r"), std::string::npos);
    EXPECT_EQ(region_binds(program.log_text()), 1u) << program.log_text();
    EXPECT_EQ(program.stop(), 0);
}

TEST(WaylandPortalHotkeys, ARefusedSessionIsLoggedWithThePortalsAnswerAndCountsAsNoHotkeys) {
    if (::access(kFakeShortcuts.c_str(), X_OK) != 0) GTEST_SKIP() << kFakeShortcuts << " not built";
    test::ScratchDir scratch{"zvtest-refuse"};
    const fs::path refuse = scratch.path() / "refuse";
    test::write_file(refuse, std::string_view("1"));
    auto options = portal_desktop();
    options.backend_argv = {"/usr/bin/env", "ZV_FAKE_REFUSE=" + refuse.string(),
                            kFakeShortcuts.string(), "portal"};
    test::WaylandSession desktop(options);
    ASSERT_WAYLAND(desktop);
    ShotsProgram program;
    ASSERT_TRUE(program.start_on(desktop)) << program.error();
    const std::string log = program.wait_for_log("hotkey ReleasePins:");
    EXPECT_NE(log.find("the GlobalShortcuts portal refused a session: CreateSession answered 2 "
                       "(refused)"),
              std::string::npos)
        << log;
    // The desktop gives no global hotkeys after all: the commands to bind are the advice.
    EXPECT_NE(log.find("hotkey Region: Unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed("), std::string::npos) << log;
    EXPECT_EQ(log.find("in use by another program"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
}

// ---- KDE's shortcut service (our own, zv-fake-shortcuts kglobalaccel, on the desktop's bus)

// The fake service on the desktop's session bus for as long as this object lives.
class FakeKGlobalAccel {
public:
    explicit FakeKGlobalAccel(const test::WaylandSession& desktop) : m_bus(desktop.bus_address()) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string env = "DBUS_SESSION_BUS_ADDRESS=" + m_bus;
        const std::string tool = kFakeShortcuts.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("kglobalaccel"),
                            nullptr};
            char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::close(out[1]);
        m_ready = test::read_first_line(out[0], std::chrono::seconds(30)).find("ready") !=
                  std::string::npos;
        ::close(out[0]);
    }
    ~FakeKGlobalAccel() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool ok() const { return m_ready; }
    // A gdbus call on the service; its output.
    std::string call(const std::string& path, const std::string& method,
                     const std::string& args) const {
        return test::run_command("DBUS_SESSION_BUS_ADDRESS=" + test::quote(m_bus) +
                                 " gdbus call --session --dest org.kde.kglobalaccel "
                                 "--object-path " +
                                 path + " --method " + method + " " + args)
            .out;
    }

private:
    std::string m_bus;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Qt's number of the Print key, as KDE's shortcut service writes it.
constexpr int kQtPrint = 0x01000009;
constexpr int kQtAlt = 0x08000000;

TEST(WaylandKdeHotkeys, RegisteredThroughKdesServiceAPressOpensTheOverlayAndAHeldKeyIsTaken) {
    if (::access(kFakeShortcuts.c_str(), X_OK) != 0) GTEST_SKIP() << kFakeShortcuts << " not built";
    test::WaylandSession desktop({.width = 640, .height = 480});
    ASSERT_WAYLAND(desktop);
    FakeKGlobalAccel kde(desktop);
    ASSERT_TRUE(kde.ok()) << "the fake shortcut service did not start";
    // Another program holds Alt+Print (the active-window hotkey's combination).
    const std::string other = "\"['spectacle', 'ActiveWindowScreenShot', 'Spectacle', 'Window']\"";
    kde.call("/kglobalaccel", "org.kde.KGlobalAccel.doRegister", other);
    const std::string held = kde.call("/kglobalaccel", "org.kde.KGlobalAccel.setShortcut",
                                      other + " \"[" + std::to_string(kQtAlt | kQtPrint) + "]\" 6");
    ASSERT_NE(held.find(std::to_string(kQtAlt | kQtPrint)), std::string::npos) << held;

    HotkeyRun run(desktop);
    std::string log;
    ASSERT_NO_FATAL_FAILURE(run.start(desktop, log));
    auto& [mouse, program] = run;
    ASSERT_NE(log.find("hotkeys: through KDE's shortcut service"), std::string::npos) << log;
    EXPECT_NE(log.find("hotkey Region: Registered"), std::string::npos) << log;
    EXPECT_NE(log.find("hotkey ActiveWindow: InUse"), std::string::npos) << log;
    const std::string bound =
        kde.call("/org/zarvelle/test", "org.zarvelle.test.Shortcuts.Bound", "");
    EXPECT_NE(bound.find("zarvelle/region=" + std::to_string(kQtPrint)), std::string::npos)
        << bound;
    const auto payload =
        nlohmann::json::parse(program.invoke_when_ready("get_bootstrap"), nullptr, false);
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload["hotkeys"][1]["status"]["state"], "inUse") << payload["hotkeys"].dump();

    // The desktop's press of the region action (kwin's invokeShortcut) opens the overlay.
    kde.call("/component/zarvelle", "org.kde.kglobalaccel.Component.invokeShortcut",
             "\"'region'\"");
    ASSERT_NO_FATAL_FAILURE(drag_saves_the_region(desktop, mouse, program));
    EXPECT_EQ(program.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, WaylandNoGlobalHotkeys,
    ::testing::Values(Language{"en", {"this desktop gives programs no global hotkeys"}},
                      Language{"de", {"dieser desktop bietet programmen keine globalen"}}),
    [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.code); });

}  // namespace
}  // namespace zv
