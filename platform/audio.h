#pragma once
// Sound capture from the default playback device (a loopback of what the speakers play) and the
// default recording device, in the device's own format. A stream holds about 200 ms of packets
// between polls.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media.h"

namespace zv::platform {

enum class AudioEndpoint : std::uint8_t { SystemSound, Microphone };
enum class SampleFormat : std::uint8_t { Float32, Int16 };

struct AudioDeviceFormat {
    std::uint32_t sample_rate = 48'000;
    std::uint32_t channels = 2;
    std::uint32_t bits_per_sample = 16;
    std::uint32_t block_align = 4;  // bytes per frame
    SampleFormat format = SampleFormat::Int16;
};

struct AudioPacket {
    std::vector<std::uint8_t> data;  // frames x block_align bytes; may be empty when silent
    std::uint32_t frames = 0;
    bool silent = false;  // the device says this stretch is silence
};

class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual const AudioDeviceFormat& format() const = 0;
    virtual MediaStatus start() = 0;
    virtual void stop() = 0;
    // The next waiting packet, none when nothing is waiting.
    virtual MediaResult<std::optional<AudioPacket>> next_packet() = 0;
};

class Audio {
public:
    virtual ~Audio() = default;
    virtual MediaResult<std::unique_ptr<AudioStream>> open(AudioEndpoint endpoint) = 0;
};

}  // namespace zv::platform
