// The window registry keeps physical pixels, scales logical requests by the window's monitor and
// knows which monitor a window is on.

#include "shell/windows.h"

#include <gtest/gtest.h>

namespace zv::shell {
namespace {

std::vector<MonitorInfo> two_monitors() {
    return {
        {"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
        {"right", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2.0, false},
    };
}

TEST(WindowRegistry, PlacesAndScalesByMonitor) {
    WindowRegistry windows(two_monitors());
    WindowSpec main;
    main.label = "main";
    main.inner_size = {800, 600};
    auto w = windows.create(main);
    ASSERT_TRUE(w);
    // Centred on the primary monitor's work area.
    EXPECT_EQ(w->position, (core::Point{560, 220}));
    EXPECT_EQ(w->monitor, 0u);
    EXPECT_EQ(w->scale, 1.0);

    WindowSpec editor;
    editor.label = "editor";
    editor.monitor = 1;
    editor.inner_size = {1180, 800};
    editor.min_inner_size = Size{760, 520};
    w = windows.create(editor);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->monitor, 1u);
    EXPECT_EQ(w->scale, 2.0);
    EXPECT_EQ(w->inner_width, 2360);
    EXPECT_EQ(w->inner_height, 1600);
    EXPECT_EQ(w->min_inner_width, 1520);

    // Smaller than the minimum is held at the minimum; physical requests are taken as they are.
    w = windows.set_inner_size("editor", {100, 100});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->inner_width, 1520);
    EXPECT_EQ(w->inner_height, 1040);
    w = windows.set_inner_size("editor", {3000, 1500, Units::Physical});
    EXPECT_EQ(w->inner_width, 3000);

    // Moving the window onto the other monitor changes its monitor and scale.
    w = windows.set_position("editor", {10, 10, Units::Physical});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->monitor, 0u);
    EXPECT_EQ(windows.current_monitor("editor")->name, "left");
    w = windows.set_position("main", {1600, 100});  // logical on its monitor (scale 1)
    EXPECT_EQ(w->position, (core::Point{1600, 100}));
    EXPECT_EQ(w->monitor, 1u);  // its centre is now on the right monitor
}

TEST(WindowRegistry, FocusVisibilityAndErrors) {
    WindowRegistry windows;
    for (const char* label : {"main", "preview"}) {
        WindowSpec s;
        s.label = label;
        ASSERT_TRUE(windows.create(s));
    }
    EXPECT_FALSE(windows.get("main")->focused);  // the newest visible window has the focus
    EXPECT_TRUE(windows.get("preview")->focused);
    ASSERT_TRUE(windows.set_focused("main"));
    EXPECT_TRUE(windows.get("main")->focused);
    EXPECT_FALSE(windows.get("preview")->focused);
    ASSERT_TRUE(windows.set_minimized("main", true));
    EXPECT_FALSE(windows.get("main")->focused);
    ASSERT_TRUE(windows.set_visible("preview", false));
    EXPECT_FALSE(windows.get("preview")->visible);
    EXPECT_EQ(windows.labels(), (std::vector<std::string>{"main", "preview"}));
    EXPECT_TRUE(windows.remove("main"));
    EXPECT_FALSE(windows.remove("main"));
    EXPECT_FALSE(windows.set_title("main", "x"));
    EXPECT_FALSE(windows.current_monitor("main"));
    EXPECT_EQ(windows.size(), 1u);
}

}  // namespace
}  // namespace zv::shell
