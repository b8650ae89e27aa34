// The running program's pins on a real X server (Xvfb, started by the test), on the user's road:
// an image copied by another program (xclip) is pinned through the page command the pages use,
// the pin window shows it exactly, the wheel zooms it around the pointer, an xdotool drag moves
// it, click-through (chosen in the pin's own menu) lets a click reach the window below, and the
// pin comes back where it was at the next start.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/desktop/pin.h"
#include "zv-core/desktop/popup_menu.h"
#include "zv-core/pin.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a real process from outside and judges it by what an independent X connection sees. Home
// holds the directories that two Program objects use one after the other, so what the first
// process writes at its quit is what the second one reads at its start. Commands go in over
// loopback HTTP through invoke, mouse input through xdotool, and results come back through
// mapped_of, wait_window and grab. The steps of the test form a chain: the coordinates of a click
// or drag are worked out from the geometry checked just before it, so changing one number shifts
// the later ones.
const fs::path kProgram = fs::path(ZV_BINARY_DIR) / "app" / "zarvelle";
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr std::uint32_t kBackdropColour = 0x304050;

// A file that cannot be opened gives an empty string, not an error. The failure messages rely on
// this when they print a log that may not exist yet, and the check on pins.json uses emptiness to
// catch an absent file.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture of 6 x 6 blocks of random colours, opaque.
core::Image picture(std::uint32_t w, std::uint32_t h) {
    // The fixed seed gives the same picture on every run, so a failure can be repeated.
    std::mt19937 rng(29);
    std::vector<std::uint32_t> colours(256);
    for (auto& c : colours) c = rng() & 0xFFFFFF;
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Blocks are numbered with 16 to a row of the table, whatever the width. Pixel (30,
            // 21) lies in block column 5 and row 3, so it takes colour 3 * 16 + 5 = 53. A picture
            // 120 wide has 20 columns, so columns 16 to 19 show the same colours as columns 0 to 3
            // one row further down.
            const std::uint32_t c = colours[((y / 6) * 16 + x / 6) % 256];
            std::uint8_t* p = img.pixel(x, y);
            // The low byte of the colour goes first, so the bytes in memory are blue, green, red,
            // alpha; rgb and grab use the same order.
            p[0] = static_cast<std::uint8_t>(c);
            p[1] = static_cast<std::uint8_t>(c >> 8);
            p[2] = static_cast<std::uint8_t>(c >> 16);
            p[3] = 255;
        }
    return img;
}

std::uint32_t rgb(const core::Image& img, std::uint32_t x, std::uint32_t y) {
    // Puts the bytes back together as 0xRRGGBB and leaves alpha out, which makes the value
    // comparable with a pixel read from the screen.
    const std::uint8_t* p = img.pixel(x, y);
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// A private home with pins kept across restarts.
struct Home {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directories.
    fs::path root;
    explicit Home(const std::string& name)
        : root(fs::temp_directory_path() / ("zv-x11-pins-" + name + "-" + std::to_string(::getpid()))) {
        // A directory left by an earlier process with the same id would bring old pins into this
        // run.
        fs::remove_all(root);
        for (const char* sub : {"config", "data", "run", "cwd", "entry"}) {
            fs::create_directories(root / sub);
            // The run directory becomes XDG_RUNTIME_DIR, which by the XDG rules must be open to
            // its owner alone.
            fs::permissions(root / sub, fs::perms::owner_all);
        }
        fs::create_directories(root / "config" / kAppId);
        // The settings must be on disk before the first start. With pins.restore on, the second
        // start is expected to show the pin again.
        std::ofstream(root / "config" / kAppId / "config.json")
            << R"({"capture": {"showPreview": false}, "pins": {"restore": true}})";
    }
    // A Program must be declared after its Home, as the test does, so that it is destroyed first
    // and its process has ended before the directories go.
    ~Home() { fs::remove_all(root); }
    fs::path log() const { return root / "data" / kAppId / "logs" / "zarvelle.log"; }
    fs::path pins() const { return root / "data" / kAppId / "pins"; }
};

// The program started as the README starts it (in the tray), with the page test transport.
class Program {
public:
    Program(const Home& home, const std::string& display) : m_home(home) {
        // Without this, a second start in the same home could find the entry file of the first one
        // and take over a port and secret that are no longer valid.
        fs::remove(home.root / "entry" / "main");
        int out[2];
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        // The environment is changed in the child alone, so the test's own stays as it was and a
        // second Program starts from the same state. If execv fails, the child leaves with 127
        // through _exit, which does not run the exit handlers it inherited from the test.
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            (void)!::chdir((home.root / "cwd").c_str());
            ::setenv("HOME", home.root.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home.root / "run").c_str(), 1);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("ZV_BACKEND");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv(std::string(kEntryFileVariable).c_str(), (home.root / "entry" / "main").c_str(),
                     1);
            char* argv[] = {const_cast<char*>(kProgram.c_str()), const_cast<char*>("--tray"),
                            nullptr};
            ::execv(kProgram.c_str(), argv);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its copy of the write end, so a child that dies before printing a
        // line ends the pipe. The read below then returns null and the port stays 0, instead of
        // the wait going on for ever.
        m_out = ::fdopen(out[0], "r");
        char line[512];
        // The first line says the program runs; the entry file is written by then.
        if (!m_out || !std::fgets(line, sizeof line, m_out)) return;
        m_first_line = line;
        const std::string entry = read_text(home.root / "entry" / "main");
        const auto port_at = entry.find("127.0.0.1:");
        const auto secret_at = entry.find("secret=");
        if (port_at == std::string::npos || secret_at == std::string::npos) return;
        m_port = std::stoi(entry.substr(port_at + 10));
        m_secret =
            entry.substr(secret_at + 7, entry.find_first_of("&\n", secret_at) - secret_at - 7);
    }
    ~Program() { (void)stop(); }
    // The port is set as the last but one step of the constructor, after both the address and the
    // secret were found, so a positive port means that startup got through.
    bool running() const { return m_port > 0; }
    const std::string& first_line() const { return m_first_line; }

    // Calls a page command as the main window does; the answer's body.
    std::string invoke(const std::string& command, const std::string& json = "{}") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return "(no connection)";
        }
        // Connection: close matters here: the loop below reads until the server closes the socket
        // and does not look at the length of the answer. Content-Length counts bytes, which is
        // what size() gives for UTF-8 text too.
        const std::string request = "POST /ipc/" + command +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                    "\r\nx-zv-secret: " + m_secret +
                                    "\r\nx-zv-label: main\r\nContent-Type: application/json\r\n" +
                                    "Content-Length: " + std::to_string(json.size()) +
                                    "\r\nConnection: close\r\n\r\n" + json;
        (void)!::write(fd, request.data(), request.size());
        std::string answer;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        // The body starts after the first empty line, four characters on. An answer without one is
        // returned whole, so that a failed comparison shows it.
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? answer : answer.substr(body + 4);
    }
    // The first call of a command once setup has added it (the transport answers before).
    std::string invoke_when_ready(const std::string& command, const std::string& json = "{}") {
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + 30s;
        // The command is sent at least once. After 30 seconds the last "not found" answer is
        // returned as it is, and the caller's comparison with "null" fails with that text.
        do {
            answer = invoke(command, json);
        } while (answer.find("not found") != std::string::npos &&
                 std::chrono::steady_clock::now() < until);
        return answer;
    }

    int stop() {
        // A second call finds the id reset and returns -1, so the destructor may follow an
        // explicit stop. That also keeps a signal from going to an id that has already been
        // reaped.
        if (m_pid <= 0) return -1;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (m_out) std::fclose(m_out);
        m_out = nullptr;
        // A death by signal is told as a shell does it, for example 128 + 9 = 137 for SIGKILL, so
        // it cannot pass for the exit code 0 that the test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    const Home& m_home;
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::string m_first_line;
    int m_port = 0;
    std::string m_secret;
};

std::optional<std::string> wm_class_of(xcb_connection_t* c, xcb_window_t w) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> p(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                               nullptr),
        &std::free);
    if (!p) return std::nullopt;
    // WM_CLASS holds two strings, instance and class, each ended by a zero byte. Building the
    // string from the length keeps both; building it from the pointer alone would stop after the
    // instance.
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
        // A window can vanish between the tree query and the questions about it. The reply is then
        // null, and the window is skipped here and in the two checks below.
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
        // These windows are children of the root, so x and y are screen coordinates and can be
        // used for xdotool as they are.
        if (g) out.push_back({kids[i], Geometry{g->x, g->y, g->width, g->height}});
    }
    return out;
}

// Waits (bounded) until exactly one window of the class is mapped and `accept` takes its
// geometry; the geometry.
std::optional<Geometry> wait_window(test::X11Client& c, std::string_view cls,
                                    const std::function<bool(const Geometry&)>& accept =
                                        [](const Geometry&) { return true; }) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found = mapped_of(c, cls);
        // Two windows of the class at once do not count, so a pin shown twice ends in the timeout
        // and nullopt.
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
    // Both bounds are checked, so a short answer from the screen leaves the remaining pixels zero
    // instead of reading past its end.
    for (std::size_t i = 0; i < px.size() && i * 4 < img.data.size(); ++i) {
        img.data[i * 4 + 0] = static_cast<std::uint8_t>(px[i]);
        img.data[i * 4 + 1] = static_cast<std::uint8_t>(px[i] >> 8);
        img.data[i * 4 + 2] = static_cast<std::uint8_t>(px[i] >> 16);
        img.data[i * 4 + 3] = 255;
    }
    return img;
}

TEST(X11Pins, APinShowsZoomsMovesLetsClicksThroughAndComesBackAtTheNextStart) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the program is not built: " << kProgram;
    test::Xvfb server{{.width = kWidth, .height = kHeight, .extra_args = {"-br"}}};
    ASSERT_XVFB(server);
    for (const char* tool : {"xdotool", "xclip"})
        ASSERT_TRUE(test::have_tool(tool)) << tool << " is not installed (Debian package " << tool << ")";
    test::X11Client other(server.display());
    // The backdrop starts at (0, 0) and fills the screen, so a click that passes through the pin
    // lands on it with window coordinates equal to the screen's.
    const xcb_window_t backdrop = other.window(0, 0, kWidth, kHeight, kBackdropColour, "Backdrop");

    Home home("road");
    const core::Image img = picture(120, 90);
    const fs::path png_file = home.root / "cwd" / "picture.png";
    {
        const auto png = core::encode_png(img.view(), true);
        ASSERT_TRUE(png);
        std::ofstream(png_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }
    // Another program copies the picture; xclip serves it from the background.
    ASSERT_EQ(test::run_command(server.env_prefix() + "xclip -selection clipboard -t image/png -i " +
                                test::quote(png_file) + " > /dev/null 2>&1")
                  .status,
              0);
    // The pointer must be in place before the pin is made, since the pin is centred on it.
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 400 300"));

    Geometry moved{};
    {
        Program program(home, server.display());
        ASSERT_TRUE(program.running()) << program.first_line() << read_text(home.log());
        ASSERT_EQ(program.invoke_when_ready("pin_clipboard"), "null") << read_text(home.log());

        // Centred on the pointer, one pixel of border around the picture.
        const auto shown = wait_window(other, "ZarvellePin");
        ASSERT_TRUE(shown) << "no pin window appeared; the log:\n" << read_text(home.log());
        // The picture starts at 400 - 60 = 340 and 300 - 45 = 255. The border takes one pixel off
        // both and adds two to the size, 120 x 90 becoming 122 x 92.
        EXPECT_EQ(*shown, (Geometry{339, 254, 122, 92}));
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
            test::run_command(server.env_prefix() + "import -window root " +
                              test::quote(fs::path(keep) / "x11-pin.png"));
        const core::Image on_screen = grab(other, *shown);
        std::size_t wrong = 0;
        // The offset of one skips the border, which is not compared.
        for (std::uint32_t y = 0; y < 90; ++y)
            for (std::uint32_t x = 0; x < 120; ++x) wrong += rgb(on_screen, x + 1, y + 1) != rgb(img, x, y);
        EXPECT_EQ(wrong, 0u) << "pixels of the pin that differ from the picture";

        // One wheel notch up over image pixel (30, 21): zoom 1.1 around that point.
        ASSERT_TRUE(test::xdotool(server.display(), "mousemove 370 276 click 4"));
        const auto zoomed =
            wait_window(other, "ZarvellePin", [](const Geometry& g) { return g[2] == 134; });
        ASSERT_TRUE(zoomed) << read_text(home.log());
        // The picture grows to 132 x 99, and the border makes it 134 x 101. The point under the
        // pointer was 30 pixels in and is now 33, so the left edge is 370 - 33 - 1 = 336.
        // Downwards 21 becomes 23.1, so the top is 276 - 23 - 1 = 252.
        EXPECT_EQ(*zoomed, (Geometry{336, 252, 134, 101}));
        EXPECT_EQ(other.pixel(370, 276), rgb(img, 30, 21)) << "the point under the pointer stays";

        // A drag moves it by the pointer's way.
        ASSERT_TRUE(test::xdotool(server.display(),
                                  "mousemove 400 300 mousedown 1 mousemove 450 330 mousemove 520 "
                                  "360 mouseup 1"));
        const auto dragged =
            wait_window(other, "ZarvellePin", [](const Geometry& g) { return g[0] == 456; });
        ASSERT_TRUE(dragged) << read_text(home.log());
        moved = *dragged;
        // From (336, 252) the whole way of the pointer, 120 and 60, gives (456, 312). Waiting for
        // x = 456 passes over the position after the first of the two moves, which would be 386.
        EXPECT_EQ(moved, (Geometry{456, 312, 134, 101}));

        // Click-through from the pin's menu; the menu row is found from the menu's own layout.
        ASSERT_TRUE(test::xdotool(server.display(), "mousemove 500 350 click 3"));
        const auto menu = wait_window(other, "ZarvelleMenu");
        ASSERT_TRUE(menu) << "no menu appeared; the log:\n" << read_text(home.log());
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
            test::run_command(server.env_prefix() + "import -window root " +
                              test::quote(fs::path(keep) / "x11-pin-menu.png"));
        const auto entries = desktop::build_pin_menu(desktop::PinTexts{}, 255, false, true);
        std::optional<core::Rect> row;
        // The program's dpi is not known here, so the same entries are laid out at one dpi after
        // another until the size equals that of the window on screen. The entries must therefore
        // match those the running pin shows, or no size fits and row stays empty.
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
        // The click is repeated because the menu may be gone before click-through has taken effect
        // on the pin's window.
        while (!hit && std::chrono::steady_clock::now() < deadline) {
            other.drain();
            ASSERT_TRUE(test::xdotool(server.display(), "mousemove 510 340 click 1"));
            hit = other.wait_button_press(backdrop);
        }
        ASSERT_TRUE(hit) << "the click did not pass through; the log:\n" << read_text(home.log());
        EXPECT_EQ(*hit, (std::pair<int, int>{510, 340}));
        EXPECT_EQ(mapped_of(other, "ZarvellePin").size(), 1u) << "and the pin stays";

        EXPECT_EQ(program.invoke("pins_release"), "null");
        EXPECT_EQ(program.stop(), 0);
    }
    // The quit saved the pin; the next start shows it where it was.
    const std::string session = read_text(home.pins() / "pins.json");
    ASSERT_FALSE(session.empty()) << read_text(home.log());
    auto parsed = core::read_pin_session(session);
    ASSERT_TRUE(parsed) << session;
    ASSERT_EQ(parsed->pins.size(), 1u);
    // The session stores the corner of the picture, not of the window, hence one pixel of border
    // more: 457 and 313.
    EXPECT_EQ(parsed->pins[0].x, moved[0] + 1);
    EXPECT_EQ(parsed->pins[0].y, moved[1] + 1);
    EXPECT_NEAR(parsed->pins[0].state.zoom, 1.1f, 1e-6f);
    // Click-through was on until pins_release was called, so the saved state must show it off
    // again.
    EXPECT_FALSE(parsed->pins[0].state.click_through);

    Program again(home, server.display());
    ASSERT_TRUE(again.running()) << again.first_line();
    const auto restored = wait_window(other, "ZarvellePin");
    ASSERT_TRUE(restored) << "the pin did not come back; the log:\n" << read_text(home.log());
    // Equal geometry covers the zoom as well as the place, since the size 134 x 101 comes from the
    // factor 1.1.
    EXPECT_EQ(*restored, moved);
    EXPECT_NE(read_text(home.log()).find("restoring 1 pins"), std::string::npos);
    EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace zv::app
