// The QR generator on the user's road: the real program on a private Xvfb, driven over its page
// transport as the generator page drives it. The code it saves is shown in another program's
// window; a full-screen capture taken by the program then carries that code, and the code scan
// reads the same link back from the captured pixels. The PNG it copies reaches the X clipboard.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-core/png.h"
#include "zv-qr/reader.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kProgram = fs::path(ZV_BINARY_DIR) / "app" / "zarvelle";

std::string read_text(const fs::path& p) {
    const auto bytes = test::read_bytes(p);
    return std::string(bytes.begin(), bytes.end());
}

// The program started as the README starts it, in a private home whose settings save every
// capture as PNG into `shots` and open no preview, with the page transport's entry file.
class RunningProgram {
public:
    // A constructor cannot report failure, so each early return leaves m_port at 0 and running()
    // then answers false.
    explicit RunningProgram(const std::string& display) {
        // The process id keeps test processes running at the same time apart; whatever an earlier
        // process with the same id left behind is removed first.
        m_home = fs::temp_directory_path() / ("zv-qr-road-" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        for (const char* sub : {"config", "data", "run", "cwd", "entry", "shots", "out"}) {
            fs::create_directories(m_home / sub);
            // This replaces the mode with 0700, the access the XDG base directory rules demand of
            // a runtime directory.
            fs::permissions(m_home / sub, fs::perms::owner_all);
        }
        fs::create_directories(m_home / "config" / kAppId);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program is forked and can read it.
        std::ofstream(m_home / "config" / kAppId / "config.json")
            << R"({"capture": {"showPreview": false}, "output": {"autoSave": true, "saveDir": ")"
            << shots().string() << R"("}})";
        int out[2];
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        // The child points its standard output at the pipe and drops the inherited Wayland,
        // backend and session bus variables, so the developer's own desktop does not leak into the
        // test. If execv fails, _exit leaves without running the exit handlers or flushing the
        // buffers copied from the test process.
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            (void)!::chdir((m_home / "cwd").c_str());
            ::setenv("HOME", m_home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (m_home / "run").c_str(), 1);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("ZV_BACKEND");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv(std::string(kEntryFileVariable).c_str(), (m_home / "entry" / "main").c_str(),
                     1);
            char* argv[] = {const_cast<char*>(kProgram.c_str()), const_cast<char*>("--tray"),
                            nullptr};
            ::execv(kProgram.c_str(), argv);
            ::_exit(127);
        }
        ::close(out[1]);
        // The stream takes over the read end, which stop() closes through fclose. The parent's
        // write end has to be closed by now: otherwise a child that dies silently would leave
        // fgets waiting forever instead of giving it end of file.
        m_out = ::fdopen(out[0], "r");
        char line[512];
        // Blocks until the program prints a line. The entry file is read straight after, so this
        // relies on the program having written that file before it prints.
        if (!m_out || !std::fgets(line, sizeof line, m_out)) return;
        m_first_line = line;
        const std::string entry = read_text(m_home / "entry" / "main");
        const auto port_at = entry.find("127.0.0.1:");
        const auto secret_at = entry.find("secret=");
        if (port_at == std::string::npos || secret_at == std::string::npos) return;
        // The searched prefix is 10 characters long, so the number starts there; stoi stops at the
        // first character that is not a digit.
        m_port = std::stoi(entry.substr(port_at + 10));
        // The value runs from behind the 7 characters of the key to the next '&' or line end. With
        // the key at 30 and '&' at 53 the length is 53 - 30 - 7 = 16. If neither follows, the
        // length becomes huge and substr cuts it at the end of the text.
        m_secret =
            entry.substr(secret_at + 7, entry.find_first_of("&\n", secret_at) - secret_at - 7);
    }
    // The program is stopped before its home is removed, so it cannot write there during the
    // removal. After an explicit stop() the call here returns at once.
    ~RunningProgram() {
        (void)stop();
        fs::remove_all(m_home);
    }
    // Tells that startup succeeded, not that the process is still alive: both values stay as they
    // are after stop().
    bool running() const { return m_port > 0 && m_first_line.starts_with("Zarvelle"); }
    const std::string& first_line() const { return m_first_line; }
    fs::path log() const { return m_home / "data" / kAppId / "logs" / "zarvelle.log"; }
    fs::path shots() const { return m_home / "shots"; }
    fs::path out_dir() const { return m_home / "out"; }

    // Calls a page command with JSON arguments as the main window; the answer's body.
    std::string invoke(const std::string& command, const std::string& body) {
        // Each call opens its own connection and blocks until the program closes it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            // This text lacks "not found", so invoke_when_ready() hands it back without retrying
            // and the caller's comparison shows it.
            return "(no connection)";
        }
        // Content-Length counts bytes, which is what size() gives. "Connection: close" matters to
        // the read loop below, which ends only when the other side closes or a read fails.
        const std::string request = "POST /ipc/" + command +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                    "\r\nx-zv-secret: " + m_secret +
                                    "\r\nx-zv-label: main\r\nContent-Type: application/json\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(fd, request.data(), request.size());
        std::string answer;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto at = answer.find("\r\n\r\n");
        // Skips the 4 characters of the blank line that ends the headers. The HTTP status is not
        // looked at, so a refusal's body comes back like any other; without a blank line the raw
        // answer is returned.
        return at == std::string::npos ? answer : answer.substr(at + 4);
    }
    // The first call waits for setup to have added the commands (it does not announce it).
    std::string invoke_when_ready(const std::string& command, const std::string& body) {
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Asks at least once and retries without a pause. Any answer containing "not found" counts
        // as not ready; at the deadline the last such answer is returned.
        do {
            answer = invoke(command, body);
        } while (answer.find("not found") != std::string::npos &&
                 std::chrono::steady_clock::now() < until);
        return answer;
    }

    // Returns the exit code, 128 plus the signal number if a signal ended the program (137 for
    // SIGKILL), or -1 if none is running.
    int stop() {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // A program that does not quit within a minute is killed, and the exit says so.
        pid_t done = 0;
        // 600 turns of 100 ms make the minute; poll without descriptors serves as the sleep, and
        // WNOHANG makes waitpid return 0 while the child still runs.
        for (int turns = 0; turns < 600 && done == 0; ++turns) {
            done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == 0) ::poll(nullptr, 0, 100);
        }
        if (done == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        // Marks the child as reaped, so a second call cannot signal a process that has since been
        // given the same id.
        m_pid = -1;
        // Closed only after the child has ended; closing the read end earlier could kill it with
        // SIGPIPE on its next print.
        if (m_out) std::fclose(m_out);
        m_out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    fs::path m_home;
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::string m_first_line;
    int m_port = 0;
    std::string m_secret;
};

// Another program's window showing `img` as its background picture.
xcb_window_t picture_window(test::X11Client& c, const core::Image& img, int x, int y) {
    xcb_connection_t* conn = c.conn();
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    const xcb_window_t win = c.window(x, y, w, h, 0, "QR code viewer");
    const xcb_pixmap_t pm = xcb_generate_id(conn);
    // The depth of 24 has to match the window's, or the server refuses the pixmap as its
    // background.
    xcb_create_pixmap(conn, 24, pm, win, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h));
    const xcb_gcontext_t gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, pm, 0, nullptr);
    // Sending row by row keeps requests small. A 256 by 256 picture is 262,144 bytes in one piece,
    // just over the 262,140 that a core X request can hold; one row is 1,024.
    for (int row = 0; row < h; ++row) {
        std::vector<std::uint32_t> line(static_cast<std::size_t>(w));
        for (int col = 0; col < w; ++col) {
            const std::uint8_t* p =
                img.pixel(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
            // The image stores blue, green, red, while the pixel value holds red in its higher
            // bits: bytes 3c 2b 1a become 0x001a2b3c. The words go out in this machine's byte
            // order, which a local server shares.
            line[std::size_t(col)] =
                (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
        }
        xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, static_cast<std::uint16_t>(w), 1, 0,
                      static_cast<std::int16_t>(row), 0, 24,
                      static_cast<std::uint32_t>(line.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(line.data()));
    }
    const std::uint32_t back[] = {pm};
    // As a background the picture is repainted by the server itself, so no code here has to answer
    // expose events.
    xcb_change_window_attributes(conn, win, XCB_CW_BACK_PIXMAP, back);
    // Changing the background does not repaint what is already shown. A width and height of 0
    // extend the cleared area to the window's edges.
    xcb_clear_area(conn, 0, win, 0, 0, 0, 0);
    xcb_free_gc(conn, gc);
    // The server keeps the pixmap's content for as long as the window uses it as background, so
    // the id can be given up here.
    xcb_free_pixmap(conn, pm);
    // The program captures over its own connection, so the drawing requests must not still be
    // queued on this one when that happens.
    c.sync();
    return win;
}

// Waits (bounded, on file events) for a decodable PNG in `folder`.
std::optional<core::Image> wait_png(const fs::path& folder) {
    // The watch is set before the first look into the folder, so a file finished between the two
    // still raises an event.
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<core::Image> out;
    while (!out && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".png") continue;
            // A file that does not decode, such as one still being written, is skipped and tried
            // again on the next turn.
            if (auto img = core::decode_png(test::read_bytes(entry.path()), core::kMaxPngPixels))
                out = std::move(*img);
        }
        if (out) break;
        pollfd p{fd, POLLIN, 0};
        // The 500 ms limit brings the loop back to the deadline check and a fresh look even when
        // no event arrives. Reading the events empties the queue; left there, they would make
        // every later poll return at once.
        if (::poll(&p, 1, 500) > 0) {
            char buf[4096];
            [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
        }
    }
    ::close(fd);
    return out;
}

// The order matters: the saved file feeds the window, the window has to be up before the capture,
// and the program must live until the clipboard has been read.
TEST(X11QrRoad, AGeneratedCodeShownOnScreenIsReadBackFromACapture) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the program is not built: " << kProgram;
    test::Xvfb x({.width = 800, .height = 600, .extra_args = {"-br"}});
    ASSERT_XVFB(x);
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian package xclip)";
    test::X11Client other(x.display());
    ASSERT_TRUE(other.ok());
    RunningProgram program(x.display());
    ASSERT_TRUE(program.running()) << program.first_line();

    const json content = {{"type", "url"}, {"url", "example.com/zarvelle?from=road"}};
    const json style = {{"size", 256}, {"margin", 4}, {"ecc", "Q"}, {"fg", "#1a2b3c"}};
    const json args = {{"content", content}, {"style", style}};

    // What the generator page shows.
    const std::string preview_text = program.invoke_when_ready("qr_preview", args.dump());
    // With exceptions turned off, text that is not JSON gives a discarded value, so the check
    // below fails with the raw answer in its message.
    const json preview = json::parse(preview_text, nullptr, false);
    ASSERT_TRUE(preview.is_object()) << preview_text << "\n" << read_text(program.log());
    EXPECT_EQ(preview["payload"], "https://example.com/zarvelle?from=road");
    EXPECT_EQ(preview["pixels"], 256);
    EXPECT_EQ(preview["lowContrast"], false);

    // Saved as the page saves it, then shown by another program.
    json save = args;
    // The path has no extension; the program adds it and answers with the file name as a JSON
    // string, hence the quotes in the expected text.
    save["path"] = (program.out_dir() / "code").string();
    save["format"] = "png";
    EXPECT_EQ(program.invoke("qr_save", save.dump()), "\"code.png\"");
    auto saved =
        core::decode_png(test::read_bytes(program.out_dir() / "code.png"), core::kMaxPngPixels);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->width, 256u);
    // At 256 pixels square the code covers 300 to 556 across and 180 to 436 down, wholly inside
    // the 800 by 600 screen.
    picture_window(other, *saved, 300, 180);

    // A full-screen capture by the program holds the code where the window shows it.
    EXPECT_EQ(program.invoke("capture", R"({"mode":{"kind":"fullscreen"}})"), "null");
    const auto shot = wait_png(program.shots());
    ASSERT_TRUE(shot) << "no capture was saved; the log:\n" << read_text(program.log());
    ASSERT_EQ(shot->width, 800u);
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        test::run_command(x.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-qr-road.png"));
    const qr::CodeScan scan = qr::scan_codes_job(shot->view());
    // Equality also rules out a second code or a duplicate. It is an assertion because the next
    // lines take element 0.
    ASSERT_EQ(scan.texts, std::vector<std::string>{"https://example.com/zarvelle?from=road"});
    EXPECT_EQ(scan.actions[0].kind, qr::ActionKind::Url);
    EXPECT_EQ(qr::scanned_code_json(scan.codes[0])["content"]["host"], "example.com");

    // Copied as PNG, the code reaches the X clipboard and reads back from there too.
    EXPECT_EQ(program.invoke("qr_copy_png", args.dump()), "null");
    const auto clip_file = program.out_dir() / "clip.png";
    // An X selection is served by the program that owns it, so this has to run before stop().
    const auto got = test::run_command(
        x.env_prefix() + "xclip -selection clipboard -o -t image/png > " + test::quote(clip_file));
    ASSERT_EQ(got.status, 0) << got.out;
    auto pasted = core::decode_png(test::read_bytes(clip_file), core::kMaxPngPixels);
    ASSERT_TRUE(pasted.has_value()) << read_text(program.log());
    EXPECT_EQ(qr::scan_image_codes(pasted->view()),
              std::vector<std::string>{"https://example.com/zarvelle?from=road"});

    // A refusal reaches the page as its message key.
    const json bad = {{"content", content}, {"style", {{"margin", 17}}}};
    // A margin of 17 is refused where 4 was accepted above. Searching for the key leaves open what
    // text surrounds it.
    EXPECT_EQ(program.invoke("qr_preview", bad.dump()).find("qr.err.margin") != std::string::npos,
              true);
    // Stopped explicitly because the destructor drops the result: 0 shows that the program handled
    // SIGTERM and quit by itself, where dying from the signal would give 143.
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
