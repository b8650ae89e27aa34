#pragma once
// Sound capture through the desktop's sound server (PulseAudio, or PipeWire's PulseAudio
// server): the system sound is the default output's monitor, the microphone the default input,
// both as 16-bit stereo at 48 kHz. Each open stream has a reader thread that takes 10 ms pieces
// from the server into a queue that `next_packet` empties.

#include <memory>

#include "platform/audio.h"

namespace zv::platform::linux_os {

// Packets kept for a stream that is not polled (2 s); older ones are dropped.
inline constexpr std::size_t kPulseMaxPackets = 200;

std::unique_ptr<Audio> make_pulse_audio();

}  // namespace zv::platform::linux_os
