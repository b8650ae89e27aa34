// Sound capture through a private PulseAudio server started here (a null output and its
// monitor, on a socket in a scratch folder): a 1 kHz sine played to the default output comes
// back through the system-sound stream at its level; with no server the opening says why.

#include "platform/linux/pulse_audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <thread>

#include "tests/support/sound_server.h"
#include "tests/support/test_support.h"

namespace zv::platform::linux_os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The amplitude (of full scale) of `hz` in the left channel over whole periods.
double level(const std::vector<std::int16_t>& stereo, std::size_t from, std::size_t frames,
             double hz) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = stereo[(from + i) * 2] / 32767.0;
        const double a = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48'000;
        s += v * std::sin(a);
        c += v * std::cos(a);
    }
    return 2.0 / static_cast<double>(frames) * std::hypot(s, c);
}

TEST(PulseAudioCapture, TheSystemSoundComesBackAtItsLevel) {
    ASSERT_TRUE(test::have_tool("pulseaudio"))
        << "pulseaudio is not installed (Debian pulseaudio, see scripts/apt-packages.txt)";
    test::ScratchDir dir("zv-pulse");
    test::SoundServer server(dir.path());
    ASSERT_TRUE(server.ok()) << test::read_text(dir.path() / "server.log");
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);

    auto audio = make_pulse_audio();
    auto stream = audio->open(AudioEndpoint::SystemSound);
    ASSERT_TRUE(stream) << core::format_core_error(stream.error());
    EXPECT_EQ((*stream)->format().sample_rate, 48'000u);
    EXPECT_EQ((*stream)->format().channels, 2u);
    ASSERT_TRUE((*stream)->start());
    auto microphone = audio->open(AudioEndpoint::Microphone);
    EXPECT_TRUE(microphone) << core::format_core_error(microphone.error());

    // One second of 1 kHz at half scale played to the default output.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48'000, 2};
    int error = 0;
    pa_simple* player = pa_simple_new(nullptr, "zv-test", PA_STREAM_PLAYBACK, nullptr, "sine",
                                      &spec, nullptr, nullptr, &error);
    ASSERT_NE(player, nullptr) << error;
    std::vector<std::int16_t> sine(48'000 * 2);
    for (std::size_t i = 0; i < 48'000; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48'000)));
        sine[i * 2] = sine[i * 2 + 1] = v;
    }
    ASSERT_EQ(pa_simple_write(player, sine.data(), sine.size() * 2, &error), 0) << error;
    ASSERT_EQ(pa_simple_drain(player, &error), 0) << error;
    pa_simple_free(player);

    // What the monitor delivered meanwhile, polled as the sound thread polls it.
    std::vector<std::int16_t> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 48'000 * 2 * 13 / 10 && std::chrono::steady_clock::now() < deadline) {
        auto packet = (*stream)->next_packet();
        ASSERT_TRUE(packet) << core::format_core_error(packet.error());
        if (!*packet) {
            std::this_thread::sleep_for(10ms);  // the device's own pace
            continue;
        }
        const auto& p = **packet;
        EXPECT_EQ(p.data.size(), std::size_t{p.frames} * 4);
        const std::size_t at = got.size();
        got.resize(at + p.frames * 2);
        std::memcpy(got.data() + at, p.data.data(), p.data.size());
    }
    (*stream)->stop();
    // The loudest half second holds the sine at its level.
    double best = 0;
    for (std::size_t from = 0; from + 24'000 <= got.size() / 2; from += 4'800) {
        best = std::max(best, level(got, from, 24'000, 1000));
    }
    EXPECT_NEAR(best, 0.5, 0.03);
}

TEST(PulseAudioCapture, WithoutAServerTheOpeningSaysWhy) {
    test::ScratchDir dir("zv-pulse-none");
    ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "nothing-here").string()).c_str(), 1);
    auto audio = make_pulse_audio();
    auto stream = audio->open(AudioEndpoint::Microphone);
    ASSERT_FALSE(stream);
    EXPECT_FALSE(stream.error().text.empty());
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace zv::platform::linux_os
