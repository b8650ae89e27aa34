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

TEST(X11Ocr, TextCaptureOfAWindowPutsItsTextOnTheClipboard) {
    test::Xvfb server{{.width = kWidth, .height = kHeight, .extra_args = {"-br"}}};
    ASSERT_XVFB(server);
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian xclip)";
    test::X11Client other{server.display()};
    ASSERT_TRUE(other.ok());
    const core::Image white{kWidth, kHeight,
                            std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 255)};
    other.picture_window(0, 0, white, "Backdrop");
    const auto page =
        ocr::testing::render_page(kTextW, kTextH, ocr::testing::sample_lines(), 24.0f);
    other.picture_window(kTextX, kTextY, page.image, "Known text");
    const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(other.conn(), other.root(), XCB_CW_EVENT_MASK, mask);
    other.drain();

    // The program as the README starts it, in a private home whose settings open no preview.
    test::Program program;
    program.write_config(R"({"capture": {"showPreview": false}})");
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 20 20"));
    ASSERT_TRUE(program.start({.display = server.display(), .args = {"capture", "text"}}))
        << program.error();
    ASSERT_TRUE(other.wait_mapped_class("ZarvelleOverlay")) << "no overlay; the log:\n"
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
