// A window whose web process ends, on a real X server (Xvfb, started here): killed as a crash
// kills it, the page is loaded again and answers; ended again before its new page has loaded, it
// is left as it is instead of being started over and over. Both are logged with their reason.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "shell/webkit_engine.h"
#include "tests/shell/engine_on_xvfb.h"
#include "tests/support/test_support.h"
#include "zv-core/logger.h"

namespace zv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The web processes below this process (the sandbox puts its own processes between).
std::vector<pid_t> web_processes() {
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> web;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
        if (stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
            web.push_back(pid);
        }
    }
    std::vector<pid_t> mine;
    for (pid_t pid : web) {
        for (pid_t up = pid; up > 1 && parent.contains(up); up = parent[up]) {
            if (parent[up] == ::getpid()) {
                mine.push_back(pid);
                break;
            }
        }
    }
    return mine;
}

// The view of the window with that label; main thread.
WebKitWebView* view_of(const std::string& label) {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        const char* role = gtk_window_get_role(GTK_WINDOW(w->data));
        if (role && label == role) found = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)));
    }
    g_list_free(windows);
    return found;
}

constexpr std::string_view kPage = R"(<!doctype html>
<meta charset="utf-8">
<title>crashing</title>
<script type="module" src="page.js"></script>
<body>page</body>
)";

// Every load of the page says so once its bridge listens.
constexpr std::string_view kPageScript = R"(
import { invoke, listen } from './bridge.js';
await listen('nothing', () => {});
await invoke('loaded', {});
)";

TEST(WebKitProcessEnd, AnEndedPageIsLoadedAgainOncePerEndingAndNotOverAndOver) {
    test_engine::EngineOnXvfb e;
    ASSERT_XVFB(e.x);
    test::ScratchDir logs;
    core::init_logger(logs.path());

    std::mutex lock;
    std::condition_variable changed;
    int loads = 0;
    const auto wait_loads = [&](int n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 60s, [&] { return loads >= n; });
    };
    ASSERT_EQ(e.open({EmbeddedFile{"page.html", kPage}, EmbeddedFile{"page.js", kPageScript}}), "");
    auto& shell = e.shell;
    shell->set_invoke_handler([&](Call& call) {
        if (call.command != "loaded") return false;
        {
            std::lock_guard guard(lock);
            ++loads;
        }
        changed.notify_all();
        call.responder.resolve(nullptr);
        return true;
    });

    e.run([&] {
        // Runs `task` on the main thread and waits for it.
        const auto on_main = [&](std::function<void()> task) {
            std::promise<void> done;
            ASSERT_TRUE(shell->run_on_main([&] {
                task();
                done.set_value();
            }));
            ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
        };

        const WindowSpec spec =
            test_engine::page_window("crashing", "page.html", "Crashing window", 320, 240);
        ASSERT_TRUE(shell->create_window(spec));
        ASSERT_TRUE(wait_loads(1)) << "the page never loaded";
        EXPECT_EQ(shell->page_end("crashing").times, 0u);

        // Killed, as a crash ends it: the page comes back and talks again.
        const auto killed = web_processes();
        ASSERT_FALSE(killed.empty()) << "no web process below this process";
        for (pid_t pid : killed) ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(wait_loads(2)) << "the page was not loaded again after its process was killed";
        EXPECT_EQ(shell->page_end("crashing").times, 1u);
        EXPECT_EQ(shell->page_end("crashing").reason, "it crashed");
        EXPECT_EQ(shell->event_listeners("crashing"), 1u);

        // Ended once more while the page loads again: left, and said so.
        bool loading_after = true;
        on_main([&] {
            WebKitWebView* view = view_of("crashing");
            ASSERT_NE(view, nullptr);
            webkit_web_view_terminate_web_process(view);
            ASSERT_TRUE(webkit_web_view_is_loading(view));
            webkit_web_view_terminate_web_process(view);
            loading_after = webkit_web_view_is_loading(view);
        });
        EXPECT_FALSE(loading_after);
        EXPECT_EQ(shell->page_end("crashing").times, 3u);
        EXPECT_EQ(shell->page_end("crashing").reason, "ended by us");
        EXPECT_EQ(shell->page_end("elsewhere").times, 0u);

        core::log_flush();
        const std::string log = read_text(logs.path() / "zarvelle.log");
        EXPECT_NE(log.find("window `crashing`: its web process ended (it crashed); its page is "
                           "loaded again"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("window `crashing`: its web process ended (ended by us); its page is "
                           "loaded again"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("window `crashing`: its web process ended again (ended by us) before "
                           "its page loaded; the page is not loaded again"),
                  std::string::npos)
            << log;
    });
}

}  // namespace
}  // namespace zv::shell
