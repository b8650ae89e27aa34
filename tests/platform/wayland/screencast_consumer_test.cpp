// The ScreenCast stream's consumer behind the real xdg-desktop-portal front end, with a ScreenCast
// backend of the tests' own (zv-fake-screencast) whose stream is a PipeWire node the test
// produces (GStreamer's test picture in RGBx): the consumer negotiates the node's buffers, and
// each grab is the produced picture cut to the rectangle asked for, converted to BGRA, placed
// where the backend says its monitor lies, black beside it. The front end keeps the choice
// behind the restore token the consumer stores, so the next session is restored; a stream whose
// node goes away mid-recording fails the grabs with that reason and says the stream ended (the
// recorders stop at once); the desktop is known to ask only while no choice is kept; and a
// cancelled dialog fails
// the start in the user's words. Headless sway only hosts the bus, PipeWire and the portals.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/wayland/portal.h"
#include "platform/wayland/screencast.h"
#include "tests/support/process_log.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland_session.h"

namespace zv::platform::wayland {
namespace {

namespace fs = std::filesystem;

constexpr int kPicW = 320, kPicH = 240;
// Where the backend says the stream's monitor lies on the desktop.
constexpr int kAtX = 100, kAtY = 50;
constexpr char kCastBackend[] = "org.freedesktop.impl.portal.desktop.zvtest";
const fs::path kFakeScreenCast =
    fs::path(ZV_BINARY_DIR) / "tests" / "platform" / "wayland" / "zv-fake-screencast";

// GStreamer's test picture in `format`, the caps of its pipeline.
std::string picture_caps(const char* format) {
    return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(kPicW) +
           ",height=" + std::to_string(kPicH) + ",framerate=30/1";
}

// The node GStreamer provides on the session's PipeWire under `name`, its id once PipeWire lists
// it. A desktop makes a node for each session and ends it with the session; so does the test:
// GStreamer's node, once a consumer has left it, may never send the next one a buffer.
class ProducedNode {
public:
    ProducedNode(const test::WaylandSession& desktop, const fs::path& log, const std::string& name)
        : m_env("XDG_RUNTIME_DIR=" + test::quote(desktop.dir() / "run") + " ") {
        const auto started = test::run_command(
            m_env + "gst-launch-1.0 -q videotestsrc pattern=smpte ! " + picture_caps("RGBx") +
            " ! pipewiresink mode=provide "
            "stream-properties=\"props,media.class=Video/Source,node.name=" +
            name +
            "\" "
            "</dev/null >" +
            test::quote(log) + " 2>&1 & echo $!");
        m_pid = std::atoi(started.out.c_str());
        test::poll_until(
            [&] {
                const auto listed = test::run_command(m_env + "pw-cli ls Node 2>/dev/null");
                const auto named = listed.out.find("node.name = \"" + name + "\"");
                if (named == std::string::npos) return false;
                const auto id = listed.out.rfind("\tid ", named);
                if (id == std::string::npos) return false;
                m_node = std::atoi(listed.out.c_str() + id + 4);
                return m_node > 0;
            },
            std::chrono::milliseconds(200), std::chrono::seconds(60));
    }
    ~ProducedNode() { end(); }
    int node() const { return m_node; }
    void end() {
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
        m_pid = 0;
    }

private:
    std::string m_env;
    int m_pid = 0;
    int m_node = 0;
};

// The permission store the front end keeps the choice behind a restore token in, on the
// session's bus, its files in `data`.
class PermissionStore {
public:
    PermissionStore(const test::WaylandSession& desktop, const fs::path& data) {
        const auto started = test::run_command(
            "DBUS_SESSION_BUS_ADDRESS=" + test::quote(desktop.bus_address()) +
            " XDG_DATA_HOME=" + test::quote(data) +
            " /usr/libexec/xdg-permission-store --replace </dev/null >/dev/null 2>&1 & echo $!");
        m_pid = std::atoi(started.out.c_str());
    }
    ~PermissionStore() {
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
    }
    PermissionStore(const PermissionStore&) = delete;
    PermissionStore& operator=(const PermissionStore&) = delete;

private:
    int m_pid = 0;
};

// GStreamer's own BGRx of the same picture: what every grab must show.
core::Image expected_picture(const fs::path& scratch) {
    const fs::path raw = scratch / "expected.bgrx";
    const auto made = test::run_command(
        "gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=1 ! " + picture_caps("BGRx") +
        " ! filesink location=" + test::quote(raw) + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.out;
    core::Image img;
    img.width = kPicW;
    img.height = kPicH;
    img.data = test::read_bytes(raw);
    img.data.resize(std::size_t{kPicW} * kPicH * 4);
    for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 0xFF;
    return img;
}

std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ScreenCastConsumer, TheStreamIsTheProducedPictureCutWhereItsMonitorLiesUntilItsNodeGoes) {
    ASSERT_TRUE(test::have_tool("gst-launch-1.0")) << "Debian gstreamer1.0-tools";
    ASSERT_TRUE(test::have_tool("pw-cli")) << "Debian pipewire-bin";
    // The consumer says why a stream did not begin in the process's log.
    (void)test::process_log_path();
    test::ScratchDir scratch{"zvtest-castconsumer"};
    const fs::path node_file = scratch.path() / "node", place_file = scratch.path() / "place",
                   cancel_file = scratch.path() / "cancel";
    test::WaylandSession desktop({.backend_argv = {kFakeScreenCast.string(), node_file.string(),
                                                   place_file.string(), cancel_file.string()},
                                  .backend_name = kCastBackend,
                                  .backend_portal = std::string("[portal]\nDBusName=") +
                                                    kCastBackend +
                                                    "\nInterfaces=org.freedesktop.impl.portal."
                                                    "ScreenCast;\nUseIn=sway\n"});
    ASSERT_WAYLAND(desktop);
    ASSERT_EQ(::access("/usr/libexec/xdg-permission-store", X_OK), 0)
        << "Debian xdg-desktop-portal";
    PermissionStore store(desktop, scratch.path() / "data");
    std::ofstream(place_file) << kAtX << " " << kAtY << " " << kPicW << " " << kPicH << "\n";
    // The node the backend streams at the next session's start.
    std::optional<ProducedNode> producer;
    const auto produce = [&](int session) {
        const fs::path log = scratch.path() / ("gst-" + std::to_string(session) + ".log");
        producer.reset();
        producer.emplace(desktop, log, "zvtest-screen-" + std::to_string(session));
        std::ofstream(node_file) << producer->node() << "\n";
        return producer->node() > 0 ? std::string()
                                    : "no node was produced: " + test::read_text(log);
    };
    const core::Image expected = expected_picture(scratch.path());

    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address().c_str(), 1);
    auto portal = Portal::connect(std::vector<fs::path>{scratch.path()});
    ASSERT_TRUE(portal) << core::format_core_error(portal.error());
    const fs::path token_file = scratch.path() / "settings" / "screencast-token";
    auto cast = ScreenCast::open(**portal, token_file);
    ASSERT_TRUE(cast) << "the front end offers no ScreenCast\n" << desktop.logs();
    EXPECT_FALSE(cast->streaming());
    // No choice of the user's kept yet: the desktop will ask.
    EXPECT_TRUE(cast->stream_asks_user());

    // Two sessions: the second starts from the token the first kept, and the front end hands
    // the backend the choice it keeps behind it.
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        const std::string produced = produce(session);
        ASSERT_TRUE(produced.empty()) << produced;
        auto begun = cast->begin_stream(true);
        ASSERT_TRUE(begun) << begun.error().reason << "\nthe log:\n"
                           << test::process_log() << "\nthe desktop's:\n"
                           << desktop.logs();
        EXPECT_TRUE(cast->streaming());
        EXPECT_FALSE(test::read_text(token_file).empty()) << "no restore token was kept";
        EXPECT_FALSE(cast->stream_asks_user()) << "a stream is open";
        EXPECT_FALSE(cast->stream_ended());
        // Inside the stream's monitor, across its edge, and wholly beside it.
        struct Cut {
            Rect rect;
        };
        for (const Cut& cut :
             {Cut{{kAtX + 40, kAtY + 30, 200, 150}}, Cut{{kAtX - 20, kAtY - 10, 120, 90}},
              Cut{{kAtX + kPicW + 5, kAtY, 30, 20}}}) {
            const Rect r = cut.rect;
            core::Image got;
            got.width = static_cast<std::uint32_t>(r.w);
            got.height = static_cast<std::uint32_t>(r.h);
            got.data.assign(got.width * got.height * 4, 0x55);
            const auto grabbed = cast->grab(r, got, true);
            ASSERT_TRUE(grabbed) << grabbed.error().reason;
            std::size_t wrong = 0;
            for (int y = 0; y < r.h; ++y) {
                for (int x = 0; x < r.w; ++x) {
                    const int px = r.x + x - kAtX, py = r.y + y - kAtY;
                    const bool shown = px >= 0 && py >= 0 && px < kPicW && py < kPicH;
                    static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 0xFF};
                    const std::uint8_t* want = shown
                                                   ? expected.pixel(static_cast<std::uint32_t>(px),
                                                                    static_cast<std::uint32_t>(py))
                                                   : kBlack;
                    wrong += std::memcmp(got.pixel(static_cast<std::uint32_t>(x),
                                                   static_cast<std::uint32_t>(y)),
                                         want, 4) != 0;
                }
            }
            EXPECT_EQ(wrong, 0u) << "pixels of " << r.x << "," << r.y << " " << r.w << "x" << r.h
                                 << " that differ from the produced picture";
        }
        cast->end_stream();
        EXPECT_FALSE(cast->streaming());
    }
    ASSERT_TRUE(test::poll_until([&] { return count_in(desktop.logs(), "close") >= 2; }))
        << desktop.logs();
    const std::string backend = desktop.logs();
    EXPECT_EQ(count_in(backend, "select cursor=2 persist=2 restored=no"), 1u) << backend;
    EXPECT_EQ(count_in(backend, "select cursor=2 persist=2 restored=yes"), 1u) << backend;

    // The node goes away mid-recording: the grabs fail, saying so, until the capture ends.
    const std::string produced = produce(3);
    ASSERT_TRUE(produced.empty()) << produced;
    const auto recording = cast->begin_stream(false);
    ASSERT_TRUE(recording) << recording.error().reason << "\nthe log:\n"
                           << test::process_log() << "\nthe desktop's:\n"
                           << desktop.logs();
    producer->end();
    core::Image frame;
    frame.width = 16;
    frame.height = 16;
    frame.data.resize(16 * 16 * 4);
    std::string reason;
    ASSERT_TRUE(test::poll_until([&] {
        const auto grabbed = cast->grab(Rect{kAtX, kAtY, 16, 16}, frame, false);
        if (grabbed) return false;
        reason = grabbed.error().reason;
        return true;
    })) << "the grabs went on after the node went away";
    EXPECT_NE(reason.find("stream"), std::string::npos) << reason;
    EXPECT_TRUE(cast->streaming());
    EXPECT_TRUE(cast->stream_ended()) << "the recorders would wait out their failed grabs";
    cast->end_stream();
    EXPECT_FALSE(cast->stream_ended());
    // The choice is kept behind the token: the next session asks nothing.
    EXPECT_FALSE(cast->stream_asks_user());

    // A cancelled dialog: the start fails in the user's words, and nothing streams.
    std::ofstream(cancel_file) << "\n";
    const auto cancelled = cast->begin_stream(true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().reason,
              "the screen recording was cancelled in the desktop's dialog");
    EXPECT_FALSE(cast->streaming());
}

}  // namespace
}  // namespace zv::platform::wayland
