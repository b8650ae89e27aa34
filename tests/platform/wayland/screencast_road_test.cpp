// Recordings on a GNOME desktop (gnome-shell headless, tests/support/gnome_session.h), whose
// screen comes through the ScreenCast portal and PipeWire: the permission store holds the
// program's screen-cast choice before the first session (as a user's earlier "Share" leaves it),
// so no dialog shows. A window that shows a new number at every frame fills the screen; an MP4
// at 30 fps and a GIF at 15 fps of it hold nearly every frame asked for, in order; the second
// recording starts from the restore token the first one kept, again with no dialog; and the
// stills the overlay takes leave no file in ~/Pictures. Where gnome-shell cannot start these
// tests say why and skip.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/folder_wait.h"
#include "tests/support/gnome_session.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/video_frames.h"
#include "tests/support/wayland_session.h"
#include "zv-core/png.h"

namespace zv::app::cast_road {
namespace {

namespace fs = std::filesystem;

// The restore token the rig's permission store is seeded with.
constexpr const char* kSeedToken = test::GnomeSession::kCastToken;

// The recorded rectangle: every stripe of the counter, near the top of the screen.
constexpr int kLeft = 32, kTop = 40, kWidth = 576, kHeight = 240;

// The program on the GNOME desktop, saving every capture into `shots`, its screen-cast restore
// token the seeded one.
class CastProgram : public test::Program {
public:
    explicit CastProgram(const test::GnomeSession& g) : m_gnome(g) {
        fs::create_directories(shots());
        fs::create_directories(home() / "config");
        std::ofstream(home() / "config" / "user-dirs.dirs")
            << "XDG_PICTURES_DIR=\"" << (g.home() / "Pictures").string() << "\"\n";
        fs::create_directories(token_file().parent_path());
        std::ofstream(token_file()) << kSeedToken << "\n";
    }
    fs::path shots() const { return home() / "shots"; }
    fs::path token_file() const {
        return home() / "data" / "com.orrindale.zarvelle" / "screencast-token";
    }
    std::string token() const {
        std::string t = test::read_text(token_file());
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }
    void settings(const std::string& capture) const {
        write_config(R"({"capture": {"showPreview": false, )" + capture +
                     R"(}, "output": {"autoSave": true, "saveDir": ")" + shots().string() +
                     R"("}})");
    }
    bool start_tray() {
        return start({.args = {"--tray"},
                      .session_bus = m_gnome.bus_address(),
                      .env = m_gnome.program_env(home() / "run"),
                      .test_transport = true});
    }

private:
    const test::GnomeSession& m_gnome;
};

// The number the counter shows along `row` of a frame of the recorded rectangle, its white
// stripes at least 200 in every channel; absent where a stripe is neither white nor black.
std::optional<std::uint32_t> number_at(const std::uint8_t* frame, int row) {
    using Counter = test::WaylandCounter;
    std::uint32_t n = 0;
    for (int bit = 0; bit < Counter::kBits; ++bit) {
        const int x = Counter::kLeft + Counter::kStripe * bit + Counter::kStripe / 2 - kLeft;
        const std::uint8_t* p = frame + (std::size_t(row) * kWidth + std::size_t(x)) * 4;
        const int low = std::min({p[0], p[1], p[2]}), high = std::max({p[0], p[1], p[2]});
        if (low >= 200) {
            n |= 1u << bit;
        } else if (high >= 55) {
            return std::nullopt;
        }
    }
    return n;
}

// What a recording file shows of the counter: each frame's time (seconds) and number (absent
// when unreadable), through FFmpeg's own programs.
struct SeenFrame {
    double time = 0;
    std::optional<std::uint32_t> number;
};
std::vector<SeenFrame> frames_of(const fs::path& file, const fs::path& scratch) {
    const auto video = test::decode_video(file, scratch, kWidth, kHeight);
    EXPECT_TRUE(video.error.empty()) << video.error;
    EXPECT_EQ(video.times.size(), video.frames()) << video.times_text;
    std::vector<SeenFrame> out;
    for (std::size_t i = 0; i < video.frames() && i < video.times.size(); ++i) {
        SeenFrame f;
        f.time = video.times[i];
        // Two rows below the recording bar (which shows at the top of the recorded rectangle)
        // that must agree: a frame torn between two pictures reads as none.
        const auto a = number_at(video.frame(i), 150 - kTop);
        const auto b = number_at(video.frame(i), 250 - kTop);
        if (a && b && *a == *b) f.number = a;
        out.push_back(f);
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

struct CastRecording {
    const char* mode;
    const char* extension;
    double span;             // seconds counted from the first frame
    std::size_t min_frames;  // frames in that span
};

TEST(GnomeScreenCast, RecordingsTakeTheStreamAtTheAskedRateInOrderWithNoDialogAndNoFileLeft) {
    test::GnomeSession gnome;
    SKIP_WITHOUT_GNOME(gnome);
    ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    ASSERT_TRUE(gnome.seed_screencast()) << gnome.logs();
    test::ScratchDir scratch{"zvtest-gnomecast"};
    auto counter = test::WaylandCounter::fullscreen(gnome);
    ASSERT_TRUE(counter->ok()) << counter->error() << "\n" << gnome.logs();
    CastProgram program(gnome);
    program.settings(
        R"("videoFps": 30, "videoMaxSecs": 3, "videoAudio": false, "videoMic": false, )"
        R"("videoWebcam": false, "gifFps": 15, "gifMaxSecs": 10)");
    ASSERT_TRUE(program.start_tray()) << program.error();
    program.wait_for_log("startup: tray + hotkeys ready");
    const fs::path pictures = gnome.home() / "Pictures";

    // The floors are half the asked rate over the span: a machine loaded to several times its
    // cores drops frames (two cores shared with another road test give the GIF 35 of 45), while
    // a still shot per frame through the Screenshot portal (hundreds of milliseconds each here)
    // stays far below them.
    const CastRecording recordings[] = {{"video", ".mp4", 3.0, 45}, {"gif", ".gif", 3.0, 23}};
    std::size_t sessions = 0;
    for (const CastRecording& rec : recordings) {
        SCOPED_TRACE(rec.mode);
        const fs::path before = scratch.path() / (std::string(rec.mode) + "-before.png");
        ASSERT_TRUE(gnome.screen(before)) << gnome.logs();
        const auto desk = core::decode_png(test::read_bytes(before), 1u << 24);
        ASSERT_TRUE(desk);
        EXPECT_EQ(program.run_second({"capture", rec.mode}), 0);
        // The overlay dims the screen once it shows; the drag then selects the rectangle.
        const fs::path now = scratch.path() / (std::string(rec.mode) + "-overlay.png");
        ASSERT_TRUE(test::poll_until([&] {
            if (!gnome.screen(now)) return false;
            const auto seen = core::decode_png(test::read_bytes(now), 1u << 24);
            if (!seen) return false;
            // The counter's grey margin at the bottom left, dimmed.
            const std::uint8_t* p = seen->pixel(10, seen->height - 10);
            return p[0] < 0x70 && p[1] < 0x70 && p[2] < 0x70;
        })) << "no overlay appeared; the log:\n"
            << program.log_text();
        ASSERT_TRUE(gnome.send(
            fmt::format("drag:{},{},{},{}", kLeft, kTop, kLeft + kWidth - 1, kTop + kHeight - 1)));
        const std::string ext = rec.extension;
        const auto file = test::wait_in_folder<fs::path>(
            program.shots(), [&](const fs::path& f) -> std::optional<fs::path> {
                if (f.extension() == ext) return f;
                return std::nullopt;
            });
        ASSERT_TRUE(file) << "no " << ext << " was saved; the log:\n" << program.log_text();
        program.wait_for_log("screencast: session closed");

        const auto frames = frames_of(*file, scratch.path());
        ASSERT_FALSE(frames.empty());
        std::size_t in_span = 0, unread = 0, older = 0, same = 0;
        std::optional<std::uint32_t> last;
        for (const SeenFrame& f : frames) {
            if (f.time - frames.front().time < rec.span) ++in_span;
            if (!f.number) {
                ++unread;
                continue;
            }
            if (last) {
                older += *f.number < *last;
                same += *f.number == *last;
            }
            last = f.number;
        }
        EXPECT_GE(in_span, rec.min_frames) << program.log_text();
        EXPECT_EQ(older, 0u) << "a frame shows an older picture than the one before it";
        EXPECT_LE(unread, 2u) << "frames that show no number of the counter";
        std::cout << "[ recorded ] " << ext << ": " << frames.size() << " frames, " << in_span
                  << " in the first " << rec.span << " s, " << same << " repeating the one before, "
                  << unread << " unread\n";
        // The session started from the token kept (no click was ever given, so no dialog
        // showed), and the desktop answered the token the next one starts from.
        EXPECT_EQ(count_of(program.log_text(), "screencast: the desktop answered a restore token"),
                  ++sessions);
        EXPECT_FALSE(program.token().empty());
        for (const auto& e : fs::directory_iterator(program.shots())) fs::remove(e.path());
    }
    const std::string log = program.log_text();
    EXPECT_NE(log.find("screen pixels: screencast"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused the kept restore token"), std::string::npos) << log;
    std::size_t left = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pictures, ec)) {
        ADD_FAILURE() << "left in ~/Pictures: " << e.path();
        ++left;
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app::cast_road
