#pragma once
// The MP4 writer: the thread "zv-mp4-writer" takes timed screen frames from the recorder and
// mixed sound chunks from the sound thread off one channel and writes one H.264 stream and, when
// sound is announced, one AAC stream through a platform media sink. It reports how many frames
// it wrote and whether sound was written.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media.h"
#include "zv-core/error.h"
#include "zv-core/message_key.h"
#include "zv-media/channel.h"

namespace zv::media {

// Recording times are signed counts of 100 ns since the recording started, pauses left out.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::uint32_t kMaxFramesInFlight = 4;
inline constexpr std::uint32_t kMinVideoBitRate = 1'500'000;
inline constexpr std::uint32_t kMaxVideoBitRate = 16'000'000;
// AAC at 24,000 bytes a second.
inline constexpr std::uint32_t kAudioBitRate = 192'000;
// The writer waits this long for the sound format, renewed with every message.
inline constexpr std::chrono::seconds kAudioFormatWait{5};

struct WriterMsg {
    enum class Kind : std::uint8_t { Video, Audio, AudioFormat, Stop };
    Kind kind = Kind::Stop;
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> pixels;   // Video: BGRA, rows top-down, width x height x 4 bytes
    std::vector<std::int16_t> samples;  // Audio: interleaved left/right
    std::uint32_t sample_rate = 0;      // AudioFormat: 0 means no sound
};
using WriterChannel = Channel<WriterMsg>;

struct WriterSummary {
    std::uint32_t frames = 0;
    bool audio = false;  // a sound stream exists and at least one chunk went into it
    bool operator==(const WriterSummary&) const = default;
};

// The first answer of the writer: set up, or the failure that stopped it, whose text the log keeps.
using WriterStartAnswer = core::Status;
using WriterStartReply = Reply<WriterStartAnswer>;

struct WriterStart {
    platform::Media* media = nullptr;  // null: no encoder in this build
    std::filesystem::path path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    WriterChannel::Receiver messages;
    std::shared_ptr<WriterStartReply::Sender> reply;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
    // Raised when writing a frame failed: the recording ends and what was written is kept.
    std::shared_ptr<std::atomic<bool>> failed;
};

// Why the writer wrote no file: the failure, whose text the log keeps, and, where the user is told
// why in words of their own ("video.unavailable": no encoder in this build), the message key.
struct WriterFailure {
    core::CoreError error;
    std::optional<core::MessageKey> key;
    bool operator==(const WriterFailure&) const = default;
};

// The thread's body.
std::expected<WriterSummary, WriterFailure> mp4_writer_thread(WriterStart start);

// min(max(width x height x fps / 8, 1.5 Mbit/s), 16 Mbit/s), in 64 bits.
std::uint32_t video_bit_rate(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
platform::VideoTrackSpec video_media_types(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t fps);
platform::AudioTrackSpec audio_media_types(std::uint32_t sample_rate);
// 10,000,000 / max(fps, 1).
std::int64_t video_frame_duration(std::uint32_t fps);
// (sample count / 2) x 10,000,000 / sample rate.
std::int64_t audio_chunk_duration(std::size_t samples, std::uint32_t sample_rate);
// 100 ms of 16-bit stereo silence: rate x 4 / 10 bytes rounded down to whole frames, as samples.
std::vector<std::int16_t> silent_block(std::uint32_t sample_rate);

}  // namespace zv::media
