// Text recognition as a user reaches it: `zarvelle capture text` on a private Xvfb over another
// program's window showing known text; a drag over the window puts the recognised text on the
// X clipboard, where xclip reads it. The capture costs the program about the CPU time the
// Tesseract command line takes for the same picture on one thread, however busy the machine is.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "tests/zv-ocr/rendered_page.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 800;
constexpr int kHeight = 500;
constexpr int kTextX = 120, kTextY = 110, kTextW = 560, kTextH = 170;
// CPU seconds a text capture may spend beside its recognition: the overlay's paint, the
// picture's encoding and storing, the code scan.
constexpr double kCaptureWorkCpu = 0.15;

// CPU seconds the process has used so far, all its threads together (ended ones included).
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) {
            stime = std::stod(f);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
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
    const double cpu_before = process_cpu_seconds(program.pid());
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
    const double program_cpu = process_cpu_seconds(program.pid()) - cpu_before;
    const std::string log = program.log_text();
    EXPECT_LE(ocr::testing::character_error_rate(page.text, got), 0.01)
        << "clipboard: " << got << "\nthe log:\n"
        << log;
    EXPECT_NE(log.find("ocr: "), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);

    // The same picture (the window and the backdrop around it) through the command line on one
    // thread. The program's capture also paints the overlay, encodes and stores the picture and
    // scans it for codes (kCaptureWorkCpu), and recognises the small picture doubled; a team of
    // spinning threads took a hundred times more. The bound is loose, so that a loaded machine
    // (whose caches every process shares) never fails it: how close the two are is the
    // benchmark's to tell (bench/ocr).
    core::Image region{
        kTextW + 20, kTextH + 20,
        std::vector<std::uint8_t>(std::size_t{kTextW + 20} * (kTextH + 20) * 4, 255)};
    for (int y = 0; y < kTextH; ++y)
        std::memcpy(region.data.data() + (std::size_t(y + 10) * region.width + 10) * 4,
                    page.image.data.data() + std::size_t(y) * kTextW * 4, std::size_t(kTextW) * 4);
    const fs::path png = program.home() / "region.png";
    {
        auto bytes = core::encode_png(region.view(), true);
        ASSERT_TRUE(bytes);
        std::ofstream(png, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    if (!test::have_tool("tesseract"))
        GTEST_SKIP() << "tesseract is not installed (Debian tesseract-ocr)";
    const double cli_before = children_cpu_seconds();
    const auto cli = test::run_command("OMP_THREAD_LIMIT=1 tesseract " + test::quote(png) +
                                       " stdout --psm 6 -l eng 2>/dev/null");
    const double cli_cpu = children_cpu_seconds() - cli_before;
    ASSERT_EQ(cli.status, 0);
    EXPECT_LE(program_cpu, 4 * (cli_cpu + kCaptureWorkCpu))
        << "program " << program_cpu << " s of CPU, tesseract " << cli_cpu << " s";
    std::printf("text capture: program %.2f s of CPU, tesseract on one thread %.2f s\n",
                program_cpu, cli_cpu);
}

}  // namespace
}  // namespace zv::app
