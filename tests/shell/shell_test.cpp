// The shell's main-thread loop, exit requests, window life cycle, tray events and managed state.

#include "shell/shell.h"

#include <gtest/gtest.h>

#include <thread>

namespace zv::shell {
namespace {

// A shell without a display whose windows go to a recording host. The test keeps its own pointer
// to that host, so it can ask which pages were opened and closed, even after the loop has ended.
struct Fixture {
    std::shared_ptr<RecordingPageHost> host = std::make_shared<RecordingPageHost>();
    std::shared_ptr<Shell> shell;

    Fixture() {
        ShellOptions options;
        options.display = false;
        options.page_host = host;
        options.dialogs = std::make_shared<ScriptedDialogs>();
        auto created = Shell::create(std::move(options));
        EXPECT_TRUE(created);
        shell = *created;
    }
};

WindowSpec spec(std::string label, std::string page = "index.html", bool visible = true) {
    WindowSpec s;
    s.label = std::move(label);
    s.page = std::move(page);
    s.visible = visible;
    return s;
}

// The poster is joined before run() starts, so both tasks are already waiting and must run in the
// order they were posted. The second one ends the loop with code 3, which run() returns.
TEST(ShellLoop, RunsTasksInOrderOnItsThreadUntilExit) {
    Fixture f;
    std::vector<int> order;
    std::thread::id ran_on;
    std::thread poster([&] {
        f.shell->run_on_main([&] { order.push_back(1); });
        f.shell->run_on_main([&] {
            order.push_back(2);
            ran_on = std::this_thread::get_id();
            EXPECT_TRUE(f.shell->on_main_thread());
            f.shell->exit(3);
        });
    });
    poster.join();
    // The main thread is whichever thread calls run(), so even this one does not count until then.
    EXPECT_FALSE(f.shell->on_main_thread());  // not before the loop runs
    EXPECT_EQ(f.shell->run(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // A false result tells the caller that the task was not taken and will not run.
    EXPECT_FALSE(f.shell->run_on_main([] {}));  // the loop has ended
}

// The first close is refused by the handler, the second goes through. With no window left the
// shell asks to exit without a code, the handler refuses that and calls exit(0), and this raises a
// second request with code 0, which is let through.
TEST(ShellLoop, LastWindowClosedAsksToExitWithoutCode) {
    Fixture f;
    std::vector<std::string> seen;
    bool keep_open = true;
    f.shell->set_window_event_handler([&](const std::string& label, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested) {
            seen.push_back("close " + label);
            event.prevent_close = keep_open;
        } else if (event.kind == WindowEvent::Kind::Destroyed) {
            seen.push_back("destroyed " + label);
        }
    });
    f.shell->set_run_event_handler([&](RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) {
            seen.push_back(event.code ? "exit " + std::to_string(*event.code) : "exit none");
            // Only a request without a code is held back. Refusing the coded one too would make
            // exit(0) ask again and never end the loop.
            if (!event.code) {
                event.prevent_exit = true;  // staying in the notification area
                f.shell->exit(0);
            }
        } else {
            seen.push_back("ended " + std::to_string(event.code.value_or(-1)));
        }
    });
    ASSERT_TRUE(f.shell->create_window(spec("main")));
    // True although the handler keeps the window: the result says that the label was found, not
    // that the window closed.
    ASSERT_TRUE(f.shell->close_window("main"));
    f.shell->run_on_main([&] {
        EXPECT_TRUE(f.shell->window("main"));  // the handler kept it
        keep_open = false;
        EXPECT_TRUE(f.shell->close_window("main"));
    });
    EXPECT_EQ(f.shell->run(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"close main", "close main", "destroyed main",
                                              "exit none", "exit 0", "ended 0"}));
    EXPECT_FALSE(f.shell->window("main"));
    // The host hears of one close only; the refused attempt never reached it.
    ASSERT_EQ(f.host->closed(), (std::vector<std::string>{"main"}));
}

// Creating a window and showing it are separate steps: a hidden window has its label from the
// start, but the host opens its page only at the first show. Showing it again succeeds without
// opening a second page.
TEST(ShellWindows, ShownPagesAndLabels) {
    Fixture f;
    ASSERT_TRUE(f.shell->create_window(spec("main", "index.html#history")));
    EXPECT_FALSE(f.shell->create_window(spec("main")));  // one window per label
    EXPECT_FALSE(f.shell->create_window(spec("")));
    ASSERT_TRUE(f.shell->create_window(spec("preview", "preview.html?id=3", false)));
    ASSERT_EQ(f.host->opened().size(), 1u);  // a hidden window is not shown yet
    EXPECT_EQ(f.host->opened()[0].label, "main");
    ASSERT_TRUE(f.shell->show_window("preview"));
    ASSERT_TRUE(f.shell->show_window("preview"));
    ASSERT_EQ(f.host->opened().size(), 2u);
    EXPECT_EQ(f.host->opened()[1].page, "preview.html?id=3");
    EXPECT_EQ(f.shell->window_labels(), (std::vector<std::string>{"main", "preview"}));
    // The spec set no title, so this is the default.
    EXPECT_EQ(f.shell->window("main")->title, "Zarvelle");
    EXPECT_FALSE(f.shell->close_window("nobody"));
    EXPECT_FALSE(f.shell->eval("nobody", "1"));
    EXPECT_FALSE(f.shell->set_window_title("nobody", "x"));
}

// The values follow the "#", a part of an address that browsers do not send to the server. Each is
// percent-encoded, so the "&" in the label "a&b" becomes "%26" and cannot start a new field. A
// page without a leading slash gets one, and "/x.html" keeps its single one.
TEST(ShellWindows, EntryAddressCarriesLabelSecretAndPage) {
    Fixture f;
    const std::string address = f.shell->entry_address("main", "index.html#history");
    EXPECT_EQ(address, f.shell->origin() + "/session#label=main&secret=" + f.shell->secret() +
                           "&to=%2Findex.html%23history");
    EXPECT_EQ(f.shell->origin(), "http://127.0.0.1:" + std::to_string(f.shell->port()));
    EXPECT_EQ(f.shell->entry_address("a&b", "/x.html?q=1&r=2"),
              f.shell->origin() + "/session#label=a%26b&secret=" + f.shell->secret() +
                  "&to=%2Fx.html%3Fq%3D1%26r%3D2");
}

TEST(ShellTray, MenuAndIconEventsReachTheirHandlersOnTheMainThread) {
    Fixture f;
    std::vector<std::string> seen;
    TrayIconSpec tray;
    tray.id = "zv-tray";
    tray.tooltip = "Zarvelle";
    tray.menu.items = {MenuItem::item("region", "Capture region\tPrintScreen"),
                       MenuItem::separator(), MenuItem::check("top", "Always on top", true)};
    // Both handlers check the thread, because the events below are delivered from another one.
    ASSERT_TRUE(f.shell->create_tray(
        tray,
        [&](const std::string& id, const TrayIconEvent& e) {
            EXPECT_TRUE(f.shell->on_main_thread());
            seen.push_back(id + (e.kind == TrayIconEvent::Kind::Click ? " click" : " other"));
        },
        [&](const std::string& id, const TrayMenuEvent& e) {
            EXPECT_TRUE(f.shell->on_main_thread());
            seen.push_back(id + " " + e.id);
        }));
    // The id is taken, so the second tray is refused and the first keeps its handlers, as the
    // events below show.
    EXPECT_FALSE(f.shell->create_tray(tray, {}, {}));
    EXPECT_TRUE(f.shell->trays().set_tooltip("zv-tray", "Zarvelle 2"));
    EXPECT_FALSE(f.shell->trays().set_tooltip("other", "x"));
    // A new menu replaces the old one whole; nothing of the three earlier items stays.
    Menu smaller;
    smaller.items = {MenuItem::item("exit", "Exit")};
    EXPECT_TRUE(f.shell->trays().set_menu("zv-tray", smaller));
    EXPECT_EQ(f.shell->trays().get("zv-tray")->menu, smaller);
    EXPECT_EQ(f.shell->trays().get("zv-tray")->tooltip, "Zarvelle 2");

    // All deliveries are queued before the loop runs, and exit comes last, so both known events
    // are handled before the end. The event for an unknown tray is dropped without reaching any
    // handler.
    std::thread desktop([&] {
        f.shell->deliver_tray_icon_event("zv-tray", {TrayIconEvent::Kind::Click});
        f.shell->deliver_tray_menu_event("zv-tray", {"exit"});
        f.shell->deliver_tray_menu_event("unknown", {"exit"});
        f.shell->exit(0);
    });
    desktop.join();
    EXPECT_EQ(f.shell->run(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"zv-tray click", "zv-tray exit"}));
    EXPECT_FALSE(f.shell->trays().exists("zv-tray"));  // gone with the loop
}

// The type itself is the key. A second Counter is refused and the first stays in place, while an
// int has a slot of its own. Asking for a type that was never stored gives null.
TEST(ShellState, OneObjectPerType) {
    Fixture f;
    struct Counter {
        int n = 0;
    };
    EXPECT_EQ(f.shell->try_state<Counter>(), nullptr);
    auto first = std::make_shared<Counter>(Counter{1});
    EXPECT_TRUE(f.shell->manage(first));
    EXPECT_FALSE(f.shell->manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(f.shell->try_state<Counter>()->n, 1);
    EXPECT_TRUE(f.shell->manage(std::make_shared<int>(7)));
    EXPECT_EQ(*f.shell->try_state<int>(), 7);
}

}  // namespace
}  // namespace zv::shell
