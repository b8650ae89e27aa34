// The recording's sound: device packets turned into 16-bit stereo at 48 kHz, the sources mixed on
// the recording's active time, and the sound thread run on the virtual clock against simulated
// endpoints playing sines: levels, timing and the failure rows.

#include "zv-media/sound_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/sim/clock.h"
#include "platform/sim/media.h"
#include "tests/zv-desktop/log_capture.h"

namespace zv::media {
namespace {

using namespace std::chrono_literals;
using platform::AudioDeviceFormat;
using platform::AudioEndpoint;
using platform::SampleFormat;
using platform::sim::SimAudioEndpoint;

// The amplitude (of full scale) of `hz` in one channel of interleaved stereo samples, over a
// whole number of its periods.
double level(const std::vector<std::int16_t>& stereo, double hz, int channel = 0,
             std::size_t from = 0, std::size_t frames = kMixRate) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = stereo.at((from + i) * 2 + channel) / 32767.0;
        const double a = 2 * std::numbers::pi * hz * static_cast<double>(i) / kMixRate;
        s += v * std::sin(a);
        c += v * std::cos(a);
    }
    return 2.0 / static_cast<double>(frames) * std::sqrt(s * s + c * c);
}

struct Recorded {
    std::vector<WriterMsg> messages;
    std::vector<std::int16_t> sound;  // every chunk in order
    std::vector<std::uint32_t> formats;
    bool contiguous = true;  // each chunk's time follows from the frames before it
    std::int64_t first_time = -1;
};

struct SoundRun {
    bool system = true;
    bool mic = true;
    SimAudioEndpoint system_end;
    SimAudioEndpoint mic_end;
    platform::Duration stop_at = 3s;
    std::optional<std::pair<platform::Duration, platform::Duration>> pause;
    platform::Duration started_late = 0s;  // the sound thread starts after the recording
};

Recorded record(const SoundRun& r) {
    platform::sim::SimClock clock;
    platform::sim::SimAudio audio(clock);
    audio.set_endpoint(AudioEndpoint::SystemSound, r.system_end);
    audio.set_endpoint(AudioEndpoint::Microphone, r.mic_end);
    auto [sender, receiver] = WriterChannel::make();
    const platform::Instant recording_start = clock.now();
    clock.advance(r.started_late);
    const platform::Instant start = clock.now();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    clock.at(start + r.stop_at, [stop] { *stop = true; });
    if (r.pause) {
        clock.at(start + r.pause->first, [paused] { *paused = true; });
        clock.at(start + r.pause->second, [paused] { *paused = false; });
    }
    // The thread's body, run here: every sleep moves the virtual clock.
    audio_capture_thread(AudioStart{&audio, &clock, std::move(sender), recording_start, stop,
                                    paused, r.system, r.mic});
    Recorded out;
    WriterMsg m;
    std::uint64_t frames = 0;
    std::int64_t base = -1;
    while (receiver.receive(m, 0ns) == Received::Message) {
        if (m.kind == WriterMsg::Kind::AudioFormat) out.formats.push_back(m.sample_rate);
        if (m.kind == WriterMsg::Kind::Audio) {
            if (base < 0) base = out.first_time = m.timestamp;
            out.contiguous =
                out.contiguous && m.timestamp == base + static_cast<std::int64_t>(
                                                            frames * kTicksPerSecond / kMixRate);
            frames += m.samples.size() / 2;
            out.sound.insert(out.sound.end(), m.samples.begin(), m.samples.end());
        }
        out.messages.push_back(std::move(m));
    }
    return out;
}

SimAudioEndpoint sine(double hz, double amplitude, AudioDeviceFormat format = {}) {
    SimAudioEndpoint e;
    e.frequency = hz;
    e.amplitude = amplitude;
    e.format = format;
    return e;
}

constexpr AudioDeviceFormat kMonoFloat44k{44'100, 1, 32, 4, SampleFormat::Float32};

TEST(RecordingSound, SystemSoundAndMicrophoneMixWithTheirLevels) {
    // System sound: 1 kHz at half scale, 16-bit stereo at 48 kHz. Microphone: 440 Hz at a
    // quarter, mono 32-bit float at 44.1 kHz.
    SoundRun run;
    run.system_end = sine(1000, 0.5);
    run.mic_end = sine(440, 0.25, kMonoFloat44k);
    const Recorded r = record(run);
    ASSERT_EQ(r.formats, std::vector<std::uint32_t>{48'000});
    // Three seconds of active time, less the 60 ms the mix trails the clock by.
    EXPECT_EQ(r.sound.size() / 2, 3u * 48'000 - kMixLagFrames);
    EXPECT_TRUE(r.contiguous);
    EXPECT_EQ(r.first_time, 0);
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_NEAR(level(r.sound, 1000, ch, 48'000), 0.5, 0.005);
        EXPECT_NEAR(level(r.sound, 440, ch, 48'000), 0.25, 0.005);
        EXPECT_LT(level(r.sound, 700, ch, 48'000), 0.005);
    }
    // The mono microphone and the stereo system sound are the same on both sides.
    for (std::size_t i = 0; i < r.sound.size(); i += 2) ASSERT_EQ(r.sound[i], r.sound[i + 1]) << i;
}

TEST(RecordingSound, TheMixIsInStepWithTheRecordingClock) {
    // The system sound alone at the device's rate: sample k of the file is the device's sample k,
    // and its time stamp k / 48,000 s after the sound thread started.
    SoundRun run;
    run.mic = false;
    run.system_end = sine(1000, 0.5);
    run.started_late = 40ms;
    const Recorded r = record(run);
    ASSERT_FALSE(r.sound.empty());
    EXPECT_EQ(r.first_time, 400'000);  // 40 ms in 100 ns units
    for (std::size_t k = 0; k < 480; ++k) {
        const auto device = static_cast<std::int16_t>(
            std::lround(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * k / 48'000) * 32767));
        const auto expected = static_cast<std::int16_t>(std::lround(device / 32768.0 * 32767));
        ASSERT_EQ(r.sound[k * 2], expected) << k;
    }
}

TEST(RecordingSound, PauseLeavesNoGap) {
    // Five seconds paused in the middle: 3 s active, and the chunks' times run straight on.
    SoundRun run;
    run.system_end = sine(1000, 0.5);
    run.mic_end = sine(440, 0.25);
    run.stop_at = 8s;
    run.pause = std::pair{1s, 6s};
    const Recorded r = record(run);
    EXPECT_EQ(r.sound.size() / 2, 3u * 48'000 - kMixLagFrames);
    EXPECT_TRUE(r.contiguous);
    const WriterMsg& last = r.messages.back();
    EXPECT_LT(last.timestamp, 3 * kTicksPerSecond);
}

TEST(RecordingSound, FailureRows) {
    struct Case {
        std::string_view name;
        SoundRun run;
        std::vector<std::uint32_t> formats;
        std::vector<std::string_view> warnings;
        double tone_1k;  // levels in the second second, when there is sound
        double tone_440;
    };
    SimAudioEndpoint missing;
    missing.present = false;
    missing.open_error = "no default recording device";
    SimAudioEndpoint dies = sine(1000, 0.5);
    dies.fail_after_packets = 150;  // 1.5 s of 10 ms packets
    const Case cases[] = {
        {"only the microphone, and it is missing",
         SoundRun{.system = false, .mic = true, .mic_end = missing},
         {0},
         {"microphone unavailable: no default recording device",
          "recording sound unavailable: no default recording device"},
         -1,
         -1},
        {"both wanted, the system sound fails",
         SoundRun{.system = true, .mic = true, .system_end = missing, .mic_end = sine(440, 0.25)},
         {48'000},
         {"system sound unavailable: no default recording device"},
         0,
         0.25},
        {"the device goes away while recording",
         SoundRun{.system = true, .mic = false, .system_end = dies},
         {48'000, 0},
         {"recording sound unavailable: the device went away"},
         -1,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t log_before = test::captured_log().size();
        const Recorded r = record(c.run);
        EXPECT_EQ(r.formats, c.formats);
        const std::string log = test::captured_log().substr(log_before);
        std::size_t at = 0;
        for (const std::string_view w : c.warnings) {
            const std::size_t found = log.find(w, at);
            EXPECT_NE(found, std::string::npos) << w << "\n" << log;
            if (found != std::string::npos) at = found;
        }
        if (c.tone_1k >= 0) {
            EXPECT_NEAR(level(r.sound, 1000, 0, 48'000), c.tone_1k, 0.005);
            EXPECT_NEAR(level(r.sound, 440, 0, 48'000), c.tone_440, 0.005);
        } else if (c.formats.back() == 0 && c.formats.size() == 1) {
            EXPECT_TRUE(r.sound.empty());
        }
    }
}

TEST(RecordingSound, AWriterThatIsGoneDoesNotStopTheCapture) {
    platform::sim::SimClock clock;
    platform::sim::SimAudio audio(clock);
    audio.set_endpoint(AudioEndpoint::SystemSound, sine(1000, 0.5));
    auto [sender, receiver] = WriterChannel::make();
    { auto gone = std::move(receiver); }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const platform::Instant start = clock.now();
    clock.at(start + 2s, [stop] { *stop = true; });
    audio_capture_thread(
        AudioStart{&audio, &clock, std::move(sender), start, stop, nullptr, true, false});
    EXPECT_EQ(clock.now(), start + 2s);
}

TEST(RecordingSound, PacketConversionAndMixing) {
    const auto int16_packet = [](std::vector<std::int16_t> samples, std::uint32_t channels) {
        platform::AudioPacket p;
        p.frames = static_cast<std::uint32_t>(samples.size() / channels);
        p.data.resize(samples.size() * 2);
        std::memcpy(p.data.data(), samples.data(), p.data.size());
        return p;
    };
    const AudioDeviceFormat stereo16{48'000, 2, 16, 4, SampleFormat::Int16};
    const AudioDeviceFormat mono16{48'000, 1, 16, 2, SampleFormat::Int16};
    EXPECT_EQ(convert_packet(stereo16, int16_packet({32767, -32768, 0, 16384}, 2)),
              (std::vector<std::int16_t>{32766, -32767, 0, 16384}));
    EXPECT_EQ(convert_packet(mono16, int16_packet({1000, -2000}, 1)),
              (std::vector<std::int16_t>{1000, 1000, -2000, -2000}));
    // Floats beyond full scale are clamped; a silent packet is zeros for its frame count.
    platform::AudioPacket floats;
    floats.frames = 2;
    const float fv[] = {1.5f, -0.5f, -2.0f, 0.25f};
    floats.data.resize(sizeof fv);
    std::memcpy(floats.data.data(), fv, sizeof fv);
    EXPECT_EQ(convert_packet(AudioDeviceFormat{48'000, 2, 32, 8, SampleFormat::Float32}, floats),
              (std::vector<std::int16_t>{32767, -16384, -32767, 8192}));
    platform::AudioPacket silent;
    silent.frames = 3;
    silent.silent = true;
    silent.data.assign(12, 0x7F);
    EXPECT_EQ(convert_packet(stereo16, silent), std::vector<std::int16_t>(6, 0));

    // Two full-scale sources saturate; a short queue gives silence for the rest.
    std::vector<std::deque<std::int16_t>> queues{{30000, -30000, 5, 6}, {30000, -30000}};
    EXPECT_EQ(mix_sources(queues, 3), (std::vector<std::int16_t>{32767, -32768, 5, 6, 0, 0}));
    EXPECT_TRUE(queues[0].empty());
    EXPECT_TRUE(queues[1].empty());
    std::vector<std::deque<std::int16_t>> longer{{1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(mix_sources(longer, 1), (std::vector<std::int16_t>{1, 2}));
    EXPECT_EQ(longer[0].size(), 4u);
}

TEST(RecordingSound, ResamplingCarriesAcrossPasses) {
    // One second at 44.1 kHz in passes of 441 frames gives about 48,000 frames.
    Resampler r(44'100);
    std::size_t out = 0;
    std::vector<std::int16_t> pass(441 * 2);
    for (int p = 0; p < 100; ++p) {
        for (std::size_t i = 0; i < 441; ++i) {
            const auto v = static_cast<std::int16_t>(p * 441 + i);
            pass[i * 2] = v;
            pass[i * 2 + 1] = static_cast<std::int16_t>(-v);
        }
        out += r.pass(pass).size() / 2;
    }
    EXPECT_NEAR(static_cast<double>(out), 48'000.0, 2.0);

    // A ramp stays a ramp across the boundary: the first frame after it is interpolated from
    // the last frame of the pass before.
    Resampler ramp(24'000);
    const std::vector<std::int16_t> a{0, 0, 100, -100};
    const std::vector<std::int16_t> b{200, -200, 300, -300};
    EXPECT_EQ(ramp.pass(a), (std::vector<std::int16_t>{0, 0, 50, -50}));
    EXPECT_EQ(ramp.pass(b),
              (std::vector<std::int16_t>{100, -100, 150, -150, 200, -200, 250, -250}));
    // A single frame waits for the next pass.
    Resampler one(44'100);
    EXPECT_TRUE(one.pass(std::vector<std::int16_t>{7, 7}).empty());
    EXPECT_EQ(one.pass(std::vector<std::int16_t>{7, 7}), (std::vector<std::int16_t>{7, 7, 7, 7}));
}

}  // namespace
}  // namespace zv::media
