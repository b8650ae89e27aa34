// Text recognition as a user reaches it: `zarvelle capture text` on a private Xvfb over another
// program's window showing known text; a drag over the window puts the recognised text on the
// X clipboard, where xclip reads it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "tests/zv-ocr/rendered_page.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(ZV_BINARY_DIR) / "app" / "zarvelle";
constexpr int kWidth = 800;
constexpr int kHeight = 500;
constexpr int kTextX = 120, kTextY = 110, kTextW = 560, kTextH = 170;

// A window whose background is `image`, so the server shows it without help.
xcb_window_t picture_window(test::X11Client& c, int x, int y, const core::Image& image,
                            const char* title) {
    xcb_connection_t* conn = c.conn();
    const auto w16 = static_cast<std::uint16_t>(image.width);
    const auto h16 = static_cast<std::uint16_t>(image.height);
    const xcb_window_t w = c.window(x, y, image.width, image.height, 0, title);
    const xcb_pixmap_t pm = xcb_generate_id(conn);
    xcb_create_pixmap(conn, 24, pm, w, w16, h16);
    const xcb_gcontext_t gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, pm, 0, nullptr);
    // BGRA bytes are the server's 32-bit pixels of a 24-bit visual, row by row.
    for (std::uint32_t row = 0; row < image.height; ++row)
        xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, w16, 1, 0,
                      static_cast<std::int16_t>(row), 0, 24, image.width * 4, image.pixel(0, row));
    const std::uint32_t back[] = {pm};
    xcb_change_window_attributes(conn, w, XCB_CW_BACK_PIXMAP, back);
    xcb_clear_area(conn, 0, w, 0, 0, 0, 0);
    xcb_free_gc(conn, gc);
    xcb_free_pixmap(conn, pm);
    c.sync();
    return w;
}

// A private home whose settings open no preview.
struct Home {
    fs::path root;
    Home() : root(fs::temp_directory_path() / fmt::format("zv-x11-ocr-{}", ::getpid())) {
        fs::remove_all(root);
        for (const char* sub : {"config", "data", "run", "cwd"}) fs::create_directories(root / sub);
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::create_directories(root / "config" / kAppId);
        std::ofstream(root / "config" / kAppId / "config.json")
            << R"({"capture": {"showPreview": false}})";
    }
    ~Home() { fs::remove_all(root); }
    fs::path log_dir() const { return root / "data" / kAppId / "logs"; }
    std::string log() const {
        std::ifstream in(log_dir() / "zarvelle.log", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

pid_t start_program(const Home& home, const std::string& display) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::chdir((home.root / "cwd").c_str());
        ::setenv("HOME", home.root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home.root / "run").c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("ZV_BACKEND");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && !std::getenv("ZV_TEST_VERBOSE")) ::dup2(null_fd, 1);
        ::execl(kProgram.c_str(), kProgram.c_str(), "capture", "text", nullptr);
        ::_exit(127);
    }
    return pid;
}

int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (bounded) for a window of ours with the class to be mapped.
bool wait_mapped(test::X11Client& c, std::string_view wm_class) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c.conn())) {
            bool found = false;
            if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY) {
                const xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
                std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> p(
                    xcb_get_property_reply(
                        c.conn(),
                        xcb_get_property(c.conn(), 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                        nullptr),
                    &std::free);
                if (p) {
                    const std::string value(
                        static_cast<const char*>(xcb_get_property_value(p.get())),
                        static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
                    found = value.find(wm_class) != std::string::npos;
                }
            }
            std::free(e);
            if (found) return true;
        }
        pollfd p{xcb_get_file_descriptor(c.conn()), POLLIN, 0};
        ::poll(&p, 1, 200);
    }
    return false;
}

TEST(X11Ocr, TextCaptureOfAWindowPutsItsTextOnTheClipboard) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the program is not built: " << kProgram;
    test::Xvfb server{{.width = kWidth, .height = kHeight, .extra_args = {"-br"}}};
    ASSERT_XVFB(server);
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian xclip)";
    test::X11Client other{server.display()};
    ASSERT_TRUE(other.ok());
    const core::Image white{kWidth, kHeight,
                            std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 255)};
    picture_window(other, 0, 0, white, "Backdrop");
    const auto page =
        ocr::testing::render_page(kTextW, kTextH, ocr::testing::sample_lines(), 24.0f);
    picture_window(other, kTextX, kTextY, page.image, "Known text");
    const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(other.conn(), other.root(), XCB_CW_EVENT_MASK, mask);
    other.drain();

    Home home;
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 20 20"));
    const pid_t pid = start_program(home, server.display());
    ASSERT_TRUE(wait_mapped(other, "ZarvelleOverlay")) << "no overlay; the log:\n" << home.log();
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        test::run_command(server.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-text-capture.png"));
    ASSERT_TRUE(test::xdotool(server.display(),
                              fmt::format("mousemove {} {} mousedown 1 mousemove {} {} "
                                          "mousemove {} {} mouseup 1",
                                          kTextX - 10, kTextY - 10, kTextX + 100, kTextY + 50,
                                          kTextX + kTextW + 10, kTextY + kTextH + 10)));

    // The clipboard holds the text once the capture's recognition has copied it; each look waits
    // for the log to change (or half a second) before the next.
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd, home.log_dir().c_str(), IN_MODIFY | IN_CREATE);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto out =
            test::run_command(server.env_prefix() + "xclip -selection clipboard -o -t UTF8_STRING");
        if (out.status == 0 && !out.out.empty()) {
            got = out.out;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) > 0) {
            char buf[4096];
            [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
        }
    }
    ::close(fd);
    const std::string log = home.log();
    EXPECT_LE(ocr::testing::character_error_rate(page.text, got), 0.01)
        << "clipboard: " << got << "\nthe log:\n"
        << log;
    EXPECT_NE(log.find("ocr: "), std::string::npos) << log;
    EXPECT_EQ(stop(pid), 0);
}

}  // namespace
}  // namespace zv::app
