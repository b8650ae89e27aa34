// The user's road on X: the real program started under a private Xvfb with a private home, as
// the README starts it. A hotkey sent with xdotool reaches the capture service and the capture
// lands; a combination another program grabbed first is reported in use, by name.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/x11/keys.h"
#include "tests/platform/x11/x11_client.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(ZV_BINARY_DIR) / "app" / "zarvelle";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Program {
    test::ScratchDir home;
    pid_t pid = -1;
    FILE* out = nullptr;

    fs::path log() const {
        return home.path() / "data" / "com.orrindale.zarvelle" / "logs" / "zarvelle.log";
    }
    void start(const std::string& display) {
        for (const char* sub : {"config", "data", "run", "cwd"})
            fs::create_directories(home.path() / sub);
        fs::permissions(home.path() / "run", fs::perms::owner_all);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::chdir((home.path() / "cwd").c_str());
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("ZV_BACKEND");
            ::unsetenv("ZV_ENTRY_FILE");
            ::execl(kProgram.c_str(), kProgram.c_str(), "--tray", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        char line[512] = {};
        ASSERT_TRUE(std::fgets(line, sizeof line, out)) << "the program printed nothing";
        ASSERT_NE(std::string(line).find("running"), std::string::npos) << line;
    }
    // Waits (on file changes, bounded) until the log holds `needle`; the log's text then.
    std::string wait_for_log(const std::string& needle) {
        const int fd = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(fd, log().parent_path().c_str(), IN_MODIFY | IN_CREATE);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string text = read_text(log());
        while (text.find(needle) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) {
                char buf[4096];
                [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
            }
            text = read_text(log());
        }
        ::close(fd);
        return text;
    }
    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        if (out) std::fclose(out);
        out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Program() { stop(); }
};

TEST(X11Road, AHotkeySentWithXdotoolTakesAFullScreenCapture) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram << " is not built";
    test::Xvfb x({.width = 1024, .height = 768});
    ASSERT_XVFB(x);
    Program app;
    app.start(x.display());
    std::string log = app.wait_for_log("hotkey Fullscreen: Registered");
    ASSERT_NE(log.find("hotkey Fullscreen: Registered"), std::string::npos) << log;
    EXPECT_NE(log.find("desktop backend x11"), std::string::npos) << log;

    const auto sent = test::run_command(x.env_prefix() + "xdotool key ctrl+Print");
    ASSERT_EQ(sent.status, 0) << sent.out;
    log = app.wait_for_log("perf mode=Fullscreen 1024x768");
    EXPECT_NE(log.find("perf mode=Fullscreen 1024x768"), std::string::npos) << log;
    EXPECT_EQ(app.stop(), 0);
}

TEST(X11Road, ACombinationAnotherProgramHoldsIsReportedInUseByName) {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram << " is not built";
    test::Xvfb x({.width = 800, .height = 600});
    ASSERT_XVFB(x);
    test::X11Client other(x.display());
    ASSERT_TRUE(other.ok());
    // Another program holds Ctrl+PrintScreen (the full-screen slot) in every lock state.
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(other.conn());
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, *keysym_of_key(kKeyPrintScreen));
    ASSERT_TRUE(codes && codes[0] != XCB_NO_SYMBOL);
    const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                   XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};
    for (const std::uint16_t lock : locks)
        ASSERT_TRUE(
            other.grab_key(codes[0], static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | lock)));
    std::free(codes);
    xcb_key_symbols_free(syms);

    Program app;
    app.start(x.display());
    const std::string log = app.wait_for_log("hotkey Fullscreen: InUse");
    EXPECT_NE(log.find("hotkey Fullscreen: InUse"), std::string::npos) << log;
    EXPECT_NE(log.find("hotkey Fullscreen: Ctrl+PrintScreen is in use by another program"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("hotkey Region: Registered"), std::string::npos) << log;
    EXPECT_EQ(app.stop(), 0);
}

}  // namespace
}  // namespace zv::platform::x11
