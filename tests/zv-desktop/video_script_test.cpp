// A scripted MP4 recording on the simulated desktop, written by FFmpeg and checked with its
// tools: every grabbed frame carries its number in blocks, the system sound is a 1 kHz sine and
// the microphone a 440 Hz one, a sound click and a white flash happen at the same instant before
// and after a 10 s pause, and the webcam's test picture sits in its rounded ring. The virtual
// clock moves in lockstep for the recorder and its sound thread.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>

#include "platform/linux/ffmpeg_media.h"
#include "platform/sim/backend.h"
#include "platform/sim/desktop.h"
#include "platform/sim/media.h"
#include "tests/support/lockstep_clock.h"
#include "tests/support/test_support.h"
#include "tests/zv-desktop/fake_recording_surfaces.h"
#include "zv-desktop/videorec.h"
#include "zv-media/pip.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Instant;

constexpr std::int32_t kW = 480, kH = 270;
constexpr int kBits = 16, kBlock = 20;
constexpr std::uint32_t kFps = 30;

// How many frames the sink has taken, for a grab to wait on: virtual time would otherwise run
// ahead of the real encoder and the recorder would drop most frames as still in flight.
struct WrittenFrames {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t count = 0;
    void add() {
        {
            std::lock_guard g(lock);
            ++count;
        }
        changed.notify_all();
    }
    void wait_for_at_least(std::uint64_t n) {
        std::unique_lock g(lock);
        changed.wait_for(g, std::chrono::seconds(60), [&] { return count >= n; });
    }
};

class CountingSink final : public platform::MediaSink {
public:
    CountingSink(std::unique_ptr<platform::MediaSink> inner, WrittenFrames& written)
        : m_inner(std::move(inner)), m_written(written) {}
    platform::MediaResult<std::uint32_t> add_video(const platform::VideoTrackSpec& s) override {
        return m_inner->add_video(s);
    }
    platform::MediaResult<std::uint32_t> add_audio(const platform::AudioTrackSpec& s) override {
        return m_inner->add_audio(s);
    }
    platform::MediaStatus begin() override { return m_inner->begin(); }
    platform::MediaStatus write_video(std::uint32_t stream, std::span<const std::uint8_t> bgra,
                                      std::int64_t time, std::int64_t duration) override {
        auto r = m_inner->write_video(stream, bgra, time, duration);
        m_written.add();
        return r;
    }
    platform::MediaStatus write_audio(std::uint32_t stream, std::span<const std::int16_t> samples,
                                      std::int64_t time, std::int64_t duration) override {
        return m_inner->write_audio(stream, samples, time, duration);
    }
    platform::MediaStatus finalize() override { return m_inner->finalize(); }

private:
    std::unique_ptr<platform::MediaSink> m_inner;
    WrittenFrames& m_written;
};

class CountingMedia final : public platform::Media {
public:
    CountingMedia(std::unique_ptr<platform::Media> inner, WrittenFrames& written)
        : m_inner(std::move(inner)), m_written(written) {}
    platform::MediaResult<std::unique_ptr<platform::MediaSink>> create_sink(
        const std::filesystem::path& path) override {
        auto sink = m_inner->create_sink(path);
        if (!sink) return std::unexpected(sink.error());
        return std::make_unique<CountingSink>(std::move(*sink), m_written);
    }
    platform::MediaResult<std::unique_ptr<platform::MediaSource>> open_source(
        const std::filesystem::path& path) override {
        return m_inner->open_source(path);
    }

private:
    std::unique_ptr<platform::Media> m_inner;
    WrittenFrames& m_written;
};

// The desktop as the recorder grabs it, with the grab's number in blocks along the top (bit i
// white at x = 20 i) and the rest white while a flash is on.
class NumberingDisplay final : public platform::Display {
public:
    NumberingDisplay(platform::sim::SimDesktop& inner, platform::Clock& clock,
                     std::vector<std::pair<Instant, Instant>> flashes, WrittenFrames& written)
        : m_inner(inner), m_clock(clock), m_flashes(std::move(flashes)), m_written(written) {}
    std::vector<platform::DisplayMonitor> monitors() override { return m_inner.monitors(); }
    core::Rect virtual_screen() override { return m_inner.virtual_screen(); }
    platform::OsResult<core::Image> allocate(std::uint32_t w, std::uint32_t h) override {
        return m_inner.allocate(w, h);
    }
    std::expected<void, platform::GrabFailure> grab(core::Rect source, core::Image& dest) override {
        // At most two frames on their way to the encoder, as when it keeps up in real time.
        if (m_grabs >= 2) m_written.wait_for_at_least(m_grabs - 2);
        auto ok = m_inner.grab(source, dest);
        if (!ok) return ok;
        const Instant now = m_clock.now();
        bool flash = false;
        for (const auto& [from, to] : m_flashes) flash = flash || (now >= from && now < to);
        const std::uint32_t n = m_grabs++;
        for (std::uint32_t y = 0; y < dest.height; ++y) {
            for (std::uint32_t x = 0; x < dest.width; ++x) {
                std::uint8_t* p = &dest.data[(std::size_t(y) * dest.width + x) * 4];
                std::uint8_t v = 0;
                if (y < kBlock && x < kBits * kBlock) {
                    v = (n >> (x / kBlock)) & 1 ? 255 : 0;
                } else if (flash) {
                    v = 255;
                } else {
                    continue;
                }
                p[0] = p[1] = p[2] = v;
            }
        }
        return ok;
    }
    std::optional<platform::CursorState> cursor() override { return std::nullopt; }
    core::Point cursor_pos() override { return m_inner.cursor_pos(); }
    void set_cursor_pos(core::Point p) override { m_inner.set_cursor_pos(p); }
    bool key_down(platform::KeyCode key) override { return m_inner.key_down(key); }
    void inject_wheel(std::int32_t d, bool h) override { m_inner.inject_wheel(d, h); }
    platform::NotificationState notification_state() override {
        return m_inner.notification_state();
    }

private:
    platform::sim::SimDesktop& m_inner;
    platform::Clock& m_clock;
    std::vector<std::pair<Instant, Instant>> m_flashes;
    WrittenFrames& m_written;
    std::uint32_t m_grabs = 0;
};

// A sound device playing `hz` at `amplitude`, in 16-bit stereo at 48 kHz, with loud clicks (a
// 3 kHz square at 95 %) over the given stretches of time.
class ClickingStream final : public platform::AudioStream {
public:
    ClickingStream(platform::Clock& clock, double hz, double amplitude,
                   std::vector<std::pair<Instant, Instant>> clicks)
        : m_clock(clock), m_hz(hz), m_amplitude(amplitude), m_clicks(std::move(clicks)) {}
    const platform::AudioDeviceFormat& format() const override { return m_format; }
    platform::MediaStatus start() override {
        m_start = m_last = m_clock.now();
        m_started = true;
        return {};
    }
    void stop() override { m_started = false; }
    platform::MediaResult<std::optional<platform::AudioPacket>> next_packet() override {
        if (!m_started) return std::optional<platform::AudioPacket>{};
        const auto elapsed = m_clock.now() - m_start;
        const auto due_total = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * 48 / 1'000'000);
        if (due_total <= m_position) return std::optional<platform::AudioPacket>{};
        const std::uint64_t frames = std::min<std::uint64_t>(due_total - m_position, 480);
        platform::AudioPacket p;
        p.frames = static_cast<std::uint32_t>(frames);
        p.data.resize(frames * 4);
        for (std::uint64_t i = 0; i < frames; ++i, ++m_position) {
            const Instant at = m_start + std::chrono::nanoseconds(m_position * 1'000'000 / 48);
            double v = m_amplitude * std::sin(2 * std::numbers::pi * m_hz * m_position / 48'000.0);
            for (const auto& [from, to] : m_clicks) {
                if (at >= from && at < to)
                    v = std::sin(2 * std::numbers::pi * 3000.0 * m_position / 48'000.0) >= 0
                            ? 0.95
                            : -0.95;
            }
            const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
            std::memcpy(&p.data[i * 4], &s, 2);
            std::memcpy(&p.data[i * 4 + 2], &s, 2);
        }
        return std::optional<platform::AudioPacket>(std::move(p));
    }

private:
    platform::Clock& m_clock;
    double m_hz, m_amplitude;
    std::vector<std::pair<Instant, Instant>> m_clicks;
    platform::AudioDeviceFormat m_format{48'000, 2, 16, 4, platform::SampleFormat::Int16};
    bool m_started = false;
    Instant m_start{}, m_last{};
    std::uint64_t m_position = 0;
};

class ScriptedAudio final : public platform::Audio {
public:
    ScriptedAudio(platform::Clock& clock, std::vector<std::pair<Instant, Instant>> clicks)
        : m_clock(clock), m_clicks(std::move(clicks)) {}
    platform::MediaResult<std::unique_ptr<platform::AudioStream>> open(
        platform::AudioEndpoint endpoint) override {
        if (endpoint == platform::AudioEndpoint::SystemSound)
            return std::make_unique<ClickingStream>(m_clock, 1000.0, 0.5, m_clicks);
        return std::make_unique<ClickingStream>(m_clock, 440.0, 0.25,
                                                std::vector<std::pair<Instant, Instant>>{});
    }

private:
    platform::Clock& m_clock;
    std::vector<std::pair<Instant, Instant>> m_clicks;
};

std::string probe(const std::filesystem::path& file, const std::string& what) {
    std::string out =
        test::run_command("ffprobe -v error " + what + " -of csv=p=0 " + test::quote(file)).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

TEST(ScriptedVideoRecording, FfmpegSeesTheStreamsTheFramesTheSoundAndTheWebcam) {
    ASSERT_TRUE(test::have_tool("ffprobe")) << "ffprobe is not installed (Debian ffmpeg)";
    ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    test::ScratchDir dir("zv-video-script");
    test::LockstepClock clock;
    platform::sim::SimDesktop desktop;
    desktop.set_monitors({platform::sim::default_monitor()});
    platform::sim::SimWindowSpec window;
    window.title = "paper";
    window.frame = platform::Edges{0, 0, 1000, 800};
    window.fill = 0xFF406080;
    desktop.add_window(std::move(window));

    const Instant t0 = clock.now();
    // Clicks and flashes 2 s in, and 16 s in, after the pause from 5 s to 15 s: at 2 s and 6 s
    // of recorded time. The recording stops at 17 s: 7 s recorded.
    const std::vector<std::pair<Instant, Instant>> marks{{t0 + 2s, t0 + 2s + 100ms},
                                                         {t0 + 16s, t0 + 16s + 100ms}};
    WrittenFrames written;
    NumberingDisplay display(desktop, clock, marks, written);
    ScriptedAudio audio(clock, marks);
    // The test picture, read as fast as the recorder takes frames on the virtual clock.
    platform::sim::SimCamera camera(platform::sim::SimCameraConfig{.fps = 1000});
    auto media = std::make_unique<CountingMedia>(platform::linux_os::make_ffmpeg_media(), written);
    auto queue = clock.make_queue();
    zv::test::NoRecordingSurfaces surfaces;  // the recording is the frames alone
    VideoEnv env{display, clock, *queue, surfaces, media.get(), &audio, &camera};

    ServiceSettings settings;
    settings.video_fps = kFps;
    settings.video_max_secs = 60;
    settings.video_audio = true;
    settings.video_mic = true;
    settings.video_webcam = true;
    settings.stop_flag = std::make_shared<std::atomic<bool>>(false);
    settings.pause_flag = std::make_shared<std::atomic<bool>>(false);
    VideoRequest request;
    request.area = core::Rect{100, 100, kW, kH};
    request.bar_area = core::Rect{0, 0, 1920, 1040};
    request.settings = &settings;
    request.temp_path = dir.path() / "recording.mp4";
    request.stop_flag = settings.stop_flag;
    request.pause_flag = settings.pause_flag;
    clock.sim().at(t0 + 5s, [&] { *settings.pause_flag = true; });
    clock.sim().at(t0 + 15s, [&] { *settings.pause_flag = false; });
    clock.sim().at(t0 + 17s, [&] { *settings.stop_flag = true; });

    auto recorded = record_video(env, request);
    ASSERT_TRUE(recorded) << recorded.error().text;
    const std::filesystem::path file = request.temp_path;
    if (const char* keep = std::getenv("ZV_KEEP_RECORDING"))
        std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(recorded->audio);
    EXPECT_NEAR(recorded->duration_ms, 7000, 50);

    // The streams as FFmpeg reads them.
    EXPECT_EQ(probe(file, "-select_streams v -show_entries stream=codec_name"), "h264");
    EXPECT_EQ(probe(file, "-select_streams v -show_entries stream=pix_fmt"), "yuv420p");
    EXPECT_EQ(probe(file, "-select_streams v -show_entries stream=width,height"), "480,270");
    EXPECT_EQ(probe(file, "-select_streams v -show_entries stream=r_frame_rate"), "30/1");
    EXPECT_EQ(probe(file, "-select_streams a -show_entries stream=codec_name"), "aac");
    EXPECT_EQ(probe(file, "-select_streams a -show_entries stream=sample_rate,channels"),
              "48000,2");
    EXPECT_EQ(probe(file, "-select_streams v -count_frames -show_entries stream=nb_read_frames"),
              std::to_string(recorded->frames));
    // Seven seconds: the pause is not in the file.
    const double duration = std::stod(probe(file, "-show_entries format=duration"));
    EXPECT_NEAR(duration, 7.0, 0.2);
    const test::CommandResult decoded =
        test::run_command("ffmpeg -v error -xerror -i " + test::quote(file) + " -f null -");
    EXPECT_EQ(decoded.status, 0) << decoded.out;
    EXPECT_EQ(decoded.out, "");

    // Frame by frame: numbers only ever rise, the flashes, the sound's clicks and the webcam.
    auto source = media->open_source(file);
    ASSERT_TRUE(source) << core::format_core_error(source.error());
    std::vector<std::int64_t> flash_times;  // the first frame of each flash, 100 ns units
    std::vector<std::int64_t> click_times;  // the first loud sample of each click
    std::vector<std::int16_t> sound;
    std::int64_t sound_start = -1;
    std::uint32_t frames = 0, last_number = 0, older = 0;
    bool in_flash = false;
    std::int64_t last_click_sample = -100'000;
    std::optional<media::PipRect> pip = media::place_pip(kW, kH, 640, 480);
    ASSERT_TRUE(pip);
    std::uint32_t pip_frames = 0;
    std::optional<std::uint32_t> first_pip;
    for (;;) {
        auto s = (*source)->read();
        ASSERT_TRUE(s) << core::format_core_error(s.error());
        if (!*s) break;
        const platform::MediaSample& m = **s;
        if (m.end_of_stream) continue;
        const auto& info = (*source)->streams()[m.stream];
        if (info.kind == platform::MediaStreamInfo::Kind::Audio) {
            if (sound_start < 0) sound_start = m.time;
            for (std::size_t i = 0; i < m.samples.size(); i += 2) {
                const std::int64_t index = static_cast<std::int64_t>(sound.size() / 2);
                const bool loud = std::abs(m.samples[i]) > 0.85 * 32767;
                if (loud && index - last_click_sample > 48'000)
                    click_times.push_back(m.time +
                                          static_cast<std::int64_t>(i / 2) * 10'000'000 / 48'000);
                if (loud) last_click_sample = index;
                sound.push_back(m.samples[i]);
                sound.push_back(m.samples[i + 1]);
            }
            continue;
        }
        ++frames;
        const auto px = [&](int x, int y) { return &m.pixels[(std::size_t(y) * kW + x) * 4]; };
        std::uint32_t n = 0;
        for (int i = 0; i < kBits; ++i) {
            if (px(i * kBlock + kBlock / 2, kBlock / 2)[1] > 128) n |= 1u << i;
        }
        if (frames > 1 && n <= last_number) ++older;
        last_number = n;
        const bool white = px(200, 100)[1] > 230 && px(50, 200)[1] > 230;
        if (white && !in_flash) flash_times.push_back(m.time);
        in_flash = white;
        // The ring along the top and the left of the picture, the mirrored quarters inside
        // (green, blue / yellow, red) and the screen in the rounded corner.
        const auto near = [](const std::uint8_t* p, int b, int g, int r) {
            return std::abs(p[0] - b) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - r) < 40;
        };
        const int x0 = static_cast<int>(pip->x), y0 = static_cast<int>(pip->y);
        const int w = static_cast<int>(pip->width), h = static_cast<int>(pip->height);
        const bool ring = near(px(x0 + w / 2, y0), 255, 255, 255) &&
                          near(px(x0, y0 + h / 2), 255, 255, 255) &&
                          near(px(x0 + w - 1, y0 + h / 2), 255, 255, 255);
        const std::uint32_t tl = platform::sim::SimCamera::test_colour(639, 0, 640, 480);
        const std::uint32_t br = platform::sim::SimCamera::test_colour(0, 479, 640, 480);
        const auto as_bgr = [&](const std::uint8_t* p, std::uint32_t c) {
            return near(p, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
        };
        const bool inside = as_bgr(px(x0 + w / 4, y0 + h / 4), tl) &&
                            as_bgr(px(x0 + 3 * w / 4, y0 + 3 * h / 4), br);
        const bool corner = in_flash ? true : near(px(x0, y0), 0x80, 0x60, 0x40);
        const bool shown = ring && inside && corner;
        if (shown && !first_pip) first_pip = frames;
        pip_frames += shown;
    }
    EXPECT_EQ(frames, recorded->frames);
    EXPECT_EQ(older, 0u) << "a frame shows an older number than the frame before it";
    // The camera's first picture comes a moment after it started; from then on every frame has it.
    ASSERT_TRUE(first_pip);
    EXPECT_LE(*first_pip, 5u);
    EXPECT_EQ(pip_frames, frames - *first_pip + 1) << "frames without the webcam where it belongs";
    std::cout << "[ recorded ] " << frames << " frames for " << last_number + 1 << " grabs ("
              << recorded->skipped << " skipped by the recorder)\n";

    // Sound: both sines at their levels, and each click where its flash is.
    ASSERT_GE(sound.size() / 2, 6u * 48'000);
    double s1k = 0, c1k = 0, s440 = 0, c440 = 0;
    for (std::size_t i = 48'000 * 3; i < 48'000 * 4; ++i) {
        const double v = sound[i * 2] / 32767.0;
        const double a = 2 * std::numbers::pi * static_cast<double>(i) / 48'000;
        s1k += v * std::sin(1000 * a), c1k += v * std::cos(1000 * a);
        s440 += v * std::sin(440 * a), c440 += v * std::cos(440 * a);
    }
    EXPECT_NEAR(2.0 / 48'000 * std::hypot(s1k, c1k), 0.5, 0.05);
    EXPECT_NEAR(2.0 / 48'000 * std::hypot(s440, c440), 0.25, 0.05);
    ASSERT_EQ(flash_times.size(), 2u);
    ASSERT_EQ(click_times.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::int64_t expected = i == 0 ? 20'000'000 : 60'000'000;
        // Within one frame of each other and of the time they were made at.
        EXPECT_NEAR(static_cast<double>(flash_times[i]), expected, 340'000);
        EXPECT_NEAR(static_cast<double>(click_times[i]), expected, 340'000);
        EXPECT_NEAR(static_cast<double>(click_times[i] - flash_times[i]), 0, 340'000);
        std::cout << "[ sync ] mark " << i << ": flash at " << flash_times[i] / 10'000
                  << " ms, click at " << click_times[i] / 10'000 << " ms\n";
    }
}

}  // namespace
}  // namespace zv::desktop
