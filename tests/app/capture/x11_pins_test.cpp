// The running program's pins on a real X server (Xvfb, started by the test), on the user's road:
// an image copied by another program (xclip) is pinned through the page command the pages use,
// the pin window shows it exactly, the wheel zooms it around the pointer, an xdotool drag moves
// it, click-through (chosen in the pin's own menu) lets a click reach the window below, and the
// pin comes back where it was at the next start; its Copy text puts its text on the clipboard.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "tests/zv-ocr/rendered_page.h"
#include "zv-core/pin.h"
#include "zv-core/png.h"
#include "zv-desktop/pin.h"
#include "zv-desktop/popup_menu.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPinsWidth = 1280;
constexpr int kPinsHeight = 800;
constexpr std::uint32_t kBackdropColour = 0x304050;

using zv::test::read_text;

// A picture of 6 x 6 blocks of random colours, opaque.
core::Image picture(std::uint32_t w, std::uint32_t h) {
    std::mt19937 rng(29);
    std::vector<std::uint32_t> colours(256);
    for (auto& c : colours) c = rng() & 0xFFFFFF;
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t c = colours[((y / 6) * 16 + x / 6) % 256];
            std::uint8_t* p = img.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(c);
            p[1] = static_cast<std::uint8_t>(c >> 8);
            p[2] = static_cast<std::uint8_t>(c >> 16);
            p[3] = 255;
        }
    return img;
}

std::uint32_t rgb(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The program as the README starts it (in the tray), with the page test transport, in a private
// home whose settings open no preview and bring pins back at the next start.
class PinsProgram : public test::Program {
public:
    PinsProgram() {
        write_config(R"({"capture": {"showPreview": false}, "pins": {"restore": true}})");
    }
    bool start(const std::string& display) {
        return test::Program::start(
            {.display = display, .args = {"--tray"}, .test_transport = true});
    }
    std::filesystem::path pins() const {
        return home() / "data" / "com.orrindale.zarvelle" / "pins";
    }
};

std::optional<std::string> wm_class_of(xcb_connection_t* c, xcb_window_t w) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> p(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr),
        &std::free);
    if (!p) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(p.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
}

using Geometry = std::array<int, 4>;

// The mapped top-level windows of a class with their geometry.
std::vector<std::pair<xcb_window_t, Geometry>> mapped_of(test::X11Client& c, std::string_view cls) {
    std::vector<std::pair<xcb_window_t, Geometry>> out;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(c.conn(), xcb_query_tree(c.conn(), c.root()), nullptr), &std::free);
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const auto name = wm_class_of(c.conn(), kids[i]);
        if (!name || name->find(cls) == std::string::npos) continue;
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
            xcb_get_window_attributes_reply(c.conn(), xcb_get_window_attributes(c.conn(), kids[i]),
                                            nullptr),
            &std::free);
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
            xcb_get_geometry_reply(c.conn(), xcb_get_geometry(c.conn(), kids[i]), nullptr),
            &std::free);
        if (g) out.push_back({kids[i], Geometry{g->x, g->y, g->width, g->height}});
    }
    return out;
}

// Waits (bounded) until exactly one window of the class is mapped and `accept` takes its
// geometry; the geometry.
std::optional<Geometry> wait_window(
    test::X11Client& c, std::string_view cls,
    const std::function<bool(const Geometry&)>& accept = [](const Geometry&) { return true; }) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found = mapped_of(c, cls);
        if (found.size() == 1 && accept(found[0].second)) return found[0].second;
        c.drain();
        ::poll(nullptr, 0, 50);
    }
    return std::nullopt;
}

core::Image grab(test::X11Client& c, const Geometry& g) {
    const auto px = c.screen(g[0], g[1], g[2], g[3]);
    core::Image img{std::uint32_t(g[2]), std::uint32_t(g[3]),
                    std::vector<std::uint8_t>(std::size_t(g[2]) * g[3] * 4)};
    for (std::size_t i = 0; i < px.size() && i * 4 < img.data.size(); ++i) {
        img.data[i * 4 + 0] = static_cast<std::uint8_t>(px[i]);
        img.data[i * 4 + 1] = static_cast<std::uint8_t>(px[i] >> 8);
        img.data[i * 4 + 2] = static_cast<std::uint8_t>(px[i] >> 16);
        img.data[i * 4 + 3] = 255;
    }
    return img;
}

// Another program copies the picture (kept as a PNG file at `file`): xclip serves it from the
// background.
bool copy_picture(const test::Xvfb& server, const core::Image& img, const fs::path& file) {
    fs::create_directories(file.parent_path());
    const auto png = core::encode_png(img.view(), true);
    if (!png) return false;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    return test::run_command(server.env_prefix() + "xclip -selection clipboard -t image/png -i " +
                             test::quote(file) + " > /dev/null 2>&1")
               .status == 0;
}

TEST(X11Pins, APinShowsZoomsMovesLetsClicksThroughAndComesBackAtTheNextStart) {
    test::Xvfb server{{.width = kPinsWidth, .height = kPinsHeight, .extra_args = {"-br"}}};
    ASSERT_XVFB(server);
    for (const char* tool : {"xdotool", "xclip"})
        ASSERT_TRUE(test::have_tool(tool))
            << tool << " is not installed (Debian package " << tool << ")";
    test::X11Client other(server.display());
    const xcb_window_t backdrop =
        other.window(0, 0, kPinsWidth, kPinsHeight, kBackdropColour, "Backdrop");

    PinsProgram program;
    const core::Image img = picture(120, 90);
    ASSERT_TRUE(copy_picture(server, img, program.home() / "cwd" / "picture.png"));
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 400 300"));

    Geometry moved{};
    {
        ASSERT_TRUE(program.start(server.display())) << program.error() << program.log_text();
        ASSERT_EQ(program.invoke_when_ready("pin_clipboard"), "null") << program.log_text();

        // Centred on the pointer, one pixel of border around the picture.
        const auto shown = wait_window(other, "ZarvellePin");
        ASSERT_TRUE(shown) << "no pin window appeared; the log:\n" << program.log_text();
        EXPECT_EQ(*shown, (Geometry{339, 254, 122, 92}));
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
            test::run_command(server.env_prefix() + "import -window root " +
                              test::quote(fs::path(keep) / "x11-pin.png"));
        const core::Image on_screen = grab(other, *shown);
        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < 90; ++y)
            for (std::uint32_t x = 0; x < 120; ++x)
                wrong += rgb(on_screen, x + 1, y + 1) != rgb(img, x, y);
        EXPECT_EQ(wrong, 0u) << "pixels of the pin that differ from the picture";

        // One wheel notch up over image pixel (30, 21): zoom 1.1 around that point.
        ASSERT_TRUE(test::xdotool(server.display(), "mousemove 370 276 click 4"));
        const auto zoomed =
            wait_window(other, "ZarvellePin", [](const Geometry& g) { return g[2] == 134; });
        ASSERT_TRUE(zoomed) << program.log_text();
        EXPECT_EQ(*zoomed, (Geometry{336, 252, 134, 101}));
        EXPECT_EQ(other.pixel(370, 276), rgb(img, 30, 21)) << "the point under the pointer stays";

        // A drag moves it by the pointer's way.
        ASSERT_TRUE(test::xdotool(server.display(),
                                  "mousemove 400 300 mousedown 1 mousemove 450 330 mousemove 520 "
                                  "360 mouseup 1"));
        const auto dragged =
            wait_window(other, "ZarvellePin", [](const Geometry& g) { return g[0] == 456; });
        ASSERT_TRUE(dragged) << program.log_text();
        moved = *dragged;
        EXPECT_EQ(moved, (Geometry{456, 312, 134, 101}));

        // Click-through from the pin's menu; the menu row is found from the menu's own layout.
        ASSERT_TRUE(test::xdotool(server.display(), "mousemove 500 350 click 3"));
        const auto menu = wait_window(other, "ZarvelleMenu");
        ASSERT_TRUE(menu) << "no menu appeared; the log:\n" << program.log_text();
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
            test::run_command(server.env_prefix() + "import -window root " +
                              test::quote(fs::path(keep) / "x11-pin-menu.png"));
        const auto entries = desktop::build_pin_menu(desktop::PinTexts{}, 255, false, true);
        std::optional<core::Rect> row;
        for (std::uint32_t dpi = 48; dpi <= 240 && !row; ++dpi) {
            desktop::FontCache fonts({}, "Segoe UI");
            const auto layout = desktop::layout_menu(entries, fonts, dpi);
            if (layout.width != (*menu)[2] || layout.height != (*menu)[3]) continue;
            for (const auto& r : layout.rows)
                if (r.entry->id == desktop::kPinCmdClickThrough) row = r.rect;
        }
        ASSERT_TRUE(row) << "the menu's size matches no layout";
        other.drain();
        ASSERT_TRUE(test::xdotool(server.display(),
                                  "mousemove " + std::to_string((*menu)[0] + row->x + row->w / 2) +
                                      " " + std::to_string((*menu)[1] + row->y + row->h / 2) +
                                      " click 1"));
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             !mapped_of(other, "ZarvelleMenu").empty() && std::chrono::steady_clock::now() < until;)
            ::poll(nullptr, 0, 50);
        ASSERT_TRUE(mapped_of(other, "ZarvelleMenu").empty()) << "the menu stayed up";
        // The next click on the pin reaches the window below it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::optional<std::pair<int, int>> hit;
        while (!hit && std::chrono::steady_clock::now() < deadline) {
            other.drain();
            ASSERT_TRUE(test::xdotool(server.display(), "mousemove 510 340 click 1"));
            hit = other.wait_button_press(backdrop);
        }
        ASSERT_TRUE(hit) << "the click did not pass through; the log:\n" << program.log_text();
        EXPECT_EQ(*hit, (std::pair<int, int>{510, 340}));
        EXPECT_EQ(mapped_of(other, "ZarvellePin").size(), 1u) << "and the pin stays";

        EXPECT_EQ(program.invoke("pins_release"), "null");
        EXPECT_EQ(program.stop(), 0);
    }
    // The quit saved the pin; the next start shows it where it was.
    const std::string session = read_text(program.pins() / "pins.json");
    ASSERT_FALSE(session.empty()) << program.log_text();
    auto parsed = core::read_pin_session(session);
    ASSERT_TRUE(parsed) << session;
    ASSERT_EQ(parsed->pins.size(), 1u);
    EXPECT_EQ(parsed->pins[0].x, moved[0] + 1);
    EXPECT_EQ(parsed->pins[0].y, moved[1] + 1);
    EXPECT_NEAR(parsed->pins[0].state.zoom, 1.1f, 1e-6f);
    EXPECT_FALSE(parsed->pins[0].state.click_through);

    ASSERT_TRUE(program.start(server.display())) << program.error();
    const auto restored = wait_window(other, "ZarvellePin");
    ASSERT_TRUE(restored) << "the pin did not come back; the log:\n" << program.log_text();
    EXPECT_EQ(*restored, moved);
    EXPECT_NE(program.log_text().find("restoring 1 pins"), std::string::npos);
    EXPECT_EQ(program.stop(), 0);
}

// A pin's Copy text (Ctrl+Shift+C once a click gave it the keyboard) recognises what the pin
// shows and puts the text on the clipboard, where another program reads it.
TEST(X11Pins, APinsCopyTextPutsItsTextOnTheClipboard) {
    test::Xvfb server{{.width = kPinsWidth, .height = kPinsHeight, .extra_args = {"-br"}}};
    ASSERT_XVFB(server);
    for (const char* tool : {"xdotool", "xclip"})
        ASSERT_TRUE(test::have_tool(tool))
            << tool << " is not installed (Debian package " << tool << ")";
    test::X11Client other(server.display());
    other.window(0, 0, kPinsWidth, kPinsHeight, kBackdropColour, "Backdrop");

    PinsProgram program;
    const auto page = ocr::testing::render_page(480, 140, ocr::testing::sample_lines(), 24.0f);
    ASSERT_TRUE(copy_picture(server, page.image, program.home() / "cwd" / "text.png"));
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 400 300"));
    ASSERT_TRUE(program.start(server.display())) << program.error() << program.log_text();
    ASSERT_EQ(program.invoke_when_ready("pin_clipboard"), "null") << program.log_text();
    const auto shown = wait_window(other, "ZarvellePin");
    ASSERT_TRUE(shown) << "no pin window appeared; the log:\n" << program.log_text();

    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 400 300 click 1"));
    ASSERT_TRUE(test::xdotool(server.display(), "key ctrl+shift+c"));
    std::string got;
    for (const auto deadline = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < deadline;) {
        const auto out =
            test::run_command(server.env_prefix() + "xclip -selection clipboard -o -t UTF8_STRING");
        // xclip, serving the picture, answers every target with it until the text replaces it.
        if (out.status == 0 && !out.out.empty() && !out.out.starts_with("\x89PNG")) {
            got = out.out;
            break;
        }
        ::poll(nullptr, 0, 200);
    }
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        test::run_command(server.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-pin-copy-text.png"));
    EXPECT_LE(ocr::testing::character_error_rate(page.text, got), 0.02)
        << "clipboard: " << got << "\nthe log:\n"
        << program.log_text();
    EXPECT_EQ(program.invoke("pins_release"), "null");
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
