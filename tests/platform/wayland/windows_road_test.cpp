// Other programs' windows on a Wayland desktop as a user meets them, on a private headless sway:
// with the compositor's IPC socket, `zarvelle capture window` saves exactly the focused window's
// rectangle as `swaymsg -t get_tree` gives it, and a click on the region overlay over the window
// takes that rectangle too (the overlay snapped to it). And the page windows start on a desktop
// whose WAYLAND_DISPLAY names the compositor's socket by its path outside the runtime folder: the
// card, the editor and the main window each show their page, their web processes in WebKit's
// sandbox, and the program lives on.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland_session.h"
#include "zv-core/image.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

constexpr int kWindowsWidth = 640;
constexpr int kWindowsHeight = 480;

// The background: never grey, white or black, so a pixel of it in a window's capture shows.
fs::path write_background(const fs::path& dir) {
    core::Image img{kWindowsWidth, kWindowsHeight,
                    std::vector<std::uint8_t>(std::size_t(kWindowsWidth) * kWindowsHeight * 4)};
    for (int y = 0; y < kWindowsHeight; ++y)
        for (int x = 0; x < kWindowsWidth; ++x) {
            std::uint8_t* p =
                img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            p[0] = static_cast<std::uint8_t>(0x20 + (x & 0x3F));
            p[1] = static_cast<std::uint8_t>(0x90 + (y & 0x3F));
            p[2] = 0x40;
            p[3] = 0xFF;
        }
    const auto png = core::encode_png(img.view(), true);
    EXPECT_TRUE(png);
    const fs::path path = dir / "background.png";
    test::write_file(path, *png);
    return path;
}

std::uint32_t window_rgb(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The pixels of a capture that are not the counter's own (its grey margin, its white and black
// stripes), and whether its left margin column is there (the capture starts at the window's left
// edge, not inside it).
struct CounterPixels {
    std::size_t foreign = 0;
    bool margin_at_left = false;
};
// The compositor draws its pointer into the portal's screenshots: `pointer` (the pointer's
// place in the capture) keeps a box of the pointer's picture's size out of the count.
CounterPixels counter_pixels(const core::Image& img,
                             std::optional<std::pair<int, int>> pointer = std::nullopt) {
    CounterPixels out;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) {
            if (pointer && int(x) >= pointer->first - 4 && int(x) < pointer->first + 48 &&
                int(y) >= pointer->second - 4 && int(y) < pointer->second + 48)
                continue;
            const std::uint32_t c = window_rgb(img, x, y);
            out.foreign += c != 0x808080 && c != 0xFFFFFF && c != 0x000000;
        }
    out.margin_at_left = img.width > 0;
    for (std::uint32_t y = 0; y < img.height; ++y)
        out.margin_at_left &= window_rgb(img, 0, y) == 0x808080;
    return out;
}

// The rectangle of the window with `app_id` in `swaymsg -t get_tree` (x, y, width, height).
std::optional<core::Rect> tree_rect(const test::WaylandSession& w, const std::string& app_id) {
    const auto tree = test::run_command(w.env_prefix() + "swaymsg -t get_tree");
    const auto json = nlohmann::json::parse(tree.out, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    std::optional<core::Rect> found;
    const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
        if (node.value("app_id", nlohmann::json()).is_string() &&
            node["app_id"].get<std::string>() == app_id && node.contains("rect")) {
            const auto& r = node["rect"];
            found = core::Rect{r.value("x", 0), r.value("y", 0), r.value("width", 0),
                               r.value("height", 0)};
        }
        for (const char* key : {"nodes", "floating_nodes"})
            if (node.contains(key))
                for (const auto& child : node[key]) walk(child);
    };
    walk(json);
    return found;
}

class WaylandWindowsRoad : public ::testing::Test {
protected:
    WaylandWindowsRoad()
        : desktop({.width = kWindowsWidth,
                   .height = kWindowsHeight,
                   .background = write_background(scratch.path())}) {}

    bool start(std::vector<std::string> args) {
        auto env = desktop.program_env(program.home() / "run");
        env.emplace_back("SWAYSOCK", desktop.swaysock().string());
        return program.start(
            {.args = std::move(args), .session_bus = desktop.bus_address(), .env = env});
    }

    // The counter floats at a known place and size; its rectangle once sway shows it there.
    std::optional<core::Rect> float_counter() {
        const auto moved = test::run_command(
            desktop.env_prefix() +
            "swaymsg '[app_id=\"ZvCounter\"] floating enable, resize set width 300 px height 200 "
            "px, move absolute position 150 110'");
        EXPECT_EQ(moved.status, 0) << moved.out;
        std::optional<core::Rect> rect;
        test::poll_until([&] {
            rect = tree_rect(desktop, "ZvCounter");
            return rect && rect->w == 300 && rect->h == 200 && rect->x == 150;
        });
        return rect;
    }

    test::ScratchDir scratch{"zvtest-wlwin"};
    test::WaylandSession desktop;
    zv::test::SavingProgram program;
};

TEST_F(WaylandWindowsRoad, AWindowCaptureIsTheWindowsRectangleInTheTreeAndTheOverlaySnapsToIt) {
    ASSERT_WAYLAND(desktop);
    test::WaylandPointer mouse(desktop);
    ASSERT_TRUE(mouse.ok()) << mouse.error();
    ASSERT_TRUE(mouse.send("move 10 10"));
    test::WaylandCounter counter(desktop);
    ASSERT_TRUE(counter.ok()) << counter.error() << "\n" << desktop.logs();
    const auto rect = float_counter();
    ASSERT_TRUE(rect) << "the counter never floated where it was put";

    // The focused window's capture: its rectangle in the tree, nothing around it.
    ASSERT_TRUE(start({"capture", "window"})) << program.error();
    auto png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    EXPECT_EQ(png->width, static_cast<std::uint32_t>(rect->w));
    EXPECT_EQ(png->height, static_cast<std::uint32_t>(rect->h));
    CounterPixels seen = counter_pixels(*png);
    EXPECT_EQ(seen.foreign, 0u) << "pixels of the window capture that are not the window's";
    EXPECT_TRUE(seen.margin_at_left) << "the capture does not start at the window's left edge";
    const std::string log = program.log_text();
    EXPECT_NE(log.find("windows: the compositor's window tree through"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
    for (const auto& f : fs::directory_iterator(program.shots())) fs::remove(f.path());

    // On the region overlay, a click over the window takes the window it snapped to.
    ASSERT_TRUE(mouse.send("move 300 200"));
    ASSERT_TRUE(start({"capture", "region"})) << program.error();
    const std::string shown = "ZarvelleOverlay on the overlay layer of HEADLESS-1: 640x480";
    ASSERT_NE(program.wait_for_log(shown).find(shown), std::string::npos)
        << "no overlay appeared; the log:\n"
        << program.log_text();
    // The pointer comes to the overlay once its frame is on the screen (the compositor maps a
    // surface before its first frame is there): the desktop's plain background, away from the
    // window, shows dimmed first. Then the moves tell the overlay where the pointer is.
    const fs::path corner = program.home() / "corner.png";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto shot =
            test::run_command(desktop.env_prefix() + "grim -g '5,470 1x1' " + test::quote(corner));
        if (shot.status == 0) {
            const auto seen = core::decode_png(test::read_bytes(corner), 1u << 20);
            if (seen && window_rgb(*seen, 0, 0) != 0x336699u) break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const char* step : {"move 301 201", "move 300 200", "click"})
        ASSERT_TRUE(mouse.send(step));
    png = test::wait_png(program.shots());
    ASSERT_TRUE(png) << "no PNG was saved; the log:\n" << program.log_text();
    EXPECT_EQ(png->width, static_cast<std::uint32_t>(rect->w));
    EXPECT_EQ(png->height, static_cast<std::uint32_t>(rect->h));
    seen = counter_pixels(*png, std::pair{300 - rect->x, 200 - rect->y});
    EXPECT_EQ(seen.foreign, 0u) << "pixels of the snapped capture that are not the window's";
    EXPECT_TRUE(seen.margin_at_left) << "the snapped capture does not start at the window's edge";
    EXPECT_EQ(program.stop(), 0);
}

// The page windows on a desktop whose WAYLAND_DISPLAY is the compositor's socket by its path,
// which lies outside the program's runtime folder.
TEST(WaylandDisplayPathRoad, TheCardTheEditorAndTheMainWindowShowTheirPages) {
    test::ScratchDir scratch{"zvtest-wlpath"};
    test::WaylandSession desktop({.width = 1024, .height = 768});
    ASSERT_WAYLAND(desktop);
    test::Program program;
    program.write_config(R"({"capture": {"showPreview": true, "previewSeconds": 0}})");
    ASSERT_FALSE(desktop.wayland_display().starts_with((program.home() / "run").string()));
    ASSERT_TRUE(program.start(
        {.args = {"--tray"},
         .session_bus = desktop.bus_address(),
         .env = {{"WAYLAND_DISPLAY", desktop.wayland_display()}, {"XDG_CURRENT_DESKTOP", "sway"}}}))
        << program.error();
    program.wait_for_log("tray + hotkeys ready");
    const auto alive = [&] { return ::kill(program.pid(), 0) == 0; };
    // Each second copy runs as the first, by the socket's path, and hands its request over.
    const auto second = [&](const std::vector<std::string>& args) {
        return program.run_second(args) == 0;
    };
    // The card of a capture.
    ASSERT_TRUE(second({"capture", "fullscreen"}));
    std::string log = program.wait_for_log("preview window: showing");
    EXPECT_NE(log.find("preview window: showing"), std::string::npos) << log;
    // The editor, from a picture.
    const fs::path picture = program.home() / "cwd" / "picture.png";
    {
        core::Image img{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 0x80)};
        test::write_file(picture, *core::encode_png(img.view(), true));
    }
    ASSERT_TRUE(second({"--edit", picture.string()}));
    // The main window.
    ASSERT_TRUE(second({}));
    log = program.wait_for_log("main window: page loaded");
    EXPECT_NE(log.find("main window: page loaded"), std::string::npos) << log;
    const auto shot = scratch.path() / "screen.png";
    EXPECT_EQ(test::run_command(desktop.env_prefix() + "grim " + test::quote(shot)).status, 0);
    log = program.log_text();
    EXPECT_TRUE(alive()) << "the program ended; the log:\n" << log;
    EXPECT_NE(log.find("is reached as zarvelle-wayland-"), std::string::npos) << log;
    EXPECT_NE(log.find("web processes run in their sandbox"), std::string::npos) << log;
    EXPECT_EQ(log.find("its web process ended"), std::string::npos) << log;
    for (const char* label : {"preview", "editor", "main"}) {
        EXPECT_EQ(log.find(fmt::format("window `{}` not shown", label)), std::string::npos) << log;
    }
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
