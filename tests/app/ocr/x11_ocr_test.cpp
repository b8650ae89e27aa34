// Text recognition as a user reaches it: the program in the tray on a private Xvfb, over another
// program's window showing known text; the text capture hotkey and a drag over the window put the
// recognised text on the X clipboard, where xclip reads it, and a QR code there is not text. Each
// capture costs the program about the CPU time the Tesseract command line takes for the same
// picture on one thread.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "tests/zv-ocr/rendered_page.h"
#include "tests/zv-qr/code_images.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A screen large enough that the text preview card, which each text capture opens at the bottom
// right, stays clear of the text the next capture reads.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr int kTextX = 120, kTextY = 110, kTextW = 560, kTextH = 170;
// The captures after the first, each measured.
constexpr int kWarmCaptures = 2;

// The issue's bound (text recognition, issue 47): a text capture of a few lines costs at most
// 1.2 times the CPU time of the Tesseract command line on the same picture, on one thread. Every
// capture once the program runs is held to it: the whole capture (the overlay painting the frozen
// screen and the selection, cutting out the region, encoding and storing it, the recognition
// with the code scan beside it, the clipboard, opening the text card) measured 0.40 to 0.64
// times the command line's CPU time (0.09 to 0.15 s against 0.17 to 0.30 s), on a quiet machine
// and on one loaded to twice its cores: a busy machine makes both sides dearer alike. Elapsed
// time is not measured.
constexpr double kIssueBound = 1.2;
// The first capture after the start also loads Tesseract and its language data, starts the web
// engine for the text card and makes its first calls into every library the capture uses: 0.25
// to 0.5 s in all, with whatever start-up work it meets; the command line loads Tesseract and
// its data on every run. It is only held to stay far from the minutes of spinning threads.
constexpr double kFirstCaptureCpu = 0.6;

// CPU seconds a process has used so far, all its threads together (ended ones included), from
// its stat line.
double stat_cpu_seconds(const fs::path& stat_file) {
    std::ifstream in(stat_file);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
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

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The program's CPU seconds: its own threads and those of its code reader, the helper process
// that scans each recognised picture for codes beside the recognition. The web processes that
// draw its pages are not counted.
double program_cpu_seconds(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    double cpu = stat_cpu_seconds(proc / "stat");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;)
            if (comm_of(child) == "zv-code-reader")
                cpu += stat_cpu_seconds("/proc/" + std::to_string(child) + "/stat");
    }
    return cpu;
}

double children_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Text captures through the hotkey (Shift+Win+T by default) of a program on a server, each a
// drag around a rectangle of the screen, counted from 0.
class TextHotkey {
public:
    TextHotkey(const zv::test::Xvfb& server, const zv::test::Program& program)
        : m_server(server), m_program(program), m_fd(::inotify_init1(IN_CLOEXEC)) {
        fs::create_directories(program.log().parent_path());
        ::inotify_add_watch(m_fd, program.log().parent_path().c_str(), IN_MODIFY | IN_CREATE);
    }
    ~TextHotkey() { ::close(m_fd); }
    TextHotkey(const TextHotkey&) = delete;
    TextHotkey& operator=(const TextHotkey&) = delete;

    // The text the capture numbered `round` leaves on the clipboard (empty when it leaves none
    // in two minutes).
    std::string capture(int round, int x, int y, int w, int h) {
        constexpr std::string_view kHeld = "pointer and keyboard held for the selection";
        EXPECT_EQ(zv::test::run_command("printf '" + std::string(kMarker) + "' | " +
                                        m_server.env_prefix() +
                                        "xclip -selection clipboard -i >/dev/null 2>&1")
                      .status,
                  0);
        EXPECT_TRUE(zv::test::xdotool(m_server.display(), "key shift+super+t"));
        // The overlay holds the pointer and the keyboard before the drag.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (count_of(m_program.log_text(), kHeld) <= std::size_t(round) &&
               std::chrono::steady_clock::now() < deadline)
            wait_log();
        EXPECT_GT(count_of(m_program.log_text(), kHeld), std::size_t(round))
            << "capture " << round << ": no selection; the log:\n"
            << m_program.log_text();
        EXPECT_TRUE(zv::test::xdotool(
            m_server.display(),
            fmt::format("mousemove {} {} mousedown 1 mousemove {} {} mousemove {} {} mouseup 1",
                        x - 10, y - 10, x + 100, y + 50, x + w + 10, y + h + 10)));
        // The clipboard holds the text once the capture's recognition has copied it; each look
        // waits for the log to change (or half a second) before the next. The deadline only ends
        // a capture that never comes: how long one takes is not measured.
        while (std::chrono::steady_clock::now() < deadline) {
            const auto out = zv::test::run_command(m_server.env_prefix() +
                                                   "xclip -selection clipboard -o -t UTF8_STRING");
            if (out.status == 0 && !out.out.empty() && out.out != kMarker) return out.out;
            wait_log();
        }
        return {};
    }

    // As a user would, the next capture waits for the text card to show the text (its page asks
    // for the layout of the lines, or, for a text without lines, the card is shown): a key pressed
    // while the card's window is being mapped can reach it instead of the hotkey.
    void wait_card(int round, std::string_view needle = "ocr layout: ") {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (count_of(m_program.log_text(), needle) <= std::size_t(round) &&
               std::chrono::steady_clock::now() < deadline)
            wait_log();
    }

private:
    static constexpr std::string_view kMarker = "before the capture";

    // Waits for the log to change, or half a second.
    void wait_log() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 500) > 0) {
            char buf[4096];
            [[maybe_unused]] auto n = ::read(m_fd, buf, sizeof buf);
        }
    }

    const zv::test::Xvfb& m_server;
    const zv::test::Program& m_program;
    int m_fd;
};

// A screen with a white backdrop, and the tools the tests drive it with.
class X11Ocr : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_XVFB(server);
        ASSERT_TRUE(zv::test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
        ASSERT_TRUE(zv::test::have_tool("xclip")) << "xclip is not installed (Debian xclip)";
        other.emplace(server.display());
        ASSERT_TRUE(other->ok());
        const core::Image white{kWidth, kHeight,
                                std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 255)};
        other->picture_window(0, 0, white, "Backdrop");
    }

    zv::test::Xvfb server{{.width = kWidth, .height = kHeight, .extra_args = {"-br"}}};
    std::optional<zv::test::X11Client> other;
};

TEST_F(X11Ocr, TextCaptureOfAWindowPutsItsTextOnTheClipboard) {
    const auto page =
        ocr::testing::render_page(kTextW, kTextH, ocr::testing::sample_lines(), 24.0f);
    other->picture_window(kTextX, kTextY, page.image, "Known text");
    other->drain();

    // The program as the README starts it, in the tray, in a private home whose settings open no
    // preview (a text capture opens its text card all the same).
    zv::test::Program program;
    program.write_config(R"({"capture": {"showPreview": false}})");
    ASSERT_TRUE(zv::test::xdotool(server.display(), "mousemove 20 20"));
    ASSERT_TRUE(program.start({.display = server.display(), .args = {"--tray"}}))
        << program.error();
    const std::string registered = program.wait_for_log("hotkey Text: Registered");
    ASSERT_NE(registered.find("hotkey Text: Registered"), std::string::npos) << registered;

    TextHotkey hotkey(server, program);
    // One capture through the hotkey: the program's CPU seconds for it, from the key press until
    // the text is on the clipboard.
    auto capture = [&](int round, double& cpu) {
        const double before = program_cpu_seconds(program.pid());
        std::string got;
        ASSERT_NO_FATAL_FAILURE(got = hotkey.capture(round, kTextX, kTextY, kTextW, kTextH));
        cpu = program_cpu_seconds(program.pid()) - before;
        EXPECT_LE(ocr::testing::character_error_rate(page.text, got), 0.01)
            << "capture " << round << ", clipboard: " << got << "\nthe log:\n"
            << program.log_text();
        ASSERT_NO_FATAL_FAILURE(hotkey.wait_card(round));
    };
    double first_cpu = 0;
    ASSERT_NO_FATAL_FAILURE(capture(0, first_cpu));
    std::vector<double> warm_cpu;
    for (int round = 1; round <= kWarmCaptures; ++round) {
        double cpu = 0;
        ASSERT_NO_FATAL_FAILURE(capture(round, cpu));
        warm_cpu.push_back(cpu);
    }
    const std::string log = program.log_text();
    EXPECT_EQ(count_of(log, "ocr: "), std::size_t(1 + kWarmCaptures)) << log;
    EXPECT_EQ(program.stop(), 0);

    // The same picture (the window and the backdrop around it) through the command line on one
    // thread, three times; the median.
    core::Image region{
        kTextW + 21, kTextH + 21,
        std::vector<std::uint8_t>(std::size_t{kTextW + 21} * (kTextH + 21) * 4, 255)};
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
    if (!zv::test::have_tool("tesseract"))
        GTEST_SKIP() << "tesseract is not installed (Debian tesseract-ocr)";
    std::vector<double> cli_runs;
    for (int i = 0; i < 3; ++i) {
        const double before = children_cpu_seconds();
        const auto cli =
            zv::test::run_command("OMP_THREAD_LIMIT=1 tesseract " + zv::test::quote(png) +
                                  " stdout --psm 6 -l eng 2>/dev/null");
        cli_runs.push_back(children_cpu_seconds() - before);
        ASSERT_EQ(cli.status, 0);
        EXPECT_LE(ocr::testing::character_error_rate(page.text, cli.out), 0.05) << cli.out;
    }
    const double cli_cpu = median_of(cli_runs);
    const double warm = median_of(warm_cpu);
    std::printf(
        "text capture: program %.2f s of CPU (first capture %.2f s), tesseract on one thread "
        "%.2f s: %.2f times (the issue's bound: %.1f times)\n",
        warm, first_cpu, cli_cpu, warm / cli_cpu, kIssueBound);
    // Spinning OpenMP threads cost a hundred times more; loading the language data for each
    // recognition, about twice as much.
    EXPECT_LE(warm, kIssueBound * cli_cpu)
        << "program " << warm << " s of CPU a capture, tesseract " << cli_cpu << " s";
    EXPECT_LE(first_cpu, kIssueBound * cli_cpu + kFirstCaptureCpu)
        << "program " << first_cpu << " s of CPU for the first capture, tesseract " << cli_cpu
        << " s";
}

// A QR code is not text. The text capture over a code alone leaves the code's text on the
// clipboard and in the history, where a search finds it (not what the engine reads in its
// modules); over a page with a small code beside its text, the text is what is copied and the
// code is one of the capture's actions.
TEST_F(X11Ocr, TextCaptureOverACodeCopiesTheCodesTextAndKeepsTextBesideOne) {
    const std::string link = "https://example.com/zarvelle/road-code";
    const core::Image code = qr::test::qr_image(link, 6);
    constexpr int kCodeX = 120, kCodeY = 110;
    other->picture_window(kCodeX, kCodeY, code, "Code alone");
    // The page: the sample text, and a small code (3 pixels a module) right of it.
    const std::string small_link = "https://example.com/beside";
    constexpr int kPageX = 520, kPageY = 110, kPageW = 660, kPageH = 170;
    auto page = ocr::testing::render_page(kPageW, kPageH, ocr::testing::sample_lines(), 24.0f);
    const core::Image small = qr::test::qr_image(small_link, 3);
    qr::test::paste(page.image, small, kPageW - small.width - 10, 10);
    other->picture_window(kPageX, kPageY, page.image, "Text beside a code");
    other->drain();

    zv::test::Program program;
    program.write_config(R"({"capture": {"showPreview": false}})");
    ASSERT_TRUE(zv::test::xdotool(server.display(), "mousemove 20 20"));
    ASSERT_TRUE(
        program.start({.display = server.display(), .args = {"--tray"}, .test_transport = true}))
        << program.error();
    const std::string registered = program.wait_for_log("hotkey Text: Registered");
    ASSERT_NE(registered.find("hotkey Text: Registered"), std::string::npos) << registered;
    TextHotkey hotkey(server, program);

    std::string got;
    ASSERT_NO_FATAL_FAILURE(
        got = hotkey.capture(0, kCodeX, kCodeY, int(code.width), int(code.height)));
    EXPECT_EQ(got, link) << program.log_text();
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        zv::test::run_command(server.env_prefix() + "import -window root " +
                              zv::test::quote(fs::path(keep) / "x11-ocr-code.png"));
    const json found = json::parse(
        program.invoke("history_list", R"({"query":{"text":"road-code"}})"), nullptr, false);
    ASSERT_TRUE(found.is_object()) << program.log_text();
    EXPECT_EQ(found["items"].size(), 1u) << found.dump() << "\n" << program.log_text();
    ASSERT_NO_FATAL_FAILURE(hotkey.wait_card(0, "preview window: showing"));

    ASSERT_NO_FATAL_FAILURE(got = hotkey.capture(1, kPageX, kPageY, kPageW, kPageH));
    EXPECT_LE(ocr::testing::character_error_rate(page.text, got), 0.02)
        << "clipboard: " << got << "\nthe log:\n"
        << program.log_text();
    const json read = json::parse(program.invoke("ocr_capture", R"({"id":2})"), nullptr, false);
    ASSERT_TRUE(read.is_object()) << program.log_text();
    EXPECT_EQ(read["text"], got);
    std::vector<std::string> values;
    for (const auto& a : read["actions"]) values.push_back(a["value"].get<std::string>());
    EXPECT_NE(std::find(values.begin(), values.end(), small_link), values.end()) << read.dump();
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
