// The program on an X server of two RandR monitors of their own DPIs (xrandr --setmonitor), one
// layout after another in one session: 96 and 96, 96 and 192, 144 and 96, 120 and 168 DPI, the
// second monitor upright, and offset down. For each, a capture of either monitor is the screen's
// pixels of that monitor, the all-monitors capture those of the monitors' rectangle, a drag
// across both saves exactly the screen's pixels there, and the overlay's magnifier is drawn at
// the DPI of the monitor under the pointer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11::monitors_road {
namespace {

namespace fs = std::filesystem;
using core::Rect;

constexpr int kScreenW = 1680;
constexpr int kScreenH = 840;

struct Monitor {
    Rect rect;
    int millimetres;  // its width; the DPI is rect.w * 25.4 / millimetres, rounded
    int dpi;
};

struct MonitorRow {
    const char* name;
    Monitor first, second;
    Rect all;                        // the monitors' rectangle
    int from_x, from_y, to_x, to_y;  // a drag from the first monitor onto the second
};

// clang-format off
const MonitorRow kMonitorRows[] = {
    {"96 and 96 DPI", {{0, 0, 840, 420}, 222, 96}, {{840, 0, 840, 420}, 222, 96},
     {0, 0, 1680, 420}, 700, 100, 1000, 300},
    {"96 and 192 DPI", {{0, 0, 840, 420}, 222, 96}, {{840, 0, 840, 420}, 111, 192},
     {0, 0, 1680, 420}, 600, 50, 1200, 380},
    {"144 and 96 DPI", {{0, 0, 840, 420}, 148, 144}, {{840, 0, 840, 420}, 222, 96},
     {0, 0, 1680, 420}, 101, 33, 1467, 290},
    {"120 and 168 DPI", {{0, 0, 840, 420}, 178, 120}, {{840, 0, 840, 420}, 127, 168},
     {0, 0, 1680, 420}, 701, 21, 1130, 400},
    {"the second upright", {{0, 0, 840, 420}, 222, 96}, {{840, 0, 420, 840}, 111, 96},
     {0, 0, 1260, 840}, 600, 200, 1100, 700},
    {"the second 300 lower", {{0, 0, 840, 420}, 222, 96}, {{840, 300, 840, 420}, 222, 96},
     {0, 0, 1680, 720}, 500, 100, 1300, 600},
};
// clang-format on

std::uint32_t rgb_of(const core::Image& img, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The pixels of `img` that differ from the screen's `area` (`screen` holds the whole screen).
std::size_t unlike_screen(const core::Image& img, const std::vector<std::uint32_t>& screen,
                          Rect area) {
    if (img.width != std::uint32_t(area.w) || img.height != std::uint32_t(area.h))
        return std::size_t(area.w) * area.h;
    std::size_t wrong = 0;
    for (std::int64_t y = 0; y < area.h; ++y)
        for (std::int64_t x = 0; x < area.w; ++x)
            wrong += rgb_of(img, x, y) !=
                     screen[std::size_t(area.y + y) * kScreenW + std::size_t(area.x + x)];
    return wrong;
}

// The magnifier's frame: the bounding box of its colour (#3B82F6) inside `area` of the screen.
std::optional<Rect> magnifier_frame(const std::vector<std::uint32_t>& screen, Rect area) {
    int left = kScreenW, top = kScreenH, right = -1, bottom = -1;
    for (int y = area.y; y < area.y + area.h; ++y)
        for (int x = area.x; x < area.x + area.w; ++x)
            if (screen[std::size_t(y) * kScreenW + std::size_t(x)] == 0x3B82F6) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    if (right < 0) return std::nullopt;
    return core::rect_from_edges(left, top, right + 1, bottom + 1);
}

class X11Monitors : public ::testing::Test {
protected:
    X11Monitors() {
        fs::create_directories(shots());
        program.write_config(
            R"({"capture": {"showPreview": false, "includeCursor": false, "showMagnifier": true},)"
            R"( "output": {"autoSave": true, "saveDir": ")" +
            shots().string() + R"("}})");
    }
    fs::path shots() const { return program.home() / "shots"; }
    std::optional<core::Image> next_capture() {
        auto png = test::wait_png(shots());
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(shots(), ec)) fs::remove(e.path(), ec);
        return png;
    }
    bool xdo(const std::string& args) { return test::xdotool(xvfb.display(), args); }

    test::Xvfb xvfb{{.width = kScreenW, .height = kScreenH}};
    test::Program program;
};

TEST_F(X11Monitors, EveryLayoutIsCapturedPixelForPixelAndTheOverlayScalesPerMonitor) {
    ASSERT_XVFB(xvfb);
    ASSERT_TRUE(test::have_tool("xrandr")) << "xrandr is not installed (Debian x11-xserver-utils)";
    test::X11Client client(xvfb.display());
    ASSERT_TRUE(client.ok());
    client.set_background(client.root(), test::noise_image(kScreenW, kScreenH, 7));
    const std::vector<std::uint32_t> screen = client.screen(0, 0, kScreenW, kScreenH);
    ASSERT_EQ(screen.size(), std::size_t(kScreenW) * kScreenH);
    ASSERT_TRUE(program.start({.display = xvfb.display(), .args = {"--tray"}})) << program.error();
    program.wait_for_log("tray + hotkeys ready");

    for (const MonitorRow& row : kMonitorRows) {
        SCOPED_TRACE(row.name);
        for (const char* name : {"LEFT", "RIGHT"})
            test::run_command(xvfb.env_prefix() + "xrandr --delmonitor " + name);
        int i = 0;
        for (const Monitor& m : {row.first, row.second}) {
            // The height's millimetres at the same DPI as the width's.
            const int mm_h = m.millimetres * m.rect.h / m.rect.w;
            const std::string cmd =
                fmt::format("xrandr --setmonitor {}{} {}/{}x{}/{}+{}+{} {}", i ? "" : "'*'",
                            i ? "RIGHT" : "LEFT", m.rect.w, m.millimetres, m.rect.h, mm_h, m.rect.x,
                            m.rect.y, i ? "none" : "screen");
            const auto r = test::run_command(xvfb.env_prefix() + cmd);
            ASSERT_EQ(r.status, 0) << cmd << ": " << r.out;
            ++i;
        }

        // Each monitor, the pointer on it: that monitor's pixels of the screen.
        for (const Monitor& m : {row.first, row.second}) {
            ASSERT_TRUE(xdo(fmt::format("mousemove {} {}", m.rect.x + 10, m.rect.y + 10)));
            ASSERT_EQ(program.run_second({"capture", "fullscreen"}), 0);
            const auto shot = next_capture();
            ASSERT_TRUE(shot) << "no capture was saved; the log:\n" << program.log_text();
            EXPECT_EQ(unlike_screen(*shot, screen, m.rect), 0u)
                << "the monitor at " << m.rect.x << "," << m.rect.y << " is not its pixels";
        }
        ASSERT_EQ(program.run_second({"capture", "all"}), 0);
        const auto all = next_capture();
        ASSERT_TRUE(all);
        EXPECT_EQ(unlike_screen(*all, screen, row.all), 0u) << "the all-monitors capture";

        // The overlay: its magnifier is drawn at the DPI of the monitor under the pointer: 156
        // pixels high at 96 DPI (its zoomed box, the strip below it and its frame), in proportion
        // at other DPIs, give or take their rounding.
        ASSERT_TRUE(xdo(fmt::format("mousemove {} {}", row.from_x, row.from_y)));
        ASSERT_EQ(program.run_second({"capture", "region"}), 0);
        // Up once the screen shows the frozen picture dimmed, far from the pointer.
        const int cx = row.first.rect.x + 5, cy = row.first.rect.y + row.first.rect.h - 5;
        const std::uint32_t under = screen[std::size_t(cy) * kScreenW + std::size_t(cx)];
        std::uint32_t dimmed = 0;
        for (int shift : {0, 8, 16}) {
            const std::uint32_t c = (under >> shift) & 0xFF;
            dimmed |= (c / 2 + c / 8) << shift;
        }
        ASSERT_TRUE(test::poll_until([&] { return client.pixel(cx, cy) == dimmed; }))
            << "no overlay; the log:\n"
            << program.log_text();
        for (const Monitor& m : {row.second, row.first}) {
            const int x = m.rect.x + 20, y = m.rect.y + 20;
            ASSERT_TRUE(xdo(fmt::format("mousemove {} {}", x, y)));
            const auto fits = [&](const Rect& f) { return std::abs(f.h * 96 / m.dpi - 156) <= 12; };
            std::optional<Rect> frame;
            test::poll_until([&] {
                frame = magnifier_frame(client.screen(0, 0, kScreenW, kScreenH), m.rect);
                return frame && frame->x > x && fits(*frame);
            });
            ASSERT_TRUE(frame) << "no magnifier on the monitor at " << m.rect.x << "," << m.rect.y
                               << "; the log:\n"
                               << program.log_text();
            EXPECT_TRUE(fits(*frame))
                << "a magnifier " << frame->h << " pixels high at " << m.dpi << " DPI";
        }
        ASSERT_TRUE(xdo(fmt::format("mousemove {} {}", row.from_x, row.from_y)));
        ASSERT_TRUE(xdo("mousedown 1"));
        ASSERT_TRUE(xdo(fmt::format("mousemove {} {}", (row.from_x + row.to_x) / 2,
                                    (row.from_y + row.to_y) / 2)));
        ASSERT_TRUE(xdo(fmt::format("mousemove {} {}", row.to_x, row.to_y)));
        ASSERT_TRUE(xdo("mouseup 1"));
        const auto region = next_capture();
        ASSERT_TRUE(region) << "no region was saved; the log:\n" << program.log_text();
        EXPECT_EQ(unlike_screen(
                      *region, screen,
                      core::rect_from_edges(row.from_x, row.from_y, row.to_x + 1, row.to_y + 1)),
                  0u)
            << "the region across both monitors";
    }
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::platform::x11::monitors_road
