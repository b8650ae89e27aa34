// The step recorder on the user's road: the real program on a private Xvfb, started as the
// README starts it, read and driven over the page tests' transport as the steps view does it.
// xdotool's clicks and keys on another program's window become steps naming that window and its
// program, a double click marks its click step, a switch of the active window after a pause is a
// window step, and each step's screenshot holds the screen's pixels. xdotool's input is
// synthesised (XTest): only the test switch lets it count; without it the same input is no step.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "app/steps/steps.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kKnownFill = 0x3060C0;
constexpr std::uint32_t kMailFill = 0x40A040;
// A band along the screen's top, under the recorder's bubble (top right).
constexpr std::uint32_t kStepsBandFill = 0xC08040;
constexpr std::uint16_t kStepsBandHeight = 100;  // the other programs' windows start below

// What the program's page transport gives beside its commands (test::Program::invoke): the
// scheme's routes and the main window's event stream, from the entry file in the program's home.
class Transport {
public:
    explicit Transport(const test::Program& program) : m_program(program) {
        const auto bytes = test::read_bytes(program.home() / "entry" / "main");
        const std::string entry(bytes.begin(), bytes.end());
        const auto port_at = entry.find("127.0.0.1:");
        const auto secret_at = entry.find("secret=");
        if (port_at == std::string::npos || secret_at == std::string::npos) return;
        m_port = std::stoi(entry.substr(port_at + 10));
        m_secret =
            entry.substr(secret_at + 7, entry.find_first_of("&\n", secret_at) - secret_at - 7);
    }
    ~Transport() {
        if (m_events >= 0) ::close(m_events);
    }
    bool ok() const { return m_port > 0 && !m_secret.empty(); }

    std::string invoke(const std::string& command, const std::string& body = "{}") {
        return m_program.invoke(command, body);
    }
    std::string get(const std::string& path) { return request("GET", path); }

    // From now on the main window's events are read.
    bool listen() {
        m_events = connect_socket();
        if (m_events < 0) return false;
        const std::string req = "GET /events?label=main HTTP/1.1\r\nHost: " + host() +
                                "\r\nx-zv-secret: " + m_secret + "\r\n\r\n";
        (void)::send(m_events, req.data(), req.size(), MSG_NOSIGNAL);
        return next_event() == "zv:ready";
    }
    // The next event's name; empty when none came within the bound.
    std::string next_event() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const auto at = m_buffer.find("event: ");
            const auto end = m_buffer.find("\n\n", at == std::string::npos ? 0 : at);
            if (at != std::string::npos && end != std::string::npos) {
                const std::string name = m_buffer.substr(at + 7, m_buffer.find('\n', at) - at - 7);
                m_buffer.erase(0, end + 2);
                return name;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{m_events, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[4096];
            const ssize_t n = ::recv(m_events, buf, sizeof buf, 0);
            if (n <= 0) return {};
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads "steps:changed" until the recorder's state satisfies `done`; that state.
    json steps_until(const std::function<bool(const json&)>& done) {
        json state = json::parse(invoke("steps_state"), nullptr, false);
        for (int i = 0; i < 200 && !(state.is_object() && done(state)); ++i) {
            std::string name;
            do {
                name = next_event();
            } while (!name.empty() && name != "steps:changed");
            state = json::parse(invoke("steps_state"), nullptr, false);
            if (name.empty()) break;
        }
        return state;
    }

private:
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    int connect_socket() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::string request(const std::string& method, const std::string& path) {
        const int fd = connect_socket();
        if (fd < 0) return "(no connection)";
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host() +
                                "\r\nx-zv-secret: " + m_secret +
                                "\r\nx-zv-label: main\r\nConnection: close\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[16384];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? answer : answer.substr(at + 4);
    }

    const test::Program& m_program;
    int m_port = 0;
    std::string m_secret;
    int m_events = -1;
    std::string m_buffer;
};

// The program's own name of this test's executable, as a step names the program of a window.
std::string own_program_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

struct Desk {
    test::X11Client& client;
    xcb_window_t known;
    xcb_window_t mail;

    // What a window manager does when the user activates a window.
    void activate(xcb_window_t w) {
        client.set_cardinals(client.root(), client.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                             {w});
        client.focus(w);
    }
};

Desk other_programs(test::X11Client& c) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    Desk d{c, 0, 0};
    d.known = c.window({.x = 100,
                        .y = 100,
                        .w = 600,
                        .h = 400,
                        .fill = kKnownFill,
                        .title = "Known Notes",
                        .instance = "known",
                        .class_name = "Known",
                        .pid = pid});
    d.mail = c.window({.x = 750,
                       .y = 120,
                       .w = 400,
                       .h = 300,
                       .fill = kMailFill,
                       .title = "Other Mail",
                       .instance = "mail",
                       .class_name = "Mail",
                       .pid = pid});
    d.activate(d.known);
    return d;
}

// A recording on the road: a private Xvfb with the other programs' windows, the program started
// on it with the page transport (and, when asked, the test switch), the main window's events
// read, and the recorder started.
struct RoadRecording {
    test::Xvfb x{{.width = 1280, .height = 800, .extra_args = {"-br"}}};
    std::optional<test::X11Client> client;
    std::optional<Desk> desk;
    test::Program program;
    std::optional<Transport> page;

    // `root_fill`: the root window's background colour, as a desktop without a wallpaper
    // window sets it.
    ::testing::AssertionResult start(bool accept_injected, bool top_band = false,
                                     std::optional<std::uint32_t> root_fill = std::nullopt) {
        if (!fs::exists(test::kProgramPath))
            return ::testing::AssertionFailure() << test::kProgramPath << " is not built";
        if (!test::have_tool("xdotool"))
            return ::testing::AssertionFailure()
                   << "xdotool is not installed (Debian package xdotool)";
        if (!x.ok()) return ::testing::AssertionFailure() << x.error();
        client.emplace(x.display());
        if (!client->ok()) return ::testing::AssertionFailure() << "no X client";
        if (root_fill) {
            const std::uint32_t pixel[] = {*root_fill};
            xcb_change_window_attributes(client->conn(), client->root(), XCB_CW_BACK_PIXEL, pixel);
            xcb_clear_area(client->conn(), 0, client->root(), 0, 0, 0, 0);
            xcb_flush(client->conn());
        }
        if (top_band) {
            client->window({.x = 0,
                            .y = 0,
                            .w = 1280,
                            .h = kStepsBandHeight,
                            .fill = kStepsBandFill,
                            .title = "Top Band",
                            .instance = "band",
                            .class_name = "Band"});
        }
        desk.emplace(other_programs(*client));
        std::vector<std::pair<std::string, std::string>> env;
        if (accept_injected) env.emplace_back(std::string(kStepsInjectedVariable), "1");
        if (!program.start(
                {.display = x.display(), .args = {"--tray"}, .env = env, .test_transport = true}))
            return ::testing::AssertionFailure() << program.error();
        const std::string ready = program.invoke_when_ready("steps_state");
        if (ready.find("\"running\":false") == std::string::npos)
            return ::testing::AssertionFailure() << "steps_state: " << ready;
        page.emplace(program);
        if (!page->ok()) return ::testing::AssertionFailure() << "no page transport";
        if (!page->listen()) return ::testing::AssertionFailure() << "no event stream";
        if (const std::string started = page->invoke("steps_start"); started != "null")
            return ::testing::AssertionFailure() << started << program.log_text();
        return ::testing::AssertionSuccess();
    }
};

TEST(X11StepsRoad, ClicksKeysAndWindowSwitchesOnAnotherProgramBecomeSteps) {
    RoadRecording road;
    ASSERT_TRUE(road.start(true));

    // A click, a shortcut, then a double click elsewhere in the same window.
    ASSERT_TRUE(test::xdotool(road.x.display(), "mousemove 300 250 click 1"));
    ASSERT_TRUE(test::xdotool(road.x.display(), "key ctrl+s"));
    ASSERT_TRUE(test::xdotool(road.x.display(), "mousemove 500 300 click --repeat 2 --delay 80 1"));
    // Keys that are no steps: plain typing and the modifiers alone.
    ASSERT_TRUE(test::xdotool(road.x.display(), "type abc"));
    ASSERT_TRUE(test::xdotool(road.x.display(), "key shift"));
    json state = road.page->steps_until([](const json& j) {
        return j["steps"].size() >= 3 && j["steps"][2]["action"].value("double", false);
    });
    ASSERT_EQ(state["steps"].size(), 3u) << state.dump() << road.program.log_text();

    // The user pauses, then activates the other program's window.
    ::poll(nullptr, 0, 1500);
    road.desk->activate(road.desk->mail);
    state = road.page->steps_until([](const json& j) { return j["steps"].size() >= 4; });
    // The screen while recording, with the recorder's bubble and its count.
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS")) {
        test::run_command(road.x.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-steps-road.png"));
    }
    ASSERT_EQ(road.page->invoke("steps_stop"), "null");
    state = json::parse(road.page->invoke("steps_state"));
    ASSERT_EQ(state["steps"].size(), 4u) << state.dump();
    EXPECT_FALSE(state["running"]);

    const std::string own_name = own_program_name();
    const json& steps = state["steps"];
    EXPECT_EQ(steps[0]["action"], (json{{"kind", "click"}, {"button", "left"}, {"double", false}}));
    EXPECT_EQ(steps[0]["point"], (json{{"x", 300}, {"y", 250}}));
    EXPECT_EQ(steps[0]["title"], "Known Notes");
    EXPECT_EQ(steps[0]["app"], own_name);
    EXPECT_EQ(steps[1]["action"], (json{{"kind", "key"}, {"combo", "Ctrl+S"}}));
    EXPECT_EQ(steps[1]["title"], "Known Notes");
    EXPECT_EQ(steps[1]["text"], "Press Ctrl+S");
    EXPECT_EQ(steps[2]["action"], (json{{"kind", "click"}, {"button", "left"}, {"double", true}}));
    EXPECT_EQ(steps[2]["point"], (json{{"x", 500}, {"y", 300}}));
    EXPECT_EQ(steps[3]["action"], (json{{"kind", "window"}}));
    EXPECT_EQ(steps[3]["title"], "Other Mail");
    EXPECT_EQ(steps[3]["text"], "Switch to Other Mail");
    for (const json& s : steps) {
        EXPECT_EQ(s["width"], 1280);
        EXPECT_EQ(s["height"], 800);
    }

    // The screenshots are the screen: the click's own point shows the clicked window, the window
    // step shows the window switched to.
    const auto pixel_of = [&](const json& step, int px, int py) -> std::uint32_t {
        const std::string png = road.page->get(
            "/zv/steps/" + std::to_string(step["uid"].get<std::uint64_t>()) + ".png");
        auto image = core::decode_png(
            std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()),
            core::kMaxPngPixels);
        if (!image) return 0xDEADBEEF;
        const std::uint8_t* p =
            image->pixel(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
        return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    };
    EXPECT_EQ(pixel_of(steps[0], 300, 250), kKnownFill);
    EXPECT_EQ(pixel_of(steps[3], 900, 250), kMailFill);
    EXPECT_EQ(road.program.stop(), 0);
}

// The guide's PDF of a recording: each page has the guide's title, the step's number and its
// caption as words pdftotext finds, and its picture is the screen as it was: the recorder's
// bubble (top right, left out of every grab) is not in it, nor is anything dark put there.
// The guide's PDF of the recording so far, its first page rendered at 96 dots per inch, where a
// page is its image's pixels: the words' band on top, the screenshot below it.
std::optional<core::Image> guide_first_page(RoadRecording& road, const fs::path& pdf,
                                            const char* keep_as) {
    const std::string written =
        road.page->invoke("steps_export", json{{"format", "pdf"}, {"path", pdf.string()}}.dump());
    EXPECT_TRUE(fs::exists(pdf)) << written << road.program.log_text();
    if (test::run_command("pdftoppm -r 96 -png -singlefile " + test::quote(pdf) + " " +
                          test::quote(road.program.home() / "page"))
            .status != 0)
        return std::nullopt;
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        fs::copy_file(road.program.home() / "page.png", fs::path(keep) / keep_as,
                      fs::copy_options::overwrite_existing);
    const auto png = test::read_bytes(road.program.home() / "page.png");
    auto page = core::decode_png(std::span(png.data(), png.size()), core::kMaxPngPixels);
    if (!page) return std::nullopt;
    return std::move(*page);
}

std::uint32_t rgb_at(const core::Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixel(x, y);
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(X11StepsRoad, TheGuidePdfHasItsWordsAndTheScreenWithoutTheBubble) {
    for (const char* tool : {"pdftotext", "pdftoppm"})
        ASSERT_TRUE(test::have_tool(tool)) << tool << " is needed (Debian package poppler-utils)";
    RoadRecording road;
    ASSERT_TRUE(road.start(true, true));
    ASSERT_TRUE(test::xdotool(road.x.display(), "mousemove 300 250 click 1"));
    json state = road.page->steps_until([](const json& j) { return !j["steps"].empty(); });
    ASSERT_EQ(road.page->invoke("steps_stop"), "null");
    state = json::parse(road.page->invoke("steps_state"));
    ASSERT_EQ(state["steps"].size(), 1u) << state.dump() << road.program.log_text();
    const std::string caption = state["steps"][0]["text"];
    ASSERT_FALSE(caption.empty());

    const fs::path pdf = road.program.home() / "guide.pdf";
    const auto page = guide_first_page(road, pdf, "x11-steps-guide-pdf.png");
    ASSERT_TRUE(page);

    const auto words = test::run_command("pdftotext " + test::quote(pdf) + " -");
    ASSERT_EQ(words.status, 0) << words.out;
    EXPECT_NE(words.out.find("Step 1"), std::string::npos) << words.out;
    EXPECT_NE(words.out.find(caption), std::string::npos) << words.out;
    const auto info = test::run_command("pdfinfo " + test::quote(pdf));
    const auto title_at = info.out.find("Title:");
    ASSERT_NE(title_at, std::string::npos) << info.out;
    std::string title = info.out.substr(title_at + 6, info.out.find('\n', title_at) - title_at - 6);
    title.erase(0, title.find_first_not_of(' '));
    ASSERT_FALSE(title.empty()) << info.out;
    EXPECT_NE(words.out.find(title), std::string::npos) << title << "\n" << words.out;

    // The page is 1280 pixels wide, the screenshot 800 high under the band.
    ASSERT_EQ(page->width, 1280u);
    ASSERT_GT(page->height, 800u);
    const std::uint32_t band = page->height - 800;
    const auto rgb = [&](std::uint32_t x, std::uint32_t y) { return rgb_at(*page, x, y); };
    // The top right of the page (its words' band): white, with no dark box.
    std::size_t dark = 0;
    // (The renderer blends a page's rows at the band's and the band window's edges: those rows
    // are left out of both checks.)
    for (std::uint32_t y = 0; y + 2 < band; ++y)  // above the line under the band
        for (std::uint32_t x = 900; x < 1280; ++x)
            if (rgb(x, y) != 0xFFFFFF) ++dark;
    EXPECT_EQ(dark, 0u) << "of the band's top right";
    // The screenshot's top right, where the bubble was on the screen: the band window's colour.
    std::size_t other = 0;
    for (std::uint32_t y = 1; y + 1 < std::uint32_t{kStepsBandHeight}; ++y)
        for (std::uint32_t x = 900; x < 1280; ++x)
            if (rgb(x, band + y) != kStepsBandFill) ++other;
    EXPECT_EQ(other, 0u) << "pixels of the screenshot's top right are not the screen's";
    EXPECT_EQ(road.program.stop(), 0);
}

// Where nothing but the desktop's own background lies under the recorder's bubble (a colour set
// on the root window, no wallpaper named, no compositing manager), the screenshot shows that
// background there, not a black box.
TEST(X11StepsRoad, WhereTheBubbleWasTheGuideShowsTheDesktopsBackground) {
    ASSERT_TRUE(test::have_tool("pdftoppm")) << "pdftoppm is needed (Debian package poppler-utils)";
    constexpr std::uint32_t kRootFill = 0x2050A0;
    RoadRecording road;
    ASSERT_TRUE(road.start(true, false, kRootFill));
    ASSERT_TRUE(test::xdotool(road.x.display(), "mousemove 300 250 click 1"));
    road.page->steps_until([](const json& j) { return !j["steps"].empty(); });
    ASSERT_EQ(road.page->invoke("steps_stop"), "null");
    const auto page =
        guide_first_page(road, road.program.home() / "guide.pdf", "x11-steps-guide-root.png");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->width, 1280u);
    ASSERT_GT(page->height, 800u);
    const std::uint32_t band = page->height - 800;
    // The screen's top right above the other programs' windows (they start 100 pixels down) is
    // the root's; the bubble stood there.
    std::size_t other = 0;
    for (std::uint32_t y = 1; y < 100; ++y)
        for (std::uint32_t x = 900; x < 1280; ++x)
            if (rgb_at(*page, x, band + y) != kRootFill) ++other;
    EXPECT_EQ(other, 0u) << "pixels of the screenshot's top right are not the desktop's";
    EXPECT_EQ(road.program.stop(), 0);
}

TEST(X11StepsRoad, WithoutTheTestSwitchSynthesisedInputIsNoStep) {
    RoadRecording road;
    ASSERT_TRUE(road.start(false));

    ASSERT_TRUE(test::xdotool(road.x.display(), "mousemove 300 250 click 1"));
    ASSERT_TRUE(test::xdotool(road.x.display(), "key ctrl+s Return F5"));
    // After a pause, a switch of the active window, which no input caused: the one step.
    ::poll(nullptr, 0, 1500);
    road.desk->activate(road.desk->mail);
    const json state = road.page->steps_until([](const json& j) { return !j["steps"].empty(); });
    ASSERT_EQ(road.page->invoke("steps_stop"), "null");
    ASSERT_EQ(state["steps"].size(), 1u) << state.dump();
    EXPECT_EQ(state["steps"][0]["action"], (json{{"kind", "window"}}));
    EXPECT_EQ(state["steps"][0]["title"], "Other Mail");
    EXPECT_EQ(road.program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
