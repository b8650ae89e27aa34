#pragma once
// The window engine on a private Xvfb, as its tests run it: the shell with pages (the real
// web/bridge.js among them) and no HTTP server, its loop on this, the process's main thread, and
// the test's checks on a thread beside it. The loop ends when the checks return.
//
//     EngineOnXvfb e({.width = 640, .height = 480});
//     ASSERT_XVFB(e.x);
//     ASSERT_EQ(e.open({EmbeddedFile{"page.html", kPage}}), "");
//     e.shell->set_invoke_handler(...);
//     e.run([&] { ...checks... });

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "shell/webkit_engine.h"
#include "tests/support/xvfb.h"

namespace zv::shell::test_engine {

// The page bridge module the pages import, as the program embeds it.
inline const std::string& bridge_module() {
    static const std::string text = [] {
        std::ifstream in(std::string(ZV_WEB_DIR) + "/bridge.js");
        std::stringstream read;
        read << in.rdbuf();
        return read.str();
    }();
    return text;
}

// A page window of the tests: `label` showing `page` under `title`, its inner size `width` x
// `height` physical pixels, at `at` where given (centred on the work area otherwise).
inline WindowSpec page_window(std::string label, std::string page, std::string title, int width,
                              int height, std::optional<Position> at = std::nullopt) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.page = std::move(page);
    spec.title = std::move(title);
    spec.inner_size = {double(width), double(height), Units::Physical};
    spec.position = at;
    return spec;
}

struct EngineOnXvfb {
    test::Xvfb x;
    std::shared_ptr<Shell> shell;
    // Runs on the checks' thread once they are done, before the loop is told to end.
    std::function<void()> before_exit;
    // How long a window waits for its page's painted frame before it shows anyway.
    std::chrono::milliseconds painted_wait{5000};

    explicit EngineOnXvfb(test::XvfbOptions screen = {}) : x(screen) {
        if (!x.ok()) return;
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    }
    ~EngineOnXvfb() {
        shell.reset();
        ::unsetenv("DISPLAY");
    }

    // Builds the shell serving `pages` and "bridge.js"; why the window engine did not open, or
    // empty. The loop does not end when its last window closes, only when the checks are done.
    std::string open(std::vector<EmbeddedFile> pages) {
        if (bridge_module().empty()) return "web/bridge.js was not read";
        ShellOptions options;
        options.pages = std::move(pages);
        options.pages.push_back(EmbeddedFile{"bridge.js", bridge_module()});
        options.serve_http = false;
        options.painted_wait = painted_wait;
        auto built = Shell::create(std::move(options));
        if (!built || !(*built)->native_windows()) {
            return "the window engine did not open on " + x.display() + ": " +
                   window_engine_description();
        }
        shell = *built;
        shell->set_run_event_handler([](RunEvent& event) {
            if (event.kind == RunEvent::Kind::ExitRequested && !event.code)
                event.prevent_exit = true;
        });
        return {};
    }

    // Runs the loop here and `checks` beside it; once they return (also by a failed assertion),
    // `before_exit` runs and the loop is told to end.
    void run(const std::function<void()>& checks) {
        std::thread beside([&] {
            struct EndTheLoop {
                Shell& shell;
                const std::function<void()>& before_exit;
                ~EndTheLoop() {
                    if (before_exit) before_exit();
                    shell.exit(0);
                }
            } end{*shell, before_exit};
            checks();
        });
        shell->run();
        beside.join();
    }
};

}  // namespace zv::shell::test_engine
