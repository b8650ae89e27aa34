// The MP4 recording on the user's road: the real program on a private Xvfb, `zarvelle capture
// video`, a drag over another program's window that counts frames in stripes of black and white,
// five seconds recorded at 30 fps, and the saved MP4 decoded frame by frame.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "platform/linux/ffmpeg_media.h"
#include "platform/linux/v4l2_camera.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kVideoWidth = 800;
constexpr int kVideoHeight = 600;
// The counting window and its stripes: bit i of the frame number is stripe i, white for 1.
constexpr int kWinX = 200, kWinY = 180, kWinW = 320, kWinH = 240;
constexpr int kBits = 16;
constexpr int kStripe = 12;

// Another program that draws its frame number as fast as the server takes it.
class Counter {
public:
    Counter(const std::string& display, xcb_window_t window) : m_client(display), m_window(window) {
        m_thread = std::thread([this] { run(); });
    }
    ~Counter() {
        m_stop = true;
        m_thread.join();
    }
    std::uint32_t drawn() const { return m_n.load(); }

private:
    void run() {
        xcb_connection_t* c = m_client.conn();
        const xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
        const std::uint32_t w[] = {0xFFFFFF}, b[] = {0x000000};
        xcb_create_gc(c, white, m_window, XCB_GC_FOREGROUND, w);
        xcb_create_gc(c, black, m_window, XCB_GC_FOREGROUND, b);
        while (!m_stop) {
            const std::uint32_t n = ++m_n;
            for (int i = 0; i < kBits; ++i) {
                const xcb_rectangle_t r{static_cast<std::int16_t>(i * kStripe), 0, kStripe, kWinH};
                xcb_poly_fill_rectangle(c, m_window, (n >> i) & 1 ? white : black, 1, &r);
            }
            m_client.sync();                   // the server has drawn it before the next number
            std::this_thread::sleep_for(3ms);  // the animation's pace, about 300 numbers a second
        }
    }
    test::X11Client m_client;
    xcb_window_t m_window;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint32_t> m_n{0};
};

std::optional<fs::path> wait_file(const fs::path& folder, std::string_view ext,
                                  std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ext) return e.path();
        std::this_thread::sleep_for(100ms);  // polling a folder another process writes
    }
    return std::nullopt;
}

std::string ffprobe(const fs::path& file, const std::string& what) {
    return test::run_command("ffprobe -v error " + what + " -of csv=p=0 " + test::quote(file)).out;
}

// The program saves each recording at once into the folder "shots" of its home, which this
// answers, with the capture settings `capture` (JSON members) beside the ones every test here
// shares: no preview, 30 frames a second, no microphone.
fs::path save_recordings(const test::Program& app, std::string_view capture) {
    const fs::path shots = app.home() / "shots";
    fs::create_directories(shots);
    app.write_config(
        std::string(R"({"capture": {"showPreview": false, "videoFps": 30, "videoMic": false, )") +
        std::string(capture) + R"(}, "output": {"autoSave": true, "saveDir": ")" + shots.string() +
        R"("}})");
    return shots;
}

// Every piece of a recorded file as our MP4 reader decodes it, in the order it reads them; the
// reader's failure when it cannot.
struct DecodedRecording {
    std::vector<platform::MediaSample> samples;
    std::string error;
};
DecodedRecording decode_recording(const fs::path& file) {
    DecodedRecording out;
    auto media = platform::linux_os::make_ffmpeg_media();
    auto source = media->open_source(file);
    if (!source) {
        out.error = core::format_core_error(source.error());
        return out;
    }
    for (;;) {
        auto s = (*source)->read();
        if (!s) {
            out.error = core::format_core_error(s.error());
            return out;
        }
        if (!*s) return out;
        out.samples.push_back(std::move(**s));
    }
}

TEST(X11VideoRoad, RecordsARegionThatDecodesFrameByFrameInOrder) {
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    ASSERT_TRUE(test::have_tool("ffprobe")) << "ffprobe is not installed (Debian ffmpeg)";
    test::Xvfb x({.width = kVideoWidth, .height = kVideoHeight, .extra_args = {"-br"}});
    ASSERT_XVFB(x);
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());
    const xcb_window_t counting =
        screen.window(kWinX, kWinY, kWinW, kWinH, 0xFF000000, "Counter", true);
    screen.watch_root();

    test::Program app;
    const fs::path shots =
        save_recordings(app, R"("videoMaxSecs": 5, "videoAudio": false, "videoWebcam": false)");
    Counter counter(x.display(), counting);
    ASSERT_TRUE(test::xdotool(x.display(), "mousemove 40 30"));
    ASSERT_TRUE(app.start({.display = x.display(), .args = {"capture", "video"}})) << app.error();
    const auto overlay = screen.wait_mapped_class("ZarvelleOverlay");
    ASSERT_TRUE(overlay) << "no selection overlay\n" << app.log_text();
    // The drag covers the counting stripes: 240 x 200 pixels from the window's left edge.
    ASSERT_TRUE(test::xdotool(x.display(),
                              "mousemove 200 200 mousedown 1 mousemove 300 300 "
                              "mousemove 439 399 mouseup 1"));
    const auto bar = screen.wait_mapped_class("ZarvelleRecordingBar");
    EXPECT_TRUE(bar) << "no recording bar\n" << app.log_text();
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS")) {
        test::run_command(x.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-video-recording.png"));
    }
    const auto file = wait_file(shots, ".mp4", 60s);
    ASSERT_TRUE(file) << "no MP4 was saved\n" << app.log_text();
    const std::string log = app.wait_for_log("video: 240x200@30");

    EXPECT_EQ(
        ffprobe(*file, "-select_streams v:0 -show_entries stream=codec_name,pix_fmt,width,height"),
        "h264,240,200,yuv420p\n");
    EXPECT_EQ(ffprobe(*file, "-select_streams a -show_entries stream=codec_name"), "");

    const DecodedRecording recording = decode_recording(*file);
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    std::vector<std::uint32_t> numbers;
    std::vector<std::int64_t> times;
    for (const platform::MediaSample& s : recording.samples) {
        if (s.end_of_stream || s.stream != 0) continue;
        const auto& px = s.pixels;
        std::uint32_t n = 0;
        // Stripe i covers x = 12 i .. 12 i + 11 of the recorded region.
        for (int i = 0; i < kBits; ++i) {
            const int cx = i * kStripe + kStripe / 2;
            const std::uint8_t g = px[(std::size_t(100) * 240 + std::size_t(cx)) * 4 + 1];
            if (g > 128) n |= 1u << i;
        }
        numbers.push_back(n);
        times.push_back(s.time);
    }
    ASSERT_GE(numbers.size(), 30u) << log;
    std::size_t older = 0, repeated = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        older += numbers[i] < numbers[i - 1];
        repeated += numbers[i] == numbers[i - 1];
        EXPECT_GT(times[i], times[i - 1]) << i;
    }
    EXPECT_EQ(older, 0u) << "a frame shows an older number than the frame before it";
    // Five seconds: the last frame is stamped near the end.
    EXPECT_GT(times.back(), 4'000'000'0LL);
    const double skipped_share = 1.0 - static_cast<double>(numbers.size()) / 150.0;
    std::cout << "[ recorded ] " << numbers.size() << " frames of 150 at 30 fps ("
              << static_cast<int>(skipped_share * 100) << "% skipped), " << repeated
              << " repeating the number before\n";
    RecordProperty("frames", static_cast<int>(numbers.size()));
    EXPECT_GT(counter.drawn(), 100u);
}

// The input overlay on the same road: a click and Ctrl+S while a white window is recorded show
// as a blue ring around the pressed point and a dark bubble at the bottom of the frames.
TEST(X11VideoRoad, ShowsTheClickAndTheShortcutInTheFrames) {
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    test::Xvfb x({.width = kVideoWidth, .height = kVideoHeight, .extra_args = {"-br"}});
    ASSERT_XVFB(x);
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());
    screen.window(kWinX, kWinY, kWinW, kWinH, 0xFFFFFFFF, "Paper", true);
    screen.watch_root();

    test::Program app;
    const fs::path shots = save_recordings(
        app, R"("videoMaxSecs": 3, "videoAudio": false, "videoWebcam": false,)"
             R"( "inputOverlay": {"clicks": true, "keys": true, "keysMode": "shortcuts",)"
             R"( "position": "bottomCenter", "size": "medium"})");
    ASSERT_TRUE(test::xdotool(x.display(), "mousemove 40 30"));
    // xdotool's input comes from the server's test device, which the overlay takes as the user's
    // only when told to.
    ASSERT_TRUE(app.start({.display = x.display(),
                           .args = {"capture", "video"},
                           .env = {{"ZV_INPUTVIZ_ACCEPT_INJECTED", "1"}}}))
        << app.error();
    const auto overlay = screen.wait_mapped_class("ZarvelleOverlay");
    ASSERT_TRUE(overlay) << "no selection overlay\n" << app.log_text();
    ASSERT_TRUE(test::xdotool(x.display(),
                              "mousemove 200 200 mousedown 1 mousemove 300 300 "
                              "mousemove 439 399 mouseup 1"));
    app.wait_for_log("input overlay: started");
    // The press lands at (80, 60) of the recorded 240 x 200 region.
    ASSERT_TRUE(test::xdotool(x.display(), "mousemove 280 260 click 1 key ctrl+s"));
    const auto file = wait_file(shots, ".mp4", 60s);
    ASSERT_TRUE(file) << "no MP4 was saved\n" << app.log_text();

    const DecodedRecording recording = decode_recording(*file);
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    int ring_frames = 0, bubble_frames = 0, frames = 0;
    for (const platform::MediaSample& s : recording.samples) {
        if (s.end_of_stream || s.stream != 0) continue;
        ++frames;
        const auto& px = s.pixels;
        const auto at = [&](int x, int y) {
            return &px[(std::size_t(y) * 240 + std::size_t(x)) * 4];
        };
        // Blue (the left button's colour) within the ring's largest radius of the press.
        bool ring = false;
        for (int y = 30; y < 92 && !ring; ++y) {
            for (int x = 50; x < 112 && !ring; ++x) {
                const std::uint8_t* p = at(x, y);
                ring = p[0] > 180 && p[2] < 140;
            }
        }
        // The bubble's dark fill on the middle of the frame's bottom band.
        bool bubble = false;
        for (int y = 140; y < 190 && !bubble; ++y) {
            const std::uint8_t* p = at(120, y);
            bubble = p[0] < 90 && p[1] < 90 && p[2] < 90;
        }
        ring_frames += ring;
        bubble_frames += bubble;
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"); keep && ring && bubble) {
            const std::string raw = (fs::path(keep) / "x11-input-overlay.bgra").string();
            std::ofstream(raw, std::ios::binary)
                .write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
        }
    }
    EXPECT_GT(frames, 30);
    // A ring lives 650 ms (about 19 frames at 30 fps), a bubble 1.8 s. A loaded machine records
    // fewer frames than it asks for, so only that each shows, and goes, is asked of the counts.
    EXPECT_GE(ring_frames, 1) << app.log_text();
    EXPECT_LE(ring_frames, 25);
    EXPECT_GE(bubble_frames, 1) << app.log_text();
    EXPECT_LE(bubble_frames, 60);
    std::cout << "[ recorded ] " << frames << " frames, the ring in " << ring_frames
              << ", the bubble in " << bubble_frames << "\n";
}

// The webcam asked for where the machine has no camera: the recording goes on without the
// picture-in-picture (the corner where it would sit shows the screen, no white ring, no test
// picture), the log says why, and the file is saved as usual.
TEST(X11VideoRoad, RecordsWithoutThePictureInPictureWhenNoCameraIsThere) {
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    if (!platform::linux_os::list_cameras().empty())
        GTEST_SKIP() << "this machine has a camera; the road without one cannot be taken here";
    test::Xvfb x({.width = kVideoWidth, .height = kVideoHeight, .extra_args = {"-br"}});
    ASSERT_XVFB(x);
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());
    screen.watch_root();

    test::Program app;
    const fs::path shots =
        save_recordings(app, R"("videoMaxSecs": 2, "videoAudio": false, "videoWebcam": true)");
    ASSERT_TRUE(test::xdotool(x.display(), "mousemove 40 30"));
    ASSERT_TRUE(app.start({.display = x.display(), .args = {"capture", "video"}})) << app.error();
    const auto overlay = screen.wait_mapped_class("ZarvelleOverlay");
    ASSERT_TRUE(overlay) << "no selection overlay\n" << app.log_text();
    // 240 x 200 of the black root window, away from every other window.
    ASSERT_TRUE(test::xdotool(x.display(),
                              "mousemove 540 380 mousedown 1 mousemove 600 450 "
                              "mousemove 779 579 mouseup 1"));
    const auto file = wait_file(shots, ".mp4", 60s);
    ASSERT_TRUE(file) << "no MP4 was saved\n" << app.log_text();
    const std::string log =
        app.wait_for_log("webcam unavailable: no camera found in /sys/class/video4linux");
    EXPECT_NE(log.find("webcam unavailable: no camera found in /sys/class/video4linux"),
              std::string::npos)
        << log;

    const DecodedRecording recording = decode_recording(*file);
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    int frames = 0, lit = 0;
    for (const platform::MediaSample& s : recording.samples) {
        if (s.end_of_stream || s.stream != 0) continue;
        ++frames;
        const auto& px = s.pixels;
        // A 640 x 480 camera's window in a 240 x 200 frame: (152, 132) to (232, 192), its white
        // ring along the edge and the picture inside.
        for (const auto& [cx, cy] : {std::pair{192, 133}, {153, 160}, {192, 162}, {230, 190}}) {
            const std::uint8_t* p = &px[(std::size_t(cy) * 240 + std::size_t(cx)) * 4];
            lit += p[0] > 60 || p[1] > 60 || p[2] > 60;
        }
    }
    EXPECT_GT(frames, 10);
    EXPECT_EQ(lit, 0) << "something was drawn where the webcam's window would be";
}

// The system sound on the same road: the desktop's sound server (a private PulseAudio here)
// plays a 1 kHz sine while a region is recorded; the file has an AAC stream at 48 kHz stereo
// that carries the sine at its level.
TEST(X11VideoRoad, RecordsTheSystemSoundThroughTheSoundServer) {
    ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
    ASSERT_TRUE(test::have_tool("pulseaudio"))
        << "pulseaudio is not installed (Debian pulseaudio, see scripts/apt-packages.txt)";
    test::Xvfb x({.width = kVideoWidth, .height = kVideoHeight, .extra_args = {"-br"}});
    ASSERT_XVFB(x);
    test::ScratchDir sound_dir("zv-road-sound");
    test::SoundServer sound(sound_dir.path());
    ASSERT_TRUE(sound.ok()) << test::read_text(sound_dir.path() / "server.log");
    test::X11Client screen(x.display());
    ASSERT_TRUE(screen.ok());
    screen.window(kWinX, kWinY, kWinW, kWinH, 0xFF3366CC, "Music", true);
    screen.watch_root();

    test::Program app;
    const fs::path shots =
        save_recordings(app, R"("videoMaxSecs": 6, "videoAudio": true, "videoWebcam": false)");
    ASSERT_TRUE(test::xdotool(x.display(), "mousemove 40 30"));
    ASSERT_TRUE(app.start({.display = x.display(),
                           .args = {"capture", "video"},
                           .env = {{"PULSE_SERVER", sound.address()}}}))
        << app.error();
    const auto overlay = screen.wait_mapped([&](xcb_window_t w) {
        return screen.text_property(w, "WM_CLASS").find("ZarvelleOverlay") != std::string::npos;
    });
    ASSERT_TRUE(overlay) << "no selection overlay\n" << app.log_text();
    ASSERT_TRUE(test::xdotool(x.display(),
                              "mousemove 200 200 mousedown 1 mousemove 300 300 "
                              "mousemove 439 399 mouseup 1"));
    const auto bar = screen.wait_mapped([&](xcb_window_t w) {
        return screen.text_property(w, "WM_CLASS").find("ZarvelleRecordingBar") !=
               std::string::npos;
    });
    ASSERT_TRUE(bar) << app.log_text();
    // Six seconds of 1 kHz at half scale, played at the sound server's own pace: on a loaded
    // machine the player's stream may reach the server seconds after the recording began.
    std::thread player([&] {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48'000, 2};
        int error = 0;
        pa_simple* out = pa_simple_new(sound.address().c_str(), "zv-test", PA_STREAM_PLAYBACK,
                                       nullptr, "sine", &spec, nullptr, nullptr, &error);
        if (!out) return;
        std::vector<std::int16_t> sine(288'000 * 2);
        for (std::size_t i = 0; i < 288'000; ++i) {
            const auto v = static_cast<std::int16_t>(
                std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48'000)));
            sine[i * 2] = sine[i * 2 + 1] = v;
        }
        pa_simple_write(out, sine.data(), sine.size() * 2, &error);
        pa_simple_drain(out, &error);
        pa_simple_free(out);
    });
    const auto file = wait_file(shots, ".mp4", 60s);
    player.join();
    ASSERT_TRUE(file) << "no MP4 was saved\n" << app.log_text();
    app.wait_for_log("video: 240x200@30");
    EXPECT_EQ(
        ffprobe(*file, "-select_streams a -show_entries stream=codec_name,sample_rate,channels"),
        "aac,48000,2\n")
        << app.log_text();

    const DecodedRecording recording = decode_recording(*file);
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    std::vector<std::int16_t> left;
    for (const platform::MediaSample& s : recording.samples) {
        if (s.end_of_stream || s.samples.empty()) continue;
        for (std::size_t i = 0; i < s.samples.size(); i += 2) left.push_back(s.samples[i]);
    }
    ASSERT_GE(left.size(), 48'000u) << app.log_text();
    // The sine's level in each tenth of a second. On a loaded machine the sound server can miss
    // a beat of the player's stream (its underruns are silence in the monitor), which shifts the
    // sine's phase; a short window sees the level between such glitches.
    constexpr std::size_t kWindow = 4'800;
    std::vector<double> levels;
    for (std::size_t from = 0; from + kWindow <= left.size(); from += kWindow) {
        double sn = 0, cs = 0;
        for (std::size_t i = 0; i < kWindow; ++i) {
            const double a = 2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48'000;
            sn += left[from + i] / 32767.0 * std::sin(a);
            cs += left[from + i] / 32767.0 * std::cos(a);
        }
        levels.push_back(2.0 / kWindow * std::hypot(sn, cs));
    }
    const auto at_level =
        std::ranges::count_if(levels, [](double v) { return std::abs(v - 0.5) <= 0.05; });
    // At least half a second of the sine at its level, and nothing louder than it.
    EXPECT_GE(at_level, 5) << "the sine in the recording's sound: "
                           << fmt::format("{:.3f}", fmt::join(levels, " "));
    EXPECT_LE(std::ranges::max(levels), 0.55);
}

}  // namespace
}  // namespace zv::app
