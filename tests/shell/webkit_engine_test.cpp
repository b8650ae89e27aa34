// The window engine on a real X server (Xvfb, started here on a free display): a page of the zv
// scheme, with the pages' own content security policy and the real web/bridge.js, calls commands
// (JSON and raw bytes), fetches a scheme route and receives an event through the view's message
// handler; window operations reach the X window.

#include "shell/webkit_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "shell/page_look.h"
#include "shell/process.h"
#include "shell/shell.h"
#include "tests/shell/engine_on_xvfb.h"
#include "tests/support/compositor.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_engine::EngineOnXvfb;
using test_engine::page_window;

// The visible X window with that title: its geometry as xdotool reports it, or empty.
std::string visible_geometry(const std::string& display, const std::string& title) {
    auto found = run_process({"env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible",
                              "--name", title, "getwindowgeometry", "%@"},
                             4096);
    return found && found->status == 0 ? found->out : std::string();
}

// Waits (up to a limit) until the X server shows what `done` looks for.
bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

constexpr std::string_view kProbePage = R"(<!doctype html>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'">
<title>probe</title>
<script type="module" src="probe.js"></script>
<body>probe</body>
)";

constexpr std::string_view kProbeScript = R"(
import { invoke, listen, label, zvAddress, currentWindow } from './bridge.js';
await listen('pong', async ({ payload }) => { await invoke('got', { payload }); });
const answer = await invoke('ping', { n: 41 });
const route = await (await fetch(zvAddress('capture', 'a b.png', { size: 2 }))).text();
const bytes = await invoke('reverse', new Uint8Array([1, 2, 3]), { headers: { 'x-zv-name': 'é' } });
let refused = null;
try { await invoke('no_such_command'); } catch (error) { refused = error; }
const info = await currentWindow().info();
await invoke('report', { label, answer, route, bytes: Array.from(bytes), refused, width: info.innerSize.width });
)";

TEST(WebKitEngine, PageTalksToTheShellBothWaysAndWindowOperationsReachX) {
    EngineOnXvfb e;
    ASSERT_XVFB(e.x);
    auto& x = e.x;
    // The window engine runs on this, the process's main thread, as in the program; the checks
    // run beside it.
    std::promise<json> report;
    std::promise<json> got;
    std::promise<std::string> raw_header;
    ASSERT_EQ(
        e.open({EmbeddedFile{"probe.html", kProbePage}, EmbeddedFile{"probe.js", kProbeScript}}),
        "");
    auto& shell = e.shell;
    shell->set_invoke_handler([&](Call& call) {
        if (call.command == "ping") {
            call.responder.resolve({{"n", (*call.json_args())["n"].get<int>() + 1}});
        } else if (call.command == "reverse") {
            std::string bytes = call.raw()->bytes;
            std::reverse(bytes.begin(), bytes.end());
            raw_header.set_value(call.raw()->header("x-zv-name").value_or(""));
            call.responder.resolve_bytes({bytes, "application/octet-stream"});
        } else if (call.command == "report") {
            json args = *call.json_args();
            args["window"] = call.window;
            report.set_value(args);
            call.responder.resolve(nullptr);
        } else if (call.command == "got") {
            got.set_value(*call.json_args());
            call.responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    shell->set_scheme_handler([](const SchemeRequest& req) {
        return SchemeResponse{200, "text/plain", {}, "zv:" + req.path + "?" + req.query};
    });

    e.run([&] {
        const WindowSpec spec = page_window("probe", "probe.html", "Probe window", 640, 480,
                                            Position{30, 40, Units::Physical});
        ASSERT_TRUE(shell->create_window(spec));

        auto reported = report.get_future();
        ASSERT_EQ(reported.wait_for(60s), std::future_status::ready) << "the page never reported";
        const json r = reported.get();
        EXPECT_EQ(r["window"], "probe");
        EXPECT_EQ(r["label"], "probe");
        EXPECT_EQ(r["answer"], json({{"n", 42}}));
        EXPECT_EQ(r["route"], "zv:/capture/a%20b.png?size=2");
        EXPECT_EQ(r["bytes"], json({3, 2, 1}));
        auto header = raw_header.get_future();
        ASSERT_EQ(header.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(header.get(), "é");
        EXPECT_EQ(r["refused"], unknown_command_text("no_such_command"));
        EXPECT_EQ(r["width"], 640);
        EXPECT_EQ(shell->event_listeners("probe"), 1u);

        // An event into the page, answered by a command from its handler.
        ASSERT_TRUE(shell->emit_to("probe", "pong", {{"text", "grüße"}}));
        auto answered = got.get_future();
        ASSERT_EQ(answered.wait_for(30s), std::future_status::ready) << "the event never arrived";
        EXPECT_EQ(answered.get(), json({{"payload", {{"text", "grüße"}}}}));

        // Window operations reach the X window.
        ASSERT_TRUE(eventually([&] {
            return visible_geometry(x.display(), "Probe window").find("640x480") !=
                   std::string::npos;
        })) << visible_geometry(x.display(), "Probe window");
        ASSERT_TRUE(shell->set_window_size("probe", {500, 300, Units::Physical}));
        ASSERT_TRUE(shell->set_window_title("probe", "Renamed probe"));
        EXPECT_TRUE(eventually([&] {
            return visible_geometry(x.display(), "Renamed probe").find("500x300") !=
                   std::string::npos;
        })) << visible_geometry(x.display(), "Renamed probe");

        // Moved and resized from outside, as the user or a window manager does, the window's
        // state answers where the X window really is, and a later change of something else
        // leaves it there.
        const auto found = run_process({"env", "DISPLAY=" + x.display(), "xdotool", "search",
                                        "--onlyvisible", "--name", "Renamed probe"},
                                       4096);
        ASSERT_TRUE(found && found->status == 0);
        const std::string id = found->out.substr(0, found->out.find('\n'));
        ASSERT_TRUE(run_process({"env", "DISPLAY=" + x.display(), "xdotool", "windowmove", id,
                                 "210", "170", "windowsize", id, "420", "260"},
                                4096));
        auto at = [&](int x0, int y0, int w, int h) {
            const auto info = shell->window("probe");
            return info && info->position == core::Point{x0, y0} && info->inner_width == w &&
                   info->inner_height == h;
        };
        EXPECT_TRUE(eventually([&] { return at(210, 170, 420, 260); }))
            << visible_geometry(x.display(), "Renamed probe");
        ASSERT_TRUE(shell->set_window_title("probe", "Moved probe"));
        EXPECT_TRUE(eventually([&] {
            const std::string g = visible_geometry(x.display(), "Moved probe");
            return g.find("Position: 210,170") != std::string::npos &&
                   g.find("420x260") != std::string::npos;
        })) << visible_geometry(x.display(), "Moved probe");
        EXPECT_TRUE(at(210, 170, 420, 260));
        // And our own move still goes through.
        ASSERT_TRUE(shell->set_window_position("probe", {15, 25, Units::Physical}));
        EXPECT_TRUE(eventually([&] {
            return visible_geometry(x.display(), "Moved probe").find("Position: 15,25") !=
                       std::string::npos &&
                   at(15, 25, 420, 260);
        })) << visible_geometry(x.display(), "Moved probe");

        ASSERT_TRUE(shell->hide_window("probe"));
        EXPECT_TRUE(
            eventually([&] { return visible_geometry(x.display(), "Moved probe").empty(); }));
    });

    // Once the loop has ended, a window asked for from another thread is never built on that
    // thread: GTK belongs to this one even when no loop runs on it any more.
    std::thread([&] {
        WindowSpec late;
        late.label = "late";
        late.page = "probe.html";
        late.title = "Late window";
        (void)shell->create_window(late);
    }).join();
    const auto late = run_process(
        {"env", "DISPLAY=" + x.display(), "xdotool", "search", "--name", "Late window"}, 4096);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->out, "") << "a window was built after the loop ended";
}

// A page that asks the native side for a file dialog whenever it is told to, through the real
// bridge module, and sends back what the dialog answered.
constexpr std::string_view kDialogPage = R"(<!doctype html>
<meta charset="utf-8">
<title>dialogs</title>
<script type="module">
import { dialog, invoke, listen } from './bridge.js';
await listen('ask', async ({ payload }) => {
  const answer = await dialog[payload.kind](payload.options);
  await invoke('answer', { answer: answer ?? null });
});
await invoke('ready', {});
</script>
)";

// Answers the page sends, in order.
class Answers {
public:
    void push(json answer) {
        {
            std::lock_guard lock(m_lock);
            m_answers.push_back(std::move(answer));
        }
        m_changed.notify_all();
    }
    std::optional<json> next(std::chrono::seconds limit) {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_answers.empty(); }))
            return std::nullopt;
        json answer = std::move(m_answers.front());
        m_answers.erase(m_answers.begin());
        return answer;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<json> m_answers;
};

// The desktop's own file dialogs (GTK's file chooser, as the "Browse…" buttons open it) on the
// X screen: the page asks through the bridge, the dialog opens where the page says (the folder,
// the file chosen in its folder, the suggested name), the user answers it with the keyboard, and
// the page gets one path for a file or a folder, the path of the suggested or typed name for a
// save, and null when the dialog is cancelled. (Nothing is typed into the location bar: its
// completion pop-up takes the keyboard while it opens and swallows keys.)
TEST(WebKitEngine, FileDialogsAreTheDesktopsOwnAndAnswerThePage) {
    EngineOnXvfb e({.width = 1280, .height = 900});
    ASSERT_XVFB(e.x);
    auto& x = e.x;
    // The file chooser keeps its state in the desktop's settings; here they stay in memory.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("zv-dialogs-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "My Shots");
    std::ofstream(dir / "a b.png") << "png";
    std::ofstream(dir / "notes.txt") << "text";

    std::promise<void> ready;
    Answers answers;
    ASSERT_EQ(e.open({EmbeddedFile{"dialogs.html", kDialogPage}}), "");
    auto& shell = e.shell;
    shell->set_invoke_handler([&](Call& call) {
        if (call.command == "ready") {
            ready.set_value();
        } else if (call.command == "answer") {
            answers.push((*call.json_args())["answer"]);
        } else {
            return false;
        }
        call.responder.resolve(nullptr);
        return true;
    });

    struct Case {
        const char* name;
        const char* kind;
        json options;      // the title is the case's name
        std::string keys;  // xdotool's arguments once the dialog has the focus
        json want;
    };
    const std::string d = dir.string();
    const Case cases[] = {
        {"the folder it opens in",
         "open",
         {{"directory", true}, {"defaultPath", d + "/My Shots"}},
         "",
         d + "/My Shots"},
        {"the picture it opens on",
         "open",
         {{"defaultPath", d + "/a b.png"},
          {"filters", {{{"name", "PNG"}, {"extensions", {"png"}}}}}},
         "",
         d + "/a b.png"},
        {"the suggested name in the suggested folder",
         "save",
         {{"defaultPath", d + "/Screenshot 1.png"}},
         "",
         d + "/Screenshot 1.png"},
        {"a name typed over the suggested one",
         "save",
         {{"defaultPath", d + "/x.png"}},
         "key ctrl+a type --delay 20 renamed.png",
         d + "/renamed.png"},
        {"cancelled", "open", {{"defaultPath", d}}, "key Escape", nullptr},
    };

    // Focuses the dialog titled `title` (no window manager runs to give it the focus).
    const auto focus = [&](const std::string& title) {
        return test::xdotool(x.display(), "search --onlyvisible --name " + test::quote(title) +
                                              " windowfocus --sync");
    };
    // A failed check leaves its dialog open, and the loop cannot end under it: it is cancelled
    // first.
    e.before_exit = [&] {
        for (const Case& c : cases) {
            if (focus(c.name)) (void)test::xdotool(x.display(), "key Escape");
        }
    };
    e.run([&] {
        const WindowSpec spec = page_window("dialogs", "dialogs.html", "Dialog probe", 400, 300);
        ASSERT_TRUE(shell->create_window(spec));
        ASSERT_EQ(ready.get_future().wait_for(60s), std::future_status::ready);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            json asked = c.options;
            asked["title"] = c.name;
            ASSERT_TRUE(shell->emit_to("dialogs", "ask", {{"kind", c.kind}, {"options", asked}}));
            ASSERT_TRUE(eventually([&] { return !visible_geometry(x.display(), c.name).empty(); }))
                << "no dialog on the screen";
            ASSERT_TRUE(focus(c.name));
            if (&c == &cases[0]) {
                const auto shots = std::filesystem::path(ZV_BINARY_DIR) / "screenshots";
                std::filesystem::create_directories(shots);
                (void)test::run_command(x.env_prefix() + "import -window root " +
                                        test::quote(shots / "file-dialog.png"));
            }
            if (!c.keys.empty()) {
                ASSERT_TRUE(test::xdotool(x.display(), c.keys));
            }
            if (c.want != nullptr) {
                ASSERT_TRUE(test::xdotool(x.display(), "key Return"));
            }
            const auto answer = answers.next(30s);
            ASSERT_TRUE(answer) << "the page got no answer";
            EXPECT_EQ(*answer, c.want);
            EXPECT_TRUE(eventually([&] { return visible_geometry(x.display(), c.name).empty(); }))
                << "the dialog stayed";
        }
    });
    shell.reset();
    std::filesystem::remove_all(dir);
}

// A frameless page whose body is transparent, with one opaque block; it reports once it has
// painted twice.
constexpr std::string_view kBarPage = R"(<!doctype html>
<meta charset="utf-8">
<title>bar</title>
<style>html, body { margin: 0; background: transparent; }
#block { position: absolute; left: 10px; top: 10px; width: 60px; height: 40px; background: #2050e0; }</style>
<script type="module">
import { invoke } from './bridge.js';
requestAnimationFrame(() => requestAnimationFrame(() => invoke('painted', {})));
</script>
<body><div id="block"></div></body>
)";

// The toolbar bar's case: a frameless window shows the desktop where its page paints nothing,
// when the screen can blend. On a screen without a compositing manager nothing can blend (an X
// window covers what lies below it), so there the same window is opaque: the page's own
// background, white. Both on one server: the first window before the manager starts, the second
// after.
TEST(WebKitEngine,
     AFramelessWindowShowsTheDesktopWhereItsPagePaintsNothingOnlyWhenTheScreenBlends) {
    EngineOnXvfb e({.width = 640, .height = 480});
    ASSERT_XVFB(e.x);
    auto& x = e.x;
    test::X11Client desk(x.display());
    ASSERT_TRUE(desk.ok());
    constexpr std::uint32_t kDesktop = 0xC02020;  // what lies below the windows
    desk.window(0, 0, 640, 480, kDesktop, "Desktop", true);

    // The window engine runs on this, the process's main thread; the checks run beside it.
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> painted;
    ASSERT_EQ(e.open({EmbeddedFile{"bar.html", kBarPage}}), "");
    auto& shell = e.shell;
    shell->set_invoke_handler([&](Call& call) {
        if (call.command != "painted") return false;
        {
            std::lock_guard guard(lock);
            painted.insert(call.window);
        }
        changed.notify_all();
        call.responder.resolve(nullptr);
        return true;
    });
    std::unique_ptr<test::Compositor> compositor;
    e.run([&] {
        auto open_bar = [&](const std::string& label, int left, bool framed) {
            WindowSpec spec = page_window(label, "bar.html", label, 180, 100,
                                          Position{double(left), 100, Units::Physical});
            spec.decorations = framed;
            spec.focused = false;
            ASSERT_TRUE(shell->create_window(spec));
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return painted.count(label) == 1; }))
                << label << " never painted";
        };

        struct Case {
            const char* label;
            int left;
            bool blends;
            // Built with a frame, then made frameless and given its bar size once shown, as the
            // main window becomes the toolbar bar.
            bool restyled;
        };
        const Case cases[] = {
            {"opaque", 10, false, false},
            {"clear", 220, true, false},
            {"clear once restyled", 430, true, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            if (c.blends && !compositor) {
                compositor = std::make_unique<test::Compositor>(x.display());
                ASSERT_TRUE(compositor->ok()) << compositor->error();
            }
            open_bar(c.label, c.left, c.restyled);
            if (c.restyled) {
                WindowStyle style;
                style.decorations = false;
                ASSERT_TRUE(shell->set_window_style(c.label, style));
                ASSERT_TRUE(shell->set_window_size(c.label, {180, 90, Units::Physical}));
            }
            // The block is the page's; beside it the page paints nothing.
            const std::uint32_t beside = c.blends ? kDesktop : 0xFFFFFF;
            EXPECT_TRUE(eventually([&] {
                return desk.pixel(c.left + 40, 130) == 0x2050E0 &&
                       desk.pixel(c.left + 150, 170) == beside &&
                       desk.pixel(c.left + 5, 105) == beside;
            })) << std::hex
                << desk.pixel(c.left + 40, 130) << " " << desk.pixel(c.left + 150, 170);
        }
        const auto shots = std::filesystem::path(ZV_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(shots);
        const auto shot = test::run_command(x.env_prefix() + "import -window root " +
                                            test::quote(shots / "bar-transparency.png"));
        EXPECT_EQ(shot.status, 0) << shot.out;
    });
    shell.reset();
    compositor.reset();
}

// The X window's size and the size limits it gives the window manager (WM_NORMAL_HINTS), as
// "WxH min WxH max WxH" with "-" for a limit it does not give.
std::string x_size_and_limits(const std::string& display, const std::string& title) {
    const auto found = run_process(
        {"env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible", "--name", title}, 4096);
    if (!found || found->status != 0 || found->out.empty()) return "no window";
    const std::string id = found->out.substr(0, found->out.find('\n'));
    const auto info = run_process({"env", "DISPLAY=" + display, "xwininfo", "-id", id}, 1 << 16);
    const auto hints =
        run_process({"env", "DISPLAY=" + display, "xprop", "-id", id, "WM_NORMAL_HINTS"}, 1 << 16);
    if (!info || !hints) return "no answer";
    auto field = [](const std::string& text, const std::string& key) {
        const auto at = text.find(key);
        if (at == std::string::npos) return std::string("-");
        const auto end = text.find('\n', at);
        std::string v = text.substr(at + key.size(), end - at - key.size());
        v.erase(0, v.find_first_not_of(' '));
        return v;
    };
    auto limit = [&](const std::string& key) {
        std::string v = field(hints->out, key);
        if (const auto by = v.find(" by "); by != std::string::npos) v.replace(by, 4, "x");
        return v;
    };
    return field(info->out, "Width:") + "x" + field(info->out, "Height:") + " min " +
           limit("program specified minimum size:") + " max " +
           limit("program specified maximum size:");
}

// The main window's road into the toolbar bar and back: a framed, resizable window made frameless
// and fixed takes the bar's size (and a taller one while its menu is open), with the window
// manager told it cannot be resized, and freed again it grows back to its full size and limits.
TEST(WebKitEngine, AWindowMadeFixedTakesEachSizeItIsGivenAndGrowsBackWhenFreed) {
    EngineOnXvfb e({.width = 1280, .height = 800});
    ASSERT_XVFB(e.x);
    auto& x = e.x;
    std::promise<void> painted;
    ASSERT_EQ(e.open({EmbeddedFile{"bar.html", kBarPage}}), "");
    auto& shell = e.shell;
    shell->set_invoke_handler([&](Call& call) {
        if (call.command != "painted") return false;
        painted.set_value();
        call.responder.resolve(nullptr);
        return true;
    });
    e.run([&] {
        WindowSpec spec;
        spec.label = "main";
        spec.page = "bar.html";
        spec.title = "Main window";
        spec.inner_size = {1040, 700, Units::Logical};
        spec.min_inner_size = Size{820, 560, Units::Logical};
        spec.position = Position{100, 50, Units::Physical};
        ASSERT_TRUE(shell->create_window(spec));
        ASSERT_EQ(painted.get_future().wait_for(60s), std::future_status::ready);

        struct Case {
            const char* name;
            bool fixed;
            double min_width, min_height;  // 0: no minimum
            double width, height;
            const char* x_window;  // what the X server then shows
        };
        const Case cases[] = {
            {"as built", false, 820, 560, 1040, 700, "1040x700 min 820x560 max -"},
            {"the bar", true, 0, 0, 900, 56, "900x56 min 900x56 max 900x56"},
            {"the bar with its menu open", true, 0, 0, 900, 244, "900x244 min 900x244 max 900x244"},
            {"the bar closed again", true, 0, 0, 900, 56, "900x56 min 900x56 max 900x56"},
            {"the full window again", false, 820, 560, 1040, 700, "1040x700 min 820x560 max -"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            WindowStyle style;
            style.decorations = !c.fixed;
            style.resizable = !c.fixed;
            ASSERT_TRUE(shell->set_window_style("main", style));
            std::optional<Size> min;
            if (c.min_width > 0) min = Size{c.min_width, c.min_height, Units::Logical};
            ASSERT_TRUE(shell->set_window_min_size("main", min));
            ASSERT_TRUE(shell->set_window_size("main", {c.width, c.height, Units::Logical}));
            EXPECT_TRUE(eventually([&] {
                return x_size_and_limits(x.display(), "Main window") == c.x_window;
            })) << x_size_and_limits(x.display(), "Main window");
            // What the shell answers for the window is what the X server shows.
            const std::string want(c.x_window);
            EXPECT_TRUE(eventually([&] {
                const auto info = shell->window("main");
                return info && fmt::format("{}x{}", info->inner_width, info->inner_height) ==
                                   want.substr(0, want.find(' '));
            }));
        }
    });
}

// A page that paints itself in the colour each "paint" event names and reports once that frame
// is painted.
constexpr std::string_view kPaintPage = R"(<!doctype html>
<meta charset="utf-8">
<title>paint</title>
<style>html, body { margin: 0; height: 100%; background: #ffffff; }</style>
<script type="module">
import { invoke, listen } from './bridge.js';
await listen('paint', ({ payload }) => {
  document.body.style.background = payload;
  requestAnimationFrame(() => setTimeout(() => invoke('painted', { colour: payload }), 0));
});
await invoke('painted', { colour: 'loaded' });
</script>
)";

// A window painted while hidden (the preview card's): hidden, it is on the X screen with nothing
// of it shown, clicks going to the window below; a page change made while hidden is what its show
// puts on the screen; hidden again, it shows nothing and no longer has the keyboard focus.
TEST(WebKitEngine, AWindowPaintedWhileHiddenShowsNothingAndTakesNoClicksUntilShown) {
    EngineOnXvfb e({.width = 640, .height = 480});
    ASSERT_XVFB(e.x);
    auto& x = e.x;
    test::X11Client desk(x.display());
    ASSERT_TRUE(desk.ok());
    constexpr std::uint32_t kBelow = 0x3060C0;
    const xcb_window_t below = desk.window(20, 20, 300, 200, kBelow, "Below", true);

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> painted;
    ASSERT_EQ(e.open({EmbeddedFile{"paint.html", kPaintPage}}), "");
    auto& shell = e.shell;
    shell->set_invoke_handler([&](Call& call) {
        if (call.command != "painted") return false;
        {
            std::lock_guard guard(lock);
            painted.push_back((*call.json_args())["colour"].get<std::string>());
        }
        changed.notify_all();
        call.responder.resolve(nullptr);
        return true;
    });
    e.run([&] {
        const auto wait_painted = [&](const std::string& colour) {
            std::unique_lock guard(lock);
            return changed.wait_for(guard, 60s, [&] {
                return std::find(painted.begin(), painted.end(), colour) != painted.end();
            });
        };
        WindowSpec spec =
            page_window("card", "paint.html", "Card", 200, 120, Position{60, 50, Units::Physical});
        spec.decorations = false;
        spec.focused = false;
        spec.visible = false;
        spec.painted_while_hidden = true;
        ASSERT_TRUE(shell->create_window(spec));
        ASSERT_TRUE(wait_painted("loaded")) << "the hidden page never loaded";

        const auto ours = desk.windows_with("WM_WINDOW_ROLE", "card");
        ASSERT_EQ(ours.size(), 1u);
        const xcb_window_t card = ours.front();
        const auto all_below = [&] {
            const auto px = desk.screen(60, 50, 200, 120);
            return !px.empty() &&
                   std::all_of(px.begin(), px.end(), [](std::uint32_t p) { return p == kBelow; });
        };
        // Hidden: mapped, yet the screen shows what lies below, and a click there reaches it.
        EXPECT_TRUE(desk.viewable(card));
        EXPECT_TRUE(all_below());
        ASSERT_TRUE(test::xdotool(x.display(), "mousemove 150 100 click 1"));
        EXPECT_TRUE(desk.wait_button_press(below)) << "the hidden window took the click";

        // The page changed while hidden is what the show puts on the screen.
        ASSERT_TRUE(shell->emit_to("card", "paint", "#20c040"));
        ASSERT_TRUE(wait_painted("#20c040"));
        EXPECT_TRUE(all_below());
        // The window below has the keyboard focus when the card shows.
        const auto focused = [&] {
            test::XcbReply<xcb_get_input_focus_reply_t> f(
                xcb_get_input_focus_reply(desk.conn(), xcb_get_input_focus(desk.conn()), nullptr));
            return f ? f->focus : xcb_window_t{0};
        };
        desk.focus(below);
        ASSERT_EQ(focused(), below);
        ASSERT_TRUE(shell->show_window("card"));
        EXPECT_TRUE(eventually([&] {
            return desk.pixel(70, 60) == 0x20C040 && desk.pixel(250, 160) == 0x20C040;
        })) << std::hex
            << desk.pixel(70, 60);

        // Hidden again with the keyboard focus: nothing shows, and the focus goes back to the
        // window that had it when the card showed.
        desk.focus(card);
        ASSERT_TRUE(eventually([&] { return focused() == card; }));
        ASSERT_TRUE(shell->hide_window("card"));
        EXPECT_TRUE(eventually(all_below));
        EXPECT_TRUE(eventually([&] { return focused() == below; }))
            << "the focus is on " << focused() << ", not back on the window below";
        EXPECT_TRUE(eventually([&] { return desk.viewable(card); }));
        EXPECT_TRUE(all_below());
    });
}

// A page whose load waits for a scheme answer the test holds back: its window cannot have painted
// it before the test lets the load end.
constexpr std::string_view kHeldPage = R"(<!doctype html>
<meta charset="utf-8">
<title>held</title>
<style>html, body { margin: 0; height: 100%; background: #c03020; }</style>
<body><img style="display: none" src="zv://app/zv/held" alt=""></body>
)";

// A window shown before its page has painted: it is on the X screen at once, yet nothing of it
// shows (the window below does) until its page has loaded and painted a frame; from then on every
// look at the screen finds the page. Shown again after a hide, the same. Without a compositing
// manager, then with one.
TEST(WebKitEngine, AWindowShowsOnlyOnceItsPageHasPainted) {
    constexpr std::uint32_t kBelow = 0x3060C0, kPage = 0xC03020;
    EngineOnXvfb e({.width = 640, .height = 480});
    ASSERT_XVFB(e.x);
    test::X11Client desk(e.x.display());
    ASSERT_TRUE(desk.ok());
    desk.window(20, 20, 300, 200, kBelow, "Below", true);

    std::mutex lock;
    std::condition_variable changed;
    bool held = true;
    int asked = 0;
    // Only the page's painted frame shows the window here: the wait that shows it anyway is
    // longer than the test may run, however slowly the machine brings the page up.
    e.painted_wait = std::chrono::minutes(10);
    ASSERT_EQ(e.open({EmbeddedFile{"held.html", kHeldPage}}), "");
    e.shell->set_scheme_handler([&](const SchemeRequest&) {
        std::unique_lock guard(lock);
        ++asked;
        changed.notify_all();
        changed.wait(guard, [&] { return !held; });
        return SchemeResponse::not_found();
    });
    e.before_exit = [&] {
        std::lock_guard guard(lock);
        held = false;
        changed.notify_all();
    };
    std::optional<test::Compositor> compositor;
    e.run([&] {
        const auto area = [&] { return desk.screen(60, 50, 200, 120); };
        const auto all = [](const std::vector<std::uint32_t>& px, std::uint32_t colour) {
            return !px.empty() &&
                   std::all_of(px.begin(), px.end(), [&](std::uint32_t p) { return p == colour; });
        };
        // Every look from now until the page shows finds the window below or the whole page,
        // nothing between; the page must show in the end.
        const auto page_shows_whole = [&]() -> ::testing::AssertionResult {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < end) {
                const auto px = area();
                if (all(px, kPage)) return ::testing::AssertionSuccess();
                if (!all(px, kBelow)) {
                    const auto odd = std::find_if(px.begin(), px.end(), [&](std::uint32_t p) {
                        return p != kBelow && p != kPage;
                    });
                    return ::testing::AssertionFailure()
                           << "the screen showed " << std::hex << (odd == px.end() ? 0u : *odd)
                           << " in the window's place";
                }
            }
            return ::testing::AssertionFailure() << "the page never showed";
        };
        for (const std::string label : {"plain", "blended"}) {
            SCOPED_TRACE(label);
            if (label == "blended") {
                compositor.emplace(e.x.display());
                ASSERT_TRUE(compositor->ok()) << compositor->error();
            }
            {
                std::lock_guard guard(lock);
                held = true;
            }
            WindowSpec spec = page_window(label, "held.html", "Held", 200, 120,
                                          Position{60, 50, Units::Physical});
            spec.decorations = false;
            spec.focused = false;
            const int before = asked;
            ASSERT_TRUE(e.shell->create_window(spec));
            {
                std::unique_lock guard(lock);
                ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return asked > before; }))
                    << "the page never asked for its held part";
            }
            std::vector<xcb_window_t> ours;
            ASSERT_TRUE(eventually([&] {
                ours = desk.windows_with("WM_WINDOW_ROLE", label);
                return ours.size() == 1 && desk.viewable(ours.front());
            })) << "the window was not mapped while its page loaded";
            EXPECT_TRUE(eventually([&] { return all(area(), kBelow); }));
            EXPECT_TRUE(all(area(), kBelow)) << "the window showed before its page loaded";
            {
                std::lock_guard guard(lock);
                held = false;
            }
            changed.notify_all();
            EXPECT_TRUE(page_shows_whole());

            ASSERT_TRUE(e.shell->hide_window(label));
            ASSERT_TRUE(eventually([&] { return all(area(), kBelow); }));
            ASSERT_TRUE(e.shell->show_window(label));
            EXPECT_TRUE(page_shows_whole()) << "shown again";
            ASSERT_TRUE(e.shell->destroy_window(label));
            ASSERT_TRUE(eventually([&] { return all(area(), kBelow); }));
        }
    });
}

// A page window's own pixels that the X server shows before the program has drawn them: here the
// part a window grows by while the test holds the server, so that the program cannot draw. They
// are the page's colour in the window's look, as the server fills them (as it fills what a window
// manager uncovers while it frames a window and places it), never what lay there before; with a
// compositing manager, the blending visual's pixels are opaque.
TEST(WebKitEngine, WhatTheServerShowsOfAPageWindowBeforeItIsDrawnIsItsPagesColour) {
    constexpr std::uint32_t kPage = 0xC03020;
    constexpr int kW = 200, kH = 120, kGrowth = 60;
    EngineOnXvfb e({.width = 640, .height = 480});
    ASSERT_XVFB(e.x);
    test::X11Client desk(e.x.display());
    ASSERT_TRUE(desk.ok());
    ASSERT_EQ(e.open({EmbeddedFile{"red.html", kHeldPage}}), "");
    // The held part answers at once: the page loads and paints.
    e.shell->set_scheme_handler([](const SchemeRequest&) { return SchemeResponse::not_found(); });
    const PageColour look = page_background("red.html", true);
    const std::uint32_t expected =
        (std::uint32_t{look.red} << 16) | (std::uint32_t{look.green} << 8) | look.blue;
    std::optional<test::Compositor> compositor;
    e.run([&] {
        for (const std::string label : {"plain", "blended"}) {
            SCOPED_TRACE(label);
            if (label == "blended") {
                compositor.emplace(e.x.display());
                ASSERT_TRUE(compositor->ok()) << compositor->error();
            }
            WindowSpec spec =
                page_window(label, "red.html", "Red", kW, kH, Position{60, 50, Units::Physical});
            spec.theme = "dark";
            spec.focused = false;
            ASSERT_TRUE(e.shell->create_window(spec));
            std::vector<xcb_window_t> ours;
            ASSERT_TRUE(eventually([&] {
                ours = desk.windows_with("WM_WINDOW_ROLE", label);
                return ours.size() == 1 && desk.viewable(ours.front());
            }));
            const xcb_window_t window = ours.front();
            // Its page painted: the program is between frames, with nothing of it pending.
            ASSERT_TRUE(eventually([&] {
                const auto px = desk.screen(60 + kW / 2, 50 + kH / 2, 1, 1);
                return !px.empty() && px.front() == kPage;
            })) << "the page never showed";

            xcb_connection_t* conn = desk.conn();
            xcb_grab_server(conn);
            const std::uint32_t width = kW + kGrowth;
            xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_WIDTH, &width);
            test::XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
                conn,
                xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, kW, 0, kGrowth, kH, ~0u),
                nullptr));
            xcb_ungrab_server(conn);
            xcb_flush(conn);
            ASSERT_TRUE(image);
            ASSERT_EQ(xcb_get_image_data_length(image.get()), kGrowth * kH * 4);
            const auto* px =
                reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
            std::size_t others = 0;
            std::uint32_t other = 0;
            for (int i = 0; i < kGrowth * kH; ++i) {
                const bool opaque = image->depth != 32 || (px[i] >> 24) == 0xFF;
                if ((px[i] & 0xFFFFFF) != expected || !opaque) {
                    if (others++ == 0) other = px[i];
                }
            }
            EXPECT_EQ(others, 0u) << "of the grown part's pixels, depth " << int(image->depth)
                                  << ", are not the page's colour " << std::hex << expected
                                  << ", as " << other;
            ASSERT_TRUE(e.shell->destroy_window(label));
            ASSERT_TRUE(
                eventually([&] { return desk.windows_with("WM_WINDOW_ROLE", label).empty(); }));
        }
    });
}

}  // namespace
}  // namespace zv::shell
