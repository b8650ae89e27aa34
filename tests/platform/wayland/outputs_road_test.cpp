// The program on a headless sway of two outputs, each showing a picture of its own, through a
// table of layouts the compositor is switched to one after another (one session for all):
// scales (1, 1), (1, 2), (1.5, 1), (1.25, 1.75), the second output turned a quarter, and offset
// down. For each, the all-monitors capture holds every output's pixels (grim's picture of that
// output) at its place in the desktop's picture, which is the layout at the largest scale; the
// region overlay shows the frozen picture on both outputs; a drag across outputs of one scale
// saves grim's picture of that rectangle, one inside an output (of a fractional scale, or of a
// smaller scale than the other's) that output's own pixels, and a monitor capture is grim's
// picture of that output. An output added while the program runs is under the next overlay.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland_session.h"
#include "zv-core/png.h"

namespace zv::app::outputs_road {
namespace {

namespace fs = std::filesystem;
using core::Rect;

// Each output's mode: its width and height are whole in logical units at every scale of the
// table (1.25, 1.5, 1.75, 2), so grim's picture of an output is that output's pixels.
constexpr int kW = 840;
constexpr int kH = 420;

// A picture where neighbouring pixels differ and the two outputs' pictures differ everywhere.
core::Image pattern(int salt) {
    core::Image img{kW, kH, std::vector<std::uint8_t>(std::size_t(kW) * kH * 4)};
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p =
                img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            p[0] = static_cast<std::uint8_t>((x * 7 + salt) | 1);
            p[1] = static_cast<std::uint8_t>(y * 3 + x);
            p[2] = static_cast<std::uint8_t>(salt ? 0xC0 : 0x40);
            p[3] = 0xFF;
        }
    return img;
}

fs::path write_pattern(const fs::path& dir, int salt) {
    const fs::path path = dir / fmt::format("pattern-{}.png", salt);
    test::write_file(path, *core::encode_png(pattern(salt).view(), true));
    return path;
}

std::uint32_t rgb_at(const core::Image& img, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p = img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

std::uint32_t overlay_dim(std::uint32_t rgb) {
    std::uint32_t out = 0;
    for (int shift : {0, 8, 16}) {
        const std::uint32_t c = (rgb >> shift) & 0xFF;
        out |= (c / 2 + c / 8) << shift;
    }
    return out;
}

// The pixel of an output's own picture `own` that shows at (x, y) of its place `place` in the
// desktop's picture: the same pixel where the place is the picture's size, else the one under the
// place pixel's centre (an output of a smaller scale, enlarged).
std::uint32_t shown_at(const core::Image& own, Rect place, std::int64_t x, std::int64_t y) {
    const std::int64_t sx =
        std::min<std::int64_t>((x * 2 + 1) * own.width / (place.w * 2LL), own.width - 1);
    const std::int64_t sy =
        std::min<std::int64_t>((y * 2 + 1) * own.height / (place.h * 2LL), own.height - 1);
    return rgb_at(own, sx, sy);
}

struct Drag {
    int from_x, from_y, to_x, to_y;  // logical units of the layout
};

struct LayoutRow {
    const char* name;
    const char* first;         // swaymsg's output settings of HEADLESS-1
    const char* second;        // and of HEADLESS-2
    int logical_w, logical_h;  // the layout's logical size (the pointer's extent)
    double scale;              // the desktop picture's: the largest output scale
    Rect place[2];             // each output's pixels in the desktop's picture
    int width, height;         // the all-monitors picture
    Drag drag;
    int inside;  // the output a drag stays in (compared with its own pixels); -1: across both
    Rect own;    // of a drag inside an output, the part of that output's own pixels it saves
};

// clang-format off
const LayoutRow kAllRows[] = {
    {"scales 1 and 1", "scale 1 transform normal position 0 0",
     "scale 1 transform normal position 840 0", 1680, 420, 1.0,
     {{0, 0, 840, 420}, {840, 0, 840, 420}}, 1680, 420, {700, 100, 1000, 300}, -1},
    // 1 beside 2: the first output, at half the picture's scale, is enlarged twice there; a drag
    // inside it saves its own pixels under the drag (a 2 x 2 block of the picture each).
    {"scales 1 and 2", "scale 1 transform normal position 0 0",
     "scale 2 transform normal position 840 0", 1260, 420, 2.0,
     {{0, 0, 1680, 840}, {1680, 0, 840, 420}}, 2520, 840, {100, 40, 500, 300}, 0,
     {100, 40, 400, 260}},
    {"scales 1.5 and 1", "scale 1.5 transform normal position 0 0",
     "scale 1 transform normal position 560 0", 1400, 420, 1.5,
     {{0, 0, 840, 420}, {840, 0, 1260, 630}}, 2100, 630, {101, 33, 467, 270}, 0,
     {152, 50, 550, 356}},
    {"scales 1.25 and 1.75", "scale 1.25 transform normal position 0 0",
     "scale 1.75 transform normal position 672 0", 1152, 336, 1.75,
     {{0, 0, 1176, 588}, {1176, 0, 840, 420}}, 2016, 588, {701, 21, 1130, 230}, 1,
     {51, 37, 752, 367}},
    {"the second turned a quarter", "scale 1 transform normal position 0 0",
     "scale 1 transform 90 position 840 0", 1260, 840, 1.0,
     {{0, 0, 840, 420}, {840, 0, 420, 840}}, 1260, 840, {600, 200, 1100, 700}, -1},
    {"the second 300 lower", "scale 1 transform normal position 0 0",
     "scale 1 transform normal position 840 300", 1680, 720, 1.0,
     {{0, 0, 840, 420}, {840, 300, 840, 420}}, 1680, 720, {500, 100, 1300, 600}, -1},
};
// clang-format on

class WaylandOutputs : public ::testing::Test {
protected:
    WaylandOutputs()
        : desktop({.width = kW,
                   .height = kH,
                   .background = write_pattern(scratch.path(), 0),
                   .more_backgrounds = {write_pattern(scratch.path(), 1)}}) {
        fs::create_directories(shots());
        program.write_config(
            R"({"capture": {"showPreview": false, "includeCursor": false}, "output": {"autoSave": true, "saveDir": ")" +
            shots().string() + R"("}})");
    }

    fs::path shots() const { return program.home() / "shots"; }

    // grim's picture of one output (`-o NAME`) or of the whole layout (empty name).
    std::optional<core::Image> grim(const std::string& output) {
        const fs::path file = scratch.path() / "grim.png";
        fs::remove(file);
        const std::string flag = output.empty() ? "" : "-o " + output + " ";
        if (test::run_command(desktop.env_prefix() + "grim " + flag + test::quote(file)).status !=
            0)
            return std::nullopt;
        auto png = core::decode_png(test::read_bytes(file), 1u << 26);
        if (!png) return std::nullopt;
        return std::move(*png);
    }

    // The next capture the program saves, taken out of its folder.
    std::optional<core::Image> next_capture() {
        auto png = test::wait_png(shots());
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(shots(), ec)) fs::remove(e.path(), ec);
        return png;
    }

    // How often the log says `needle`.
    std::size_t said(const std::string& needle) const {
        const std::string log = program.log_text();
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    bool send_all(std::initializer_list<std::string> steps) {
        for (const auto& s : steps)
            if (!mouse->send(s)) return false;
        return true;
    }

    test::ScratchDir scratch{"zvtest-wlout"};
    test::WaylandSession desktop;
    test::Program program;
    std::unique_ptr<test::WaylandPointer> mouse;
};

// The pixels of `area` of `got` that differ from `want(x, y)` (coordinates of `area`).
template <typename F>
std::size_t differing(const core::Image& got, Rect area, F want) {
    std::size_t wrong = 0;
    for (std::int64_t y = 0; y < area.h; ++y)
        for (std::int64_t x = 0; x < area.w; ++x)
            wrong += rgb_at(got, area.x + x, area.y + y) != want(x, y);
    return wrong;
}

TEST_F(WaylandOutputs, EveryLayoutIsCapturedPixelForPixelAndTheOverlayCoversEveryOutput) {
    ASSERT_WAYLAND(desktop);
    ASSERT_TRUE(test::have_tool("grim")) << "grim is not installed (Debian grim)";
    mouse = std::make_unique<test::WaylandPointer>(desktop);
    ASSERT_TRUE(mouse->ok()) << mouse->error();
    ASSERT_TRUE(program.start({.args = {"--tray"},
                               .session_bus = desktop.bus_address(),
                               .env = desktop.program_env(program.home() / "run")}))
        << program.error();
    program.wait_for_log("tray + hotkeys ready");
    const std::string names[2] = {"HEADLESS-1", "HEADLESS-2"};

    for (const LayoutRow& row : kAllRows) {
        SCOPED_TRACE(row.name);
        for (int k = 0; k < 2; ++k) {
            const auto set = test::run_command(desktop.env_prefix() + "swaymsg output " + names[k] +
                                               " " + (k ? row.second : row.first));
            ASSERT_EQ(set.status, 0) << set.out;
        }
        // The compositor draws the pointer into every picture of the headless outputs: it stays
        // in the corner, away from every drag, until the overlay has frozen the screen.
        ASSERT_TRUE(mouse->send(fmt::format("extent {} {}", row.logical_w, row.logical_h)));
        ASSERT_TRUE(mouse->send("move 2 2"));
        // Each output's picture once the compositor shows the new layout and swaybg drew it
        // again: two readings in a row alike.
        std::optional<core::Image> own_pictures[2];
        for (int k = 0; k < 2; ++k) {
            std::optional<core::Image> before;
            test::poll_until(
                [&] {
                    own_pictures[k] = grim(names[k]);
                    const bool same = own_pictures[k] && before && *own_pictures[k] == *before;
                    before = own_pictures[k];
                    return same;
                },
                std::chrono::milliseconds(200));
            ASSERT_TRUE(own_pictures[k]) << "grim read no picture of " << names[k];
        }
        const auto whole = grim("");
        ASSERT_TRUE(whole);

        // All monitors: each output's pixels at its place.
        ASSERT_EQ(program.run_second({"capture", "all"}), 0);
        const auto all = next_capture();
        ASSERT_TRUE(all) << "no capture was saved; the log:\n" << program.log_text();
        EXPECT_EQ(all->width, static_cast<std::uint32_t>(row.width));
        EXPECT_EQ(all->height, static_cast<std::uint32_t>(row.height));
        if (all->width == std::uint32_t(row.width) && all->height == std::uint32_t(row.height)) {
            for (int k = 0; k < 2; ++k) {
                const Rect place = row.place[k];
                EXPECT_EQ(differing(*all, place,
                                    [&](std::int64_t x, std::int64_t y) {
                                        return shown_at(*own_pictures[k], place, x, y);
                                    }),
                          0u)
                    << "pixels of " << names[k] << " in the all-monitors capture unlike grim's";
            }
        }

        // The overlay over both outputs: each shows its frozen picture dimmed (but where the
        // hints, the crosshair and the magnifier stand).
        const std::size_t up[2] = {said("ZarvelleOverlay on the overlay layer of " + names[0]),
                                   said("ZarvelleOverlay on the overlay layer of " + names[1])};
        ASSERT_EQ(program.run_second({"capture", "region"}), 0);
        ASSERT_TRUE(test::poll_until(
            [&] {
                return said("ZarvelleOverlay on the overlay layer of " + names[0]) > up[0] &&
                       said("ZarvelleOverlay on the overlay layer of " + names[1]) > up[1];
            },
            std::chrono::milliseconds(100)))
            << "the overlay is not on both outputs; the log:\n"
            << program.log_text();
        for (int k = 0; k < 2; ++k) {
            std::size_t alike = 0;
            const std::size_t all_pixels =
                std::size_t(own_pictures[k]->width) * own_pictures[k]->height;
            test::poll_until(
                [&] {
                    const auto seen = grim(names[k]);
                    if (!seen || seen->width != own_pictures[k]->width) return false;
                    alike =
                        all_pixels -
                        differing(*seen,
                                  Rect{0, 0, std::int32_t(seen->width), std::int32_t(seen->height)},
                                  [&](std::int64_t x, std::int64_t y) {
                                      return overlay_dim(rgb_at(*own_pictures[k], x, y));
                                  });
                    return alike * 2 >= all_pixels;
                },
                std::chrono::milliseconds(200));
            EXPECT_GE(alike * 2, all_pixels)
                << names[k] << " shows no frozen picture: " << alike << " of " << all_pixels
                << " pixels are the dimmed screen";
        }

        // The drag, its ends in logical units: in the desktop's picture at its scale.
        const auto at = [&](int v) {
            return static_cast<std::int32_t>(std::lround(v * row.scale));
        };
        const Rect sel = core::rect_from_edges(at(row.drag.from_x), at(row.drag.from_y),
                                               at(row.drag.to_x) + 1, at(row.drag.to_y) + 1);
        ASSERT_TRUE(send_all({fmt::format("move {} {}", row.drag.from_x, row.drag.from_y), "down",
                              fmt::format("move {} {}", (row.drag.from_x + row.drag.to_x) / 2,
                                          (row.drag.from_y + row.drag.to_y) / 2),
                              fmt::format("move {} {}", row.drag.to_x, row.drag.to_y), "up"}));
        const auto region = next_capture();
        ASSERT_TRUE(region) << "no region was saved; the log:\n" << program.log_text();
        if (row.inside < 0) {
            ASSERT_EQ(region->width, static_cast<std::uint32_t>(sel.w));
            ASSERT_EQ(region->height, static_cast<std::uint32_t>(sel.h));
            // Outputs of one scale: grim's picture of the layout, cut there.
            EXPECT_EQ(differing(*region, Rect{0, 0, sel.w, sel.h},
                                [&](std::int64_t x, std::int64_t y) {
                                    return rgb_at(*whole, sel.x + x, sel.y + y);
                                }),
                      0u)
                << "pixels of the region unlike grim's picture of it";
        } else {
            // Inside one output: that output's own pixels, never resampled.
            const Rect own = row.own;
            ASSERT_EQ(region->width, static_cast<std::uint32_t>(own.w));
            ASSERT_EQ(region->height, static_cast<std::uint32_t>(own.h));
            EXPECT_EQ(differing(*region, Rect{0, 0, own.w, own.h},
                                [&](std::int64_t x, std::int64_t y) {
                                    return rgb_at(*own_pictures[row.inside], own.x + x, own.y + y);
                                }),
                      0u)
                << "pixels of the region unlike " << names[row.inside] << "'s own";
        }

        // The monitor capture of the output the drag ended on (where the program last saw the
        // pointer): grim's picture of that output, but where the compositor draws the pointer
        // (now at the drag's end, in grim's picture in the corner).
        const int under = row.inside < 0 ? 1 : row.inside;
        ASSERT_EQ(program.run_second({"capture", "fullscreen"}), 0);
        const auto monitor = next_capture();
        ASSERT_TRUE(monitor) << "no monitor capture was saved; the log:\n" << program.log_text();
        const core::Image& want = *own_pictures[under];
        ASSERT_EQ(monitor->width, want.width);
        ASSERT_EQ(monitor->height, want.height);
        const Rect place = row.place[under];
        const std::int64_t ex = (sel.right() - 1 - place.x) * std::int64_t(want.width) / place.w;
        const std::int64_t ey = (sel.bottom() - 1 - place.y) * std::int64_t(want.height) / place.h;
        const std::int64_t reach = std::lround(64 * row.scale);
        std::size_t wrong = 0;
        for (std::int64_t y = 0; y < want.height; ++y)
            for (std::int64_t x = 0; x < want.width; ++x)
                if ((x < ex - 8 || x > ex + reach || y < ey - 8 || y > ey + reach) &&
                    (under != 0 || x > reach || y > reach))
                    wrong += rgb_at(*monitor, x, y) != rgb_at(want, x, y);
        EXPECT_EQ(wrong, 0u) << names[under] << "'s capture is not grim's picture of it";
    }

    // An output added while the program runs is under the next overlay, beside the others.
    ASSERT_EQ(test::run_command(desktop.env_prefix() + "swaymsg create_output").status, 0);
    ASSERT_TRUE(test::poll_until([&] {
        return test::run_command(desktop.env_prefix() + "swaymsg -t get_outputs")
                   .out.find("HEADLESS-3") != std::string::npos;
    }));
    // The program learns of the output from its own connection, which may come after sway lists it.
    program.wait_for_log("output HEADLESS-3:");
    ASSERT_TRUE(mouse->send("extent 1680 780"));
    ASSERT_TRUE(mouse->send("move 100 100"));
    ASSERT_EQ(program.run_second({"capture", "region"}), 0);
    const std::string log =
        program.wait_for_log("ZarvelleOverlay on the overlay layer of HEADLESS-3");
    EXPECT_NE(log.find("ZarvelleOverlay on the overlay layer of HEADLESS-3"), std::string::npos)
        << log;
    ASSERT_TRUE(send_all({"down", "move 150 150", "move 200 200", "up"}));
    EXPECT_TRUE(next_capture());
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app::outputs_road
