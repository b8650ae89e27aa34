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
    // 1600 would not fit: the work area's 1400 less the frame's 48 logical pixels.
    EXPECT_EQ(w->inner_height, 1304);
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

// A new window never opens larger than its monitor's work area with the frame around it, and
// its frame starts inside the work area; its minimum shrinks with it.
TEST(WindowRegistry, ANewWindowFitsTheWorkAreaWithItsFrame) {
    struct Case {
        const char* what;
        MonitorInfo monitor;
        Size size, min;
        bool decorations;
        std::int32_t width, height, min_width, min_height, x, y;
    };
    const MonitorInfo laptop{"laptop", {0, 0, 1366, 768}, {0, 0, 1366, 736}, 1.0, true};
    const MonitorInfo hidpi{"hidpi", {0, 0, 2560, 1600}, {0, 40, 2560, 1560}, 2.0, true};
    const MonitorInfo tiny{"tiny", {0, 0, 800, 600}, {100, 0, 700, 600}, 1.0, true};
    // clang-format off
    const Case cases[] = {
        {"main window on a laptop", laptop, {1040, 700}, {820, 560}, true, 1040, 688, 820, 560, 163, 0},
        {"taller than the work area", laptop, {1180, 800}, {760, 520}, true, 1180, 688, 760, 520, 93, 0},
        {"small stays centred", laptop, {800, 600}, {400, 300}, true, 800, 600, 400, 300, 283, 68},
        {"scaled monitor", hidpi, {1180, 800}, {760, 520}, true, 2360, 1464, 1520, 1040, 100, 40},
        {"minimum past the screen", tiny, {1180, 800}, {760, 520}, true, 684, 552, 684, 520, 100, 0},
        {"frameless takes the area", tiny, {1180, 800}, {100, 100}, false, 700, 600, 100, 100, 100, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowRegistry windows({c.monitor});
        WindowSpec spec;
        spec.label = "w";
        spec.inner_size = c.size;
        spec.min_inner_size = c.min;
        spec.decorations = c.decorations;
        const auto w = windows.create(spec);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->inner_width, c.width);
        EXPECT_EQ(w->inner_height, c.height);
        EXPECT_EQ(w->min_inner_width, c.min_width);
        EXPECT_EQ(w->min_inner_height, c.min_height);
        EXPECT_EQ(w->position, (core::Point{c.x, c.y}));
        const auto& work = c.monitor.work_area;
        const std::int32_t frame_w = c.decorations ? std::int32_t(16 * c.monitor.scale) : 0;
        const std::int32_t frame_h = c.decorations ? std::int32_t(48 * c.monitor.scale) : 0;
        EXPECT_GE(w->position.x, work.left());
        EXPECT_GE(w->position.y, work.top());
        EXPECT_LE(w->position.x + w->inner_width + frame_w, work.left() + work.w);
        EXPECT_LE(w->position.y + w->inner_height + frame_h, work.top() + work.h);
    }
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
