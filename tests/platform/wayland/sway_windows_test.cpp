// Other programs' windows from the compositor's IPC socket, without a compositor: the window tree
// as sway answers GET_TREE becomes the windows frontmost first (fullscreen, floating, tiled, each
// in focus order) with their app ids, processes and rectangles; a stand-in socket that speaks the
// i3 IPC protocol answers the Windows questions; without a socket there are no windows and the
// desktop says it tells none.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/wayland/sway_ipc.h"
#include "tests/support/test_support.h"

namespace zv::platform::wayland {
namespace {

// A tree as sway 1.7 answers it: one output with a visible workspace holding two tiled windows
// (one of them XWayland's), a floating one and, on a hidden workspace, a fullscreen one; and
// the scratchpad's hidden workspace with one window.
constexpr const char* kTree = R"({
  "id": 1, "type": "root", "name": "root", "rect": {"x": 0, "y": 0, "width": 1280, "height": 720},
  "focus": [3, 90],
  "nodes": [
    {"id": 90, "type": "output", "name": "__i3", "focus": [91], "nodes": [
      {"id": 91, "type": "workspace", "name": "__i3_scratch", "focus": [92], "nodes": [],
       "floating_nodes": [
         {"id": 92, "type": "floating_con", "name": "notes", "app_id": "notes", "pid": 900,
          "visible": false, "focused": false, "shell": "xdg_shell", "fullscreen_mode": 0,
          "rect": {"x": 10, "y": 10, "width": 100, "height": 100}, "nodes": [],
          "floating_nodes": []}]}]},
    {"id": 3, "type": "output", "name": "HEADLESS-1", "focus": [4, 20],
     "rect": {"x": 0, "y": 0, "width": 1280, "height": 720},
     "nodes": [
      {"id": 4, "type": "workspace", "name": "1", "focus": [7, 6, 5],
       "rect": {"x": 0, "y": 0, "width": 1280, "height": 720},
       "nodes": [
        {"id": 5, "type": "con", "name": "Editor — notes.txt", "app_id": "org.example.Editor",
         "pid": 501, "visible": true, "focused": false, "shell": "xdg_shell",
         "fullscreen_mode": 0, "rect": {"x": 0, "y": 0, "width": 640, "height": 720},
         "nodes": [], "floating_nodes": [], "focus": []},
        {"id": 6, "type": "con", "name": "old app", "app_id": null, "pid": 502,
         "window_properties": {"class": "OldApp", "instance": "oldapp", "title": "old app"},
         "visible": true, "focused": true, "shell": "xwayland", "fullscreen_mode": 0,
         "rect": {"x": 640, "y": 0, "width": 640, "height": 720},
         "nodes": [], "floating_nodes": [], "focus": []}],
       "floating_nodes": [
        {"id": 7, "type": "floating_con", "name": "Calculator", "app_id": "calc", "pid": 503,
         "visible": true, "focused": false, "shell": "xdg_shell", "fullscreen_mode": 0,
         "rect": {"x": 500, "y": 200, "width": 300, "height": 400},
         "nodes": [], "floating_nodes": [], "focus": []}]},
      {"id": 20, "type": "workspace", "name": "2", "focus": [21],
       "rect": {"x": 0, "y": 0, "width": 1280, "height": 720},
       "nodes": [
        {"id": 21, "type": "con", "name": "Video", "app_id": "player", "pid": 504,
         "visible": false, "focused": false, "shell": "xdg_shell", "fullscreen_mode": 1,
         "rect": {"x": 0, "y": 0, "width": 1280, "height": 720},
         "nodes": [], "floating_nodes": [], "focus": []}],
       "floating_nodes": []}]}]
})";

TEST(SwayWindows, TheTreeGivesEveryWindowFrontmostFirstWithItsFacts) {
    const auto windows = parse_sway_tree(kTree);
    ASSERT_TRUE(windows);
    std::vector<std::uint64_t> order;
    for (const auto& w : *windows) order.push_back(w.id.value);
    // The shown ones first: the floating window above the tiled ones as they last had the
    // focus; then the hidden ones (the other workspace's fullscreen one, the scratchpad's).
    EXPECT_EQ(order, (std::vector<std::uint64_t>{7, 6, 5, 21, 92}));
    const SwayWindow expected[] = {
        {WindowId{7}, "calc", "Calculator", 503, Edges{500, 200, 800, 600}, true, false},
        {WindowId{6}, "OldApp", "old app", 502, Edges{640, 0, 1280, 720}, true, true},
        {WindowId{5}, "org.example.Editor", "Editor — notes.txt", 501, Edges{0, 0, 640, 720}, true,
         false},
        {WindowId{21}, "player", "Video", 504, Edges{0, 0, 1280, 720}, false, false},
        {WindowId{92}, "notes", "notes", 900, Edges{10, 10, 110, 110}, false, false},
    };
    ASSERT_EQ(windows->size(), std::size(expected));
    for (std::size_t i = 0; i < windows->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*windows)[i], expected[i]);
    }
}

TEST(SwayWindows, AnAnswerThatIsNoTreeIsRefused) {
    for (const char* answer : {"", "not json", "[]", R"({"type": "output"})", R"({"success":1})"}) {
        SCOPED_TRACE(answer);
        EXPECT_FALSE(parse_sway_tree(answer));
    }
    // A tree whose nodes are damaged keeps what can be read.
    const auto some = parse_sway_tree(
        R"({"type": "root", "nodes": [7, {"id": 2, "type": "con", "app_id": "a", "pid": -4,
            "rect": {"x": 1, "y": 2, "width": 3, "height": 4}},
            {"id": 3, "type": "con", "app_id": "no rect"}]})");
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0].pid, 0u);
    EXPECT_EQ((*some)[0].rect, (Edges{1, 2, 4, 6}));
}

// A stand-in compositor socket: answers each GET_TREE with kTree, as many times as asked.
class FakeSwaySocket {
public:
    explicit FakeSwaySocket(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_fd, 8), 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeSwaySocket() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int requests() const { return m_requests; }

private:
    void serve() {
        for (;;) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            char header[14];
            std::size_t got = 0;
            while (got < sizeof header) {
                const ssize_t n = ::recv(c, header + got, sizeof header - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            std::uint32_t type = 0;
            std::memcpy(&type, header + 10, 4);
            if (got == sizeof header && std::memcmp(header, "i3-ipc", 6) == 0 && type == 4) {
                ++m_requests;
                const std::string body = kTree;
                const auto size = static_cast<std::uint32_t>(body.size());
                std::string reply = "i3-ipc";
                reply.append(reinterpret_cast<const char*>(&size), 4);
                reply.append(reinterpret_cast<const char*>(&type), 4);
                reply += body;
                (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    int m_fd = -1;
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

TEST(SwayWindows, TheCompositorsSocketAnswersTheWindowsQuestions) {
    test::ScratchDir dir;
    const std::string path = (dir.path() / "sway-ipc.sock").string();
    FakeSwaySocket sway(path);
    WaylandWindows windows(path);
    EXPECT_TRUE(windows.tells_windows());
    EXPECT_EQ(windows.top_level(), (std::vector<WindowId>{WindowId{7}, WindowId{6}, WindowId{5},
                                                          WindowId{21}, WindowId{92}}));
    EXPECT_EQ(windows.foreground(), WindowId{6});
    EXPECT_EQ(windows.root(WindowId{7}), WindowId{7});
    EXPECT_EQ(windows.class_name(WindowId{6}), "OldApp");
    EXPECT_EQ(windows.title(WindowId{5}), "Editor — notes.txt");
    EXPECT_EQ(windows.frame_bounds(WindowId{7}), (Edges{500, 200, 800, 600}));
    EXPECT_EQ(windows.window_rect(WindowId{7}), (Edges{500, 200, 800, 600}));
    const WindowAttributes a = windows.attributes(WindowId{7});
    EXPECT_TRUE(a.visible);
    EXPECT_EQ(a.pid, 503u);
    EXPECT_FALSE(windows.attributes(WindowId{21}).visible);
    // A window the tree does not hold is gone.
    EXPECT_FALSE(windows.exists(WindowId{4}));
    EXPECT_FALSE(windows.frame_bounds(WindowId{4}));
    EXPECT_EQ(windows.attributes(WindowId{4}).pid, 0u);
    EXPECT_GE(sway.requests(), 2);
}

TEST(SwayWindows, WithoutTheSocketTheDesktopTellsNoWindows) {
    test::ScratchDir dir;
    WaylandWindows none(std::nullopt);
    EXPECT_FALSE(none.tells_windows());
    EXPECT_TRUE(none.top_level().empty());
    EXPECT_FALSE(none.foreground());
    // A socket that nobody answers: no windows, and nothing waits long for them.
    WaylandWindows silent((dir.path() / "gone.sock").string());
    EXPECT_TRUE(silent.top_level().empty());
    EXPECT_FALSE(silent.frame_bounds(WindowId{5}));
}

}  // namespace
}  // namespace zv::platform::wayland
