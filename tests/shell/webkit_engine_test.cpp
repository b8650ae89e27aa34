// The window engine on a real X server (Xvfb, started here on a free display): a page of the zv
// scheme, with the pages' own content security policy and the real web/bridge.js, calls commands
// (JSON and raw bytes), fetches a scheme route and receives an event through the view's message
// handler; window operations reach the X window.

#include "shell/webkit_engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "shell/process.h"
#include "shell/shell.h"

namespace zv::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An X server of our own: Xvfb picks a free display number and writes it to a pipe.
class Xvfb {
public:
    ~Xvfb() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    std::string start() {
        const auto xvfb = find_executable("Xvfb");
        if (!xvfb) return "Xvfb is needed (Debian package xvfb, see scripts/apt-packages.txt)";
        int fds[2];
        if (::pipe(fds) != 0) return "no pipe";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::dup2(null, STDOUT_FILENO);
            const std::string fd = std::to_string(fds[1]);
            ::execl(xvfb->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) return "Xvfb did not start";
        m_display = ":" + number;
        return "";
    }

    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    Xvfb x;
    const std::string failure = x.start();
    ASSERT_EQ(failure, "");
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    static const std::string bridge = read_text(ZV_WEB_DIR "/bridge.js");
    ASSERT_FALSE(bridge.empty());

    // The window engine runs on this, the process's main thread, as in the program; the checks
    // run beside it.
    std::promise<json> report;
    std::promise<json> got;
    std::promise<std::string> raw_header;
    ShellOptions options;
    options.pages = {EmbeddedFile{"bridge.js", bridge}, EmbeddedFile{"probe.html", kProbePage},
                     EmbeddedFile{"probe.js", kProbeScript}};
    options.serve_http = false;
    auto built = Shell::create(std::move(options));
    ASSERT_TRUE(built && (*built)->native_windows())
        << "the window engine did not open on " << x.display() << ": "
        << window_engine_description();
    std::shared_ptr<Shell> shell = *built;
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
    shell->set_run_event_handler([](RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested && !event.code) event.prevent_exit = true;
    });

    std::thread checks([&] {
        struct EndTheLoop {
            Shell& shell;
            ~EndTheLoop() { shell.exit(0); }
        } end{*shell};

        WindowSpec spec;
        spec.label = "probe";
        spec.page = "probe.html";
        spec.title = "Probe window";
        spec.inner_size = {640, 480, Units::Physical};
        spec.position = Position{30, 40, Units::Physical};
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
        ASSERT_TRUE(shell->hide_window("probe"));
        EXPECT_TRUE(
            eventually([&] { return visible_geometry(x.display(), "Renamed probe").empty(); }));
    });
    shell->run();
    checks.join();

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
    shell.reset();
    ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace zv::shell
