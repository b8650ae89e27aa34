#pragma once
// The sound thread "zv-mp4-audio": captures the system sound (loopback) and the microphone,
// turns each into 16-bit stereo at 48 kHz, mixes them on a clock that follows the recording's
// active time and sends the mix to the MP4 writer in chunks, after announcing the format.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio.h"
#include "platform/clock.h"
#include "zv-media/mp4.h"

namespace zv::media {

inline constexpr std::uint32_t kMixRate = 48'000;
// The mix trails the clock by 60 ms so that every source has delivered its packets.
inline constexpr std::uint64_t kMixLagFrames = 2'880;
inline constexpr platform::Duration kAudioTick = std::chrono::milliseconds(10);

struct AudioStart {
    platform::Audio* audio = nullptr;
    platform::Clock* clock = nullptr;
    WriterChannel::Sender sender;
    platform::Instant recording_start{};
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> paused;
    bool system_sound = false;
    bool microphone = false;
};

void audio_capture_thread(AudioStart start);

// Sums `frames` stereo frames from the front of every queue, saturated to 16 bits; a queue that
// runs short gives silence for the rest.
std::vector<std::int16_t> mix_sources(std::span<std::deque<std::int16_t>> queues,
                                      std::size_t frames);

// A device packet as 16-bit stereo: the first channel left, the second right (the first for
// both from a mono device); silence for `frames` frames when the packet says so.
std::vector<std::int16_t> convert_packet(const platform::AudioDeviceFormat& format,
                                         const platform::AudioPacket& packet);

// Linear resampling to 48 kHz that carries its position and last frame from pass to pass.
class Resampler {
public:
    explicit Resampler(std::uint32_t input_rate, std::uint32_t output_rate = kMixRate)
        : m_in(std::max<std::uint32_t>(input_rate, 1)), m_out(output_rate) {}
    std::vector<std::int16_t> pass(std::span<const std::int16_t> stereo);

private:
    std::uint32_t m_in;
    std::uint32_t m_out;
    double m_position = 0;
    bool m_has_previous = false;
    std::int16_t m_previous[2] = {0, 0};
};

}  // namespace zv::media
