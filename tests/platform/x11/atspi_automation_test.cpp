// Element detection on a real X desktop: another program's GTK window (two buttons, a list of
// three rows, a text field) on a private Xvfb, a private session bus and the accessibility bus
// that at-spi-bus-launcher starts on it. The element worker answers a point over each widget
// with that widget's rectangle, as GTK itself places it; a desktop without the accessibility
// bus answers every request without an element.

#include "platform/linux/atspi_automation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/clock.h"
#include "platform/x11/backend.h"
#include "platform/x11/connection.h"
#include "platform/x11/windows.h"
#include "tests/support/a11y_desktop.h"
#include "tests/support/session_bus.h"
#include "tests/support/xvfb.h"
#include "zv-desktop/uia.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;
using desktop::ElementResultState;

core::Rect as_rect(const test::WidgetRect& r) { return core::Rect{r[0], r[1], r[2], r[3]}; }

// The process's environment names the test's buses only while the test runs.
class BusEnvironment {
public:
    explicit BusEnvironment(const std::string& session) {
        save("DBUS_SESSION_BUS_ADDRESS");
        save("AT_SPI_BUS_ADDRESS");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }
    ~BusEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The test window's X window: the top-level window of its process.
std::optional<WindowId> window_of(X11Windows& windows, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const WindowId w : windows.top_level())
            if (windows.attributes(w).pid == static_cast<std::uint32_t>(pid)) return w;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// One request through the worker, as the overlay makes it; the answer it posts.
std::optional<desktop::ElementAnswer> ask_worker(Automation& automation,
                                                 linux_os::LinuxClock& clock, WindowId window,
                                                 core::Point point) {
    auto queue = clock.make_queue();
    const WindowId overlay{0x7777};
    auto query = desktop::start_uia_worker(automation, clock, *queue, overlay);
    desktop::request_element(*query, window, point.x, point.y);
    std::optional<desktop::ElementAnswer> answer;
    // A generous bound for a loaded machine; the worker answers long before.
    if (const auto e = queue->wait(clock.now() + 60s)) {
        EXPECT_EQ(e->code, desktop::kElementResultMessage);
        EXPECT_EQ(e->window, overlay);
        answer = query->take_result();
    }
    desktop::stop_element_worker(*query);
    query->wait_ended();
    return answer;
}

// The desktop of the element tests: a private Xvfb and session bus, the accessibility bus on
// them, another program's GTK window at (60, 40) (over its dialog when asked) registered there,
// and the element detection over an X connection of the test's own.
class AtspiDesktop {
public:
    // Brings it all up; a fatal failure says what did not come.
    void start(bool dialog) {
        ASSERT_XVFB(x);
        ASSERT_SESSION_BUS(bus);
        a11y = std::make_unique<test::AccessibilityBus>(bus.address(), x.display());
        ASSERT_TRUE(a11y->ok()) << a11y->error();
        env = std::make_unique<BusEnvironment>(bus.address());
        app = std::make_unique<test::AccessibleWindow>(bus.address(), x.display(), 60, 40, dialog);
        ASSERT_TRUE(app->ok()) << app->error();
        ASSERT_TRUE(a11y->wait_applications(1)) << "the window never registered on the bus";
        auto opened = X11Connection::open(x.display());
        ASSERT_TRUE(opened) << core::format_core_error(opened.error());
        conn = std::move(*opened);
        windows = std::make_unique<X11Windows>(*conn);
        automation =
            std::make_unique<linux_os::AtspiAutomation>(*windows, accessibility_options(*conn));
        ASSERT_TRUE(automation->available());
    }

    // What the checks use, once started.
    struct Parts {
        test::AccessibleWindow& app;
        X11Windows& windows;
        linux_os::LinuxClock& clock;
        linux_os::AtspiAutomation& automation;
    };
    Parts parts() { return {*app, *windows, clock, *automation}; }

    test::Xvfb x{{.width = 1024, .height = 768}};
    test::SessionBus bus;
    std::unique_ptr<test::AccessibilityBus> a11y;
    std::unique_ptr<BusEnvironment> env;
    std::unique_ptr<test::AccessibleWindow> app;
    std::unique_ptr<X11Connection> conn;
    std::unique_ptr<X11Windows> windows;
    linux_os::LinuxClock clock;
    std::unique_ptr<linux_os::AtspiAutomation> automation;
};

TEST(AtspiAutomation, EachWidgetAnswersWithItsRectangle) {
    AtspiDesktop d;
    ASSERT_NO_FATAL_FAILURE(d.start(false));
    auto [app, windows, clock, automation] = d.parts();
    EXPECT_EQ(automation.bus_address(), d.a11y->address());
    const auto window = window_of(windows, app.pid());
    ASSERT_TRUE(window);

    // The window's own element is the frame over it; it never answers itself.
    const auto frame = automation.element_for_window(*window);
    ASSERT_TRUE(frame);
    EXPECT_EQ(automation.bounds(*frame), to_edges(as_rect(app.rect("window"))));

    struct Case {
        const char* name;
        const char* widget;
        int dx, dy;  // the point, from the widget's top-left corner
    };
    const Case kCases[] = {
        // Away from the buttons' labels, which GTK does not list as elements of their own.
        {"a button", "save", 6, 6},
        {"the other button", "cancel", 170, 55},
        // A row's text covers all of it but its padding.
        {"a row's text", "row2-text", 30, 20},
        {"a row, on its padding", "row3", 1, 1},
        {"the list below its rows", "list", 200, 146},
        {"the text field", "entry", 100, 20},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const core::Rect expected = as_rect(app.rect(c.widget));
        ASSERT_GT(expected.w, 0) << "the window did not report " << c.widget;
        const core::Point p{expected.x + c.dx, expected.y + c.dy};
        EXPECT_EQ(desktop::find_element_at(automation, clock, *window, p), expected);
        const auto answer = ask_worker(automation, clock, *window, p);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, ElementResultState::Found);
        EXPECT_EQ(answer->window, *window);
        EXPECT_EQ(answer->rect, expected);
    }

    // Outside every widget, on the window's border, only the window itself holds the point:
    // whatever answers lies over the point and is no widget.
    const core::Rect whole = as_rect(app.rect("window"));
    const core::Point border{whole.x + 3, whole.y + 3};
    if (const auto r = desktop::find_element_at(automation, clock, *window, border)) {
        EXPECT_TRUE(r->contains(border));
        for (const auto& [name, rect] : app.rects()) {
            if (name != "window") {
                EXPECT_NE(*r, as_rect(rect)) << name;
            }
        }
    }
    // A window of no registered program has no element.
    EXPECT_FALSE(automation.element_for_window(WindowId{d.conn->root()}));
}

// A dialog over its program's main window overlaps that window's frame as much as its own: the
// dialog's element is its own frame, and its button answers with the button's rectangle.
TEST(AtspiAutomation, ADialogOverItsMainWindowAnswersWithItsOwnElements) {
    AtspiDesktop d;
    ASSERT_NO_FATAL_FAILURE(d.start(true));
    auto [app, windows, clock, automation] = d.parts();
    const core::Rect dialog_rect = as_rect(app.rect("dialog"));
    ASSERT_GT(dialog_rect.w, 0) << "the program did not report its dialog";
    std::optional<WindowId> dialog;
    for (const WindowId w : windows.top_level()) {
        if (windows.attributes(w).pid == static_cast<std::uint32_t>(app.pid()) &&
            windows.window_rect(w) == to_edges(dialog_rect))
            dialog = w;
    }
    ASSERT_TRUE(dialog) << "no window of the program lies where its dialog is";

    const auto frame = automation.element_for_window(*dialog);
    ASSERT_TRUE(frame);
    EXPECT_EQ(automation.bounds(*frame), to_edges(dialog_rect));
    const core::Rect ok = as_rect(app.rect("ok"));
    const core::Point p{ok.x + 10, ok.y + 10};
    EXPECT_EQ(desktop::find_element_at(automation, clock, *dialog, p), ok);
}

TEST(AtspiAutomation, WithoutTheAccessibilityBusEveryRequestIsAnsweredWithoutAnElement) {
    test::Xvfb x({.width = 800, .height = 600});
    ASSERT_XVFB(x);
    // A session bus on which no accessibility bus launcher can be started.
    test::SessionBus bus;
    ASSERT_SESSION_BUS(bus);
    auto conn = X11Connection::open(x.display());
    ASSERT_TRUE(conn) << core::format_core_error(conn.error());
    X11Windows windows(**conn);
    linux_os::LinuxClock clock;
    for (const std::string& session : {bus.address(), std::string("unix:path=/nonexistent/bus")}) {
        SCOPED_TRACE(session);
        BusEnvironment env(session);
        linux_os::AtspiAutomation automation(windows, accessibility_options(**conn));
        EXPECT_FALSE(automation.available());
        EXPECT_FALSE(automation.element_for_window(WindowId{(*conn)->root()}));
        const auto answer = ask_worker(automation, clock, WindowId{(*conn)->root()}, {10, 10});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, ElementResultState::NotFound);
    }
}

}  // namespace
}  // namespace zv::platform::x11
