// Text recognition as a user reaches it: `zarvelle capture text` on a private Xvfb over another
// program's window showing known text; a drag over the window puts the recognised text on the
// X clipboard, where xclip reads it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "tests/zv-ocr/rendered_page.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

    // The program as the README starts it, in a private home whose settings open no preview.
    test::Program program;
    program.write_config(R"({"capture": {"showPreview": false}})");
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 20 20"));
    ASSERT_TRUE(program.start({.display = server.display(), .args = {"capture", "text"}}))
        << program.error();
    ASSERT_TRUE(wait_mapped(other, "ZarvelleOverlay")) << "no overlay; the log:\n"
                                                       << program.log_text();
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
    fs::create_directories(program.log().parent_path());
    ::inotify_add_watch(fd, program.log().parent_path().c_str(), IN_MODIFY | IN_CREATE);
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
    const std::string log = program.log_text();
    EXPECT_LE(ocr::testing::character_error_rate(page.text, got), 0.01)
        << "clipboard: " << got << "\nthe log:\n"
        << log;
    EXPECT_NE(log.find("ocr: "), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
